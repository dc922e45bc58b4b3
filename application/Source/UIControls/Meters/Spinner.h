#pragma once
// The frames of a busy indicator cut out of one strip image of square frames side by side
// (the resource "spinner.tif"). The first frame handed out is frame 1; frame 0 follows the
// last. Main thread.

#include <QImage>

class QPainter;

class Spinner {
public:
    // Throws VMRException "NoImg" when the resource is missing or unreadable.
    Spinner();
    // From a strip already loaded (same rule for the frame count).
    explicit Spinner(const QImage& strip);

    int numSegments() const { return numSegments_; }
    QRect nextRect();
    QImage nextImage();
    // Draws the next frame at the painter's origin.
    void drawNextSegmentIntoContext(QPainter& painter);

private:
    void setStrip(const QImage& strip);
    int currentIndex_ = 0;
    int numSegments_ = 0;
    QImage original_;
    QImage segment_;
};
