/*
 * Converts screen and cursor positions from Qt's y-down coordinates to y-up ones based on the
 * primary screen, and answers geometry questions in that space. Lookups by point, the union and
 * the screen-bound constraints all go through frame(), so they share one flip. Display IDs all
 * come from idOf(), which makes lookup by ID the inverse of directDisplayID() as long as the IDs
 * are distinct.
 */
#include "NSScreen+FrameUnion.h"

#include "ScreenDisplays.h"
#include "Utils.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace NSScreenFrameUnion {

namespace {

// Screen geometry is y-down from the top left of the primary screen; ours is y-up from its
// bottom left.
double flipBase()
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return 0;
    const QRect g = primary->geometry();
    return g.y() + g.height();
}

double originX()
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().x() : 0;
}

bool isEmpty(const QRectF& r) { return r.width() <= 0 || r.height() <= 0; }

// QRectF::united skips only null rectangles, so one with a single zero side would still stretch
// the result; both kinds are dropped here.
QRectF unionRect(const QRectF& a, const QRectF& b)
{
    if (isEmpty(a))
        return b;
    if (isEmpty(b))
        return a;
    return a.united(b);
}

// Right and far edges are excluded, unlike in QRectF::contains, so a point on the border of two
// adjacent screens belongs to just one: x = 1920 is outside a screen spanning 0 to 1920.
bool pointInRect(const QPointF& p, const QRectF& r)
{
    return p.x() >= r.left() && p.x() < r.left() + r.width() && p.y() >= r.top() && p.y() < r.top() + r.height();
}

// The whole list is searched by name before bounds are tried, so a name match wins even when an
// earlier display has equal bounds.
CGDirectDisplayID idOf(const QScreen* screen, const QList<DisplayDescription>& displays)
{
    for (const DisplayDescription& d : displays)
        if (d.name == screen->name())
            return d.displayID;
    for (const DisplayDescription& d : displays)
        if (d.bounds == screen->geometry())
            return d.displayID;
    return displayIDForScreenName(screen->name());
}

} // namespace

CGDirectDisplayID displayIDForScreenName(const QString& name)
{
    // FNV-1a over the UTF-8 name: the same number in every process and run.
    uint32_t h = 2166136261u;
    for (const char c : name.toUtf8()) {
        h ^= uint8_t(c);
        h *= 16777619u;
    }
    // 0 is what directDisplayID() answers for a null screen, so a hash of 0 becomes 1.
    return h == 0 ? 1 : h;
}

CGDirectDisplayID directDisplayID(const QScreen* screen)
{
    return screen ? idOf(screen, ScreenDisplays::activeDisplays()) : 0;
}

QRectF frame(const QScreen* screen)
{
    if (!screen)
        return {};
    const QRect g = screen->geometry();
    // The y-up origin is the screen's bottom edge. With a 1920x1080 primary at 0,0, a 1280x1024
    // screen at 1920,0 gets y = 1080 - 1024 = 56.
    return QRectF(g.x() - originX(), flipBase() - (g.y() + g.height()), g.width(), g.height());
}

QPointF mouseLocation()
{
    const QPoint p = QCursor::pos();
    return QPointF(p.x() - originX(), flipBase() - p.y());
}

QRectF constrainRect(const QRectF& rect, const QRectF& bounds)
{
    const double w = rect.width(), h = rect.height();
    double x = rect.x(), y = rect.y();
    if (x < bounds.x())
        x = bounds.x();
    if (y < bounds.y())
        y = bounds.y();
    const double maxX = bounds.x() + bounds.width() - w;
    // A rect at x = 1800 of width 300 in bounds 0 to 1920 moves to 1620. One of width 2500 has
    // maxX = -580, so max() pins it to the left edge before the width is cut.
    if (x > maxX)
        x = std::max(bounds.x(), maxX);
    const double maxY = bounds.y() + bounds.height() - h;
    if (y > maxY)
        y = std::max(bounds.y(), maxY);
    return QRectF(x, y, std::min(w, bounds.width()), std::min(h, bounds.height()));
}

QRectF constrainRect(const QScreen* screen, const QRectF& rect)
{
    return constrainRect(rect, frame(screen));
}

QRectF constrainRelativeRect(const QScreen* screen, const QRectF& rect)
{
    return constrainRect(rect, QRectF(QPointF(0, 0), frame(screen).size()));
}

QRectF constrainRectToScreenWithDisplayID(const QRectF& rect, CGDirectDisplayID displayID)
{
    const QScreen* screen = screenForCGDirectDisplayID(displayID);
    return screen ? constrainRect(screen, rect) : rect;
}

QScreen* screenForCGDirectDisplayID(CGDirectDisplayID displayID)
{
    // Fetched once so that every screen is compared against the same display list.
    const QList<DisplayDescription> displays = ScreenDisplays::activeDisplays();
    for (QScreen* s : QGuiApplication::screens())
        if (idOf(s, displays) == displayID)
            return s;
    return nullptr;
}

QScreen* screenUnderPoint(const QPointF& point)
{
    for (QScreen* s : QGuiApplication::screens())
        if (pointInRect(point, frame(s)))
            return s;
    // Reached for points in gaps between screens; null when there is no screen.
    return QGuiApplication::primaryScreen();
}

QScreen* screenUnderMouse()
{
    return screenUnderPoint(mouseLocation());
}

QRectF allScreensFrame()
{
    QRectF all;
    for (const QScreen* s : QGuiApplication::screens())
        all = unionRect(all, frame(s));
    return NSFloorIntegralRect(all);
}

} // namespace NSScreenFrameUnion
