// The mouse pointer overlay: strip geometry, frame choice, placement of the hot spot, the
// lower-left part of large cursors, and when the cursor is read and redrawn.

#include "CompositedImage.h"
#include "CursorStrip.h"
#include "MouseCompositor.h"
#include "PixelBuffer.h"

#include <gtest/gtest.h>

#include <QPainter>

namespace {

TEST(CursorStrip, LayoutsAndSourceRowsStayInsideThePicture)
{
    struct Case { int w, h, frames, frameHeight; };
    const Case cases[] = {
        {32, 32, 1, 32},   // still
        {32, 320, 10, 32}, // strip of ten
        {32, 96, 3, 32},   // the smallest strip
        {32, 70, 1, 70},   // two frames and a remainder: a still picture of full height
        {32, 64, 1, 64},
        {0, 32, 1, 32},
        {80, 80, 1, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const auto l = CursorStrip::layoutFor(c.w, c.h);
        EXPECT_EQ(l.frames, c.frames);
        EXPECT_EQ(l.frameHeight, c.frameHeight);
        for (int i = 0; i < l.frames && c.w > 0; ++i) {
            const QRect r = CursorStrip::sourceRect(l, c.w, i, c.h);
            EXPECT_TRUE(QRect(0, 0, c.w, c.h).contains(r)) << i;
        }
    }
    // 80 x 80: the lower-left 64 x 64.
    EXPECT_EQ(CursorStrip::sourceRect(CursorStrip::layoutFor(80, 80), 80, 0, 80), QRect(0, 16, 64, 64));
}

TEST(CursorStrip, FramesPlayFromTheTopAtThirtyPerSecond)
{
    // Index counts from the bottom: frame 0 from the top is index 9 of ten.
    EXPECT_EQ(CursorStrip::frameIndex(0.35, 10), 9);  // k = 10: frame 0
    EXPECT_EQ(CursorStrip::frameIndex(0.40, 10), 7);  // k = 12: frame 2
    EXPECT_EQ(CursorStrip::frameIndex(0.0, 10), 9);
    EXPECT_EQ(CursorStrip::frameIndex(5.0, 1), 0);
    // The hot spot lands on the pointer.
    EXPECT_EQ(CursorStrip::overlayOrigin(QPointF(100, 200), QPointF(5, 3), 32), QPointF(95, 171));
}

TEST(CursorStrip, OneBitCursorsBecomeBlackOnTransparent)
{
    unsigned char px[2 * 4] = {255, 255, 255, 0, 0, 0, 0, 0};
    ASSERT_TRUE(CursorStrip::isOneBitCursor(px, 8, 2, 1, 4));
    CursorStrip::convertOneBitCursor(px, 8, 2, 1, 4);
    const unsigned char want[8] = {0, 0, 0, 255, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(px, want, 8));
    unsigned char withAlpha[4] = {10, 10, 10, 10};
    EXPECT_FALSE(CursorStrip::isOneBitCursor(withAlpha, 4, 1, 1, 4));
}

// A cursor that the test sets, a pointer it moves and a clock it turns.
class FakeMouse : public MouseCompositor {
public:
    CursorImage cursor;
    bool readable = true;
    int reads = 0;
    QPointF pointer{100, 200};
    double clock = 1000;

protected:
    uint32_t cursorSerial() override { return cursor.serial; }
    bool readCursor(CursorImage& into) override
    {
        ++reads;
        if (!readable)
            return false;
        into = cursor;
        return true;
    }
    QPointF pointerLocation() override { return pointer; }
    double now() override { return clock; }
};

// A cursor picture whose frames (from the top) are filled with grey levels 10, 20, ...
QImage strip(int w, int h, int frameHeight)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int g = 10 * (y / frameHeight + 1);
            img.setPixel(x, y, qRgba(g, g, g, 255));
        }
    return img;
}

class MouseOverlay : public ::testing::Test {
protected:
    FakeMouse mouse;
    CompositedImage image{64, 64, 3, false};
    QImage drawn() // the picture as last drawn, upright
    {
        return QImage(static_cast<const uchar*>(image.pixelBuffer().baseAddress()), 64, 64, int(image.pixelBuffer().bytesPerRow()),
                      QImage::Format_ARGB32_Premultiplied).copy();
    }
};

