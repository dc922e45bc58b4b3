/*
 * Tests the worker from outside, as a separate process reached over HTTP. A typical test starts a
 * Worker on a free port, waits for its service record, which supplies the port and token, and then
 * sends requests or signals and checks replies, log lines and the record file. Unless keepAlive is
 * called or a client registers, the worker ends itself after roughly 16 seconds, so the longer
 * tests have to do one of these first. Some checks need root or tools such as runuser and are
 * skipped without them.
 */
#include "HTTPServer.h"
#include "LocalServiceRecord.h"
#include "ServerNaming.h"
#include "TestSupport.h"
#include "VMROperationBase.h"
#include "support/WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QThread>

#include <QScopeGuard>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace workertest;

namespace {

// Gives the permission bits without the file type, for example 0600 for a private file. A path
// that cannot be read gives 0, which matches none of the expected modes, so a lost file fails the
// check.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

} // namespace

TEST(WorkerProcess, ServesItsStatusPageOnlyWithItsToken)
{
    Worker worker(freePortBase());
    ASSERT_TRUE(worker.waitForRecord()) << worker.logLines().join(u'\n').toStdString();
    // 32 random bytes written as hexadecimal give 64 characters.
    EXPECT_EQ(worker.token().size(), 64);
    // The record contains the token, so both the file and its folder must be closed to other
    // users.
    EXPECT_EQ(modeOf(worker.recordPath()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(worker.recordPath()).path()), 0700u);
    EXPECT_EQ(worker.serviceName(), ServerNaming::machineSpecificNameFor(QStringLiteral("VMRQuicktimeProcess")));
    // The name may carry a prefix of exactly twelve lowercase hexadecimal digits and a hyphen, as
    // in 0123456789ab-VMRQuicktimeProcess.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9a-f]{12}-)?VMRQuicktimeProcess$")).match(worker.serviceName()).hasMatch());

    // Both paths contain "status", which is what the handler looks for.
    for (const QString& path : {QStringLiteral("/status"), QStringLiteral("/serverstatus")}) {
        const HttpResult page = worker.get(path);
        EXPECT_EQ(page.status, 200) << path.toStdString();
        EXPECT_TRUE(page.body.contains("<h1>Hello from VMRQuicktimeProcess!</h1>"));
        EXPECT_TRUE(page.body.contains(QStringLiteral("<td>Service Port</td><td>%1</td>").arg(worker.port()).toLatin1()));
        // Nothing has been sent to this worker but status requests, so the three counters must
        // still be zero.
        EXPECT_TRUE(page.body.contains("<td>numOps</td><td>0</td>"));
        EXPECT_TRUE(page.body.contains("<td>numResults</td><td>0</td>"));
        EXPECT_TRUE(page.body.contains("<td>numClients</td><td>0</td>"));
        EXPECT_TRUE(page.body.endsWith("</body>"));
    }
    // Any method reaches the page.
    EXPECT_EQ(http(QStringLiteral("http://127.0.0.1:%1/status").arg(worker.port()), "x",
                          {kVMRQuicktimeProcessTokenHeader + ": " + worker.token()})
                  .status,
              200);

    // Without the token, with another one, or with the token's start only: refused, nothing served.
    EXPECT_EQ(worker.get(QStringLiteral("/status"), false).status, 403);
    EXPECT_EQ(http(QStringLiteral("http://127.0.0.1:%1/status").arg(worker.port()), QByteArray(),
                   {kVMRQuicktimeProcessTokenHeader + ": " + QByteArray(64, 'a')})
                  .status,
              403);
    // Half of the token, 32 of 64 characters. A comparison that stopped at the end of the shorter
    // text would let this through.
    EXPECT_EQ(http(QStringLiteral("http://127.0.0.1:%1/status").arg(worker.port()), QByteArray(),
                   {kVMRQuicktimeProcessTokenHeader + ": " + worker.token().left(32)})
                  .status,
              403);
    const HttpResult refusedJob = worker.post(VMROperationBase::httpServerTestingOperation()->convertToData(), false);
    EXPECT_EQ(refusedJob.status, 403);
    // The refusal must not carry an operation, which would mean that the job had reached the
    // dispatcher.
    EXPECT_FALSE(VMROperationBase::operationFromData(refusedJob.body));

    // Only the loopback interface listens.
    QProcess ss;
    // Lists listening TCP sockets on the worker's port, numerically and without a heading. Where
    // ss cannot run, this part is passed over. One line is expected, since a second one would mean
    // another listening address; its fourth field is the local address and port.
    ss.start(QStringLiteral("ss"), {QStringLiteral("-Hltn"), QStringLiteral("sport = :%1").arg(worker.port())});
    if (ss.waitForFinished(5000) && ss.exitCode() == 0) {
        const QStringList lines = QString::fromUtf8(ss.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1);
        const QStringList fields = lines.first().split(u' ', Qt::SkipEmptyParts);
        ASSERT_GE(fields.size(), 4);
        EXPECT_EQ(fields.at(3), QStringLiteral("127.0.0.1:%1").arg(worker.port())); // the local address
    }

    // Another user cannot read the token.
    if (::getuid() == 0) {
        QProcess other;
        other.start(QStringLiteral("runuser"), {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                                                QStringLiteral("cat"), worker.recordPath()});
        ASSERT_TRUE(other.waitForFinished(10000));
        EXPECT_NE(other.exitCode(), 0);
        EXPECT_FALSE(other.readAllStandardOutput().contains(worker.token()));
    }

    // An empty or undecodable body at the root: the invalid-request failure, no message.
    for (const QByteArray& body : {QByteArray(""), QByteArray("not an archive")}) {
        const HttpResult r = worker.post(body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, QByteArray("[VMRQuicktimeProcess] - Client sent invalid request\n"));
    }
    // An operation type nobody knows.
    VMROperationBase unknown;
    // Unlike the bodies above this is a well-formed message; it must still end in a 500 with one
    // log line, not in a reply.
    unknown.setOperationType(99);
    long status = 0;
    EXPECT_FALSE(worker.send(unknown, &status));
    EXPECT_EQ(status, 500);
    EXPECT_EQ(worker.countLines(QStringLiteral("Don't know what to do on server with:")), 1);
}

