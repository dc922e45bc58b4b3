// The live preview's geometry, dimming, feedback texts, warning banner, preset text and repaints.
#include "PreviewView.h"

#include "OpenGLPreviewLayer.h"
#include "PixelBuffer.h"
#include "RawFrame.h"
#include "PixelFormats.h"
#include "UserDefaults.h"
#include "support/PresetFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QLabel>
#include <QPaintEvent>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

namespace {
// Runs the event loop for at least ms milliseconds, so that timers and queued changes take effect.
// processEvents() comes back at once when nothing is waiting, hence the loop on the clock.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
} // namespace

TEST(PreviewView, FramesAreShownOneToOneWhenTheyFitElseFittedAndCentred)
{
    PreviewView view;
    view.resize(900, 600);
    // The room is 900 x 580. 640 x 400 fits, so it starts at 260 / 2 and 180 / 2. 1920 x 1080 is
    // scaled by 900 / 1920 to 506.25 high, 600 x 1200 by 580 / 1200 to 290 wide. 900.5 x 580.7
    // counts as fitting, and centring it gives the small negative corner.
    struct Case {
        QSizeF frame;
        QRectF expected;
    } cases[] = {
        // The view's bottom 20 px are the preset's line, kept clear of the picture.
        {{640, 400}, {130, 90, 640, 400}},
        {{1920, 1080}, {0, 36.875, 900, 506.25}},
        {{600, 1200}, {305, 0, 290, 580}},
        {{900.5, 580.7}, {-0.25, -0.35, 900.5, 580.7}}, // whole-number parts fit: 1:1
    };
    for (const Case& c : cases) {
        view.previewFrame(nullptr, c.frame);
        const QRectF r = view.videoAreaFrame();
        EXPECT_NEAR(r.x(), c.expected.x(), 1e-6) << c.frame.width();
        EXPECT_NEAR(r.y(), c.expected.y(), 1e-6) << c.frame.width();
        EXPECT_NEAR(r.width(), c.expected.width(), 1e-6) << c.frame.width();
        EXPECT_NEAR(r.height(), c.expected.height(), 1e-6) << c.frame.width();
    }
    // A frame before the view has a size is fitted into nothing.
    PreviewView unsized;
    // Taking the line's 20 px from a height of 0 leaves less than nothing; the area must still
    // come out empty.
    unsized.resize(0, 0);
    unsized.previewFrame(nullptr, QSizeF(640, 480));
    EXPECT_TRUE(unsized.videoAreaFrame().isEmpty());
}

TEST(PreviewView, WhileRecordingTheDimmedPictureFollowsTheViewsSizeWithoutNewFrames)
{
    PreviewView view;
    view.resize(900, 600);
    // Qt holds back a hidden widget's resize event until it is shown, and here the resize alone
    // has to move the picture.
    view.show();
    view.previewFrame(nullptr, QSizeF(1920, 1080));
    view.setRecording(true);
    // A recording hands the view no frames: a resize alone moves the picture.
    view.resize(600, 600);
    // The size from before the recording is fitted again: 600 / 1920 gives a height of 337.5, and
    // (580 - 337.5) / 2 is 121.25.
    const QRectF r = view.videoAreaFrame();
    EXPECT_NEAR(r.x(), 0, 1e-6);
    EXPECT_NEAR(r.y(), 121.25, 1e-6);
    EXPECT_NEAR(r.width(), 600, 1e-6);
    EXPECT_NEAR(r.height(), 337.5, 1e-6);
    view.setRecording(false);
}

TEST(PreviewView, PreviewOutputIsLimitedToTheViewGrownByAFifthOnEachSide)
{
    PreviewView view;
    view.resize(900, 600);
    // The limit is 1.4 times the view, 1260 x 840. The width reaches it first, so the scale is
    // 1260 / 1920 = 0.65625 and the height 708.75.
    const QSizeF big = view.limitPreviewOutputSize(QSizeF(1920, 1080));
    EXPECT_NEAR(big.width(), 1260, 1e-6);
    EXPECT_NEAR(big.height(), 708.75, 1e-6);
    EXPECT_TRUE(view.scaledThePreview());
    // This size is within 1260 x 840 and comes back untouched. The flag speaks of the latest call,
    // so it falls back to false.
    EXPECT_EQ(view.limitPreviewOutputSize(QSizeF(1024, 768)), QSizeF(1024, 768));
    EXPECT_FALSE(view.scaledThePreview());
}

