#pragma once
// A popup attached to a point of the library window (the quick-edit popup and the first-time
// publishing prompt): white, with a dark grey border, a child of that window so that it moves and
// hides with it. runAwayAndHide fades it out and deletes it. Main thread.

#include <QFrame>
#include <QPointer>

class HideyWindowThing : public QFrame {
    Q_OBJECT
public:
    static constexpr int kFadeMs = 200;
    // Takes the view; the popup is centred below the point (window coordinates of window).
    HideyWindowThing(QWidget* view, const QPoint& attachedToPoint, QWidget* window);
    // Shown without taking the keyboard from the window (the first-time prompt), or made active
    // (quick edit); active by default.
    void setActivates(bool activates);
    QWidget* view() const { return view_; }
    // Leaves the window, fades out, and deletes itself.
    void runAwayAndHide();
    bool runningAway() const { return runningAway_; }

signals:
    void cancelled();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Follows the window's moves.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* view_;
    QPointer<QWidget> window_;
    QPoint windowAt_;
    bool runningAway_ = false;
};
