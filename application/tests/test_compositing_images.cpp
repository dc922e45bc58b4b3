// Overlay pictures: the state's placement and clipping, the composited image's pixels, border
// and placement, and the base compositor's defaults and fades.

#include "BaseCompositor.h"
#include "CIState.h"
#include "CompositedImage.h"
#include "CompositionManagement.h"
#include "PixelBuffer.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Coordinates are divided by c on the capture plane, so c = 2 halves them. The offsets are the
// letterbox margins: lx = 40 beside a 560-pixel-wide area makes an output 640 wide. The yuv flag
// selects the 4:2:2 even-pixel rule.
OutputToCapture mapping(float c, int lx, int ly, bool yuv = false)
{
    OutputToCapture o;
    o.coeff = c;
    o.offset_x = lx;
    o.offset_y = ly;
    o.yuv = yuv;
    return o;
}

// Reports one size for both queries and ignores registration, so an image under test gets an
// output size without a registry behind it.
class FixedSizes : public CompositionManagement {
public:
    explicit FixedSizes(QSizeF size) : size_(size) {}
    QSizeF outputSize() const override { return size_; }
    QSizeF roundedOutputSize() const override { return size_; }
    void addCompositor(const std::shared_ptr<Compositor>&) override {}
    void removeCompositor(const std::shared_ptr<Compositor>&) override {}

private:
    QSizeF size_;
};

// Runs f and turns a VMRException into "name: reason". An empty string means nothing was thrown;
// an exception of another type passes through and fails the test.
QString exceptionName(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e.name() + QStringLiteral(": ") + e.reason();
    }
    return {};
}

// The pixel at (x, y) of a 'BGRA' buffer's memory (rows from the top).
uint32_t pixelAt(PixelBuffer& b, int x, int y)
{
    uint32_t p;
    // Rows are found by bytesPerRow, not width * 4, because they may be padded. There is no bounds
    // check, so x and y must lie inside the buffer. Read as a little-endian integer, a BGRA pixel
    // has the form 0xAARRGGBB.
    std::memcpy(&p, static_cast<uint8_t*>(b.baseAddress()) + y * b.bytesPerRow() + x * 4, 4);
    return p;
}

} // namespace

