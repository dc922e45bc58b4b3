#pragma once
// One window of the countdown: borderless, see-through, above normal windows, never taking the
// keyboard from the program about to be recorded. Its content is a CountdownView. Main thread.

#include "NSTransparentWindow.h"

class CountdownTimer;
class CountdownView;

class CountdownWindow : public NSTransparentWindow {
    Q_OBJECT
public:
    // contentRect in the window system's coordinates (top left origin); the view fills it and
    // draws for the timer (not owned; see releaseController()).
    CountdownWindow(const QRect& contentRect, CountdownTimer* timer);
    ~CountdownWindow() override;

    // Hides the window and waits until the window system has taken it off the screen.
    void forceOrderOut();
    void repaintContent();
    // The view forgets the timer: nothing draws for it any more.
    void releaseController();

    CountdownView* contentView() const { return view_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    CountdownView* view_ = nullptr;
};
