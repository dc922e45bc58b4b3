/*
 * Answers fixed host versions and does the geometry for placing, scaling and aligning rectangles.
 * Functions that depend on the mouse, the screens or the main display fetch that value and pass it
 * to an overload that only calculates. Alignment to a view runs in three steps: into y-up window
 * coordinates, rounding there, and back. No state is kept between calls.
 */
#include "Utils.h"

#include "Log.h"
#include "NSScreen+FrameUnion.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cmath>

Version Utils::systemVersion()
{
    return Version(kSystemMajor, kSystemMinor, kSystemBuild);
}

Version Utils::quickTimeVersionFromPacked(uint32_t packed)
{
    // 0x07718000 gives 7, 7 and 1. The low 16 bits reach no field, so the whole number is stored
    // as well for comparisons.
    Version v(int((packed >> 24) & 0xF), int((packed >> 20) & 0xF), int((packed >> 16) & 0xF));
    v.setVersion(packed);
    return v;
}

Version Utils::quickTimeVersion()
{
    return quickTimeVersionFromPacked(kQuickTimeVersion);
}

bool Utils::upgradeQuickTime()
{
    // Packed numbers compare in version order because the major version sits in the highest bits,
    // followed by minor and build.
    return quickTimeVersion().version() < kMinimumQuickTimeVersion;
}

void Utils::dumpRect(const QString& title, const QDRect& r)
{
    vmr_consoleMessage(stringWithFormat("[Rect] %@  %d,%d,%d,%d", title, r.top, r.left, r.right, r.bottom));
}

void Utils::dumpRectNSRect(const QString& title, const QRectF& r)
{
    vmr_consoleMessage(stringWithFormat("[NSRect] %@  %f,%f,%f,%f", title, r.x(), r.y(), r.width(), r.height()));
}

void Utils::dumpRectCGRect(const QString& title, const QRectF& r)
{
    vmr_consoleMessage(stringWithFormat("[CGRect] %@  %f,%f,%f,%f", title, r.x(), r.y(), r.width(), r.height()));
}

QRectF Utils::centreAroundScreenPoint(const QRectF& rect, const QPointF& point)
{
    return centreAroundScreenPoint(rect, point, NSScreenFrameUnion::allScreensFrame().size());
}

QRectF Utils::centreAroundScreenPoint(const QRectF& rect, const QPointF& point, const QSizeF& desktop)
{
    // The cast cuts the origin to a whole number before clamping. With a width of 200 on a desktop
    // 1000 wide, a point at x = 50 gives -50, then 0; one at 950 gives 850, then 800. The far-edge
    // test comes second, so it has the last word.
    double x = double(int(point.x() - rect.width() / 2));
    double y = double(int(point.y() - rect.height() / 2));
    if (x < 0)
        x = 0;
    if (x > desktop.width() - rect.width())
        x = desktop.width() - rect.width();
    if (y < 0)
        y = 0;
    if (y > desktop.height() - rect.height())
        y = desktop.height() - rect.height();
    return QRectF(x, y, rect.width(), rect.height());
}

QRectF Utils::getScaledRect(const QRectF& rect, float scale)
{
    return getScaledRect(rect, scale, NSScreenFrameUnion::mouseLocation());
}

QRectF Utils::getScaledRect(const QRectF& rect, float scale, const QPointF& centre)
{
    // The size loses its fraction before the division and the result is floored again: a width of
    // 101.5 at scale 2 becomes 101 / 2 = 50.5, then 50. A scale above 1 therefore shrinks the
    // rectangle.
    const double w = double(int(rect.width()) / scale);
    const double h = double(int(rect.height()) / scale);
    return NSFloorIntegralRect(QRectF(centre.x() - w / 2, centre.y() - h / 2, w, h));
}

namespace {

// Widget coordinates are y-down; the window's own y-up coordinates are where the design aligns.
QRectF toWindow(const QRectF& r, const QWidget* view)
{
    if (!view)
        return r;
    const QWidget* win = view->window();
    const QPointF topLeft = view->mapTo(win, r.topLeft());
    // The y-up origin is the bottom edge, so the height is subtracted too: top 20 and height 100
    // in a window 500 high give y = 380.
    return QRectF(topLeft.x(), win->height() - topLeft.y() - r.height(), r.width(), r.height());
}

QRectF fromWindow(const QRectF& r, const QWidget* view)
{
    if (!view)
        return r;
    const QWidget* win = view->window();
    // Exact inverse of the flip in toWindow; both must change together or aligned rectangles will
    // shift.
    const QPointF topLeft(r.x(), win->height() - r.y() - r.height());
    return QRectF(view->mapFrom(win, topLeft), r.size());
}

QRectF integral(const QRectF& r)
{
    if (r.width() <= 0 || r.height() <= 0)
        return {};
    const double x = std::floor(r.x()), y = std::floor(r.y());
    // The far edges are rounded up, not the size, so the result covers the input: x = 0.6 with
    // width 1 ends at 1.6, giving x = 0 and width 2.
    return QRectF(x, y, std::ceil(r.x() + r.width()) - x, std::ceil(r.y() + r.height()) - y);
}

} // namespace

