#pragma once
// The worker's watchdog: once a second it ends the worker at once when it is the newest of
// several workers in the same session, drops client processes that have ended, and ends the
// worker 15 s after the last watched client has gone (about 16 s after start when none ever
// registers).
//
// "The same session" is the user's processes of our name that share our XDG_RUNTIME_DIR, the
// folder the worker publishes itself in.
//
// Threads: created, ticking and terminating on the main thread.

#include "VMRNSTimer.h"

#include <functional>

class QTimer;
class VMRProcessMonitor;

class VMRProcessAutoTerminator : public VMRNSTimer {
    Q_OBJECT
public:
    static constexpr int kTerminationDelaySeconds = 15;

    // Starts the one-second tick on the calling thread. The terminate function ends the process
    // normally (the application's quit by default).
    explicit VMRProcessAutoTerminator(std::function<void()> terminate = {});
    ~VMRProcessAutoTerminator() override;

    // True when another worker of our name runs in our session and none has a higher process
    // identifier than ours: of several started together the newest gives way.
    bool multipleOfUsRunningAndWeShouldDie() const;
    void terminateIfThereAreMultipleOfUsRunning();
    void terminateOurselves();
    void stopTerminationTimer();
    void startTerminationTimer();
    void vmrNSTimerFired(QTimer* timer) override;

    void setProcMonitor(VMRProcessMonitor* monitor) { procMonitor_ = monitor; }
    bool terminationPending() const { return terminationTimer_ != nullptr; }
    int version() const { return version_; }

private:
    VMRProcessMonitor* procMonitor_ = nullptr;
    QTimer* terminationTimer_ = nullptr;
    int version_ = 1;
    bool terminating_ = false;
    std::function<void()> terminate_;
};
