// The client against the real worker program on loopback: discovery (records, polling, a server
// that cannot prove the token), the launcher, jobs that stall, are cancelled or lose their worker
// mid-way, and the vmrqt-client program starting a worker of its own.

#include "support/ClientTestSupport.h"
#include "support/WorkerTestSupport.h"

#include "support/AtomPatch.h"

#include "HTTPServerDiscovery.h"
#include "LocalServiceRecord.h"
#include "NotificationCenter.h"
#include "ReliabilityProxy.h"
#include "ServerRunner.h"
#include "TestSupport.h"
#include "TransportInvocation.h"
#include "VMRHTTPClientTransport.h"
#include "VMRQuicktimeProcessClient.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <atomic>
#include <iostream>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <thread>

using namespace clienttest;

namespace {

bool waitFor(const std::function<bool()>& pred, int timeoutMs)
{
    return testsupport::waitUntil(pred, timeoutMs);
}

// Answers every request with a 200 status page, as any web server on a port might; keeps what
// it was sent.
class FakeStatusServer {
public:
    explicit FakeStatusServer(int port)
    {
        thread_ = std::thread([this, port] {
            QTcpServer server;
            listening_ = server.listen(QHostAddress::LocalHost, quint16(port));
            started_ = true;
            while (!stop_ && listening_) {
                if (!server.waitForNewConnection(100))
                    continue;
                std::unique_ptr<QTcpSocket> s(server.nextPendingConnection());
                QByteArray request;
                while (!request.contains("\r\n\r\n") && s->waitForReadyRead(1000))
                    request += s->readAll();
                {
                    std::lock_guard g(lock_);
                    requests_ << request;
                }
                s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\nConnection: close\r\n\r\nstatus");
                s->waitForBytesWritten(1000);
                s->disconnectFromHost();
            }
        });
        while (!started_)
            QThread::msleep(5);
    }
    ~FakeStatusServer()
    {
        stop_ = true;
        thread_.join();
    }
    bool listening() const { return listening_; }
    QByteArrayList requests()
    {
        std::lock_guard g(lock_);
        return requests_;
    }

private:
    std::thread thread_;
    std::atomic<bool> started_{false}, listening_{false}, stop_{false};
    std::mutex lock_;
    QByteArrayList requests_;
};

class Recorder : public OperationProgress {
public:
    std::function<bool(VMROperationBase&, float)> onProgress;
    bool operation(VMROperationBase& op, float progress) override
    {
        {
            std::lock_guard g(lock);
            uniqueID = op.uniqueID();
            seen.push_back(progress);
        }
        return onProgress ? onProgress(op, progress) : true;
    }
    std::mutex lock;
    QString uniqueID;
    std::vector<float> seen;
};

std::shared_ptr<HTTPServerDiscovery> discoveryFrom(int firstPort, bool browse = true)
{
    HTTPServerDiscovery::Options o;
    o.firstPolledPort = firstPort;
    o.browseForService = browse;
    return std::make_shared<HTTPServerDiscovery>(o);
}

// A worker program of the test's own in a private runtime folder, kept by the test process as
// its client, and a discovery that has found it.
struct KeptWorker {
    PrivateRuntime runtime;
    int firstPort = workertest::freePortBase();
    workertest::Worker worker{firstPort, runtime.path()};
    std::shared_ptr<HTTPServerDiscovery> discovery;

    // False when the worker did not come up or could not be found.
    bool start()
    {
        if (!worker.waitForRecord() || !worker.keepAlive())
            return false;
        discovery = discoveryFrom(worker.port());
        return waitFor([&] { return discovery->servicePortNumber() == worker.port(); }, 10000);
    }
};

using workertest::endWorkersOf;

double movieDuration(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toDouble();
}

} // namespace

