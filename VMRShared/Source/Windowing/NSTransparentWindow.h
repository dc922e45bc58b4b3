#pragma once
// A borderless, see-through window whatever style it is asked for, moved by dragging its
// background; the base of the countdown and capture-area selection windows. Main thread.

#include <QPoint>
#include <QWidget>

// Style bits as windows are asked for them; only the heads-up bit is looked at afterwards.
enum NSWindowStyleMask : int {
    NSBorderlessWindowMask = 0,
    NSTitledWindowMask = 1 << 0,
    NSClosableWindowMask = 1 << 1,
    NSMiniaturizableWindowMask = 1 << 2,
    NSResizableWindowMask = 1 << 3,
    NSHUDWindowMask = 1 << 13,
};
// The style a window was made with (the "styleMask" property), NSBorderlessWindowMask when
// none was recorded.
int styleMaskOf(const QWidget* window);
void setStyleMaskOf(QWidget* window, int mask);

class NSTransparentWindow : public QWidget {
    Q_OBJECT
public:
    explicit NSTransparentWindow(const QRect& contentRect = QRect(), int styleMask = NSBorderlessWindowMask,
                                 QWidget* parent = nullptr);

    void repaintContent() { update(); }
    bool accessibilityIsIgnored() const { return true; }
    bool acceptsMouseMovedEvents() const { return true; }
    bool isOpaque() const { return false; }
    bool isMovableByWindowBackground() const { return true; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPoint dragOffset_;
    bool dragging_ = false;
};
