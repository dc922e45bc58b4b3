#pragma once
// Keeps a worker running and the process registered with it. Once a second, on a thread of its
// own, a state machine checks whether a worker of this session exists and answers, starts the
// worker program when none does, waits for the discovery to find it, registers the client with
// it, and then keeps checking that the worker still knows the client. The tick pauses while the
// computer sleeps (logind's PrepareForSleep, where logind answers).
//
// Every registration, and 30 s after every launch, posts kVMRNewVMRQuicktimeProcessorStarted
// (object: the runner) on the main thread.
//
// Threads: the state machine, the tick and the sleep watch all live on the runner's thread, so
// the machine never runs on two threads; accessors may be read from any thread. cleanUp() (or
// the destructor) ends and joins the thread.

#include "ChildProcess.h"
#include "SleepWatch.h"
#include "VMRNSTimer.h"

#include <QDateTime>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class HTTPServerDiscovery;
class QEventLoop;
class QThread;
class VMRProcessMonitor;
class VMRQTProcessOperations;

inline const QString kVMRNewVMRQuicktimeProcessorStarted = QStringLiteral("kVMRNewVMRQuicktimeProcessorStarted");
// The worker program, looked for beside the process's own executable.
inline const QString kVMRQuicktimeProcessProgramName = QStringLiteral("VMRQuicktimeProcess");

class ServerRunner : public VMRNSTimer {
    Q_OBJECT
public:
    enum State { kStart = 0, kEnsureWorker = 1, kWaitForWorker = 2, kRegister = 3, kRegistered = 5 };

    struct Options {
        // Folders searched for the worker program; empty: the folder of our own executable and
        // ../libexec/glimtra-hd beside it.
        QStringList searchFolders;
        // Given to the worker after the port option (when the discovery polls other ports).
        QStringList workerArguments;
        SleepWatch::Bus sleepBus = SleepWatch::Bus::System;
    };
    // What clients made after this get (tests set folders and the bus).
    static void setDefaultOptions(const Options& options);
    static Options defaultOptions();

    // Starts the runner's thread at once. The client is not owned and must outlive cleanUp().
    ServerRunner(std::shared_ptr<VMRProcessMonitor> monitor, VMRQTProcessOperations* client,
                 std::shared_ptr<HTTPServerDiscovery> discovery, const Options& options = defaultOptions());
    ~ServerRunner() override;

    void cleanUp();
    bool isQTProcessReady() const;
    bool isQTProcessServerRunning() const;
    bool doesServerKnowUs();
    // The worker program's path; null when it is nowhere.
    QString findResource(const QString& name) const;
    // Raises "BadBuild" when the program cannot be found or started.
    void kickOffQTProcessor();
    void noLongerStartingProcessor();
    void stateMachine();
    void vmrNSTimerFired(QTimer* timer) override;
    void goingToSleep();
    void wakingUp();

    int state() const { return state_.load(); }
    bool running() const { return running_.load(); }
    int timeToPresumeAServerDead() const { return timeToPresumeAServerDead_; }
    void setTimeToPresumeAServerDead(int seconds) { timeToPresumeAServerDead_ = seconds; }
    pid_t qtProcessorTask() const { return qtProcessorTask_.load(); }
    // Counts, for callers that watch the machine (a launch attempt, a registration).
    int launchesAttempted() const { return launches_.load(); }
    int registrations() const { return registrations_.load(); }
    // The thread that ran the last step, and the runner's own (kernel thread ids; 0 before).
    long lastStepThreadId() const { return lastStepThread_.load(); }
    long runnerThreadId() const { return runnerThread_.load(); }

    static constexpr int kPendingStartSeconds = 30;
    static constexpr int kRegistrationCheckSeconds = 3;

private:
    void startTimerOnThread();
    std::optional<QDateTime> serverCheckStartTime() const;
    void setServerCheckStartTime(std::optional<QDateTime> time);

    const Options options_;
    std::shared_ptr<VMRProcessMonitor> processMonitor_;
    VMRQTProcessOperations* client_;
    std::shared_ptr<HTTPServerDiscovery> discovery_;
    int timeToPresumeAServerDead_ = 10;
    std::atomic<pid_t> qtProcessorTask_{0};
    std::atomic<int> state_{kStart};
    bool lastAmIRegisteredResponse_ = false;
    std::optional<QDateTime> lastSentAmIRegistered_;
    mutable std::mutex lock_; // serverCheckStartTime_, loop_, running_ changes
    std::optional<QDateTime> serverCheckStartTime_;
    std::atomic<bool> running_{false};
    std::atomic<int> launches_{0};
    std::atomic<int> registrations_{0};
    std::atomic<long> lastStepThread_{0};
    std::atomic<long> runnerThread_{0};
    QEventLoop* loop_ = nullptr;
    bool stopRequested_ = false;
    QObject* threadContext_ = nullptr; // lives on the runner's thread, for its delayed calls
    QThread* thread_ = nullptr;
};