TEST(WorkerDiscovery, TakesOnlyAServerThatProvesTheRecordsToken)
{
    PrivateRuntime runtime;
    const int base = workertest::freePortBase();
    FakeStatusServer fake(base);
    ASSERT_TRUE(fake.listening());
    workertest::Worker worker(base + 3, runtime.path());
    ASSERT_TRUE(worker.waitForRecord());
    ASSERT_EQ(worker.port(), base + 3);

    // Where the service browser does not answer, polling finds the worker about 5 s after the
    // search began, past the fake on the first port and the two empty ones.
    takeClientLogLines();
    auto polling = discoveryFrom(base, /*browse=*/false);
    EXPECT_TRUE(waitFor([&] { return polling->servicePortNumber() != 0; }, 20000));
    EXPECT_EQ(polling->servicePortNumber(), base + 3);
    EXPECT_EQ(polling->serviceToken(), worker.token());
    // The browsed record gives it at once.
    auto browsing = discoveryFrom(base);
    EXPECT_TRUE(waitFor([&] { return browsing->servicePortNumber() == base + 3; }, 10000));
    VMRHTTPClientTransport transport(browsing);
    EXPECT_TRUE(transport.serviceReadyToRock());

    // The fake was asked, but never given the token.
    EXPECT_FALSE(fake.requests().isEmpty());
    for (const QByteArray& request : fake.requests())
        EXPECT_FALSE(request.toLower().contains("x-vmr-token")) << request.constData();

    // A worker only past the polled ports is not found; the port stays as it was.
    PrivateRuntime other;
    workertest::Worker far(base + 12, other.path());
    ASSERT_TRUE(far.waitForRecord());
    takeClientLogLines();
    auto missing = discoveryFrom(base, false);
    const QString line = stringWithFormat("Couldn't find server on ports %ld-%ld via HTTP polling", long(base), long(base + 9));
    EXPECT_TRUE(waitFor([&] { return countLines(takeClientLogLines(), line) > 0; }, 20000));
    EXPECT_EQ(missing->servicePortNumber(), 0);

    // Told that the worker is gone: -1 at once, and the notification says so.
    std::atomic<long> told{0};
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kHTTPServerDiscoveryServiceChangeNotification, browsing.get(),
        [&](const Notification& n) { told = long(n.object.toLongLong()); });
    browsing->serverIsntThere();
    EXPECT_EQ(browsing->servicePortNumber(), -1);
    EXPECT_EQ(told.load(), -1);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(WorkerJobs, StalledJobsTimeOutCancelledJobsEndQuietlyUnknownJobsRaise)
{
    KeptWorker kept;
    ASSERT_TRUE(kept.start());
    workertest::Worker& worker = kept.worker;
    auto transport = std::make_shared<VMRHTTPClientTransport>(kept.discovery);

    // A test job that never moves past its first step.
    const VMROperationPtr stalled = VMROperationBase::httpServerTestingOperation();
    stalled->testInfo().timeToLive = 0;
    stalled->testInfo().shouldComplete = false;
    TransportInvocation invocation(stalled);
    VMRError error;
    const VMROperationPtr result = invocation.invokeOverTransportGetProgressWaitToComplete(*transport, &error, 1.5f);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error().domain, QStringLiteral("TransportCheck"));
    EXPECT_EQ(result->error().code, 201);
    VMROperationPtr onWorker = worker.send(*VMROperationBase::progressAndCompletionOperation(stalled->uniqueID()));
    ASSERT_TRUE(onWorker);
    EXPECT_TRUE(onWorker->cancelled());

    // A callback that answers no at once: no error, the job is cancelled on the worker and
    // leaves no file.
    VMRQuicktimeProcessClient client(transport, /*monitorServer=*/false);
    const QString movie = workertest::movie480();
    ASSERT_FALSE(movie.isEmpty());
    const QString out = workertest::freshFolder(QStringLiteral("client-no")) + QStringLiteral("/out.mov");
    auto no = std::make_shared<Recorder>();
    no->onProgress = [](VMROperationBase&, float) { return false; };
    error = {};
    client.convertMovie(movie, out, 0, false, no, &error);
    EXPECT_TRUE(error.isNull()) << error.description().toStdString();
    EXPECT_EQ(no->seen.size(), 1u);
    onWorker = worker.send(*VMROperationBase::progressAndCompletionOperation(no->uniqueID));
    ASSERT_TRUE(onWorker);
    EXPECT_TRUE(onWorker->cancelled());
    EXPECT_TRUE(waitFor([&] { return !worker.send(*VMROperationBase::numberOfOperationsOperation()) ||
                                     worker.send(*VMROperationBase::numberOfOperationsOperation())->numOps().numberOnServer == 0; },
                        10000));
    EXPECT_FALSE(QFile::exists(out));

    // Metadata of a file the worker cannot open: nothing, with the job's error.
    const std::optional<QVariantMap> metadata = client.getMetadataFor(workertest::freshFolder("client-md") + "/none.mov", &error);
    EXPECT_FALSE(metadata);
    EXPECT_EQ(error.domain, QStringLiteral("OperationImplementationBase"));
    EXPECT_TRUE(error.localizedFailureReason().endsWith(QStringLiteral("none.mov")));
    const std::optional<QVariantMap> real = client.getMetadataFor(movie, &(error = {}));
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->contains(kMediaMetadataDuration));

    // A job the worker does not know is a communications failure (the proxy retries it).
    try {
        transport->sendOperation(*VMROperationBase::progressAndCompletionOperation(QStringLiteral("no-such-job")));
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_TRUE(transport->isThisACommunicationsFailure(e));
        EXPECT_TRUE(e.reason().startsWith(QStringLiteral("Command \"Progress / Completion\" failed with")))
            << e.reason().toStdString();
    }
}