TEST_F(MouseOverlay, AStillCursorIsDrawnAtTheLowerLeftWithItsHotSpotOnThePointer)
{
    mouse.cursor.image = strip(32, 32, 32);
    mouse.cursor.hotSpot = QPoint(5, 3);
    mouse.cursor.serial = 7;
    EXPECT_EQ(mouse.size(), QSizeF(64, 64));
    EXPECT_FALSE(mouse.onOutput());
    EXPECT_EQ(mouse.order(), 3);

    mouse.preRenderCallbackFrom(image);
    EXPECT_EQ(image.current()->placement(), QRectF(95, 171, 64, 64));
    QImage pic = drawn();
    EXPECT_EQ(qAlpha(pic.pixel(0, 63)), 255);
    EXPECT_EQ(qAlpha(pic.pixel(31, 32)), 255);
    EXPECT_EQ(qAlpha(pic.pixel(32, 63)), 0);
    EXPECT_EQ(qAlpha(pic.pixel(0, 31)), 0);
    EXPECT_FALSE(mouse.changed());

    // Same serial, pointer moved: not read again, only placed anew.
    mouse.pointer = QPointF(300, 50);
    mouse.clock += 0.5;
    mouse.preRenderCallbackFrom(image);
    EXPECT_EQ(mouse.reads, 1);
    EXPECT_FALSE(mouse.changed());
    EXPECT_EQ(image.current()->placement().topLeft(), QPointF(295, 21));

    // A new serial: read and drawn again.
    mouse.cursor.image = strip(16, 16, 16);
    mouse.cursor.serial = 8;
    mouse.preRenderCallbackFrom(image);
    EXPECT_EQ(mouse.reads, 2);
    EXPECT_EQ(qAlpha(drawn().pixel(16, 63)), 0);
}

// A redraw holds exactly the new cursor's bytes at the lower left and nothing else: neither
// blended with the larger opaque cursor drawn before nor converted, wherever the pointer went.
TEST_F(MouseOverlay, ARedrawHoldsExactlyTheNewCursorAndNoTraceOfTheOldOne)
{
    mouse.cursor.image = strip(40, 40, 40);
    mouse.cursor.serial = 1;
    mouse.preRenderCallbackFrom(image);
    ASSERT_EQ(qAlpha(drawn().pixel(39, 63)), 255);

    QImage next(20, 24, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < next.height(); ++y)
        for (int x = 0; x < next.width(); ++x) // half-transparent, and every third pixel clear
            next.setPixel(x, y, (x + y) % 3 ? qRgba(4 * x, 5 * y, 64, 128) : qRgba(0, 0, 0, 0));
    mouse.cursor.image = next;
    mouse.cursor.serial = 2;
    mouse.pointer = QPointF(400, 30);
    mouse.preRenderCallbackFrom(image);

    QImage expected(64, 64, QImage::Format_ARGB32_Premultiplied);
    expected.fill(0);
    for (int y = 0; y < next.height(); ++y)
        memcpy(expected.scanLine(64 - next.height() + y), next.constScanLine(y), size_t(next.width()) * 4);
    const QImage pic = drawn();
    for (int y = 0; y < 64; ++y)
        ASSERT_EQ(0, memcmp(pic.constScanLine(y), expected.constScanLine(y), 64 * 4)) << "row " << y;
}

TEST_F(MouseOverlay, AnAnimatedStripShowsTheFrameOfItsTime)
{
    mouse.cursor.image = strip(32, 320, 32);
    mouse.cursor.serial = 1;
    mouse.preRenderCallbackFrom(image); // read at clock 1000
    EXPECT_EQ(mouse.numberOfElementsInAnimation(), 10);
    mouse.clock = 1000.35;
    mouse.preRenderCallbackFrom(image);
    EXPECT_EQ(mouse.lastShowAnimIndex(), 9);
    EXPECT_EQ(qRed(drawn().pixel(0, 63)), 10); // frame 0 from the top
    mouse.clock = 1000.40;
    mouse.preRenderCallbackFrom(image);
    EXPECT_EQ(mouse.lastShowAnimIndex(), 7);
    EXPECT_EQ(qRed(drawn().pixel(0, 63)), 30); // frame 2
    EXPECT_EQ(image.current()->placement().y(), 200 - 32);
}

TEST_F(MouseOverlay, ALargeCursorKeepsItsLowerLeftPart)
{
    QImage big(80, 80, QImage::Format_ARGB32_Premultiplied);
    big.fill(qRgba(0, 0, 0, 0));
    {
        QPainter p(&big);
        p.fillRect(QRect(0, 16, 64, 64), QColor(200, 0, 0)); // the part that must be drawn
    }
    mouse.cursor.image = big;
    mouse.cursor.serial = 1;
    mouse.preRenderCallbackFrom(image);
    QImage pic = drawn();
    EXPECT_EQ(qRed(pic.pixel(0, 0)), 200);
    EXPECT_EQ(qRed(pic.pixel(63, 63)), 200);
}

TEST_F(MouseOverlay, AFailedReadDrawsNothingAndIsTriedAgain)
{
    mouse.cursor.image = strip(32, 32, 32);
    mouse.cursor.serial = 1;
    mouse.readable = false;
    mouse.preRenderCallbackFrom(image);
    EXPECT_EQ(qAlpha(drawn().pixel(0, 63)), 0);
    mouse.readable = true;
    mouse.preRenderCallbackFrom(image);
    EXPECT_EQ(mouse.reads, 2);
    EXPECT_EQ(qAlpha(drawn().pixel(0, 63)), 255);
}

} // namespace
