#pragma once
// A timed animation: a progress from 0 to 1 over a duration, a curve that maps the progress to
// the current value, a blocking mode and a delegate. Non-blocking animations step on a timer of
// the thread that started them (its event loop must run); a blocking one runs a local event loop
// until it ends. The last step is always progress 1. Used on one thread (normally the main
// thread).

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <optional>

class Animation;

class AnimationDelegate {
public:
    virtual ~AnimationDelegate() = default;
    virtual bool animationShouldStart(Animation* animation)
    {
        (void)animation;
        return true;
    }
    // Stopped before its end.
    virtual void animationDidStop(Animation* animation) { (void)animation; }
    // Reached progress 1.
    virtual void animationDidEnd(Animation* animation) { (void)animation; }
    // The current value for a progress, in place of the curve's; nothing to keep the curve.
    virtual std::optional<float> animationValueForProgress(Animation* animation, float progress)
    {
        (void)animation;
        (void)progress;
        return std::nullopt;
    }
};

class Animation : public QObject {
public:
    enum class Curve { EaseInOut, EaseIn, EaseOut, Linear };
    enum class BlockingMode { Blocking, Nonblocking };

    explicit Animation(double duration = 1.0, Curve curve = Curve::EaseInOut);
    ~Animation() override;

    double duration() const { return duration_; }
    void setDuration(double seconds) { duration_ = seconds; }
    Curve animationCurve() const { return curve_; }
    void setAnimationCurve(Curve curve) { curve_ = curve; }
    BlockingMode animationBlockingMode() const { return mode_; }
    void setAnimationBlockingMode(BlockingMode mode) { mode_ = mode; }
    // Steps per second.
    float frameRate() const { return frameRate_; }
    void setFrameRate(float rate) { frameRate_ = rate > 0 ? rate : 60.0f; }
    // Not owned.
    AnimationDelegate* delegate() const { return delegate_; }
    void setDelegate(AnimationDelegate* delegate) { delegate_ = delegate; }

    float currentProgress() const { return progress_; }
    // Moves the animation (clamped to 0...1); subclasses act on every step here.
    virtual void setCurrentProgress(float progress);
    // The curve's value (or the delegate's) at the current progress.
    float currentValue() const;

    void startAnimation();
    virtual void stopAnimation();
    bool isAnimating() const { return animating_; }

private:
    void step();
    void finish(bool ended);

    double duration_;
    Curve curve_;
    BlockingMode mode_ = BlockingMode::Blocking;
    float frameRate_ = 60.0f;
    AnimationDelegate* delegate_ = nullptr;
    float progress_ = 0.0f;
    bool animating_ = false;
    float startProgress_ = 0.0f;
    QTimer timer_;
    QElapsedTimer clock_;
    class QEventLoop* blockingLoop_ = nullptr;
};