TEST(CompositingState, PlacementAndClipping)
{
    struct Case {
        const char* what;
        IntRect area;
        bool output;
        OutputToCapture o;
        int iw, ih;
        QRectF placement;
        int left, right, bottom, top;
        int clipRight, texClipRight;
        bool overLetterbox, dontPaint;
        QRectF painted;
    };
    // In the first row the edges are the placement divided by c, less the area's origin: 300 / 2 -
    // 100 = 50, and the width 32 / 2 gives 66. In the second the output is 560 + 2 * 40 = 640
    // wide, so a right edge at 664 is clipped by 24, leaving 40 painted pixels starting at 600 -
    // 40 = 560. In the 4:2:2 rows evenness counts from the margin: 601 - 40 is odd and moves left,
    // 601 - 41 is even and stays; the width 65 becomes 64 in both.
    const Case cases[] = {
        {"capture plane, c = 2", MakeIntRect(100, 50, 640, 360), false, mapping(2, 0, 0), 32, 32, QRectF(300, 200, 32, 32),
         50, 66, 50, 66, 0, 0, false, false, QRectF(150, 100, 16, 16)},
        {"output plane into the letterbox", MakeIntRect(0, 0, 560, 480), true, mapping(1, 40, 0), 64, 64,
         QRectF(600, 10, 64, 64), 600, 664, 10, 74, 24, 24, true, false, QRectF(560, 10, 40, 64)},
        {"output plane past the edge", MakeIntRect(0, 0, 560, 480), true, mapping(1, 40, 0), 64, 64,
         QRectF(700, 10, 64, 64), 700, 764, 10, 74, 124, 124, true, true, QRectF(600, 10, -60, 64)},
        {"4:2:2, margin 40: left to an even pixel", MakeIntRect(0, 0, 560, 480), true, mapping(1, 40, 0, true), 65, 64,
         QRectF(601, 10, 65, 64), 600, 664, 10, 74, 24, 24, true, false, QRectF(560, 10, 40, 64)},
        {"4:2:2, margin 41: odd left stays", MakeIntRect(0, 0, 560, 480), true, mapping(1, 41, 0, true), 65, 64,
         QRectF(601, 10, 65, 64), 601, 665, 10, 74, 23, 23, true, false, QRectF(560, 10, 41, 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CIState s;
        s.setPlacement(c.placement);
        s.calculateOutputArea(c.area, c.output, c.o, c.iw, c.ih, nullptr);
        EXPECT_EQ(s.left(), c.left);
        EXPECT_EQ(s.right(), c.right);
        EXPECT_EQ(s.bottom(), c.bottom);
        EXPECT_EQ(s.top(), c.top);
        EXPECT_EQ(s.vertClipRight(), c.clipRight);
        EXPECT_EQ(s.texClipRight(), c.texClipRight);
        EXPECT_EQ(s.overLetterbox(), c.overLetterbox);
        EXPECT_EQ(s.dontPaint(), c.dontPaint);
        // An image that is not painted has no meaningful painted area, so the negative width in
        // the third row is not compared.
        if (!c.dontPaint)
            EXPECT_EQ(s.paintedArea(), c.painted);
    }
    // A capture-plane image never reaches into the bands: it is clipped at the margin.
    CIState band;
    band.setPlacement(QRectF(0, 0, 64, 64));
    band.calculateOutputArea(MakeIntRect(0, 0, 560, 480), false, mapping(1, 40, 0), 64, 64, nullptr);
    // The margin is added to the placement, 0 + 40, so the image starts exactly where the picture
    // does and nothing has to be cut off on the left.
    EXPECT_EQ(band.left(), 40);
    EXPECT_EQ(band.vertClipLeft(), 0);
    EXPECT_FALSE(band.overLetterbox());
}

TEST(CompositingState, EqualityComparesWhatIsDrawn)
{
    auto a = CIState::stateWithWidth(20, 10);
    EXPECT_EQ(a->placement(), QRectF(0, 0, 20, 10));
    EXPECT_TRUE(a->needsUpload());
    a->setAlpha(0.5f);
    a->setZOrder(3);
    auto b = a->copy();
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_FALSE(a->isEqual(nullptr));
    // Computed edges and the paint flag are not compared.
    b->setPlacement(QRectF(5000, 0, 20, 10));
    // The left edge 5000 is far beyond the 100-pixel output, which sets the paint flag and the
    // letterbox flag together. Restoring the placement below does not recompute either, so each
    // can be tested alone.
    b->calculateOutputArea(MakeIntRect(0, 0, 100, 100), true, mapping(1, 0, 0), 20, 10, nullptr);
    ASSERT_TRUE(b->dontPaint());
    b->setPlacement(a->placement());
    EXPECT_FALSE(a->isEqual(b.get())); // the letterbox flag is compared
    b->setOverLetterbox(false);
    EXPECT_TRUE(a->isEqual(b.get()));
    // Upload state counts as a difference even when the geometry and opacity match.
    b->setNeedsUpload(false);
    EXPECT_FALSE(a->isEqual(b.get()));
}

TEST(CompositedImage, CreationPlacementAndChanges)
{
    EXPECT_EQ(exceptionName([] { CompositedImage(0, 50, 1, true); }),
              "CompositorInitError: You cannot create a CompositedImage with zero width or height");

    // Declared before the images that receive its address, so it is destroyed after them. The
    // fractional width shows that relative placements end on whole pixels: half of 1280.6 gives
    // 640, a quarter gives 320.
    FixedSizes sizes(QSizeF(1280.6, 720));
    CompositedImage out(64, 32, 2, true, &sizes);
    EXPECT_FALSE(out.changed());
    EXPECT_EQ(out.textureName(), CompositedImage::kNoTexture);
    EXPECT_TRUE(out.current()->needsUpload());
    EXPECT_EQ(out.z(), 2);
    out.setRelativePlacement(QRectF(0.5, 0.5, 0.25, 0.25), 1);
    EXPECT_EQ(out.current()->placement(), QRectF(640, 360, 320, 180));
    CompositedImage noSize(64, 32, 2, true);
    noSize.setRelativePlacement(QRectF(0.5, 0.5, 0.25, 0.25), 1);
    // Without a size source the fractions have nothing to scale by, and a fixed 128 x 128 square
    // at the origin is used instead of the image's own 64 x 32.
    EXPECT_EQ(noSize.current()->placement(), QRectF(0, 0, 128, 128));
    CompositedImage capture(64, 32, 2, false, &sizes);
    capture.setRelativePlacement(QRectF(0.5, 0.5, 0.25, 0.25), 1);
    // Relative placement works on the output plane; for a capture-plane image it yields an empty
    // rectangle even though a size source is present.
    EXPECT_EQ(capture.current()->placement(), QRectF(0, 0, 0, 0));
    // Only the origin is given here; width and height come from the image itself, which also
    // replaces the empty rectangle left by the call above.
    capture.setOriginOnly(QPointF(7, 9), 0.5f);
    EXPECT_EQ(capture.current()->placement(), QRectF(7, 9, 64, 32));
}

namespace {
// Draws when asked to and places itself at a fixed point.
class DrawingCompositor : public BaseCompositor {
public:
    DrawingCompositor() : BaseCompositor(QStringLiteral("drawing")) { setSize(QSizeF(40, 40)); }
    // Called from prepareRender. The pixels are touched only on request, but the origin is set on
    // every call, so a frame without drawing keeps the same placement and can count as unchanged.
    void preRenderCallbackFrom(CompositedImage& image) override
    {
        if (draw) {
            QPainter p(&image.getBitmapContext());
            p.fillRect(QRect(0, 0, 40, 1), QColor(255, 0, 0));
            // The painter has to finish before the context it paints on is released.
            p.end();
            image.freeBitmapContext();
            draw = false;
        }
        image.setOriginOnly(QPointF(10, 10), 1);
    }
    bool draw = false;
};
} // namespace

TEST(CompositedImage, PreparationReportsRedrawsAndRefusesAnOpenContext)
{
    DrawingCompositor c;
    CompositedImage image(40, 40, 1, true);
    const IntRect area = MakeIntRect(0, 0, 640, 480);
    // First frame: the placement moved from (0,0) to (10,10).
    ASSERT_EQ(image.prepareRender(area, mapping(1, 0, 0), c), &image);
    EXPECT_TRUE(image.changed());
    EXPECT_EQ(image.thisPaintedAreaOnOutput(), QRectF(10, 10, 40, 40));
    image.adoptTexture(1); // as the first render does
    // Cleared before the state is recorded, because the upload flag takes part in the comparison.
    // The recorded state then matches the next frame's, and the second prepareRender finds no
    // change.
    image.current()->setNeedsUpload(false);
    image.overwritePreviousState();
    image.prepareRender(area, mapping(1, 0, 0), c);
    EXPECT_FALSE(image.changed());
    // A redraw at the same place is a change; its pixels land at the buffer's rows.
    c.draw = true;
    image.prepareRender(area, mapping(1, 0, 0), c);
    EXPECT_TRUE(image.changed());
    EXPECT_EQ(pixelAt(image.pixelBuffer(), 39, 0), 0xFFFF0000u);
    // Only row 0 was filled. A vertically flipped buffer would have the red in row 39 and fail the
    // check above.
    EXPECT_EQ(pixelAt(image.pixelBuffer(), 0, 1), 0u);
    // An open context: nothing prepared, the change flag as it was.
    image.getBitmapContext();
    EXPECT_EQ(image.prepareRender(area, mapping(1, 0, 0), c), nullptr);
    // Still true from the redraw, since no overwritePreviousState has run in between.
    EXPECT_TRUE(image.changed());
    image.freeBitmapContext();
}

TEST(CompositedImage, CopiedBuffersAndTheirBorder)
{
    // 40 pixels are 160 bytes: the buffers' rows are padded to 192, and every row is read and
    // written at its own start.
    auto source = PixelBuffer::create(40, 40, kPixelFormat32BGRA);
    // Guards the premise: with tightly packed rows, code that ignored the padding would pass
    // unnoticed.
    ASSERT_GT(source->bytesPerRow(), 160);
    PixelBufferLock lock(*source);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            // Each pixel encodes its own position, y in green and x in blue, so (5, 3) is
            // 0xFF000305 and a shifted row or column shows up. With x at most 39 and full alpha,
            // no source pixel can be mistaken for the blue border or for transparency.
            const uint32_t p = 0xFF000000u | uint32_t(y << 8) | uint32_t(x);
            std::memcpy(lock.data() + y * source->bytesPerRow() + x * 4, &p, 4);
        }
    CompositedImage plain(40, 40, 1, true);
    plain.uploadPixelBuffer(source.get());
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(pixelAt(plain.pixelBuffer(), x, y), pixelAt(*source, x, y)) << x << "," << y;

    CompositedImage framed(40, 40, 1, true);
    // Four pixels wide, followed by the colour as red, green and blue.
    framed.setBorderWidth(4, 0, 0, 1);
    framed.setAlpha(1);
    framed.uploadPixelBuffer(source.get());
    const uint32_t blue = 0xFF0000FFu;
    // Runs of (t)ransparent, (b)order and (c)opied pixels along a row.
    auto row = [&](int y) {
        QString s;
        QChar last;
        int run = 0;
        for (int x = 0; x < 40; ++x) {
            const uint32_t p = pixelAt(framed.pixelBuffer(), x, y);
            const QChar kind = p == 0 ? u't' : (p == blue ? u'b' : u'c');
            // The run is still 0 at the first pixel, which keeps an empty run out of the string.
            // The last run has no change after it and is appended on return.
            if (run && kind != last) {
                s += QString::number(run) + last;
                run = 0;
            }
            last = kind;
            ++run;
        }
        return s + QString::number(run) + last;
    };
    EXPECT_EQ(row(0), "4t32b4t");   // transparent corner, border, transparent corner
    EXPECT_EQ(row(20), "4b32c4b");  // straight middle: border, copy, border
    EXPECT_EQ(row(39), "4t32b4t");

    // Border limits: 30 on 100 x 60 becomes 25 by the width, then 15 by the height.
    auto wide = PixelBuffer::create(100, 60, kPixelFormat32BGRA);
    CompositedImage big(100, 60, 1, true);
    // Each limit is a quarter of a side: 100 / 4 = 25, then 60 / 4 = 15.
    big.setBorderWidth(30, 1, 1, 1);
    big.uploadPixelBuffer(wide.get());
    EXPECT_EQ(big.current()->borderWidth(), 15);

    auto other = PixelBuffer::create(41, 40, kPixelFormat32ARGB);
    const QString why = exceptionName([&] { plain.uploadPixelBuffer(other.get()); });
    EXPECT_TRUE(why.startsWith("CompositedImageUploadIncompatibility: ")) << why.toStdString();
    // Mismatches are collected rather than stopping at the first one; the height is equal and
    // therefore not listed.
    EXPECT_TRUE(why.endsWith("Reason: width 41 != 40, pixel format")) << why.toStdString();
}

TEST(BaseCompositor, DefaultsAndAllocationNotice)
{
    BaseCompositor c(QStringLiteral("plain"));
    EXPECT_TRUE(c.enabled());
    EXPECT_FALSE(c.changed());
    EXPECT_EQ(c.alpha(), 1.0f);
    EXPECT_TRUE(c.onOutput());
    EXPECT_EQ(c.order(), 1);
    EXPECT_EQ(c.size(), QSizeF(0, 0));
    FixedSizes sizes(QSizeF(640, 480));
    c.setAutoChangeOnResourceAllocation(false);
    c.resourcesAreAllocatedToYou(sizes);
    EXPECT_FALSE(c.changed());
    // The sizes are taken over even with the automatic change switched off; the setting only
    // decides whether the overlay is marked as changed.
    EXPECT_EQ(c.roundedOutputSize(), QSizeF(640, 480));
    c.setAutoChangeOnResourceAllocation(true);
    c.resourcesAreAllocatedToYou(sizes);
    EXPECT_TRUE(c.changed());
}

TEST(BaseCompositor, FadesAndTheirEnd)
{
    using namespace std::chrono_literals;
    // Fading out leaves the overlay enabled while the opacity falls, then disables it.
    BaseCompositor c(QStringLiteral("fading"));
    c.setEnabledWithFade(false);
    float last = 1.0f;
    bool fell = true;
    // Samples for up to 0.8 s and stops before reading the opacity once the overlay is disabled.
    // Had it been disabled at once, last would stay at 1 and the check below 0.9 would fail.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        if (!c.enabled())
            break;
        const float a = c.alpha();
        fell = fell && a <= last;
        last = a;
    }
    EXPECT_TRUE(fell);
    EXPECT_LT(last, 0.9f);
    // Polls for up to two more seconds, so the test does not depend on the exact length of the
    // fade.
    for (int i = 0; i < 40 && c.enabled(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(c.enabled());
    EXPECT_EQ(c.alpha(), 0.0f);

    // Already transparent: nothing to fade, so it stays enabled.
    BaseCompositor clear(QStringLiteral("clear"));
    clear.setAlpha(0);
    // Atomic so that the count holds whichever thread runs the callback. It is shared with the
    // last case, which also expects 0.
    std::atomic<int> ends{0};
    clear.fadeOutOverTime(0.05, [&] { ++ends; });
    clear.setEnabledWithFade(false);
    // Four times the 0.05 s fade, long enough for a wrongly scheduled end to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(clear.enabled());
    EXPECT_EQ(ends.load(), 0);

    // A fade-in during a fade-out drops the pending end: never disabled, never called.
    BaseCompositor back(QStringLiteral("back"));
    back.fadeOutOverTime(0.2, [&] { ++ends; back.disableUs(); });
    std::this_thread::sleep_for(50ms);
    // Starts about 50 ms into the 200 ms fade-out. The wait that follows outlasts both the fade-in
    // and the moment the dropped end would have fired.
    back.fadeInOver(0.1);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(back.enabled());
    EXPECT_EQ(ends.load(), 0);
    EXPECT_EQ(back.alpha(), 1.0f);
}
