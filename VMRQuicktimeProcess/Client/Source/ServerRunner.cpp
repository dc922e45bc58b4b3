/*
 * The constructor starts a thread with its own event loop, on which a timer calls
 * vmrNSTimerFired(), and that advances stateMachine(). The normal path leads from finding or
 * launching a worker, through waiting for its port, to registering; a worker that is lost, late or
 * refuses registration sends the machine back to kStart. serverCheckStartTime_ links these steps:
 * it marks a launch as pending and also measures the wait. cleanUp() has to end the loop and join
 * the thread before it releases what the steps use.
 */
#include "ServerRunner.h"

#include "HTTPServerDiscovery.h"
#include "Logging.h"
#include "NotificationCenter.h"
#include "ProcessList.h"
#include "ServerNaming.h"
#include "Threads.h"
#include "VMRProcessMonitor.h"
#include "VMRQTProcessOperations.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

namespace {

// The lock and the options are function-local statics, built on first use, so they are ready even
// for a caller that runs during static initialization.
std::mutex& optionsLock()
{
    static std::mutex m;
    return m;
}
ServerRunner::Options& sharedOptions()
{
    static ServerRunner::Options o;
    return o;
}

} // namespace

void ServerRunner::setDefaultOptions(const Options& options)
{
    std::lock_guard g(optionsLock());
    sharedOptions() = options;
}

ServerRunner::Options ServerRunner::defaultOptions()
{
    std::lock_guard g(optionsLock());
    return sharedOptions();
}

ServerRunner::ServerRunner(std::shared_ptr<VMRProcessMonitor> monitor, VMRQTProcessOperations* client,
                           std::shared_ptr<HTTPServerDiscovery> discovery, const Options& options)
    : options_(options), processMonitor_(std::move(monitor)), client_(client), discovery_(std::move(discovery))
{
    VMR_LOG_INFO(QtClient, "Process monitor initialized with client: %@", QStringLiteral("VMRQuicktimeProcessClient"));
    // Started last, because the new thread reads the members at once.
    thread_ = QThread::create([this] { startTimerOnThread(); });
    thread_->setObjectName(QStringLiteral("ServerRunner"));
    thread_->start();
}

ServerRunner::~ServerRunner()
{
    VMR_LOG_INFO(QtClient, "Server Runner deallocating");
    cleanUp();
}

void ServerRunner::cleanUp()
{
    {
        std::lock_guard g(lock_);
        // Covers a thread that has not yet reached its loop: startTimerOnThread() reads this flag
        // under the same lock and returns without starting the timer.
        stopRequested_ = true;
        running_ = false;
        // Queued, because loop_ may be set while exec() has not begun. A direct quit() would then
        // have no effect, whereas the queued one is delivered once the loop runs.
        if (loop_)
            QMetaObject::invokeMethod(loop_, &QEventLoop::quit, Qt::QueuedConnection);
    }
    // The join comes before the members below are cleared, since a step still in progress uses
    // client_ and lastSentAmIRegistered_ without a lock. The destructor calls cleanUp() again
    // after an explicit one; thread_ is then null and this block is skipped.
    if (thread_) {
        if (QThread::currentThread() != thread_)
            thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }
    setServerCheckStartTime(std::nullopt);
    lastSentAmIRegistered_.reset();
    // Only the process id is forgotten; nothing here tells the worker to stop.
    qtProcessorTask_ = 0;
    processMonitor_.reset();
    client_ = nullptr;
}

void ServerRunner::startTimerOnThread()
{
    setCurrentThreadName(QStringLiteral("ServerRunner"));
    runnerThread_ = currentThreadId();
    // Both objects live on this stack and so belong to this thread. The context receives the
    // delayed call of kickOffQTProcessor(); when it is destroyed, Qt drops a call that is still
    // pending.
    QEventLoop loop;
    QObject context;
    {
        std::lock_guard g(lock_);
        if (stopRequested_)
            return;
        running_ = true;
        loop_ = &loop;
        threadContext_ = &context;
    }
    try {
        // Made here, so that sleep and wake reach this thread and the tick restarts on it.
        SleepWatch sleep([this](bool goingToSleepNow) { goingToSleepNow ? goingToSleep() : wakingUp(); }, options_.sleepBus);
        startMonitorTimer();
        loop.exec();
        stopMonitorTimer();
    } catch (const std::exception& e) {
        VMR_LOG_INFO(QtClient, "Error starting timer: %@", e.what());
    }
    // The pointers are cleared under the lock before the loop and the context are destroyed, so
    // cleanUp() sees either a live loop or null.
    std::lock_guard g(lock_);
    loop_ = nullptr;
    threadContext_ = nullptr;
    running_ = false;
}

void ServerRunner::goingToSleep()
{
    VMR_LOG_INFO(QtClient, "Nap time. Turning off monitoring");
    stopMonitorTimer();
}