TEST(WorkerProcess, SkipsAPortInUse)
{
    const int base = freePortBase();
    QTcpServer taken;
    // Occupies the first port on the loopback address, the one the worker itself uses, until the
    // test ends.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, quint16(base)));
    Worker worker(base);
    ASSERT_TRUE(worker.waitForRecord());
    EXPECT_EQ(worker.port(), base + 1);
    EXPECT_EQ(worker.get(QStringLiteral("/status")).status, 200);
    EXPECT_EQ(worker.countLines(QStringLiteral("Can't start on %1").arg(base)), 1);
    // Counted again without the port number: a total of one shows that the next port was opened at
    // the first try.
    EXPECT_EQ(worker.countLines(QStringLiteral("Can't start on")), 1);
    EXPECT_EQ(worker.countLines(QStringLiteral("Started service on port %1").arg(base + 1)), 1);
}

TEST(WorkerProcess, RunsJobsAskedForOverHTTP)
{
    Worker worker(freePortBase());
    ASSERT_TRUE(worker.waitForRecord());
    ASSERT_TRUE(worker.keepAlive());

    QElapsedTimer clock;
    clock.start();
    const VMROperationPtr accepted = worker.send(*VMROperationBase::httpServerTestingOperation());
    ASSERT_TRUE(accepted);
    // The reply only says that the job was accepted; its identifier is the key under which
    // progress and the result are asked for.
    ASSERT_FALSE(accepted->uniqueID().isEmpty());
    const VMROperationPtr done = worker.waitForJob(accepted->uniqueID(), 20000);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->completed());
    EXPECT_TRUE(done->error().isNull());
    // Accepts 0.115 to 0.145. The job reports completion at this value, so progress alone does not
    // tell that a job is done.
    EXPECT_NEAR(done->progress(), 0.13, 0.015);
    // The clock started before the request was sent, so this proves that the job really ran for
    // about three seconds instead of being answered at once.
    EXPECT_GE(clock.elapsed(), 2900);

    const QString movie = movie480();
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = QDir::tempPath() + QStringLiteral("/worker-http-thumbs/a/b");
    // Leftovers of an earlier run would count towards the 21 files below. Removing the top folder
    // also makes the job create the nested ones itself.
    QDir(QDir::tempPath() + QStringLiteral("/worker-http-thumbs")).removeRecursively();
    const VMROperationPtr thumbs =
        worker.send(*VMROperationBase::createThumbnailsForVideo(movie, folder, QSizeF(320, 200)));
    ASSERT_TRUE(thumbs);
    const VMROperationPtr thumbsDone = worker.waitForJob(thumbs->uniqueID(), 60000);
    ASSERT_TRUE(thumbsDone);
    EXPECT_TRUE(thumbsDone->error().isNull()) << thumbsDone->error().description().toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 21);
    QImageReader reader(folder + QStringLiteral("/50"));
    EXPECT_EQ(reader.format(), QByteArray("tiff"));
    // The picture keeps its shape inside the 320 by 200 box: the height reaches its limit of 200,
    // and the width stays at 266.
    EXPECT_EQ(reader.size(), QSize(266, 200));

    // The result stays for later fetches; the status page lists it.
    const VMROperationPtr result = worker.send(*VMROperationBase::returnResultForOperation(thumbs->uniqueID()));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->completed());
    // Two records: the testing job and the thumbnails. Fetching a result neither removes it nor
    // adds one of its own.
    EXPECT_TRUE(worker.get(QStringLiteral("/status")).body.contains("<td>numResults</td><td>2</td>"));

    // A path outside the client's folders starts nothing.
    const VMROperationPtr refused =
        worker.send(*VMROperationBase::createThumbnailsForVideo(movie, QStringLiteral("/etc/worker-thumbs"), QSizeF(320, 200)));
    ASSERT_TRUE(refused);
    // The refusal comes as an ordinary reply with an error inside, not as a failed HTTP request.
    // The null identifier shows that no job was made.
    EXPECT_TRUE(refused->uniqueID().isNull());
    EXPECT_EQ(refused->error().domain, kVMRQuicktimeProcessErrorDomain);
    EXPECT_EQ(refused->error().code, kVMRQuicktimeProcessPathRefused);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/worker-thumbs")));
}