QRectF Utils::integralizeForView(const QRectF& rect, const QWidget* view)
{
    return fromWindow(integral(toWindow(rect, view)), view);
}

QRectF Utils::integralizeAndFloorForView(const QRectF& rect, const QWidget* view)
{
    // Origin and size are floored separately, so the result may not cover the input: x = 0.6 with
    // width 1.9 becomes x = 0 and width 1.
    return fromWindow(NSFloorIntegralRect(toWindow(rect, view)), view);
}

float Utils::scaleFactor(const QWidget* window)
{
    return window ? float(window->devicePixelRatioF()) : 1.0f;
}

float Utils::scaleFactor(const QWindow* window)
{
    return window ? float(window->devicePixelRatio()) : 1.0f;
}

float Utils::scaleFactor(const QScreen* screen)
{
    return screen ? float(screen->devicePixelRatio()) : 1.0f;
}

QRectF Utils::centerSizeWithinRect(const QSizeF& size, const QRectF& rect)
{
    if (size.width() <= 0 || size.height() <= 0)
        return QRectF(rect.center(), QSizeF(0, 0));
    QRectF r = rect;
    // A rectangle relatively taller than the size keeps its width and loses height. For 16 by 9
    // inside 400 by 300 the new height is 225, and half of the spare 75 moves the top down by
    // 37.5. Otherwise the height is kept and the width shrinks the same way.
    if (rect.height() / rect.width() > size.height() / size.width()) {
        const double newHeight = size.height() * rect.width() / size.width();
        const float diff = float(rect.height() - newHeight);
        r.setHeight(rect.height() - diff);
        r.moveTop(rect.y() + diff / 2);
    } else {
        const double newWidth = size.width() * rect.height() / size.height();
        const float diff = float(rect.width() - newWidth);
        r.setWidth(rect.width() - diff);
        r.moveLeft(rect.x() + diff / 2);
    }
    return r;
}

QPointF NSCenterOfRect(const QRectF& r)
{
    return QPointF(r.x() + r.width() / 2, r.y() + r.height() / 2);
}

QRectF NSFloorIntegralRect(const QRectF& r)
{
    return QRectF(std::floor(r.x()), std::floor(r.y()), std::floor(r.width()), std::floor(r.height()));
}

int MultipleOf32(double value)
{
    // 48 / 32 = 1.5 rounds to 2 and gives 64, while values below 16 in magnitude give 0.
    return int(std::round(value / 32.0)) * 32;
}

QPointF NSMultipleOf32Point(const QPointF& p)
{
    return QPointF(MultipleOf32(p.x()), MultipleOf32(p.y()));
}

QSizeF NSMultipleOf32Size(const QSizeF& s)
{
    return QSizeF(MultipleOf32(s.width()), MultipleOf32(s.height()));
}

QRectF NSMultipleOf32Rect(const QRectF& r)
{
    return QRectF(r.topLeft(), NSMultipleOf32Size(r.size()));
}

QString NSStringFromCGRect(const QRectF& r)
{
    return stringWithFormat("{{%1.0f,%1.0f}, {%1.0f,%1.0f}}", r.x(), r.y(), r.width(), r.height());
}

QPointF VMRFlipFromCocoaToQuartzCoords(const QPointF& point, double mainDisplayHeight)
{
    // The flip is its own inverse: on a display 900 high, 100 becomes 800 and 800 becomes 100.
    return QPointF(point.x(), mainDisplayHeight - point.y());
}

QPointF VMRFlipFromCocoaToQuartzCoords(const QPointF& point)
{
    const QScreen* main = QGuiApplication::primaryScreen();
    return VMRFlipFromCocoaToQuartzCoords(point, main ? main->geometry().height() : 0);
}

QRectF RectToNSRect(const QDRect& r)
{
    return QRectF(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

QDRect NSRectToRect(const QRectF& r)
{
    // The initialisers must follow the member order top, left, bottom, right. Each edge is cut
    // toward zero by itself and must fit in 16 bits.
    return QDRect{int16_t(int(r.y())), int16_t(int(r.x())), int16_t(int(r.y() + r.height())), int16_t(int(r.x() + r.width()))};
}