// The state is kept across sleep, but the wait is measured in clock time: a minute asleep in
// kWaitForWorker exceeds the default limit of 10 s, and the next tick goes back to kStart.
void ServerRunner::wakingUp()
{
    VMR_LOG_INFO(QtClient, "Wakey wakey... begin monitoring again");
    startMonitorTimer();
}

std::optional<QDateTime> ServerRunner::serverCheckStartTime() const
{
    std::lock_guard g(lock_);
    return serverCheckStartTime_;
}

void ServerRunner::setServerCheckStartTime(std::optional<QDateTime> time)
{
    std::lock_guard g(lock_);
    serverCheckStartTime_ = std::move(time);
}

bool ServerRunner::isQTProcessReady() const
{
    return discovery_ && discovery_->servicePortNumber() > 0;
}

// True does not mean reachable: a worker process that has started but whose port is not yet
// discovered also counts, which keeps a second one from being launched beside it.
bool ServerRunner::isQTProcessServerRunning() const
{
    if (isQTProcessReady())
        return true;
    // Only a worker of this session serves us: one of another session publishes elsewhere.
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    for (const QVariantMap& p : VMRProcessMonitor::processInformationForProcessesNamed(kVMRQuicktimeProcessProgramName)) {
        const pid_t pid = pid_t(p.value(kVMRProcInfoProcessPID).toLongLong());
        if (ProcessList::environmentValue(pid, QStringLiteral("XDG_RUNTIME_DIR")) == session)
            return true;
    }
    VMR_LOG_INFO(QtClient, "Can't find process. Server isn't running");
    return false;
}

// Asks the worker at most once per 3 s and repeats the last answer in between: with ticks at 0, 1,
// 2 and 3 s, the ones at 0 and 3 ask. The cached fields have no lock and rely on being used from
// the runner's thread.
bool ServerRunner::doesServerKnowUs()
{
    if (!isQTProcessReady())
        return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!lastSentAmIRegistered_ || lastSentAmIRegistered_->msecsTo(now) >= kRegistrationCheckSeconds * 1000) {
        // Stamped before the call, so when amIRegistered() raises, the ticks of the next 3 s use
        // the earlier answer instead of asking again.
        lastSentAmIRegistered_ = now;
        lastAmIRegisteredResponse_ = client_ && client_->amIRegistered();
    }
    return lastAmIRegisteredResponse_;
}

QString ServerRunner::findResource(const QString& name) const
{
    QStringList folders = options_.searchFolders;
    if (folders.isEmpty()) {
        const QString own = QCoreApplication::applicationDirPath();
        folders << own << QDir(own).filePath(QStringLiteral("../libexec/glimtra-hd"));
    }
    // The first folder with an executable regular file of that name wins, so the order of the
    // folders matters.
    for (const QString& folder : folders) {
        const QFileInfo candidate(QDir(folder).filePath(name));
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.absoluteFilePath();
    }
    return QString();
}

void ServerRunner::kickOffQTProcessor()
{
    // A start time that is set means a launch is pending or a worker is already being waited for;
    // returning here prevents a double launch.
    if (const std::optional<QDateTime> pending = serverCheckStartTime()) {
        VMR_LOG_INFO(QtClient, "Not starting server - one has already been started %2.2fs ago",
                     double(QDateTime::currentDateTimeUtc().msecsTo(*pending)) / 1000.0);
        return;
    }
    // Counts attempts, so a program that is not found is included.
    ++launches_;
    const QString program = findResource(kVMRQuicktimeProcessProgramName);
    if (program.isEmpty())
        throw VMRException(QStringLiteral("BadBuild"),
                           stringWithFormat("Cannot find the executable %@. Can't start server", kVMRQuicktimeProcessProgramName));
    VMR_LOG_INFO(QtClient, "I will start %@", program);
    // Set before the spawn and taken back if it fails; otherwise the next tick would believe a
    // launch was pending and not try again.
    setServerCheckStartTime(QDateTime::currentDateTimeUtc());
    QStringList arguments;
    // The worker is told the first port only when the discovery does not use the default one.
    if (discovery_ && discovery_->options().firstPolledPort != HTTPServerDiscovery::kFirstPolledPort)
        arguments << QStringLiteral("-") + kVMRQuicktimeProcessFirstPort
                  << QString::number(discovery_->options().firstPolledPort);
    arguments << options_.workerArguments;
    QString why;
    const pid_t pid = ChildProcess::spawn(program, arguments, &why);
    if (!pid) {
        setServerCheckStartTime(std::nullopt);
        throw VMRException(QStringLiteral("BadBuild"), stringWithFormat("Cannot start %@: %@", program, why));
    }
    qtProcessorTask_ = pid;
    // This timer is not cancelled by a registration. A worker launched at 0 s and registered at 3
    // s therefore causes one notification at 3 s and another at 30 s.
    if (threadContext_)
        QTimer::singleShot(kPendingStartSeconds * 1000, threadContext_, [this] { noLongerStartingProcessor(); });
}

