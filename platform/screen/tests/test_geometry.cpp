/*
 * Checks the arithmetic and selection rules behind screen coordinates, display lookup and window
 * hit-testing. The inputs are literal rectangles, displays and windows, so the expected values can
 * be worked out by hand and do not depend on the real screen. Each test runs a table of cases
 * through one function, and the rows cover ties, edges and empty input.
 */
#include "ScreenCoordinates.h"
#include "ScreenDisplays.h"
#include "WindowList.h"

#include <gtest/gtest.h>

TEST(ScreenCoordinates, FlipsBetweenTopLeftAndBottomLeftOrigins)
{
    // The new y is height - y - rectangle height: 1080 - 50 - 200 = 830. Flipping again with the
    // same height restores the input, which the second check in the loop relies on.
    struct Case {
        QRectF in;
        qreal height;
        QRectF out;
    } cases[] = {
        {QRectF(100, 50, 300, 200), 1080, QRectF(100, 830, 300, 200)},
        {QRectF(0, 0, 1920, 1080), 1080, QRectF(0, 0, 1920, 1080)},
        {QRectF(10, -100, 5, 50), 900, QRectF(10, 950, 5, 50)}, // a display above the main one
        {QRectF(1.5, 2.25, 3, 4), 10, QRectF(1.5, 3.75, 3, 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScreenCoordinates::flippedRect(c.in, c.height), c.out);
        EXPECT_EQ(ScreenCoordinates::flippedRect(c.out, c.height), c.in);
    }
    // A point has no height to subtract, so y = 0 maps to the full 1080.
    EXPECT_EQ(ScreenCoordinates::flippedPoint(QPointF(5, 0), 1080), QPointF(5, 1080));
    EXPECT_EQ(ScreenCoordinates::flippedPoint(QPointF(5, 1080), 1080), QPointF(5, 0));
}

TEST(ScreenDisplaysList, DisplayForRectIsTheOneThatHoldsMostOfIt)
{
    QList<DisplayDescription> displays(3);
    displays[0].displayID = 11;
    displays[0].bounds = QRect(0, 0, 1920, 1080);
    displays[1].displayID = 22;
    displays[1].bounds = QRect(1920, 0, 1280, 1024);
    displays[2].displayID = 33;
    displays[2].bounds = QRect(-1024, -768, 1024, 768);
    // The largest shared area decides, and list order settles ties. A rectangle that touches no
    // display, or is empty, falls back to the first entry.
    struct Case {
        QRect rect;
        uint32_t id;
    } cases[] = {
        {QRect(10, 10, 100, 100), 11},
        {QRect(1900, 10, 100, 100), 22},   // 20 px on the first, 80 on the second
        {QRect(1870, 10, 100, 100), 11},   // 50 on each: the first one found
        {QRect(-50, -50, 100, 100), 11},   // 2500 px on the first and on the third: the first
        {QRect(-60, -60, 100, 100), 33},   // 3600 px on the third, 1600 on the first
        {QRect(5000, 5000, 10, 10), 11},   // on none: the main display
        {QRect(), 11},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScreenDisplays::displayForRect(displays, c.rect), c.id) << c.rect.x() << "," << c.rect.y();
    // With no displays there is nothing to fall back to, and the answer is 0.
    EXPECT_EQ(ScreenDisplays::displayForRect({}, QRect(0, 0, 1, 1)), 0u);
}

TEST(WindowListFilter, WindowAtSkipsHiddenHighOtherProcessesAndExcludedWindows)
{
    auto make = [](uint32_t id, QRect frame, int level, long pid, bool onScreen) {
        WindowInfo w;
        w.windowID = id;
        w.frame = frame;
        w.level = level;
        w.pid = pid;
        w.onScreen = onScreen;
        return w;
    };
    // Listed front to back; windowAt returns the first entry that passes every test, so order
    // matters.
    const QList<WindowInfo> list = {
        make(1, QRect(0, 0, 100, 100), kWindowLevelPopUpMenu, 10, true), // a menu in front
        make(2, QRect(0, 0, 100, 100), kWindowLevelNormal, 20, false),   // minimised
        make(3, QRect(0, 0, 100, 100), kWindowLevelNormal, 30, true),
        make(4, QRect(0, 0, 200, 200), kWindowLevelNormal, 40, true),
    };
    // Zero means any process for pid, no exclusion for excluded, and no window found for id. At
    // (50, 50) the floating limit rules out menu 1, and 2 is off screen, so 3 wins. Asking for pid
    // 40 or excluding 3 gives 4, while pid 20 owns only the hidden window and gives 0.
    struct Case {
        QPoint p;
        int maxLevel;
        long pid;
        uint32_t excluded;
        uint32_t id;
    } cases[] = {
        {QPoint(50, 50), INT_MAX, 0, 0, 1},
        {QPoint(50, 50), kWindowLevelFloating, 0, 0, 3},
        {QPoint(50, 50), kWindowLevelFloating, 40, 0, 4},
        {QPoint(50, 50), kWindowLevelFloating, 20, 0, 0},
        {QPoint(50, 50), kWindowLevelFloating, 0, 3, 4},
        {QPoint(99, 99), kWindowLevelFloating, 0, 0, 3},
        {QPoint(100, 100), kWindowLevelFloating, 0, 0, 4}, // right and bottom edges are outside
        {QPoint(200, 10), INT_MAX, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto w = WindowList::windowAt(list, c.p, c.maxLevel, c.pid, c.excluded);
        // An empty result is compared as 0, which works because the made-up IDs start at 1.
        EXPECT_EQ(w ? w->windowID : 0u, c.id) << c.p.x() << "," << c.p.y() << " level " << c.maxLevel;
    }
}
