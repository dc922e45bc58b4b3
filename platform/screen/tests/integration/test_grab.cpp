/*
 * Checks screen capture against a window whose pixels are known. The fixture paints kPainted over
 * a plain background, and expectedAt() works out the same picture in memory, so grabbed pixels can
 * be compared one by one. Further tests cover clipping and size limits of the grabber, the damage
 * rectangles reported after a drawing, and the pointer's position and cursor image. The pointer is
 * parked away from the window first, and the window is created and painted anew for each test.
 */
#include "ScreenCursor.h"
#include "ScreenShmGrabber.h"
#include "ScreenUpdateMonitor.h"
#include "TestSupport.h"
#include "VMRException.h"
#include "support/XTestClient.h"

#include <X11/cursorfont.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kBackground = 0x202020;
struct Painted {
    QRect rect; // window-local
    uint32_t rgb;
};
const Painted kPainted[] = {
    {QRect(10, 10, 50, 40), 0xff0000},
    {QRect(70, 20, 30, 60), 0x00ff00},
    {QRect(20, 100, 100, 30), 0x0000ff},
    {QRect(0, 0, 1, 1), 0x123456},
};

// The colour the client drew at a window-local pixel.
uint32_t expectedAt(int x, int y)
{
    uint32_t rgb = kBackground;
    // No early exit: a later entry overrides an earlier one, just as SetUp() paints them in this
    // order.
    for (const Painted& p : kPainted)
        if (p.rect.contains(x, y))
            rgb = p.rgb;
    return rgb;
}

class ScreenGrab : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp() with window still null; the test body does not run then.
        if (!ScreenShmGrabber::available())
            GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session)";
        // Away from the window, so that no cursor is drawn over it.
        XFakeInput().moveTo(5, 5);
        window = std::make_unique<XTestClientWindow>(QRect(1400, 600, 300, 200), QStringLiteral("Grab target"), kBackground);
        for (const Painted& p : kPainted)
            window->fillRect(p.rect, p.rgb);
    }
    XSessionLock lock;
    std::unique_ptr<XTestClientWindow> window;
};

} // namespace