void ServerRunner::noLongerStartingProcessor()
{
    setServerCheckStartTime(std::nullopt);
    performOnMainThread(
        [this] {
            NotificationCenter::defaultCenter().postNotification(kVMRNewVMRQuicktimeProcessorStarted, this);
        },
        false);
}

void ServerRunner::vmrNSTimerFired(QTimer*)
{
    // A worker we started that has ended is reaped here, so it does not linger as a zombie.
    if (const pid_t task = qtProcessorTask_.load(); task && ChildProcess::reap(task))
        qtProcessorTask_ = 0;
    // An exception must not escape into Qt's event loop, which does not support it. Caught here,
    // it costs one tick, and the next continues from whatever state was reached.
    try {
        stateMachine();
    } catch (const VMRException& e) {
        VMR_LOG_INFO(QtClient, "Error during ServerRunner thread loop: %@", e.description());
    } catch (const std::exception& e) {
        VMR_LOG_INFO(QtClient, "Error during ServerRunner thread loop: %@", e.what());
    }
}

// In the cases below, continue runs the next state within the same tick and return waits for the
// next tick. A fresh start thus launches in the first tick, and a later tick that finds the port
// also registers.
void ServerRunner::stateMachine()
{
    lastStepThread_ = currentThreadId();
    const bool ready = isQTProcessReady();
    for (;;) {
        switch (state_.load()) {
        case kStart:
            setServerCheckStartTime(std::nullopt);
            state_ = kEnsureWorker;
            continue; // the next step runs at once
        case kEnsureWorker: {
            // A launch that raises leaves the state here, so the next tick tries again.
            if (isQTProcessServerRunning()) {
                VMR_LOG_INFO(QtClient, "Looks like a server is already running.");
                setServerCheckStartTime(QDateTime::currentDateTimeUtc());
            } else if (!serverCheckStartTime()) {
                VMR_LOG_INFO(QtClient, "Starting a new server ...");
                kickOffQTProcessor();
            } else {
                VMR_LOG_INFO(QtClient,
                             "No server running - but we have just begun one. Will ignore that no server is running, for now");
            }
            state_ = kWaitForWorker;
            return;
        }
        case kWaitForWorker: {
            QDateTime since;
            {
                // The start time can be missing, because the 30 s timer of an earlier launch may
                // clear it during this wait. The wait is then counted from now.
                std::lock_guard g(lock_);
                if (!serverCheckStartTime_)
                    serverCheckStartTime_ = QDateTime::currentDateTimeUtc();
                since = *serverCheckStartTime_;
            }
            const double elapsed = double(since.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
            // The limit is tested before the port. With the default of 10, an elapsed time of 10.0
            // s still waits and 10.4 s gives up; the next tick then looks for a running worker
            // again before launching another.
            if (elapsed > timeToPresumeAServerDead_) {
                VMR_LOG_INFO(QtClient, "Waited long enough (%lds) for server to appear as alive. Giving up, starting again",
                             long(timeToPresumeAServerDead_));
                state_ = kStart;
                return;
            }
            if (isQTProcessReady()) {
                VMR_LOG_INFO(QtClient, "Server responding to requests on port %ld. That's a good sign!",
                             discovery_->servicePortNumber());
                state_ = kRegister;
                continue;
            }
            VMR_LOG_INFO(QtClient, "Waiting for a server to appear (%2.2fs)", elapsed);
            return;
        }
        case kRegister:
            // Ends the pending launch and posts the notification before registering, so the
            // notification does not prove that the registration succeeded.
            noLongerStartingProcessor();
            try {
                client_->registerWithServer();
                ++registrations_;
                // The worker has just taken us: an earlier "no" is not its answer any more.
                lastAmIRegisteredResponse_ = true;
                VMR_LOG_INFO(QtClient, "Registration complete. Good to go.");
                state_ = kRegistered;
            } catch (const std::exception& e) {
                // The discovery is told that the port it supplied did not serve us before the
                // search starts over.
                discovery_->serverIsntThere();
                const auto* v = dynamic_cast<const VMRException*>(&e);
                VMR_LOG_INFO(QtClient, "Failed to register with server: %@. Starting from scratch.",
                             v ? v->description() : QString::fromUtf8(e.what()));
                state_ = kStart;
            }
            return;
        // A lost port or process starts over from kStart, while a worker that is there but no
        // longer knows us only needs a new registration.
        case kRegistered:
            if (!ready || !isQTProcessServerRunning())
                state_ = kStart;
            else if (!doesServerKnowUs())
                state_ = kRegister;
            return;
        // The state values skip 4; a number outside the enum leads back to kStart.
        default:
            state_ = kStart;
            return;
        }
    }
}
