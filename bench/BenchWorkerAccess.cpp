// How long the worker takes to answer its owner while another local user holds 200 idle
// connections to it, beside the same with none held. Needs root (runuser -u nobody) for the
// other user. Prints figures; asserts nothing.
//
//   bench_worker_access [REQUESTS]

#include "LocalServiceRecord.h"
#include "LoopbackRequest.h"
#include "ServerNaming.h"
#include "VMROperationBase.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds of each of `count` status requests, one after the other.
std::vector<double> timeRequests(int port, const QByteArray& token, int count, int* unanswered)
{
    // A request that fails or returns a status other than 200 still adds its time to the list, so
    // the slowest figure includes failures as well as replies.
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const LoopbackReply r = LoopbackRequest::get(port, QStringLiteral("/status"), token, 60000);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!r.answered || r.status != 200)
            ++*unanswered;
    }
    // Sorted ascending because print takes the middle element as the median and the last one as
    // the slowest.
    std::sort(ms.begin(), ms.end());
    return ms;
}

// Needs a sorted list with at least one entry, since it reads ms.back(). For an even count the
// upper of the two middle values is the median: of 50 requests it is ms[25], the 26th fastest.
void print(const char* what, const std::vector<double>& ms, int unanswered)
{
    std::printf("%s: %zu requests, median %.2f ms, slowest %.2f ms, unanswered %d\n", what, ms.size(), ms[ms.size() / 2],
                ms.back(), unanswered);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // At least one request, also for an argument that atoi turns into 0, because print cannot
    // handle an empty list.
    const int requests = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Set before the worker is started, so that the child process inherits it.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const int firstPort = 20000 + int(QRandomGenerator::global()->bounded(20000));
    QProcess worker;
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(QStringLiteral(VMR_WORKER_PROGRAM), {QStringLiteral("-VMRQuicktimeProcessFirstPort"), QString::number(firstPort)});
    if (!worker.waitForStarted())
        return 1;
    ServiceRecord record;
    // Up to 1000 looks with 10 ms between them, so about 10 seconds at the least before giving up.
    // The process id is compared because another worker's record may be found under the same
    // service type.
    for (int i = 0; i < 1000 && record.port == 0; ++i) {
        for (const ServiceRecord& r : LocalServiceRecord::browse(kVMRQuicktimeProcessServiceType))
            if (r.pid == pid_t(worker.processId()))
                record = r;
        QThread::msleep(10);
    }
    if (record.port == 0) {
        std::fprintf(stderr, "the worker did not publish its record\n");
        return 1;
    }
    const QByteArray token = record.txt.value(kVMRQuicktimeProcessTokenKey).toString().toLatin1();
    // Registered, so that the worker does not end while the bench runs.
    LoopbackRequest::post(record.port, VMROperationBase::registerWithServerOperation()->convertToData(), token, 10000);

    int unanswered = 0;
    print("no idle connections", timeRequests(record.port, token, requests, &unanswered), unanswered);

    if (::getuid() != 0) {
        std::printf("200 idle connections of another user: not measured (needs root for runuser)\n");
    } else {
        QProcess other;
        other.setWorkingDirectory(QStringLiteral("/"));
        other.start(QStringLiteral("runuser"),
                    {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), QStringLiteral("python3"), QStringLiteral("-c"),
                     QStringLiteral("import socket, sys\n"
                                    "held = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(200)]\n"
                                    "print('open', len(held), flush=True)\n"
                                    "sys.stdin.readline()\n"),
                     QString::number(record.port)});
        // The script prints its line after all 200 connections are open, so the timing below
        // starts with them held. It then blocks on its standard input, which keeps them open.
        if (!other.waitForReadyRead(30000)) {
            std::printf("200 idle connections of another user: runuser did not start\n");
        } else {
            unanswered = 0;
            print("200 idle connections of another user", timeRequests(record.port, token, requests, &unanswered), unanswered);
        }
        // Ends the script's wait for a line, so it exits and its connections close.
        other.write("done\n");
        other.waitForFinished(10000);
    }
    worker.terminate();
    worker.waitForFinished(20000);
    return 0;
}