TEST(PreviewView, DimmingFeedbackAndWarning)
{
    PreviewView view;
    view.resize(900, 600);
    UserDefaults& d = UserDefaults::standard();
    d.setBool(QStringLiteral("capturePreview"), false);
    spin(50);
    EXPECT_FLOAT_EQ(view.videoAreaOpacity(), 0.2f);
    EXPECT_EQ(view.videoAreaBackground(), QColor(Qt::black));
    view.setRecording(true);
    // Recording has its own dimming, 0.3, which takes the place of the 0.2 for a preview that is
    // switched off.
    EXPECT_FLOAT_EQ(view.videoAreaOpacity(), 0.3f);
    view.setRecording(false);
    // The end of a recording gives full opacity even with capturePreview still false.
    EXPECT_FLOAT_EQ(view.videoAreaOpacity(), 1.0f);
    d.setBool(QStringLiteral("capturePreview"), true);
    spin(50);
    EXPECT_EQ(view.videoAreaBackground(), QColor::fromRgbF(0.25, 0.25, 0.25));
    // The defaults are shared by the whole process; a value left behind would change later tests.
    d.removeObjectForKey(QStringLiteral("capturePreview"));

    view.setFeedbackString(QStringLiteral("first"), 0.3);
    spin(150);
    // The first text would end at 300 ms. The second is set at 150 ms and runs to about 450 ms, so
    // at 350 ms it must still stand: the first one's end may not clear it. By 600 ms it is gone.
    view.setFeedbackString(QStringLiteral("second"), 0.3);
    spin(200); // past the first one's end
    EXPECT_EQ(view.feedbackString(), QStringLiteral("second"));
    spin(250);
    EXPECT_TRUE(view.feedbackString().isEmpty());

    view.showWarning(QStringLiteral("one"));
    view.showWarning(QStringLiteral("two"));
    EXPECT_TRUE(view.warningShown());
    EXPECT_EQ(view.warningText(), QStringLiteral("two"));
    // A second warning must not leave two banner layers on top of each other; each comparison adds
    // 1 or 0.
    int banners = 0;
    for (const auto& l : view.rootLayer()->sublayers())
        banners += l->name() == QStringLiteral("warning");
    EXPECT_EQ(banners, 1);
    // The banner's amber edge along its top at 5 % of the height, 70 % wide and centred.
    QImage shot = view.grab().toImage();
    // 5 % of 600 is 30, so row 31 is just inside the edge. The banner runs from x = 135 to 765:
    // 450 is within it, 100 is outside, and (5, 5) gives the bare background.
    const QRgb edge = shot.pixel(450, 31);
    EXPECT_GT(qRed(edge), qBlue(edge) + 40) << std::hex << edge;
    EXPECT_EQ(shot.pixel(100, 31), shot.pixel(5, 5)) << "nothing outside the banner";
    view.hideWarning();
    EXPECT_FALSE(view.warningShown());
    shot = view.grab().toImage();
    EXPECT_EQ(shot.pixel(450, 31), shot.pixel(5, 5));
}