TEST(ServerRunner, RegistersWithARunningWorkerWithoutLaunchingOne)
{
    PrivateRuntime runtime;
    workertest::Worker worker(workertest::freePortBase(), runtime.path());
    ASSERT_TRUE(worker.waitForRecord());
    auto discovery = discoveryFrom(worker.port());
    VMRQuicktimeProcessClient client(std::make_shared<VMRHTTPClientTransport>(discovery), /*monitorServer=*/true);
    ServerRunner* runner = client.serverRunner();
    ASSERT_TRUE(runner);
    EXPECT_TRUE(waitFor([&] { return runner->state() == ServerRunner::kRegistered; }, 15000));
    EXPECT_EQ(runner->launchesAttempted(), 0);
    const VMROperationPtr registered = worker.send(*VMROperationBase::amIRegisteredOperation());
    ASSERT_TRUE(registered);
    EXPECT_TRUE(registered->isClientRegistered());

    // The worker forgets the client: the runner registers again.
    worker.send(*VMROperationBase::unregisterFromServerOperation());
    const int before = runner->registrations();
    EXPECT_TRUE(waitFor([&] { return runner->registrations() > before; }, 15000));
    EXPECT_TRUE(worker.send(*VMROperationBase::amIRegisteredOperation())->isClientRegistered());
    client.cleanUp();
    EXPECT_FALSE(runner = client.serverRunner());
}

TEST(ServerRunner, WithoutTheWorkerProgramEachTickFailsAndSleepPausesTheTicks)
{
    PrivateRuntime runtime;
    QTemporaryDir empty;
    ServerRunner::Options options;
    options.searchFolders = {empty.path()};
    options.sleepBus = SleepWatch::Bus::Session;
    takeClientLogLines();
    ServerRunner runner(nullptr, nullptr, discoveryFrom(1, false), options);
    const QString badBuild = QStringLiteral("Cannot find the executable VMRQuicktimeProcess. Can't start server");
    int seen = 0;
    auto count = [&] {
        seen += countLines(takeClientLogLines(), badBuild);
        return seen;
    };
    EXPECT_TRUE(waitFor([&] { return count() >= 3; }, 10000));
    EXPECT_TRUE(runner.running());
    EXPECT_EQ(runner.state(), ServerRunner::kEnsureWorker);

    auto announce = [](bool sleeping) {
        QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                    QStringLiteral("org.freedesktop.login1.Manager"),
                                                    QStringLiteral("PrepareForSleep"));
        m << sleeping;
        return QDBusConnection::sessionBus().send(m);
    };
    ASSERT_TRUE(announce(true));
    EXPECT_TRUE(waitFor([&] { return !runner.isMonitoring(); }, 5000));
    takeClientLogLines();
    seen = 0;
    testsupport::spin(2500);
    EXPECT_EQ(count(), 0);

    ASSERT_TRUE(announce(false));
    EXPECT_TRUE(waitFor([&] { return count() >= 2; }, 10000));
    // After the wake the machine still steps on the runner's own thread only.
    EXPECT_EQ(runner.lastStepThreadId(), runner.runnerThreadId());
    EXPECT_TRUE(runner.running());
    runner.cleanUp();
    EXPECT_FALSE(runner.running());
}