TEST(WorkerProcess, EndsItselfWhenNoClientIsLeft)
{
    // Idle: about 16 s after start, with one announcement.
    {
        QElapsedTimer clock;
        clock.start();
        Worker worker(freePortBase());
        ASSERT_TRUE(worker.waitForRecord());
        const QString record = worker.recordPath();
        ASSERT_TRUE(worker.waitForExit(30000));
        EXPECT_EQ(worker.exitCode(), 0);
        // The clock includes the launch, so the exit cannot come before the announced 15 seconds
        // have passed.
        EXPECT_GE(clock.elapsed(), 15000);
        EXPECT_EQ(worker.countLines(QStringLiteral("Terminating this process in 15 seconds")), 1);
        EXPECT_FALSE(QFileInfo::exists(record));
    }
    // A registered client keeps it, also after unregistering, until the client process ends.
    QProcess client;
    // Stands in for a client program. What counts is its process identifier, and it lives long
    // enough to cover the waits below.
    client.start(QStringLiteral("sleep"), {QStringLiteral("120")});
    ASSERT_TRUE(client.waitForStarted());
    Worker worker(freePortBase());
    ASSERT_TRUE(worker.waitForRecord());
    testsupport::spin(1500); // the first tick has started the termination
    auto reg = VMROperationBase::registerWithServerOperation();
    reg->regInfo().pid = long(client.processId());
    const VMROperationPtr registered = worker.send(*reg);
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->error().isNull());
    const VMROperationPtr twice = worker.send(*reg);
    ASSERT_TRUE(twice);
    // The second registration of the same process is answered with an error in the reply, and the
    // first one stays in force.
    EXPECT_EQ(twice->error().code, kVMRQuicktimeProcessAlreadyRegistered);
    auto unreg = VMROperationBase::unregisterFromServerOperation();
    unreg->regInfo().pid = long(client.processId());
    ASSERT_TRUE(worker.send(*unreg));
    // Longer than the 15 second countdown, so a termination that had not been cancelled would have
    // ended the worker by now.
    EXPECT_FALSE(worker.waitForExit(18000));
    EXPECT_EQ(worker.countLines(QStringLiteral("Termination cancelled. We'll continue monitoring")), 1);
    client.kill();
    // Waiting also collects the ended child; until then its process identifier would still exist
    // and the client could seem alive.
    client.waitForFinished();
    ASSERT_TRUE(worker.waitForExit(25000));
    // One announcement from the idle start, which was cancelled, and one after the client ended.
    EXPECT_EQ(worker.countLines(QStringLiteral("Terminating this process in 15 seconds")), 2);
}

