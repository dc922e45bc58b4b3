#pragma once
// A borderless, see-through child window that keeps itself exactly over a view of another
// window, following every resize, move and update of the application's windows, hidden and shown
// with that window; the main window uses it over its preview and its tab view. Presses and
// pointer movements pass through it to the view; where no compositing manager runs (and a
// see-through window would paint opaque) it covers none of the screen. Main thread.

#include <QPointer>
#include <QTimer>
#include <QWidget>

class TransparentTrackingWindow : public QWidget {
    Q_OBJECT
public:
    explicit TransparentTrackingWindow(const QRect& contentRect = QRect(), int styleMask = 0);
    ~TransparentTrackingWindow() override;

    QWidget* trackedView() const { return trackedView_; }
    // The same view: nothing. A view of the same window: moves over it. Another window:
    // detaches from the old one and attaches to the new.
    void setTrackedView(QWidget* view);
    // Attaches to the tracked view's window when it is shown; else checks again in 0.1 s.
    void checkAttachedWindow();
    void putSelfOverTrackedView();
    // The window it is a child window of, or null.
    QWidget* attachedWindow() const { return attachedTo_; }

    bool accessibilityIsIgnored() const { return true; }
    bool acceptsMouseMovedEvents() const { return true; }
    bool canBecomeKeyWindow() const { return true; }
    bool isOpaque() const { return false; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool viewIsInWindow(const QWidget* view);
    void attachTo(QWidget* window);
    void detach();

    QPointer<QWidget> trackedView_;
    QPointer<QWidget> attachedTo_;
    QTimer recheck_;
    bool observing_ = false;
    bool refreshPending_ = false;
    bool shaped_ = false;
};