TEST(WorkerClient, AWorkerKilledMidJobIsRelaunchedAndTheJobCompletesOnce)
{
    PrivateRuntime runtime;
    const int base = workertest::freePortBase();
    auto discovery = discoveryFrom(base);
    auto client = std::make_shared<VMRQuicktimeProcessClient>(std::make_shared<VMRHTTPClientTransport>(discovery), true);
    const std::shared_ptr<ReliabilityProxy> proxy = ReliabilityProxy::proxyForOperations(client);
    ServerRunner* runner = client->serverRunner();
    // No worker runs in this session: the runner starts the one beside the test program.
    ASSERT_TRUE(waitFor([&] { return runner->registrations() >= 1; }, 30000));
    EXPECT_EQ(runner->launchesAttempted(), 1);
    const pid_t first = runner->qtProcessorTask();
    ASSERT_GT(first, 0);

    const QString movie = workertest::movie720p();
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = workertest::freshFolder(QStringLiteral("client-killed"));
    const QString out = folder + QStringLiteral("/out.mov");
    auto killer = std::make_shared<Recorder>();
    std::atomic<bool> killed{false};
    std::atomic<int> submissions{0};
    killer->onProgress = [&](VMROperationBase&, float progress) {
        if (!killed && progress > 0.02f) {
            killed = true;
            ::kill(first, SIGKILL);
        }
        return true;
    };
    VMRError error;
    std::thread job([&] {
        ++submissions;
        proxy->convertMovie(movie, out, 0, false, killer, &error);
    });
    // The main thread serves the notifications meanwhile.
    EXPECT_TRUE(waitFor([&] { return !job.joinable() || runner->registrations() >= 2; }, 120000));
    job.join();
    EXPECT_TRUE(killed);
    EXPECT_TRUE(error.isNull()) << error.description().toStdString();
    EXPECT_EQ(runner->launchesAttempted(), 2);
    EXPECT_NE(runner->qtProcessorTask(), first);
    // One output, whole, and nothing else left in the folder.
    // (The killed worker's hidden partial files stay: it could not remove them.)
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"out.mov"});
    EXPECT_NEAR(movieDuration(out), 10.0, 0.5);

    client->cleanUp();
    endWorkersOf(runtime.path());
}

TEST(ClientProgram, StartsAWorkerRegistersAndMakesThumbnails)
{
    PrivateRuntime runtime;
    const QString movie = workertest::movie480();
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = workertest::freshFolder(QStringLiteral("client-program")) + QStringLiteral("/thumbs");
    QProcess program;
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QStringLiteral(VMR_CLIENT_PROGRAM),
                  {"-VMRQuicktimeProcessFirstPort", QString::number(workertest::freePortBase()), "thumbnails", movie, folder});
    ASSERT_TRUE(program.waitForFinished(120000));
    const QString output = QString::fromUtf8(program.readAllStandardOutput());
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString() << program.readAllStandardError().toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("registered\n")));
    EXPECT_TRUE(output.endsWith(QStringLiteral("done\n"))) << output.toStdString();
    QStringList expected;
    for (int p = 0; p <= 100; p += 5)
        expected << QString::number(p);
    QStringList files = QDir(folder).entryList(QDir::Files);
    std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    EXPECT_EQ(files, expected);
    // The worker it started published in this session.
    EXPECT_EQ(QDir(runtime.path() + "/glimtra-services").entryList({"*.service"}, QDir::Files).size(), 1);
    endWorkersOf(runtime.path());
}

// The worker a client starts outlives it by some seconds and keeps none of its descriptors: the
// client's output piped into another command ends with the client, not with the worker.
TEST(ClientProgram, ItsOutputThroughAPipeEndsWithItWhileItsWorkerLivesOn)
{
    PrivateRuntime runtime;
    const QString movie = workertest::movie480();
    ASSERT_FALSE(movie.isEmpty());
    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("sh"), {"-c", "\"$0\" \"$@\" | cat", QStringLiteral(VMR_CLIENT_PROGRAM), "-VMRQuicktimeProcessFirstPort",
                                       QString::number(workertest::freePortBase()), "metadata", movie});
    ASSERT_TRUE(shell.waitForFinished(120000));
    const QString output = QString::fromUtf8(shell.readAll());
    EXPECT_EQ(shell.exitCode(), 0) << output.toStdString();
    const QDir records(runtime.path() + QStringLiteral("/glimtra-services"));
    const QStringList files = records.entryList({QStringLiteral("*.service")}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << "no worker was started: " << output.toStdString();
    ServiceRecord r;
    ASSERT_TRUE(LocalServiceRecord::read(records.filePath(files.first()), &r));
    // Held by the worker, the pipe would have ended only with it.
    EXPECT_EQ(::kill(r.pid, 0), 0) << "the pipe ended only when the worker did";
    for (int fd : {0, 1, 2})
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(r.pid).arg(fd)).symLinkTarget(), QStringLiteral("/dev/null")) << "descriptor " << fd;
    endWorkersOf(runtime.path());
}

