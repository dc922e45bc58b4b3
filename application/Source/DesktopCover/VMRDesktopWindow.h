#pragma once
// One screen's desktop cover: a frameless window of the desktop type at the bottom of the
// stacking order, showing a picture scaled to fill it (cropping what overflows, keeping the
// picture's proportions). At the level where the desktop icons stay visible it lets every click
// through to the desktop; at the icon level it takes them. Main thread.

#include <QImage>
#include <QWidget>

class VMRDesktopWindow : public QWidget {
public:
    // contentRect: the screen's frame, global top-left coordinates.
    explicit VMRDesktopWindow(const QRect& contentRect);

    int level() const { return level_; }
    // Ignores the mouse exactly at the level where the icons are visible.
    void setLevel(int level);
    bool ignoresMouseEvents() const { return ignoresMouseEvents_; }
    QImage layerContent() const { return content_; }
    void setLayerContent(const QImage& image);
    // Shows the window below every other one, without taking the keyboard.
    void orderFront();
    void orderOut() { hide(); }

    bool acceptsMouseMovedEvents() const { return false; }
    bool canBecomeMainWindow() const { return true; }
    bool accessibilityIsIgnored() const { return true; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage content_;
    int level_ = 0;
    bool ignoresMouseEvents_ = false;
};
