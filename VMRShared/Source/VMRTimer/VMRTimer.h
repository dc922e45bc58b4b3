#pragma once
// The periodic tick source: while running, every tick calls the delegate once. This base keeps
// the delegate, the interval and the running flag and delivers ticks; a subclass provides them.
//
// A subclass calls fireTimerCallback() on each tick. An overridden start() attaches its tick
// source and then calls VMRTimer::start(); an overridden stop() detaches it and then calls
// VMRTimer::stop(); cleanUp() ends the tick source and calls VMRTimer::cleanUp() last.

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class VMRTimer;

// Adopted by the timer's users. Called on the thread that delivers the ticks, never on the
// thread that started the timer.
class VMRTimerDelegate {
public:
    virtual ~VMRTimerDelegate() = default;
    virtual void vmrTimerCallback(VMRTimer* timer) = 0;
};

class VMRTimer {
public:
    // A stopped timer that ticks on a thread of its own (a VMRSimpleTimer).
    static std::unique_ptr<VMRTimer> timerNSTimerWith(VMRTimerDelegate* delegate);

    // The delegate is not owned; its owner calls cleanUp() (or destroys the timer) before it goes.
    explicit VMRTimer(VMRTimerDelegate* delegate);
    virtual ~VMRTimer();
    VMRTimer(const VMRTimer&) = delete;
    VMRTimer& operator=(const VMRTimer&) = delete;

    // Any thread.
    virtual void start();
    virtual void stop();
    // Drops the delegate; no tick reaches it afterwards.
    virtual void cleanUp();

    // Delivers one tick when running. An exception from the delegate is logged and swallowed.
    void fireTimerCallback();
    // A tick is being delivered now (its delegate may be waiting on a server that does not
    // answer): a clean-up from another thread would wait for it.
    bool inCallback() const { return inCallback_.load(); }
    // Lets go of the tick source without waiting for it: no tick begins afterwards. Answers
    // whether the timer is still at work (a tick under way; the tick thread's own ending, which
    // may close its connection to a server that does not answer): then `done` is called, on
    // that thread, once it is no longer, and cleanUp() returns at once after that.
    virtual bool letGo(std::function<void()> done);
    // Still at work since letGo().
    virtual bool busy() const { return inCallback(); }

    static constexpr float kDefaultInterval = 1.0f / 30.0f;
    // Seconds between ticks, kDefaultInterval at first.
    float interval() const { return interval_.load(); }
    void setInterval(float seconds);
    bool running() const { return running_.load(); }
    void setRunning(bool running) { running_.store(running); }
    VMRTimerDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(VMRTimerDelegate* delegate) { delegate_.store(delegate); }

    QString className() const;
    QString description() const; // "<ClassName: 0x...>"

protected:
    // Calls what letGo() was given, if anything.
    void tellDone();

private:
    std::atomic<float> interval_{kDefaultInterval};
    std::atomic<bool> running_{false};
    std::atomic<bool> inCallback_{false};
    std::atomic<VMRTimerDelegate*> delegate_{nullptr};
    std::mutex doneMutex_;
    std::function<void()> done_; // guarded by doneMutex_
};
