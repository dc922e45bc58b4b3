#pragma once
// Versions of the host and rectangle helpers shared by the whole product: conversions, centring,
// scaling and pixel alignment. Rectangles are in the window system's y-up coordinates (origin at
// the bottom left of the main screen) unless a function says otherwise. Any thread, except where
// a function reads screens, the mouse or a widget (main thread).

#include "Version.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <cstdint>

class QScreen;
class QWidget;
class QWindow;

// The classic QuickDraw rectangle of media-file structures.
struct QDRect {
    int16_t top = 0;
    int16_t left = 0;
    int16_t bottom = 0;
    int16_t right = 0;
    bool operator==(const QDRect&) const = default;
};

class Utils {
public:
    // The host answers as the newest system the product was made for, so that every feature test
    // takes the newest code path.
    static constexpr int kSystemMajor = 10;
    static constexpr int kSystemMinor = 7;
    static constexpr int kSystemBuild = 0;
    // QuickTime 7.7.1, packed as the version query answers it.
    static constexpr uint32_t kQuickTimeVersion = 0x07718000;
    // Below QuickTime 7.1.3 the user is asked to upgrade.
    static constexpr uint32_t kMinimumQuickTimeVersion = 0x07138000;

    static Version systemVersion();
    static Version quickTimeVersion();
    // The fields of a packed QuickTime version: major bits 24-27, minor 20-23, build 16-19.
    static Version quickTimeVersionFromPacked(uint32_t packed);
    static bool upgradeQuickTime();

    static QRectF nsRectToCGRect(const QRectF& r) { return r; }
    static QRectF cgRectToNSRect(const QRectF& r) { return r; }

    // To the system log: "[Rect] %@  %d,%d,%d,%d" (top, left, right, bottom),
    // "[NSRect] %@  %f,%f,%f,%f" and "[CGRect] %@  %f,%f,%f,%f" (x, y, width, height).
    static void dumpRect(const QString& title, const QDRect& rect);
    static void dumpRectNSRect(const QString& title, const QRectF& rect);
    static void dumpRectCGRect(const QString& title, const QRectF& rect);

    // The rectangle's size centred on point and kept on the desktop (the union of all screens,
    // of which only the size counts). Main thread.
    static QRectF centreAroundScreenPoint(const QRectF& rect, const QPointF& point);
    // The desktop-independent part of centreAroundScreenPoint.
    static QRectF centreAroundScreenPoint(const QRectF& rect, const QPointF& point, const QSizeF& desktop);
    // A rectangle of (integer width / scale, integer height / scale) centred on the mouse,
    // floored. Main thread.
    static QRectF getScaledRect(const QRectF& rect, float scale);
    static QRectF getScaledRect(const QRectF& rect, float scale, const QPointF& centre);

    // Aligns a rectangle given in the widget's coordinates to whole pixels of its window: outward
    // (integralize) or rounded down (integralizeAndFloor). Main thread; a null view aligns in place.
    static QRectF integralizeForView(const QRectF& rect, const QWidget* view);
    static QRectF integralizeAndFloorForView(const QRectF& rect, const QWidget* view);

    // Device pixels per user-space unit; 1.0 for null.
    static float scaleFactor(const QWidget* window);
    static float scaleFactor(const QWindow* window);
    static float scaleFactor(const QScreen* screen);

    // The largest rectangle with size's aspect ratio centred inside rect; an empty one at its
    // centre for an empty size.
    static QRectF centerSizeWithinRect(const QSizeF& size, const QRectF& rect);
};

QPointF NSCenterOfRect(const QRectF& rect);
QRectF NSFloorIntegralRect(const QRectF& rect);
// Nearest multiple of 32, halves away from zero.
int MultipleOf32(double value);
QPointF NSMultipleOf32Point(const QPointF& point);
QSizeF NSMultipleOf32Size(const QSizeF& size);
QRectF NSMultipleOf32Rect(const QRectF& rect); // origin kept
// "{{%1.0f,%1.0f}, {%1.0f,%1.0f}}"
QString NSStringFromCGRect(const QRectF& rect);
// From y-up window-system coordinates to display coordinates with the origin at the top left of
// the main display. Main thread.
QPointF VMRFlipFromCocoaToQuartzCoords(const QPointF& point);
QPointF VMRFlipFromCocoaToQuartzCoords(const QPointF& point, double mainDisplayHeight);
QRectF RectToNSRect(const QDRect& rect);
QDRect NSRectToRect(const QRectF& rect);