namespace {

// A local process of the worker's own user that keeps count connections open to the port without
// sending a byte, opening a new one as soon as one is closed.
class SilentFlood {
public:
    SilentFlood(int port, int count) : port_(port), count_(count)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~SilentFlood()
    {
        stop_ = true;
        thread_.join();
    }
    int open() const { return open_.load(); }
    int reopened() const { return reopened_.load(); }

private:
    int connectOne() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0)
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return fd;
    }
    void run()
    {
        std::vector<pollfd> fds;
        for (int i = 0; i < count_; ++i)
            fds.push_back({connectOne(), POLLIN, 0});
        open_ = count_;
        while (!stop_) {
            if (::poll(fds.data(), nfds_t(fds.size()), 50) <= 0)
                continue;
            for (pollfd& p : fds) {
                if (!p.revents)
                    continue;
                char byte;
                if (p.revents & (POLLHUP | POLLERR) || ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ::close(p.fd);
                    p.fd = connectOne();
                    ++reopened_;
                }
                p.revents = 0;
            }
        }
        for (const pollfd& p : fds)
            ::close(p.fd);
    }

    int port_, count_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0}, reopened_{0};
    std::thread thread_;
};

// The client program asking the worker for a movie's metadata: its exit code and output.
std::pair<int, QString> askForMetadata(int firstPort, const QString& movie, qint64* ms)
{
    QElapsedTimer timer;
    timer.start();
    QProcess program;
    program.start(QStringLiteral(VMR_CLIENT_PROGRAM), {"-VMRQuicktimeProcessFirstPort", QString::number(firstPort), "metadata", movie});
    if (!program.waitForFinished(180000))
        program.kill();
    program.waitForFinished(10000);
    *ms = timer.elapsed();
    return {program.exitCode(), QString::fromUtf8(program.readAllStandardOutput() + program.readAllStandardError())};
}

} // namespace

// Hundreds of silent connections of the worker's own user, opened again as each is closed, do not
// starve the owner: its client registers and gets its answer.
TEST(ClientProgram, IsServedThroughAFloodOfSilentConnectionsOfItsOwnUser)
{
    PrivateRuntime runtime;
    const QString movie = workertest::movie480();
    ASSERT_FALSE(movie.isEmpty());
    const int firstPort = workertest::freePortBase();
    workertest::Worker worker(firstPort, runtime.path());
    ASSERT_TRUE(worker.waitForRecord());
    ASSERT_TRUE(worker.keepAlive());

    qint64 quiet = 0, flooded = 0;
    const auto [quietCode, quietOutput] = askForMetadata(firstPort, movie, &quiet);
    ASSERT_EQ(quietCode, 0) << quietOutput.toStdString();

    SilentFlood flood(worker.port(), 300);
    // The flood in its steady state: the worker has closed a round of them and they came back.
    ASSERT_TRUE(testsupport::waitUntil([&] { return flood.reopened() >= 300; }, 60000)) << flood.reopened() << " reopened";
    const auto [code, output] = askForMetadata(firstPort, movie, &flooded);
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("registered\n")) && output.contains(QStringLiteral("metadataDimensions: {640, 480}")))
        << output.toStdString();
    std::printf("owner's metadata request: %lld ms alone, %lld ms through 300 silent connections\n", qlonglong(quiet), qlonglong(flooded));
    RecordProperty("quietMs", int(quiet));
    RecordProperty("floodedMs", int(flooded));
    endWorkersOf(runtime.path());
}

namespace {

// workertest::movieWithAACSound() with a damaged header: the sound track's edit, its track header and the
// movie header say the sound lasts 0x80000000 units of the movie's time scale (about 25 days at
// 1000 a second) while its media holds 2 s.
QString movieWithRunawaySoundEdit()
{
    const QString source = workertest::movieWithAACSound();
    if (source.isEmpty())
        return QString();
    const QString path = QFileInfo(source).absolutePath() + QStringLiteral("/runaway-sound-edit.mov");
    if (QFile::exists(path))
        return path;
    // Made under a name of this process's own, then put in place whole.
    const QString made = path + QStringLiteral(".new-%1").arg(QCoreApplication::applicationPid());
    QFile::remove(made);
    if (!QFile::copy(source, made) || !movietest::setTrackEditDuration(made, "soun", 0x80000000ull) || !QFile::rename(made, path)) {
        QFile::remove(made);
        return QString();
    }
    return path;
}

// The worker's status page: how many jobs wait or run, and the registered clients.
int jobsOnWorker(workertest::Worker& worker, QString* page = nullptr)
{
    const workertest::HttpResult r = worker.get(QStringLiteral("/status"));
    const QString text = QString::fromLatin1(r.body);
    if (page)
        *page = text;
    const QString key = QStringLiteral("<td>numOps</td><td>");
    const qsizetype at = text.indexOf(key);
    return r.status == 200 && at >= 0 ? text.mid(at + key.size()).section(u'<', 0, 0).toInt() : -1;
}

} // namespace