TEST(WorkerProcess, EndsOnRequestWithoutLeavingItsRecord)
{
    for (int signalNumber : {SIGTERM, SIGINT}) {
        Worker worker(freePortBase());
        ASSERT_TRUE(worker.waitForRecord());
        // Rules out the idle countdown as the cause of the exit, leaving only the signal.
        ASSERT_TRUE(worker.keepAlive());
        const QString record = worker.recordPath();
        ASSERT_EQ(::kill(pid_t(worker.pid()), signalNumber), 0);
        // Leaves ample room for the 5 seconds that the worker may spend waiting for cancelled
        // jobs.
        ASSERT_TRUE(worker.waitForExit(20000)) << signalNumber;
        EXPECT_FALSE(QFileInfo::exists(record)) << signalNumber;
    }
}

TEST(WorkerProcess, TakesOverARecordWhoseProcessIsNoWorker)
{
    // A record left by a worker whose process identifier some other program has now.
    QTemporaryDir runtime;
    ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QProcess other;
    // The process must be alive and have another program name than the worker, because
    // takeOverStaleRecords compares names and records of ended processes are skipped by readers
    // anyway.
    other.start(QStringLiteral("sleep"), {QStringLiteral("120")});
    ASSERT_TRUE(other.waitForStarted());
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    // publish runs inside the test process, so its runtime folder is switched just for the stale
    // record.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    ServiceRecord stale;
    // Must equal the name the worker will use, since records with other names are left alone.
    stale.name = ServerNaming::machineSpecificNameFor(QStringLiteral("VMRQuicktimeProcess"));
    stale.type = QStringLiteral("_http._tcp.");
    stale.domain = QStringLiteral("local.");
    stale.host = QStringLiteral("127.0.0.1");
    stale.port = 8003;
    stale.pid = pid_t(other.processId());
    const QString stalePath = LocalServiceRecord::publish(stale);
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
    ASSERT_FALSE(stalePath.isEmpty());

    // Started on the same runtime folder, so it finds the stale record and publishes its own
    // beside it.
    Worker worker(freePortBase(), runtime.path());
    ASSERT_TRUE(worker.waitForRecord());
    EXPECT_FALSE(QFileInfo::exists(stalePath));
    EXPECT_TRUE(QFileInfo::exists(worker.recordPath()));
    other.kill();
    other.waitForFinished();
}