TEST(PreviewView, FramesOfEachReadBackFormatArePainted)
{
    PreviewView view;
    view.resize(100, 100);
    // The three colour bytes differ, so a mixed-up order shows: the first two cases hold the same
    // colour in opposite order. In the third, 128 is neutral chroma and 235 is white in video
    // range, which must be stretched to 255.
    struct Case {
        uint32_t format;
        uint8_t bytes[4];
        QRgb expected;
    } cases[] = {
        {kPixelFormat32BGRA, {0x60, 0x40, 0x20, 0xFF}, qRgb(0x20, 0x40, 0x60)},
        {kPixelFormat32ARGB, {0xFF, 0x20, 0x40, 0x60}, qRgb(0x20, 0x40, 0x60)},
        {kPixelFormat422YpCbCr8, {128, 235, 128, 235}, qRgb(255, 255, 255)},
    };
    for (const Case& c : cases) {
        auto b = PixelBuffer::create(4, 2, c.format);
        ASSERT_TRUE(b);
        {
            PixelBufferLock l(*b);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 4; x += 1)
                    std::memcpy(l.data() + y * b->bytesPerRow() + x * 4, c.bytes, 4);
        }
        // The 4 x 2 picture is shown one to one in the 100 x 80 above the line, so it covers x 48
        // to 52 and y 39 to 41, and (50, 40) lies in it.
        view.previewFrame(b, QSizeF(4, 2));
        const QImage shot = view.grab().toImage();
        // The picture's middle: centred above the preset's line along the bottom.
        EXPECT_EQ(shot.pixel(50, 40) & 0xFFFFFF, c.expected & 0xFFFFFF) << std::hex << c.format;
    }
}

class PreviewText : public preset_test::PresetStoreTest {};

TEST_F(PreviewText, ShowsTheVideoSizeAndFormats)
{
    PreviewView view;
    Preset* p = newPreset();
    view.setPreset(p);
    view.updatePreviewLayer();
    const QString text = view.previewTextField()->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Video Size: 640 x 480  "))) << text.toStdString();
    // The description may be empty; then only the size at the start of the text is checked.
    if (!p->videoSettingsDescription().isEmpty())
        EXPECT_TRUE(text.contains(QStringLiteral("  (Video: ") + p->videoSettingsDescription())) << text.toStdString();
}

namespace {
// A pipeline frame around a buffer of its own.
class HeldFrame : public RawFrame {
public:
    HeldFrame(const QSizeF& size, std::shared_ptr<PixelBuffer> buffer) : RawFrame(size, false, 0)
    {
        buffer_ = std::move(buffer);
    }
};
} // namespace

TEST(PreviewView, PreviewFramesComeAtTheLimitedRateAndStandStillWhileRecording)
{
    UserDefaults::standard().setObject(QStringLiteral("maxFpsDuringPreview"), 12);
    // The rate is the ideal one cut to the limit of 12 and then raised to at least 2: 30 gives 12,
    // 8 stays, 1 and 0 give 2.
    struct Case {
        float ideal, expected;
    } cases[] = {{30, 12}, {8, 8}, {1, 2}, {0, 2}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(PreviewView::previewRateFor(c.ideal), c.expected) << c.ideal;
    UserDefaults::standard().setObject(QStringLiteral("maxFpsDuringPreview"), 0);
    EXPECT_FLOAT_EQ(PreviewView::previewRateFor(30), 2) << "a limit of 0 gives the slowest preview";
    UserDefaults::standard().setObject(QStringLiteral("maxFpsDuringPreview"), 12);

    PreviewView view;
    view.resize(900, 600);
    HeldFrame first(QSizeF(640, 400), PixelBuffer::create(640, 400, kPixelFormat32BGRA));
    EXPECT_FLOAT_EQ(view.presentPreviewFrame(first, 25), 12);
    EXPECT_FLOAT_EQ(view.refreshRate(), 12);
    EXPECT_EQ(view.lastImageSize(), QSizeF(640, 400));
    EXPECT_EQ(view.entireAreaLayer()->pixelBuffer(), first.buffer());

    view.setRecording(true);
    HeldFrame second(QSizeF(320, 200), PixelBuffer::create(320, 200, kPixelFormat32BGRA));
    // While recording the rate comes back as 0 and the frame is not taken: the layer goes on
    // holding the first frame's own buffer.
    EXPECT_FLOAT_EQ(view.presentPreviewFrame(second, 25), 0);
    EXPECT_EQ(view.lastImageSize(), QSizeF(640, 400)) << "the picture stands still while recording";
    EXPECT_EQ(view.entireAreaLayer()->pixelBuffer(), first.buffer());
    EXPECT_FLOAT_EQ(view.entireAreaLayer()->opacity(), 0.3f);
    UserDefaults::standard().removeObjectForKey(QStringLiteral("maxFpsDuringPreview"));
}

namespace {
// What the watched widgets were asked to paint.
class PaintWatch : public QObject {
public:
    QHash<QObject*, QRegion> painted;
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            painted[watched] += static_cast<QPaintEvent*>(e)->region();
        // False lets the event go on to the widget, which then really paints.
        return false;
    }
};
} // namespace

