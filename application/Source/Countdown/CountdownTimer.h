#pragma once
// The countdown between the record command and the first recorded frame: one borderless
// see-through window per screen above normal windows, with either a dial of the seconds left (a
// hand turns once a second) or a small "Starting..." panel. It steps once a second, may beep at
// each step but the last, takes its windows off the screen (synchronised with the window
// system) when it ends, and then tells its delegate. A timer runs once; it is never restarted.
//
// User defaults read: "enableCountdown" (NO: no windows, the steps and the delegate call stay),
// "showCountdownOnCapturedDisplays" (NO: no window on a display another program has taken), both
// when the timer is made; "playCountdownSounds" at each step.
//
// Threads: main thread only (the repaint timer runs on the main run loop).

#include <QDateTime>
#include <QRectF>

#include <functional>
#include <memory>
#include <vector>

class CountdownTimer;
class CountdownWindow;
class QTimer;

class CountdownTimerDelegate {
public:
    virtual ~CountdownTimerDelegate() = default;
    // Once, when the countdown ended without a cancel, after its windows have left the screen.
    // The delegate may destroy the timer from here.
    virtual void timerFinished(CountdownTimer* timer) { (void)timer; }
};

class CountdownTimer {
public:
    // Builds the windows (not shown yet). Raises "Countdown" / "Time must be > 0" for a time
    // below 1. The delegate is not owned and may be null.
    CountdownTimer(int time, bool countDownBySeconds, CountdownTimerDelegate* delegate);
    ~CountdownTimer();
    CountdownTimer(const CountdownTimer&) = delete;
    CountdownTimer& operator=(const CountdownTimer&) = delete;

    // Shows the windows and starts stepping.
    void go();
    // Cancels a running countdown and waits (running the main event loop) at most 2 s for it to
    // end; the delegate is not told.
    void stop();

    // The repaint timer's tick (every 1/30 s).
    void repaintAll();
    void startRepaintTimer();
    void stopRepaintTimer();

    // The countdown's rectangle on a screen whose frame is given with y upwards (origin at the
    // bottom left of the main display): the centred square of half the screen's height for the
    // dial, a panel of a quarter of its width and an eighth of its height whose lower edge lies on
    // the screen's horizontal centre line otherwise.
    QRectF timerArea(const QRectF& screenFrame) const;

    int time() const { return time_; }
    QDateTime startedAt() const { return startedAt_; }
    bool countDownBySeconds() const { return countDownBySeconds_; }
    void setCountDownBySeconds(bool bySeconds) { countDownBySeconds_ = bySeconds; }
    void setLastBeepTime(const QDateTime& when) { lastBeepTime_ = when; }
    int timeToGo() const { return timeToGo_; }
    bool stopped() const { return stopped_; }
    const std::vector<std::unique_ptr<CountdownWindow>>& windows() const { return windows_; }

    // What sounds at a step; the desktop's bell unless replaced (a silent test run counts them).
    void setBeep(std::function<void()> beep) { beep_ = std::move(beep); }

private:
    void takeStep();
    void end();

    bool countDownBySeconds_ = true;
    bool stopping_ = false;
    bool stopped_ = false;
    int time_ = 0;
    QDateTime startedAt_;
    std::vector<std::unique_ptr<CountdownWindow>> windows_;
    CountdownTimerDelegate* delegate_ = nullptr;
    QTimer* repaintTimer_ = nullptr; // its own deleteLater() frees it: a tick may end the countdown
    int timeToGo_ = 0;
    QDateTime lastBeepTime_;
    std::function<void()> beep_;
};