// A movie whose sound edit says 25 days over 2 s of sound is converted for what its media
// holds, in moments, and leaves nothing else behind.
TEST(ClientProgram, ConvertsAMovieWhoseSoundEditRunsPastItsMediaForTheMediasLength)
{
    KeptWorker kept;
    ASSERT_TRUE(kept.start());
    workertest::Worker& worker = kept.worker;
    const int firstPort = kept.firstPort;
    const QString movie = movieWithRunawaySoundEdit();
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = workertest::freshFolder(QStringLiteral("client-runaway"));
    const QString out = folder + QStringLiteral("/out.mov");

    QProcess program;
    program.start(QStringLiteral(VMR_CLIENT_PROGRAM),
                  {"-VMRQuicktimeProcessFirstPort", QString::number(firstPort), "convert", movie, out});
    // A conversion of the edit's length would go on for hours; that of the media's, seconds.
    const bool ended = program.waitForFinished(150000);
    if (!ended)
        program.kill();
    program.waitForFinished(10000);
    const QString output = QString::fromUtf8(program.readAllStandardOutput());
    ASSERT_TRUE(ended) << "still converting: " << output.right(200).toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.endsWith(QStringLiteral("done\n"))) << output.right(300).toStdString();
    EXPECT_NEAR(movieDuration(out), 2.0, 0.2);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"out.mov"});
    EXPECT_TRUE(waitFor([&] { return jobsOnWorker(worker) == 0; }, 10000));
}

// A client killed while the worker converts for it: the worker sees it gone, cancels the job,
// and the job removes the hidden partial files it had begun; no output and no job are left.
TEST(ClientProgram, AClientKilledMidConvertLeavesNoPartialFileAndNoJob)
{
    KeptWorker kept; // the worker stays for the test, not for the killed client
    ASSERT_TRUE(kept.start());
    workertest::Worker& worker = kept.worker;
    const int firstPort = kept.firstPort;
    const QString movie = workertest::movieWithDaysOfSilence();
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = workertest::freshFolder(QStringLiteral("client-gone"));
    const QString out = folder + QStringLiteral("/out.mov");

    QProcess program;
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QStringLiteral(VMR_CLIENT_PROGRAM),
                  {"-VMRQuicktimeProcessFirstPort", QString::number(firstPort), "convert", movie, out});
    ASSERT_TRUE(program.waitForStarted(10000));
    // Killed once the job runs and has begun its files.
    QByteArray said;
    const bool running = waitFor(
        [&] {
            program.waitForReadyRead(50);
            said += program.readAllStandardOutput();
            return said.contains("progress") && !workertest::partialFilesIn(folder).isEmpty() && jobsOnWorker(worker) == 1;
        },
        60000);
    ASSERT_TRUE(running) << said.toStdString();
    program.kill();
    program.waitForFinished(10000);

    QString page;
    EXPECT_TRUE(waitFor([&] { return jobsOnWorker(worker, &page) == 0; }, 30000)) << page.toStdString();
    EXPECT_TRUE(waitFor([&] { return workertest::partialFilesIn(folder).isEmpty(); }, 10000))
        << workertest::partialFilesIn(folder).join(u' ').toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
    // The test process is the one client left.
    jobsOnWorker(worker, &page);
    EXPECT_TRUE(page.contains(QStringLiteral("<td>numClients</td><td>1<"))) << page.toStdString();
    EXPECT_TRUE(worker.running());
    if (HasFailure())
        std::cerr << worker.logLines().join(u'\n').toStdString() << "\n";
}

// A convert cancelled by its client early in a movie of ten days: the job stops at its next
// report, well before the first hundredth of the movie, and removes the files it had begun.
TEST(WorkerJobs, AConvertCancelledEarlyInALongMovieStopsAtOnceAndLeavesNothing)
{
    KeptWorker kept;
    ASSERT_TRUE(kept.start());
    workertest::Worker& worker = kept.worker;
    VMRQuicktimeProcessClient client(std::make_shared<VMRHTTPClientTransport>(kept.discovery), /*monitorServer=*/false);
    const QString movie = workertest::movieWithDaysOfSilence();
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = workertest::freshFolder(QStringLiteral("client-cancel-long"));
    const QString out = folder + QStringLiteral("/out.mov");

    // Cancelled once the job writes.
    auto stop = std::make_shared<Recorder>();
    stop->onProgress = [&](VMROperationBase&, float) { return workertest::partialFilesIn(folder).isEmpty(); };
    VMRError error;
    client.convertMovie(movie, out, 0, false, stop, &error);
    EXPECT_TRUE(error.isNull()) << error.description().toStdString();
    const VMROperationPtr record = worker.waitForJob(stop->uniqueID, 120000);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->completed());
    EXPECT_TRUE(record->cancelled());
    EXPECT_LT(record->progress(), 0.01f);
    EXPECT_TRUE(waitFor([&] { return workertest::partialFilesIn(folder).isEmpty(); }, 10000))
        << workertest::partialFilesIn(folder).join(u' ').toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
}

