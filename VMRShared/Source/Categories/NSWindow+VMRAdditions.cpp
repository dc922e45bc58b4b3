/*
 * Moves a window so that its frame, title bar included, is centred on another window or a screen.
 */
#include "NSWindow+VMRAdditions.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace NSWindowVMRAdditions {

void centerOverWindow(QWidget* window, const QWidget* other)
{
    if (!window)
        return;
    const QSize size = window->frameGeometry().size();
    QPointF centre;
    if (other && other->isVisible()) {
        const QRectF o = other->frameGeometry();
        centre = o.center();
    } else {
        const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        centre = QRectF(screen->availableGeometry()).center();
    }
    // Halves round away from zero: a centre at 500 and a width of 301 give 349.5, so the window
    // moves to 350.
    const float x = float(centre.x() - size.width() / 2.0);
    const float y = float(centre.y() - size.height() / 2.0);
    window->move(int(std::lround(x)), int(std::lround(y)));
}

} // namespace NSWindowVMRAdditions
