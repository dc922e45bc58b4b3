// Reading a chatty upload script: a python3 script prints 50 MB of "Progress:" lines and then its
// result; the script job reads it all, keeps the last 64 kB as the log and the whole in a file.
// Prints the time from the job's start to its result, and the reader alone on the same bytes fed
// in 4 kB pieces (as a pipe hands them over). Asserts nothing.
//
//   bench_script_log [MEGABYTES]

#include "ScriptUploadJob.h"
#include "UploadJobFactory.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 50;
    QTemporaryDir dir;
    qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toUtf8());
    const QString script = dir.filePath(QStringLiteral("glmhd-upload.py"));
    QFile f(script);
    if (!f.open(QIODevice::WriteOnly))
        return 1;
    // One megabyte of lines made once and written over and over: the script itself costs little.
    f.write(QStringLiteral("#!/usr/bin/env python3\n"
                           "import sys\n"
                           "chunk = ''.join('Progress: %d/100000000\\n' % k for k in range(50000))[:1 << 20]\n"
                           "chunk = chunk[:chunk.rindex('\\n') + 1]\n"
                           "written = 0\n"
                           "while written < %1 * 1024 * 1024:\n"
                           "    sys.stdout.write(chunk)\n"
                           "    written += len(chunk)\n"
                           "sys.stdout.write('URL: https://video.example.com/v/1\\n')\n")
                .arg(megabytes)
                .toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    UploadJobDescription d;
    d.path = QStringLiteral("/movies/Bench.mov");
    const auto start = Clock::now();
    ScriptUploadJob job(script, QString(), d);
    while (job.going())
        QThread::msleep(1);
    const double jobSeconds = since(start);
    const qint64 whole = QFileInfo(job.scriptLogPath()).size();
    std::printf("script job: %lld MB of progress lines read in %.3f s (result \"%s\"), log kept %lld bytes, "
                "file %lld bytes\n",
                static_cast<long long>(megabytes), jobSeconds, qPrintable(job.url()),
                static_cast<long long>(job.scriptLog().toUtf8().size()), static_cast<long long>(whole));

    QFile logFile(job.scriptLogPath());
    if (!logFile.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray bytes = logFile.readAll();
    ScriptOutputReader reader;
    const auto readerStart = Clock::now();
    qsizetype events = 0;
    for (qsizetype at = 0; at < bytes.size(); at += 4096)
        events += reader.feed(QByteArray::fromRawData(bytes.constData() + at, std::min<qsizetype>(4096, bytes.size() - at))).size();
    std::printf("reader alone: %lld bytes in 4 kB pieces in %.3f s, %lld events\n", static_cast<long long>(bytes.size()),
                since(readerStart), static_cast<long long>(events));
    return 0;
}
