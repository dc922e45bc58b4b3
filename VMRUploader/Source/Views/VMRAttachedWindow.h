#pragma once
// A small popup attached to a point of a window (the library's error popup): light grey, no frame.
// It closes on Escape, when the user clicks elsewhere (it stops being the active popup) and when
// the library scrolls (kScrollWheelEvent). It deletes itself when closed. Main thread.

#include "NotificationCenter.h"

#include <QFrame>

inline const QString kScrollWheelEvent = QStringLiteral("kScrollWheelEvent");

class VMRAttachedWindow : public QFrame {
    Q_OBJECT
public:
    // Takes the view; the popup's top-left corner goes at the global point.
    VMRAttachedWindow(QWidget* view, const QPoint& attachedToPoint, QWidget* window);
    ~VMRAttachedWindow() override;
    // Shows it in front and active.
    void popup();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    NotificationCenter::Token scrollObserver_;
};