TEST_F(ScreenGrab, GrabReturnsExactlyTheDrawnPixels)
{
    ScreenShmGrabber grabber;
    EXPECT_EQ(grabber.maximumSize(), QSize(1920, 1080));
    const QRect area = window->geometry();

    // Into the grabber's own segment.
    const GrabbedPixels g = grabber.grab(area);
    ASSERT_NE(g.data, nullptr);
    ASSERT_EQ(g.rect, area);
    int wrong = 0;
    for (int y = 0; y < area.height(); ++y)
        for (int x = 0; x < area.width(); ++x) {
            const uint32_t px = reinterpret_cast<const uint32_t*>(g.data + y * g.bytesPerRow)[x] & 0xffffff;
            // The count goes up for each wrong pixel, but only the first five are printed, so a
            // wholly wrong grab does not flood the log.
            if (px != expectedAt(x, y) && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << px << " not " << expectedAt(x, y);
        }
    EXPECT_EQ(wrong, 0);

    // Into a caller's buffer with padded rows, at an offset inside the window: B, G, R, A bytes.
    const QRect part(area.x() + 5, area.y() + 5, 101, 77);
    // A row of 101 pixels takes 404 bytes, which leaves 108 bytes of padding; the 0xee fill shows
    // whether any pixel data spills into its start.
    const int bpr = 512;
    std::vector<uint8_t> buffer(size_t(bpr) * part.height(), 0xee);
    EXPECT_EQ(grabber.grab(part, buffer.data(), bpr), part);
    wrong = 0;
    for (int y = 0; y < part.height(); ++y) {
        for (int x = 0; x < part.width(); ++x) {
            const uint8_t* p = buffer.data() + y * bpr + x * 4;
            // The buffer starts at window-local (5, 5), so its pixel (0, 0) is compared with
            // expectedAt(5, 5).
            const uint32_t rgb = expectedAt(x + 5, y + 5);
            // For red, 0xff0000, the four bytes must be 00 00 ff ff: blue, green, red, then full
            // alpha.
            if ((p[0] != (rgb & 0xff) || p[1] != ((rgb >> 8) & 0xff) || p[2] != (rgb >> 16) || p[3] != 0xff) && wrong++ < 5)
                ADD_FAILURE() << "buffer pixel " << x << "," << y;
        }
        // The row padding is not written.
        EXPECT_EQ(buffer[size_t(y) * bpr + size_t(part.width()) * 4], 0xee);
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ScreenGrab, RectanglesAreClippedToTheScreenAndLimitedToTheSegment)
{
    ScreenShmGrabber grabber(QSize(64, 64));
    EXPECT_EQ(grabber.maximumSize(), QSize(64, 64));
    const GrabbedPixels corner = grabber.grab(QRect(1900, 1070, 40, 40));
    // On a 1920 x 1080 screen, 20 columns remain from x = 1900 and 10 rows from y = 1070. Rows are
    // packed at the clipped width, hence 80 bytes each.
    EXPECT_EQ(corner.rect, QRect(1900, 1070, 20, 10));
    EXPECT_EQ(corner.bytesPerRow, 20 * 4);
    // Wholly off the screen is not an error: the result has no data and nothing is thrown.
    EXPECT_EQ(grabber.grab(QRect(-100, -100, 50, 50)).data, nullptr);

    // The part that lies off the screen stays as it was in the caller's buffer.
    std::vector<uint32_t> buffer(40 * 40, 0xdeadbeef);
    EXPECT_EQ(grabber.grab(QRect(1900, 1070, 40, 40), reinterpret_cast<uint8_t*>(buffer.data()), 40 * 4),
              QRect(1900, 1070, 20, 10));
    // Pixel 0 was written, its top byte going from 0xde to 0xff. Index 20 is the first pixel past
    // the right screen edge, and index 400 starts row 10, the first below the bottom; the caller's
    // stride of 40 pixels is kept.
    EXPECT_EQ(buffer[0] >> 24, 0xffu);
    EXPECT_EQ(buffer[20], 0xdeadbeefu);
    EXPECT_EQ(buffer[10 * 40], 0xdeadbeefu);

    // A narrower rectangle may be taller: the segment holds 64 x 64 pixels, packed at the width
    // grabbed, and it comes in one request.
    EXPECT_EQ(grabber.rowsAtWidth(64), 64);
    EXPECT_EQ(grabber.rowsAtWidth(16), 256);
    const GrabbedPixels tall = grabber.grab(QRect(100, 100, 16, 256));
    EXPECT_EQ(tall.rect, QRect(100, 100, 16, 256));
    EXPECT_EQ(tall.bytesPerRow, 16 * 4);

    // The width has a limit of its own: 65 x 10 is only 650 pixels and still refused. The other
    // two exceed the 4096 pixels of the segment, with 4160 and 4112.
    for (const QRect& tooLarge : {QRect(0, 0, 65, 10), QRect(0, 0, 64, 65), QRect(0, 0, 16, 257)}) {
        try {
            grabber.grab(tooLarge);
            ADD_FAILURE() << "a rectangle larger than the segment was grabbed: " << tooLarge.width() << "x" << tooLarge.height();
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("ScreenGrab"));
        }
    }
}

TEST_F(ScreenGrab, DamageRectanglesOfADrawnRectangleArrive)
{
    // The mutex and the list are declared before the monitor, so they outlive it and its callback
    // never touches destroyed objects.
    std::mutex m;
    QList<QRect> seen;
    ScreenUpdateMonitor monitor([&](const QList<QRect>& rects) {
        std::lock_guard l(m);
        seen += rects;
    });
    // Whatever the window showing produced has passed before the drawing below.
    testsupport::spin(200);
    {
        std::lock_guard l(m);
        seen.clear();
    }
    const QRect local(40, 50, 33, 21);
    const QRect global = local.translated(window->geometry().topLeft());
    window->fillRect(local, 0xffff00);
    auto covered = [&] {
        std::lock_guard l(m);
        QRect u;
        // The damage may come in several pieces, so they are united before the check; rectangles
        // elsewhere on the screen are ignored.
        for (const QRect& r : seen)
            if (r.intersects(global))
                u |= r;
        return u.contains(global);
    };
    ASSERT_TRUE(testsupport::waitUntil(covered, 5000));
    std::lock_guard l(m);
    for (const QRect& r : seen) {
        if (!r.intersects(global))
            continue;
        // Damage may be reported larger than the rectangle drawn, but not beyond the window.
        EXPECT_TRUE(window->geometry().contains(r)) << "damage beyond the drawing: " << r.x() << "," << r.y();
    }
}

TEST_F(ScreenGrab, PointerAndCursorImage)
{
    XFakeInput input;
    input.moveTo(123, 456);
    const PointerState p = ScreenCursor::pointer();
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.location, QPoint(123, 456));
    EXPECT_EQ(p.buttons, 0u);

    CursorImage before;
    ASSERT_TRUE(ScreenCursor::currentCursor(before));
    EXPECT_FALSE(before.image.isNull());
    EXPECT_EQ(before.location, QPoint(123, 456));
    EXPECT_TRUE(QRect(QPoint(0, 0), before.image.size()).contains(before.hotSpot));
    EXPECT_EQ(ScreenCursor::currentSerial(), before.serial);

    // Over a window with a cursor of its own the image and its serial change.
    window->setFontCursor(XC_crosshair);
    input.moveTo(window->geometry().center().x(), window->geometry().center().y());
    CursorImage after;
    // The new cursor need not show at once after the move, so the cursor is fetched again until
    // its serial differs; after then holds that last fetch.
    ASSERT_TRUE(testsupport::waitUntil([&] { return ScreenCursor::currentCursor(after) && after.serial != before.serial; }));
    EXPECT_EQ(after.location, window->geometry().center());
    EXPECT_NE(after.image, before.image);
    // One fully opaque pixel is enough; an image that lost its alpha would have none.
    bool opaque = false;
    for (int y = 0; y < after.image.height(); ++y)
        for (int x = 0; x < after.image.width(); ++x)
            opaque |= qAlpha(after.image.pixel(x, y)) == 255;
    EXPECT_TRUE(opaque) << "the crosshair has no visible pixel";
}
