#pragma once
// The drawing of a countdown window: the dial with the number of seconds left and a hand that
// starts at the top and turns clockwise once a second, or the grey panel with "Starting...".
// Main thread.

#include <QRegion>
#include <QWidget>

class CountdownTimer;
class QPainter;

class CountdownView : public QWidget {
    Q_OBJECT
public:
    CountdownView(const QRect& frame, CountdownTimer* timer, QWidget* parent = nullptr);

    // Draws the dial or the panel into the view's frame (origin 0,0); nothing without a timer.
    void doCircleDrawing(QPainter& painter, const QRectF& frame);
    // The part of the view that the drawing covers (the dial's disc or the panel's rounded
    // rectangle), in the view's pixels; empty without a timer.
    QRegion drawnRegion() const;
    // The panel's text: the translation of "Countdown title", else "Starting...".
    static QString startingTitle();
    void releaseController() { timer_ = nullptr; }

    CountdownTimer* timer() const { return timer_; }
    int fontSize() const { return fontSize_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawDial(QPainter& painter, const QRectF& frame);
    void drawPanel(QPainter& painter, const QRectF& frame);

    CountdownTimer* timer_ = nullptr;
    int fontSize_ = 0;
};
