#pragma once
// The thin rectangle drawn on screen around the area being recorded, in the user's colour
// ("captureGuideColor"). It lives in a frameless, click-through window that stays above
// other windows and is shaped to its one-pixel outline, so that nothing of it covers the
// recorded area or the desktop inside it. A timer, at the rate the capture runs, moves it to
// the latest capture area; a move takes the capture-guide lock that the screen grabber holds
// while it reads the capture rectangle, and after a move the guide waits for a completed grab
// before it moves again.
//
// Threads: the timer, the window and the view live on the main thread. setCaptureArea() is
// called on the capture thread while the grabber holds the capture-guide lock;
// setCanReposition() and setSpeed() come from the capture thread after each grab. Every lock
// the guide takes waits at most 1/3 s.

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

class QTimer;

// Gives the lock shared with the screen grabber (the capture pipeline's capture-guide lock).
class CaptureGuideLock {
public:
    virtual ~CaptureGuideLock() = default;
    virtual std::recursive_timed_mutex& movementGuideLock() = 0;
};

// Draws the outline; redraws when the colour default changes.
class CaptureGuideView : public QWidget {
public:
    explicit CaptureGuideView(QWidget* parent = nullptr);
    ~CaptureGuideView() override;
    void cleanUp();
    bool attachedObservers() const { return observer_ != 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    quint64 observer_ = 0;
};

class CaptureGuideWindow : public QWidget {
public:
    CaptureGuideWindow();
    CaptureGuideView* view() const { return view_; }

private:
    CaptureGuideView* view_;
};

class CaptureGuide {
public:
    // Pixels between the capture area and the window edge on every side.
    static constexpr int kOutset = 2;

    // The lock owner is shared; the guide keeps it until prepareForClose().
    explicit CaptureGuide(std::shared_ptr<CaptureGuideLock> lock);
    ~CaptureGuide();
    CaptureGuide(const CaptureGuide&) = delete;
    CaptureGuide& operator=(const CaptureGuide&) = delete;

    // Capture thread: while visible, takes the area (y-up screen coordinates) as the next
    // target when moving is allowed and it differs from the last one; answers where the guide
    // is. While hidden: the zero rectangle.
    QRectF setCaptureArea(const QRectF& area);
    QRectF lastSetArea() const;
    QRectF newCaptureArea() const;
    void setCanReposition(bool can) { canReposition_.store(can); }
    bool canReposition() const { return canReposition_.load(); }
    // Ticks per second, limited to 1..500.
    void setSpeed(int speed);
    int speed() const { return speed_.load(); }
    void setVisible(bool visible);
    bool visible() const { return visible_.load(); }

    void restartTimer();
    void stopRepositionTimer();
    // One move step (the timer's tick).
    void captureMovementHandler();
    void prepareForClose();

    // The window frame (y-up) for a capture area.
    static QRectF windowFrameForArea(const QRectF& area);
    // Milliseconds between ticks of the running timer; 0 without one.
    int timerInterval() const;
    CaptureGuideWindow* window() const { return window_.get(); }

private:
    void ensureWindow();

    mutable std::mutex areaLock_;
    QRectF lastSetArea_;
    QRectF newCaptureArea_;
    std::unique_ptr<QTimer> repositionTimer_;
    std::shared_ptr<CaptureGuideLock> captureGuideLock_;
    std::atomic<int> speed_{0};
    std::atomic<bool> speedChanged_{false};
    std::atomic<bool> canReposition_{true};
    std::atomic<bool> visible_{false};
    std::atomic<bool> stopping_{false};
    std::unique_ptr<CaptureGuideWindow> window_;
};