namespace {

// Runs vmrqt-client against the kept worker; its standard output once it has ended.
QString runClientProgram(int firstPort, const QStringList& args, int* exitCode)
{
    QProcess program;
    program.start(QStringLiteral(VMR_CLIENT_PROGRAM), QStringList{"-VMRQuicktimeProcessFirstPort", QString::number(firstPort)} + args);
    if (!program.waitForFinished(150000))
        program.kill();
    program.waitForFinished(10000);
    *exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    return QString::fromUtf8(program.readAllStandardOutput());
}

} // namespace

// A fragmented MP4 from elsewhere (ffmpeg's, its samples in fragments after a header without
// them, mono sound) has its length and its one channel in the metadata and converts to a movie of
// both tracks; a copy that lost its fragments (the header alone) is no movie to convert: the
// conversion fails and writes nothing.
TEST(ClientProgram, ConvertsAFragmentedMP4AndRefusesAHeaderWithoutItsSamples)
{
    KeptWorker kept;
    ASSERT_TRUE(kept.start());
    const QString movie = workertest::testMovie(
        QStringLiteral("fragmented.mp4"),
        {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", "2", "-c:v",
         "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-movflags", "+frag_keyframe+empty_moov"});
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = workertest::freshFolder(QStringLiteral("client-fragmented"));

    int code = -1;
    const QString metadata = runClientProgram(kept.firstPort, {"metadata", movie}, &code);
    EXPECT_EQ(code, 0) << metadata.toStdString();
    EXPECT_TRUE(metadata.contains(QStringLiteral("metadataAudio: AAC, 48 kHz, 1 channels\n"))) << metadata.toStdString();
    EXPECT_TRUE(metadata.contains(QStringLiteral("metadataDimensions: {320, 180}\n"))) << metadata.toStdString();
    EXPECT_TRUE(metadata.contains(QStringLiteral("metadataDuration: 0:00:00:02."))) << metadata.toStdString();

    // Its pictures begin after its start (reordered frames, no edit to hide them): the first
    // thumbnail is its first picture, not the nothing shown before it.
    const QString thumbs = workertest::freshFolder(QStringLiteral("client-fragmented-thumbs"));
    const QString made = runClientProgram(kept.firstPort, {"thumbnails", movie, thumbs}, &code);
    EXPECT_EQ(code, 0) << made.toStdString();
    for (const char* position : {"0", "50"}) {
        const QImage image(thumbs + u'/' + QLatin1String(position));
        ASSERT_FALSE(image.isNull()) << "no thumbnail " << position;
        int lit = 0;
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                lit += qGray(image.pixel(x, y)) > 40 ? 1 : 0;
        EXPECT_GT(lit, (image.width() / 4) * (image.height() / 4) / 4) << "thumbnail " << position << " is dark";
    }

    const QString out = folder + QStringLiteral("/out.mov");
    const QString converted = runClientProgram(kept.firstPort, {"convert", movie, out}, &code);
    EXPECT_EQ(code, 0) << converted.toStdString();
    EXPECT_TRUE(converted.endsWith(QStringLiteral("done\n"))) << converted.right(300).toStdString();
    EXPECT_NEAR(movieDuration(out), 2.1, 0.15); // the pictures begin two reordered frames in
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out});
    probe.waitForFinished(30000);
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts),
              QStringList({"video", "audio"}));

    // The header alone: the file up to its first fragment.
    QFile source(movie);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    const qsizetype firstFragment = bytes.indexOf("moof") - 4;
    ASSERT_GT(firstFragment, 0);
    const QString headerOnly = QFileInfo(movie).absolutePath() + QStringLiteral("/header-only.mp4");
    QFile cut(headerOnly);
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly | QIODevice::Truncate));
    cut.write(bytes.left(firstFragment));
    cut.close();
    const QString nothing = folder + QStringLiteral("/nothing.mov");
    const QString refused = runClientProgram(kept.firstPort, {"convert", headerOnly, nothing}, &code);
    EXPECT_EQ(code, 1) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("error: ") + QStringLiteral("Error Domain=EncodeMovieImplementation")))
        << refused.toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"out.mov"});
}