TEST(WorkerProcess, OtherUsersIdleConnectionsLeaveTheOwnerServed)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "acting as another local user needs root";
    Worker worker(freePortBase());
    ASSERT_TRUE(worker.waitForRecord());
    ASSERT_TRUE(worker.keepAlive());
    // Another user opens 200 connections and sends nothing; later it waits for each to close.
    const QString script = QStringLiteral(
        "import socket, sys\n"
        "held = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(200)]\n"
        "print('open', len(held), flush=True)\n"
        "sys.stdin.readline()\n"
        "closed = sum(1 for s in held if s.recv(1) == b'')\n"
        "print('closed', closed, flush=True)\n");
    QProcess other;
    other.setWorkingDirectory(QStringLiteral("/"));
    other.start(QStringLiteral("runuser"), {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), QStringLiteral("python3"),
                                            QStringLiteral("-c"), script, QString::number(worker.port())});
    // Ends on the first full line, on the exit of the process or after 30 seconds, so a system
    // without a usable runuser or python3 leads to a skip, not a hang.
    if (!other.waitForStarted() || !testsupport::waitUntil([&] {
            other.waitForReadyRead(50);
            return other.state() == QProcess::NotRunning || other.canReadLine();
        }, 30000))
        GTEST_SKIP() << "runuser is not available here";
    if (other.state() == QProcess::NotRunning && !other.canReadLine())
        GTEST_SKIP() << "runuser cannot run python3 as nobody: " << other.readAllStandardError().toStdString();
    ASSERT_EQ(other.readLine().trimmed(), QByteArray("open 200"));

    // With all of them held, the owner is still answered.
    const HttpResult status = worker.get(QStringLiteral("/status"));
    // The script has not been told to go on yet, so it still holds its 200 sockets at this point.
    EXPECT_EQ(status.status, 200) << status.error.toStdString();
    EXPECT_TRUE(worker.send(*VMROperationBase::readyToProcessRequestOperation()));

    // And none of them was kept by the worker.
    other.write("go\n");
    ASSERT_TRUE(other.waitForFinished(30000));
    // The first line was read above, so only the final count is left in the output.
    EXPECT_EQ(other.readAllStandardOutput().trimmed(), QByteArray("closed 200"));
}

