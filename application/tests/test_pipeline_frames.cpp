// The frame model: integer rectangles, frames and their archived form, pooled frames' buffers
// and trails.

#include "GLCapturedRawFrame.h"
#include "IntegerRectangles.h"
#include "KeyedArchiver.h"
#include "PixelBuffer.h"
#include "RawFrame.h"
#include "VMRException.h"
#include "support/PipelineTestSupport.h"

#include <gtest/gtest.h>

using pipelinetest::capturedLogLines;
using pipelinetest::clearCapturedLogLines;

// Every conversion is worked out while the table is built, and the loop then compares them all
// with EXPECT, so one wrong case doesn't hide the others; the what text names the case in the
// failure message.
TEST(PipelineIntegerRectangles, ConversionsAndArithmetic)
{
    struct Case {
        const char* what;
        IntRect got;
        IntRect want;
    };
    // GrowIntRect changes its argument in place, so this rectangle has to be grown before the
    // table copies it. Growing by 3 moves the origin out by 3 and adds 6 to each side: 10,20,30,40
    // becomes 7,17,36,46.
    IntRect grown = MakeIntRect(10, 20, 30, 40);
    GrowIntRect(&grown, 3);
    // Aliasing for yuv touches x and width only: x -3 becomes -2, not -4, and width 5 becomes 4,
    // while the odd y 7 and height 9 stay. Conversion from floating point drops the fraction, so
    // -1.7 gives -1 and -0.5 gives 0, where rounding down would give -2 and -1. Rectangles that
    // don't meet give all zeros, not a negative size.
    const Case cases[] = {
        {"yuv alias of negative odd x", YuvAliasedIntRect(-3, 7, 5, 9), MakeIntRect(-2, 7, 4, 9)},
        {"yuv alias keeps even values", YuvAliasedIntRect(4, 1, 6, 3), MakeIntRect(4, 1, 6, 3)},
        {"truncation toward zero", IntRectFromNSRect(QRectF(-1.7, 2.9, 3.99, -0.5)), MakeIntRect(-1, 2, 3, 0)},
        {"grow", grown, MakeIntRect(7, 17, 36, 46)},
        {"intersection", IntersectionIntRect(MakeIntRect(0, 0, 100, 100), MakeIntRect(50, 60, 100, 100)),
         MakeIntRect(50, 60, 50, 40)},
        {"disjoint intersection", IntersectionIntRect(MakeIntRect(0, 0, 10, 10), MakeIntRect(20, 20, 5, 5)),
         MakeIntRect(0, 0, 0, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what << ": " << stringFromIntRect(c.got).toStdString();

    // A negative width doesn't count as empty, but a zero one does, even with a height of 10.
    // Callers that must refuse negative sizes can't rely on this check.
    EXPECT_FALSE(IntIsEmptyRect(MakeIntRect(0, 0, -4, 3)));
    EXPECT_TRUE(IntIsEmptyRect(MakeIntRect(0, 0, 0, 10)));
    EXPECT_EQ(stringFromIntRect(MakeIntRect(1, -2, 300, 40)), QStringLiteral("{{1,-2},{300,40}}"));
    EXPECT_EQ(IntSizeFromNSSize(QSizeF(1919.9, -3.5)), (IntSize{1919, -3}));
}

TEST(PipelineIntegerRectangles, UnboxingLogsEveryComponentThatLosesPrecision)
{
    // The log is emptied just before the call under test, so the list compared below holds nothing
    // from earlier work.
    capturedLogLines();
    clearCapturedLogLines();
    // 1.5 and 4.25 are cut to 1 and 4 and logged; the whole values 2 and 3 log nothing. The value
    // is still returned, and the lines come in component order, X before HEIGHT.
    EXPECT_EQ(NSValueAdditions::intRectValue(QRectF(1.5, 2, 3, 4.25)), MakeIntRect(1, 2, 3, 4));
    EXPECT_EQ(capturedLogLines(), (QStringList{"X value isn't an integer - losing precision",
                                               "HEIGHT value isn't an integer - losing precision"}));
}

TEST(PipelineIntegerRectangles, RectangleTextRoundTrips)
{
    EXPECT_EQ(RectText::stringFromRect(QRectF(0, 0, 100, 50)), QStringLiteral("{{0, 0}, {100, 50}}"));
    EXPECT_EQ(RectText::stringFromRect(QRectF(1.5, -2, 3, 4.25)), QStringLiteral("{{1.5, -2}, {3, 4.25}}"));
    EXPECT_EQ(RectText::rectFromString(QStringLiteral("{{1.5, -2}, {3, 4.25}}")), QRectF(1.5, -2, 3, 4.25));
    // Text that breaks off after the origin keeps the numbers it has and leaves the size at zero;
    // text with no numbers gives a zero rectangle rather than an error.
    EXPECT_EQ(RectText::rectFromString(QStringLiteral("{{7, 8}")), QRectF(7, 8, 0, 0));
    EXPECT_EQ(RectText::rectFromString(QStringLiteral("nonsense")), QRectF(0, 0, 0, 0));
}

TEST(PipelineRawFrame, PredictedFrameSurvivesArchivingWithItsRectanglesInOrder)
{
    GLCapturedRawFrame frame(QSizeF(64, 32), false, 7);
    frame.setFrame_no(12);
    // Too large for 32 bits, so a timestamp narrowed anywhere on its way through the archive would
    // show.
    frame.setTimeStamp(123456789012345LL);
    frame.setRealTimeTimestamp(99);
    frame.setOffset_x(4);
    frame.setOffset_y(-6);
    frame.setHoriz_movement(-3);
    frame.setVert_movement(5);
    frame.setCapture_area(MakeIntRect(10, 20, 640, 480));
    frame.setIn_compressor_count(2);
    // A reference to the frame's own list, not a copy: pushing here fills the frame, and the same
    // list serves as the expected value after decoding. The 5.5 below shows that dirty rectangles
    // keep their fractions.
    auto& dirty = frame.emptyDirtyRectsArray();
    dirty.push_back(QRectF(0, 0, 10, 10));
    dirty.push_back(QRectF(5.5, 6, 7, 8));
    dirty.push_back(QRectF(100, 200, 1, 1));
    RenderCoords coords{1, 2, 3, 4, 5, 6, 7, 8};
    frame.emptyPaintedRectsArray().push_back(PaintedRect(QRectF(0, 0, 64, 32), coords, QVariant(uint(1234))));

    // The frame lives on the stack, so the shared pointer handed to the archiver gets a deleter
    // that does nothing; the default one would delete a local object.
    const QByteArray data = KeyedArchiver::archivedDataWithRootObject(
        std::shared_ptr<Coding>(&frame, [](Coding*) {}));
    // A GLCapturedRawFrame went in, but the classes named here are RawFrame and PaintedRect: the
    // archive holds the frame model, and it is read back as a RawFrame without a pixel buffer.
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<RawFrame>(data, {"RawFrame", "PaintedRect"});
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->yuv());
    EXPECT_EQ(back->uid(), 7);
    EXPECT_EQ(back->timeStamp(), 123456789012345LL);
    EXPECT_EQ(back->offset_x(), 4);
    EXPECT_EQ(back->offset_y(), -6);
    EXPECT_FALSE(back->keyframe());
    EXPECT_EQ(back->horiz_movement(), -3);
    EXPECT_EQ(back->vert_movement(), 5);
    EXPECT_EQ(back->capture_area(), MakeIntRect(10, 20, 640, 480));
    EXPECT_EQ(back->dirtyRects(), dirty);
    ASSERT_EQ(back->paintedRects().size(), 1u);
    EXPECT_EQ(back->paintedRects()[0].renderCoords(), coords);
    EXPECT_EQ(back->paintedRects()[0].rect(), QRectF(0, 0, 64, 32));
    EXPECT_EQ(back->paintedRects()[0].identifier().toUInt(), 1234u);
    // What is not archived comes back empty.
    EXPECT_EQ(back->frame_no(), 0);
    // This was set to 99 above, frame_no to 12 and in_compressor_count to 2, so the zeros show
    // that the values were dropped and not merely never set.
    EXPECT_EQ(back->realTimeTimeStamp(), 0);
    EXPECT_EQ(back->in_compressor_count(), 0);
    EXPECT_EQ(back->buffer(), nullptr);
    EXPECT_EQ(back->bufferWidth(), 0);
}

TEST(PipelineRawFrame, ArchiveKeysAndTheirForms)
{
    // A plain RawFrame takes an empty size because it makes no buffer; a GLCapturedRawFrame of
    // size 0 x 10 throws.
    RawFrame frame(QSizeF(), true, 3);
    frame.setKeyframe(true);
    frame.setCapture_area(MakeIntRect(1, 2, 3, 4));
    frame.dirtyRects().push_back(QRectF(1, 2, 3, 4));
    frame.paintedRects().push_back(PaintedRect(QRectF(0, 0, 2, 2), RenderCoords{10, 11, 12, 13, 14, 15, 16, 17}, 9));
    KeyedArchiver archiver;
    // The frame is stored under an explicit key, and the same key has to be used to fetch it
    // below. The deleter is again empty because the frame is a local.
    archiver.encodeObject(std::shared_ptr<Coding>(&frame, [](Coding*) {}), QStringLiteral("root"));
    KeyedUnarchiver top(archiver.finishEncoding(), {"RawFrame", "PaintedRect"});
    // The frame's own keys, read back without our decoder.
    const QVariant root = top.decodeVariant(QStringLiteral("root"));
    // Two separate checks: the key must hold something, and that something must really be a
    // RawFrame, since the dynamic cast gives null for any other class.
    ASSERT_TRUE(root.isValid());
    auto decoded = std::dynamic_pointer_cast<RawFrame>(root.value<CodingPtr>());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->yuv());
    EXPECT_TRUE(decoded->keyframe());
    const PaintedRect& p = decoded->paintedRects().at(0);
    EXPECT_EQ(p.renderCoords(), (RenderCoords{10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(p.description(), QStringLiteral("ID: 9 - {{0, 0}, {2, 2}}"));
}

TEST(PipelineRawFrame, DescriptionLines)
{
    RawFrame predicted(QSizeF(), false, 4);
    predicted.setFrame_no(9);
    // Over the 32-bit range, so the log line must print the full 64-bit number.
    predicted.setTimeStamp(5000000000LL);
    predicted.setHoriz_movement(2);
    predicted.setVert_movement(-1);
    predicted.paintedRects().push_back(PaintedRect(QRectF(0, 0, 800, 600), {}, 1));
    predicted.dirtyRects().push_back(QRectF(1, 2, 3, 4));
    // This frame has no painted rectangles, which shows that log() still writes the painted line,
    // with a count of 0 and no rectangles under it.
    RawFrame key(QSizeF(), false, 5);
    key.setKeyframe(true);
    key.dirtyRects().push_back(QRectF(0, 0, 8, 8));

    capturedLogLines();
    clearCapturedLogLines();
    // log() branches on the keyframe flag: only the predicted frame prints its movement vectors,
    // here 2,-1, and the two kinds word their dirty rectangles differently. The contents field is
    // frame_no, 9 for the first frame and 0 for the one that never set it. The order of these two
    // calls is the order of the expected lines.
    predicted.log();
    key.log();
    EXPECT_EQ(capturedLogLines(), (QStringList{
                                      "RawFrame - uid=4 contents=9 timestamp=5000000000",
                                      "...output is clipped to 1 painted rects:",
                                      "......{{0, 0}, {800, 600}}",
                                      "...Is a predicted frame with vectors 2,-1 and 1 dirty rects:",
                                      "......{{1, 2}, {3, 4}}",
                                      "RawFrame - uid=5 contents=0 timestamp=0",
                                      "...output is clipped to 0 painted rects:",
                                      "...Is a keyframe, with 1 over drawn rects",
                                      "......{{0, 0}, {8, 8}}",
                                  }));
}

// Identifiers needn't be unique. Two rectangles share ID 2, and the lookup returns the one added
// first, at x 1 and not x 2; an unknown ID gives null, so callers must check before using the
// result.
TEST(PipelineRawFrame, PaintedRectLookupTakesTheFirstMatch)
{
    RawFrame frame;
    frame.paintedRects().push_back(PaintedRect(QRectF(0, 0, 1, 1), {}, 1));
    frame.paintedRects().push_back(PaintedRect(QRectF(1, 0, 1, 1), {}, 2));
    frame.paintedRects().push_back(PaintedRect(QRectF(2, 0, 1, 1), {}, 2));
    EXPECT_EQ(frame.paintedRectWithID(3), nullptr);
    ASSERT_NE(frame.paintedRectWithID(2), nullptr);
    EXPECT_EQ(frame.paintedRectWithID(2)->rect().x(), 1);
}

TEST(PipelineRawFrame, ListsAreTheFramesOwnAndKeepTheirCapacity)
{
    RawFrame frame;
    EXPECT_GE(frame.dirtyRects().capacity(), 64u);
    EXPECT_GE(frame.paintedRects().capacity(), 4u);
    frame.dirtyRects().push_back(QRectF(1, 1, 1, 1));
    // The address is taken after a first push and compared after emptying and pushing again. It
    // stays equal only if emptying clears the list in place; swapping in a new list or giving up
    // the storage would cost an allocation whenever a frame is reused.
    const QRectF* storage = frame.dirtyRects().data();
    auto& same = frame.emptyDirtyRectsArray();
    EXPECT_EQ(&same, &frame.dirtyRects());
    EXPECT_TRUE(same.empty());
    same.push_back(QRectF(2, 2, 2, 2));
    EXPECT_EQ(frame.dirtyRects().data(), storage);
}

TEST(PipelinePooledFrame, BufferIsMadeLockedAndClearedInTheFramesFormat)
{
    struct Case {
        bool yuv;
        uint32_t format;
        int bytesPerPixel;
    };
    for (const Case c : {Case{false, kPixelFormat32ARGB, 4}, Case{true, kPixelFormat422YpCbCr8, 2}}) {
        // The fractional width is cut, not rounded: 101.9 gives 101 pixels. An odd width also lets
        // the rows be checked where they may be padded, which is why offsets below use
        // bufferBytesPerRow and not width times bytes per pixel.
        GLCapturedRawFrame frame(QSizeF(101.9, 100), c.yuv, 3);
        ASSERT_TRUE(frame.buffer());
        EXPECT_EQ(frame.buffer()->pixelFormat(), c.format);
        EXPECT_EQ(RawFrame::pixelTypeForColorspaceIsYuv(c.yuv), c.format);
        EXPECT_EQ(frame.bufferWidth(), 101);
        EXPECT_EQ(frame.bufferHeight(), 100);
        EXPECT_EQ(frame.bytesPerPixel(), c.bytesPerPixel);
        // The constructor leaves the buffer locked exactly once, and the raw pointer below is read
        // without a further lock.
        EXPECT_EQ(frame.buffer()->lockCount(), 1);
        // Row length counts units of 4 bytes in both formats, so for the 2-byte yuv format it is
        // not the number of pixels in a row.
        EXPECT_EQ(frame.rowLength(), frame.bufferBytesPerRow() / 4);
        const uint8_t* p = frame.rawDataPtr();
        ASSERT_NE(p, nullptr);
        bool allZero = true;
        // One flag gathers the whole buffer, padding included, so a buffer that isn't cleared
        // gives one failure and not one for each byte.
        for (long i = 0; i < frame.bufferSize(); ++i)
            allZero = allZero && p[i] == 0;
        EXPECT_TRUE(allZero);
        // Lines count from the bottom.
        EXPECT_EQ(frame.rawDataForLine(0), p + 99 * frame.bufferBytesPerRow());
        EXPECT_EQ(frame.rawDataForLine(99), p);
        EXPECT_EQ(frame.texName(), 0u);
        EXPECT_FALSE(frame.texCreated());
    }
}

TEST(PipelinePooledFrame, LinesOutsideTheBufferAreRefused)
{
    GLCapturedRawFrame frame(QSizeF(8, 100), false, 1);
    struct Case {
        long line;
        const char* reason;
    };
    // The two nearest numbers outside the valid range 0 to 99 for a height of 100.
    for (const Case c : {Case{-1, "Requested raw data for line -1, can't be < 0"},
                         Case{100, "Requested raw data for line 100, can't be > 99"}}) {
        // A call that returns is recorded with ADD_FAILURE, which doesn't end the test, so the
        // second case still runs.
        try {
            frame.rawDataForLine(c.line);
            ADD_FAILURE() << "line " << c.line << " was answered";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("BadReq"));
            EXPECT_EQ(e.reason(), QString::fromUtf8(c.reason));
        }
    }
}

TEST(PipelinePooledFrame, ImpossibleBufferRaisesRawFrameException)
{
    try {
        // The failure comes out of the constructor, so no half-made frame is left for a caller to
        // handle.
        GLCapturedRawFrame frame(QSizeF(0, 10), false, 1);
        ADD_FAILURE() << "a frame without pixels was made";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("RawFrameException"));
        // Only the start of the return code is fixed, so any code beginning with -66 passes.
        EXPECT_TRUE(e.reason().startsWith(QStringLiteral("CVPixelBufferCreate (buffer) returned -66"))) << e.reason().toStdString();
    }
}

TEST(PipelinePooledFrame, TrailAgeingAndThrownAwayTexture)
{
    GLCapturedRawFrame frame(QSizeF(16, 16), false, 1);
    // Each word is appended to the trail, and the trail reads them back in call order, joined by a
    // comma and a space.
    for (const char* word : {"reuse", "compress queue", "compress", "icm"})
        frame.doSomethingToFrame(QString::fromLatin1(word));
    EXPECT_EQ(frame.stuffDoneToUs(), QStringLiteral("reuse, compress queue, compress, icm"));
    const QDateTime before = frame.lastTimeSomethingDone();
    frame.justPlacedInIdle();
    EXPECT_EQ(frame.stuffDoneToUs(), QString());
    // At least as late, not strictly later: both times may fall in the same clock tick.
    EXPECT_GE(frame.lastTimeSomethingDone(), before);
    // The limit lies between 20 and 21: after twenty steps the frame may still be kept, and the
    // next one makes it too old.
    for (int i = 0; i < 20; ++i)
        frame.beOneFrameOlder();
    EXPECT_FALSE(frame.isTooOld());
    frame.beOneFrameOlder();
    EXPECT_TRUE(frame.isTooOld());
    // No texture was made in this test, so throwing it away must work without one; the name ends
    // as kNoTexture instead of the 0 a new frame starts with.
    frame.throwAwayTexture();
    EXPECT_EQ(frame.texName(), GLCapturedRawFrame::kNoTexture);
    EXPECT_FALSE(frame.texCreated());
}