// A movie the worker cannot convert tells why, not only that it failed: the codec it has no
// decoder for.
TEST(ClientProgram, AFailedConversionSaysWhatTheWorkerLacks)
{
    KeptWorker kept;
    ASSERT_TRUE(kept.start());
    const QString movie = workertest::testMovie(QStringLiteral("mpeg4-part2.mov"),
                                                {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "1", "-c:v", "mpeg4"});
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = workertest::freshFolder(QStringLiteral("client-lacking"));
    int code = -1;
    const QString refused = runClientProgram(kept.firstPort, {"convert", movie, folder + QStringLiteral("/out.mov")}, &code);
    EXPECT_EQ(code, 1) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QRegularExpression(QStringLiteral("\nreason: [^\n]*The codec 'mp4v' is not available"))))
        << refused.toStdString();
}

// A worker killed (SIGKILL) mid-convert cannot remove its hidden partial files. The next job
// that writes in that folder, on another worker, clears them, and leaves those of a job that
// runs there at the same time, which goes on to its end.
TEST(WorkerJobs, AKilledWorkersPartialFilesAreClearedByTheNextJobAndALiveOnesAreKept)
{
    const QString movie = workertest::movieWithDaysOfSilence();
    ASSERT_FALSE(movie.isEmpty());
    const QString folder = workertest::freshFolder(QStringLiteral("client-killed-worker"));
    auto jobWrites = [&](workertest::Worker& worker, const QString& out, QStringList* files) {
        const QStringList before = workertest::partialFilesIn(folder);
        const VMROperationPtr job = worker.send(*VMROperationBase::encodeVideoOperation(movie, out));
        if (!job || job->uniqueID().isEmpty())
            return QString();
        const bool began = waitFor(
            [&] {
                QStringList now = workertest::partialFilesIn(folder);
                for (const QString& f : before)
                    now.removeAll(f);
                *files = now;
                return !now.isEmpty();
            },
            60000);
        return began ? job->uniqueID() : QString();
    };

    QStringList stale, live;
    {
        KeptWorker killed;
        ASSERT_TRUE(killed.start());
        ASSERT_FALSE(jobWrites(killed.worker, folder + QStringLiteral("/killed.mov"), &stale).isEmpty());
        ASSERT_EQ(::kill(pid_t(killed.worker.pid()), SIGKILL), 0);
        ASSERT_TRUE(killed.worker.waitForExit(20000));
    }
    // What it had begun by then (it may have begun more than the first files seen).
    const QStringList begun = stale;
    stale = workertest::partialFilesIn(folder);
    for (const QString& f : begun)
        EXPECT_TRUE(stale.contains(f)) << f.toStdString() << ": nothing removes them by itself";

    KeptWorker kept;
    ASSERT_TRUE(kept.start());
    const QString longJob = jobWrites(kept.worker, folder + QStringLiteral("/long.mov"), &live);
    ASSERT_FALSE(longJob.isEmpty());
    const VMROperationPtr shortJob = kept.worker.send(
        *VMROperationBase::encodeVideoOperation(workertest::movie480(), folder + QStringLiteral("/short.mov")));
    ASSERT_TRUE(shortJob);
    const VMROperationPtr done = kept.worker.waitForJob(shortJob->uniqueID(), 120000);
    ASSERT_TRUE(done && done->completed());
    EXPECT_TRUE(done->error().isNull()) << done->error().description().toStdString();
    // The killed worker's are gone, the running job's kept (it may have begun more since).
    const QStringList left = workertest::partialFilesIn(folder);
    for (const QString& f : stale)
        EXPECT_FALSE(left.contains(f)) << f.toStdString();
    for (const QString& f : live)
        EXPECT_TRUE(left.contains(f)) << f.toStdString();
    for (const QString& f : left)
        EXPECT_TRUE(f.startsWith(QStringLiteral(".long.mov.partial-"))) << f.toStdString();
    EXPECT_NEAR(movieDuration(folder + QStringLiteral("/short.mov")), 2.0, 0.2);

    const VMROperationPtr progress = kept.worker.send(*VMROperationBase::progressAndCompletionOperation(longJob));
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->completed()) << "the long job still runs";
    ASSERT_TRUE(kept.worker.send(*VMROperationBase::cancelOperation(longJob)));
    const VMROperationPtr cancelled = kept.worker.waitForJob(longJob, 60000);
    ASSERT_TRUE(cancelled && cancelled->completed());
    EXPECT_TRUE(waitFor([&] { return workertest::partialFilesIn(folder).isEmpty(); }, 10000))
        << workertest::partialFilesIn(folder).join(u' ').toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"short.mov"});
}