TEST(WorkerProcess, IdleConnectionsOfItsOwnUserAreClosedAndTheNextRequestIsAnswered)
{
    Worker worker(freePortBase());
    ASSERT_TRUE(worker.waitForRecord());
    ASSERT_TRUE(worker.keepAlive());
    // A stuck local process of the same user: connections that never send a byte, more than the
    // worker serves at once.
    std::vector<int> held;
    // Closes the sockets also when an ASSERT leaves the test early.
    const auto closeHeld = qScopeGuard([&] {
        for (int fd : held)
            ::close(fd);
    });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(worker.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // Stored before connecting, so a socket whose connection fails is closed as well.
        held.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    // The worker closes each of them (long before the keep-alive time of a connection that showed
    // the token), which frees the slots...
    const auto closedByWorker = [](int fd) {
        char byte = 0;
        // Looks without blocking: 0 means that the worker closed the connection, while -1 means
        // nothing has arrived yet. A closed connection keeps returning 0, so the same socket can
        // be asked repeatedly.
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(testsupport::waitUntil([&] { return std::all_of(held.begin(), held.end(), closedByWorker); },
                                       int(HTTPServer::kConnectionTimeout) * 1000 / 3))
        << std::count_if(held.begin(), held.end(), closedByWorker) << " of " << held.size() << " closed";
    // ...and the owner's next request is answered.
    const HttpResult status = worker.get(QStringLiteral("/status"));
    EXPECT_EQ(status.status, 200) << status.error.toStdString();
    EXPECT_TRUE(worker.send(*VMROperationBase::readyToProcessRequestOperation()));
}

TEST(WorkerProcess, TheNewerOfTwoWorkersGivesWay)
{
    Worker first(freePortBase());
    ASSERT_TRUE(first.waitForRecord());
    // Shares the runtime folder of the first worker, which makes the two rivals.
    Worker second(freePortBase(), first.runtimeDir());
    // The test relies on the later process having the higher identifier; if the system's numbering
    // has wrapped around, it stops here.
    ASSERT_TRUE(second.pid() > first.pid());
    // Well under the 15 second countdown, so the exit can only be the immediate one and not that
    // of an idle worker.
    ASSERT_TRUE(second.waitForExit(5000));
    EXPECT_EQ(second.countLines(QStringLiteral("Terminating immediately because there are other of us running")), 1);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.get(QStringLiteral("/status")).status, 200);
    // A worker of another session is not a rival.
    Worker elsewhere(freePortBase());
    ASSERT_TRUE(elsewhere.waitForRecord());
    // Leaves time for several checks for rivals, but ends before the idle countdown of either
    // worker runs out.
    testsupport::spin(2500);
    EXPECT_TRUE(elsewhere.running());
    EXPECT_TRUE(first.running());
}

TEST(WorkerProcess, MalformedRequestsGetTheErrorAnswerAndServingGoesOn)
{
    Worker worker(freePortBase());
    ASSERT_TRUE(worker.waitForRecord());
    ASSERT_TRUE(worker.keepAlive());
    QRandomGenerator random(20261217); // fixed seed: the same bodies every run
    // The paths do not exist, so a damaged message that still decodes finds no movie to work on.
    const QByteArray valid = VMROperationBase::encodeVideoOperation(QStringLiteral("/nowhere/a.mov"), QStringLiteral("/nowhere/b.mov"))
                                 ->convertToData();
    int errors = 0, replies = 0;
    for (int i = 0; i < 400; ++i) {
        QByteArray body;
        // The four kinds take turns, which makes 100 requests of each.
        switch (i % 4) {
        case 0: { // random bytes
            body.resize(qsizetype(random.bounded(1, 2048)));
            for (char& c : body)
                c = char(random.bounded(256));
            break;
        }
        case 1: { // a message with bytes changed
            body = valid;
            // Changes 1 to 7 bytes, as the upper bound is excluded. Such a message may still
            // decode, for example when only a letter of a path changed, and then gets a proper
            // reply.
            for (int k = 0, n = int(random.bounded(1, 8)); k < n; ++k)
                body[qsizetype(random.bounded(int(body.size())))] = char(random.bounded(256));
            break;
        }
        case 2: // a message cut short
            // The length runs from 0 to one byte less than the whole, so the message is at no time
            // complete.
            body = valid.left(qsizetype(random.bounded(int(valid.size()))));
            break;
        default: { // a property list that is no message
            body = QByteArray("bplist00") + QByteArray(qsizetype(random.bounded(1, 64)), char(random.bounded(256)));
            break;
        }
        }
        const HttpResult r = worker.post(body);
        // Another status, such as that of a lost connection, stops the test at the request that
        // caused it.
        ASSERT_TRUE(r.status == 500 || r.status == 200) << "request " << i << " answered " << r.status << " "
                                                         << r.error.toStdString();
        if (r.status == 500) {
            ++errors;
            EXPECT_FALSE(VMROperationBase::operationFromData(r.body));
        } else {
            ++replies;
            EXPECT_TRUE(VMROperationBase::operationFromData(r.body)) << "request " << i;
        }
    }
    // At least 301 of the 400 must fail, so no more than 99 may be answered with a reply; the
    // changed messages are the likeliest to be.
    EXPECT_GT(errors, 300);
    EXPECT_TRUE(worker.running());
    EXPECT_EQ(worker.get(QStringLiteral("/status")).status, 200);
    const QStringList lines = worker.logLines();
    // In a build with sanitizers, memory errors and undefined behaviour would show in the log even
    // if the worker kept running.
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("AddressSanitizer")) || line.contains(QStringLiteral("runtime error:")))
            << line.toStdString();
}