TEST(PreviewView, ANewPictureInTheSamePlaceRepaintsOnlyThePicture)
{
    QWidget window;
    window.resize(900, 600);
    auto* view = new PreviewView(&window);
    view->setGeometry(0, 0, 900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Delivers the waiting update requests and nothing else. Handling one can post another, hence
    // several rounds.
    const auto paintWhatIsAsked = [] {
        for (int i = 0; i < 4; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    };
    // The colour is a 0xAARRGGBB word, which little-endian memory holds as B, G, R, A, the order
    // of the format. Rows are stepped by bytesPerRow(), which may be more than 640 * 4.
    auto frame = [](QRgb colour) {
        auto b = PixelBuffer::create(640, 400, kPixelFormat32BGRA);
        PixelBufferLock l(*b);
        for (int y = 0; y < 400; ++y)
            std::fill_n(reinterpret_cast<uint32_t*>(l.data() + y * b->bytesPerRow()), 640, colour);
        return b;
    };
    // Painted before the watch begins, so that the next picture differs in its content alone and
    // not in its place.
    view->previewFrame(frame(0xFF102030), QSizeF(640, 400));
    paintWhatIsAsked();

    PaintWatch watch;
    window.installEventFilter(&watch);
    view->installEventFilter(&watch);
    view->previewFrame(frame(0xFF405060), QSizeF(640, 400));
    paintWhatIsAsked();
    EXPECT_EQ(watch.painted.value(view), QRegion(130, 90, 640, 400)) << "the picture's rectangle only";
    EXPECT_TRUE(watch.painted.value(&window).isEmpty()) << "the opaque view hides what is behind it";
    // grab() paints the whole view itself, and the filter sees that too, so it comes after the
    // checks on the regions.
    const QImage shot = view->grab().toImage();
    EXPECT_EQ(shot.pixel(450, 300) & 0xFFFFFF, 0x405060u);
    EXPECT_EQ(shot.pixel(5, 5), QColor::fromRgbF(0.25, 0.25, 0.25).rgb()) << "grey around the picture";

    // A picture of another size moves: the whole view is drawn again.
    watch.painted.clear();
    // The size passed in decides the place, not the buffer's: (290, 190, 320, 200). The rest of
    // the larger old picture has to be covered with background, so painting the new rectangle
    // alone would not do.
    view->previewFrame(frame(0xFF405060), QSizeF(320, 200));
    paintWhatIsAsked();
    EXPECT_EQ(watch.painted.value(view), QRegion(view->rect()));
}

// A feedback text over the preview shows whole: every letter, and the parts of its letters below
// the line ("p" in "copied").
TEST(PreviewView, AFeedbackTextShowsWholeWithItsDescenders)
{
    PreviewView view;
    view.resize(900, 600);
    const QString text = QStringLiteral("1 link copied to clipboard");
    // 60 seconds outlast the 50 tries of 20 ms below.
    view.setFeedbackString(text, 60);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(18);
    // The bounds of the ink alone, descenders included. toAlignedRect() rounds outwards to whole
    // pixels, so the checks at the end allow a pixel or two less.
    const QRect tight = QFontMetricsF(font).tightBoundingRect(text).toAlignedRect();
    // The text's ink: its white over the caption's dark face, above the preset's line.
    QRect ink;
    // The text need not be fully bright at once, so shots are taken until the ink is high enough
    // or the tries run out.
    for (int tries = 0; tries < 50 && ink.height() < tight.height() - 1; ++tries) {
        spin(20);
        const QImage shot = view.grab().toImage();
        ink = QRect();
        for (int y = 0; y < shot.height() - 20; ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (qGray(shot.pixel(x, y)) > 200)
                    ink |= QRect(x, y, 1, 1);
    }
    EXPECT_GE(ink.height(), tight.height() - 1) << "the text is cut at its bottom";
    EXPECT_GE(ink.width(), tight.width() - 2) << "the text is cut at its end";
}
