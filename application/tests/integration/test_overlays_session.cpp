// The overlays as a user sets them, through real capture sessions on the test display: the
// preview's window overlay hides the preview wherever the main window stands, each click
// animation the mouse pane offers draws its own picture into the movie, and the camera's
// fade-out waits for a running fade-in.
#include "../test_session_support.h"
#include "test_compressor_session.h"

#include "ArchivedValues.h"
#include "CameraCapture.h"
#include "CameraCompositor.h"
#include "CameraDevices.h"
#include "EventCapture.h"
#include "EventTap.h"
#include "GLRenderers.h"
#include "LayerProperties.h"
#include "MouseCompositor.h"
#include "MouseSettingsController.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "PreviewView.h"
#include "PreviewWindow.h"
#include "RawFrame.h"
#include "ScreenDisplays.h"
#include "ScreenShmGrabber.h"
#include "VMRMovie.h"
#include "support/CameraPreset.h"
#include "support/VideoTrackProbe.h"
#include "support/XTestClient.h"

#include <QDir>
#include <QImage>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace sessiontest;

namespace {

constexpr uint32_t kBackground = 0x204060;

bool canRecord() { return ScreenShmGrabber::available() && GLRenderers::available(); }

// Keeps a small window moving along the bottom of the captured area, so that frames keep coming.
struct Mover {
    explicit Mover(int y, int width) : window(QRect(0, y, 16, 16), QStringLiteral("mover"), 0xC0C0C0), row(y), span(width) {}
    ~Mover()
    {
        moving = false;
        thread.join();
    }
    XTestClientWindow window;
    int row, span;
    std::atomic<bool> moving{true};
    std::thread thread{[this] {
        for (int x = 0; moving.load(); x = (x + 4) % (span - 16)) {
            window.moveTo(QPoint(x, row));
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }};
};

void saveArtifact(const testsupport::DecodedFrame& f, const QString& name)
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", QCoreApplication::applicationDirPath() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    QImage(reinterpret_cast<const uchar*>(f.rgb.constData()), f.width, f.height, f.width * 3, QImage::Format_RGB888).save(dir + QLatin1Char('/') + name);
}

// The preview's view delegate, as the main window's controller is: the overlay asks it where
// the preview is, and it keeps the luma of the latest preview frame.
class PreviewDelegate : public View {
public:
    PreviewView* view = nullptr;
    QRectF getPreviewLocationInScreenCoords() override { return view ? view->previewLocationInScreenCoords() : QRectF(); }
    void previewFrame(const std::shared_ptr<RawFrame>& frame) override
    {
        const std::shared_ptr<PixelBuffer> b = frame ? frame->buffer() : nullptr;
        if (!b || b->pixelFormat() != kPixelFormat422YpCbCr8)
            return;
        PixelBufferLock l(*b);
        width = int(b->width());
        height = int(b->height());
        luma.resize(qsizetype(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                luma[qsizetype(y) * width + x] = l.data()[y * b->bytesPerRow() + x * 2 + 1];
        ++frames;
    }
    int lumaAt(int x, int y) const { return luma[qsizetype(y) * width + x]; }
    QByteArray luma;
    int width = 0, height = 0;
    std::atomic<int> frames{0};
};

// Video-range luma of a grey level.
int videoLuma(int grey) { return 16 + grey * 219 / 255; }

} // namespace

class OverlaysSession : public SessionTest {
protected:
    void useTheTestDisplay() { machine_->screens = {QRectF(ScreenDisplays::mainDisplayBounds())}; }

    // Records until `during` answers true (it is called with the running session between events)
    // and a second more, and answers the completed movie.
    QString record(const std::function<bool(Capture&)>& during)
    {
        session_ = std::make_unique<Capture>(&presets_, recordings_.get(), &view_, false, finalName(), nullptr);
        Capture& s = *session_;
        EXPECT_TRUE(s.started());
        const QString movie = s.temporaryMovieName();
        EXPECT_TRUE(runEventsFor(20, [&] { return s.prerollCompleted(); }));
        EXPECT_TRUE(runEventsFor(30, [&] { return during(s); }));
        runEventsFor(1.0);
        s.setUseRecordingSummaryForName(false);
        Recording* r = s.stop();
        EXPECT_TRUE(r);
        if (!r)
            return {};
        const std::shared_ptr<CapturePipelineController> pipeline = r->videoCapture();
        EXPECT_TRUE(runEventsFor(60, [&] { return !pipeline || !pipeline->stopping(); }));
        if (pipeline)
            pipeline->dispose();
        r->movie()->closeMovieStorage();
        EXPECT_EQ(testsupport::decodeErrors(movie, true), QString());
        return movie;
    }
};

TEST_F(OverlaysSession, ThePreviewsWindowOverlayCoversExactlyThePreviewWhereverTheMainWindowStands)
{
    if (!canRecord())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    XFakeInput().moveTo(1000, 900);
    useTheTestDisplay();
    // The screen's top-left 640 x 480, previewed at its own size, a light scene under the window.
    constexpr uint32_t kScene = 0xB0B0B0;
    XTestClientWindow scene(QRect(0, 0, 640, 480), QStringLiteral("Preview scene"), kScene);
    Preset* p = preset();
    p->setCaptureArea(compressortest::topLeftArea(640, 480));
    p->setVideoSize(QSizeF(640, 480));
    p->setVideoFrameRate(10);

    PreviewWindow window;
    window.resize(300, 220);
    window.show();
    PreviewDelegate delegate;
    delegate.view = window.previewView();
    Mover mover(464, 640);
    session_ = std::make_unique<Capture>(&presets_, recordings_.get(), &delegate, true, QString(), nullptr);
    ASSERT_TRUE(session_->started());

    const int panel = videoLuma(38);
    for (const QPoint& place : {QPoint(40, 30), QPoint(300, 220), QPoint(120, 160)}) {
        SCOPED_TRACE(testing::Message() << "window at " << place.x() << "," << place.y());
        window.move(place);
        // The view's place on the screen (top-left origin, as the captured picture's rows).
        QRect view;
        ASSERT_TRUE(runEventsFor(10, [&] {
            view = QRect(delegate.view->mapToGlobal(QPoint(0, 0)), delegate.view->size());
            return view.topLeft().x() >= place.x() && view.topLeft().y() >= place.y();
        }));
        ASSERT_TRUE(QRect(0, 0, 640, 480).contains(view)) << view.x() << "," << view.y() << " " << view.width() << "x" << view.height();
        // Frames made after the view got there; the overlay is redrawn for the new place.
        const int seen = delegate.frames.load();
        auto covered = [&] {
            if (delegate.frames.load() < seen + 3 || delegate.width != 640 || delegate.height != 480)
                return false;
            return std::abs(delegate.lumaAt(view.center().x(), view.center().y()) - panel) <= 8;
        };
        ASSERT_TRUE(runEventsFor(20, covered)) << "the centre of the preview is "
                                                << (delegate.width ? delegate.lumaAt(view.center().x(), view.center().y()) : -1);
        // The panel fills the view to its edges (its lighter frame lies on them), and stops there:
        // just outside, the window's own frame or the scene.
        int inside = 0, insideCovered = 0;
        for (int y = view.top() + 3; y <= view.bottom() - 3; y += 4)
            for (int x = view.left() + 3; x <= view.right() - 3; x += 4) {
                ++inside;
                insideCovered += std::abs(delegate.lumaAt(x, y) - panel) <= 8;
            }
        EXPECT_EQ(insideCovered, inside);
        const QList<QPoint> justOutside = {QPoint(view.center().x(), view.top() - 4), QPoint(view.left() - 4, view.center().y()),
                                           QPoint(view.right() + 4, view.center().y()), QPoint(view.center().x(), view.bottom() + 4)};
        for (const QPoint& at : justOutside) {
            if (!QRect(0, 0, 640, 480).contains(at))
                continue;
            EXPECT_GT(std::abs(delegate.lumaAt(at.x(), at.y()) - panel), 12) << "at " << at.x() << "," << at.y();
        }
    }
    session_.reset();
}

TEST_F(OverlaysSession, EachClickAnimationOfTheMousePaneDrawsItsOwnPictureIntoTheMovie)
{
    if (!canRecord() || !EventTap::isTrusted())
        GTEST_SKIP() << "needs an X server with XShm, RECORD and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    useTheTestDisplay();
    XFakeInput input;
    input.moveTo(1000, 900);
    XTestClientWindow target(QRect(0, 0, 320, 240), QStringLiteral("Click target"), kBackground);
    Mover mover(220, 320);

    // Every name the pane offers, each on its own button in turn: left, then right.
    QStringList names;
    for (const QVariant& v : MouseSettingsController::patches())
        names << v.toMap().value(QStringLiteral("name")).toString();
    ASSERT_GE(names.size(), 2) << "the application ships its click animations";
    Preset* p = preset();
    p->setCaptureArea(compressortest::topLeftArea(320, 240));
    p->setVideoFrameRate(15);
    p->setValue(QStringLiteral("captureMouseEnabled"), false); // the animations alone
    p->setValue(QStringLiteral("leftClickColour"), ArchivedColor::archive(QColor(255, 255, 255)));
    p->setValue(QStringLiteral("rightClickColour"), ArchivedColor::archive(QColor(255, 255, 255)));

    // The luma along the line from a click point towards the upper left, 0 to 60 pixels out:
    // each animation's own rings.
    struct Profile {
        QString name;
        QPoint at;
        int maxRings = 0;        // separate bright rings seen at once
        int framesWithRings = 0; // frames that show the animation
    };
    QList<Profile> profiles;
    const QPoint first(80, 100);
    for (int i = 0; i < names.size(); ++i)
        profiles.append(Profile{names[i], first + QPoint(i % 2 ? 160 : 0, 0), 0, 0});
    // Two at most share a recording: one on the left button, one on the right.
    for (int i = 0; i < names.size(); i += 2) {
        p->setValue(QStringLiteral("leftClickAnimation"), names[i]);
        p->setValue(QStringLiteral("rightClickAnimation"), i + 1 < names.size() ? names[i + 1] : QString());
        bool clicked = false;
        QElapsedTimer sinceClicks;
        const QString movie = record([&](Capture& s) {
            if (!clicked) {
                if (!EventCapture::defaultEventCapture().eventTap() || !EventCapture::defaultEventCapture().eventTap()->isStarted())
                    return false;
                for (int k = i; k < std::min(i + 2, int(names.size())); ++k) {
                    input.moveTo(profiles[k].at.x(), profiles[k].at.y());
                    runEventsFor(0.2);
                    input.click(k % 2 ? 3 : 1);
                    runEventsFor(0.2);
                }
                clicked = true;
                sinceClicks.start();
            }
            // The animations play for two seconds and then leave the pipeline.
            return s.mouse() && s.mouse()->runningAnimationCount() == 0 && sinceClicks.elapsed() > 500;
        });
        ASSERT_FALSE(movie.isEmpty());
        const QList<testsupport::DecodedFrame> frames = testsupport::decodedFrames(movie, 320, 240);
        ASSERT_GE(frames.size(), 30);
        for (int k = i; k < std::min(i + 2, int(names.size())); ++k) {
            Profile& pr = profiles[k];
            int best = -1, bestRings = 0;
            for (int f = 0; f < frames.size(); ++f) {
                // Runs of bright pixels along the diagonal towards the upper left.
                int rings = 0;
                bool bright = false;
                for (int d = 0; d <= 44; ++d) {
                    const int x = pr.at.x() - d, y = pr.at.y() - d;
                    const bool now = testsupport::luma(frames[f].pixel(x, y)) > testsupport::luma(kBackground) + 40;
                    rings += now && !bright;
                    bright = now;
                }
                if (rings > 0)
                    ++pr.framesWithRings;
                if (rings > bestRings)
                    bestRings = rings, best = f;
            }
            pr.maxRings = bestRings;
            if (best >= 0)
                saveArtifact(frames[best], QStringLiteral("click-animation-%1.png").arg(pr.name));
        }
    }
    for (const Profile& pr : profiles) {
        SCOPED_TRACE(pr.name.toStdString());
        EXPECT_GE(pr.framesWithRings, 5) << "the animation shows for a good part of its two seconds";
    }
    // Each draws its own: "Halo" is one ring, "Ripple" two, and no two names look alike.
    for (const Profile& pr : profiles) {
        if (pr.name == QLatin1String("Halo")) {
            EXPECT_EQ(pr.maxRings, 1);
        } else if (pr.name == QLatin1String("Ripple")) {
            EXPECT_EQ(pr.maxRings, 2);
        }
    }
    for (int a = 0; a < profiles.size(); ++a)
        for (int b = a + 1; b < profiles.size(); ++b)
            EXPECT_NE(profiles[a].maxRings, profiles[b].maxRings) << profiles[a].name.toStdString() << " and " << profiles[b].name.toStdString();
}

TEST_F(OverlaysSession, TheCamerasFadeOutWaitsForARunningFadeInInTheMovie)
{
    if (!canRecord())
        GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
    XSessionLock lock;
    XFakeInput().moveTo(1000, 900);
    useTheTestDisplay();
    qputenv("GLIMTRA_SYNTHETIC_CAMERA", "320x240");
    auto unset = qScopeGuard([] { qunsetenv("GLIMTRA_SYNTHETIC_CAMERA"); });
    XTestClientWindow target(QRect(0, 0, 320, 240), QStringLiteral("Camera target"), kBackground);
    Mover mover(220, 320);

    // The camera at (0.5, 0.5, 0.25, 0.25): output x 160..240, rows 60..119, opaque, no border.
    Preset* p = preset();
    cameratest::useTestPatternCamera(*p, compressortest::topLeftArea(320, 240), {{kOpacity, 100}, {kBorderWidth, 0}});
    ASSERT_TRUE(runEventsFor(10, [&] { return p->selectedCameraDevice().has_value(); }));

    // Once the camera shows, it fades in; while that fade runs the user switches the camera off.
    enum { Showing, FadingIn, Off } step = Showing;
    std::shared_ptr<CameraCompositor> camera;
    QElapsedTimer sinceShown;
    const QString movie = record([&](Capture& s) {
        camera = s.camera();
        if (!camera)
            return false;
        switch (step) {
        case Showing:
            if (!camera->holdsCameraBuffer())
                return false;
            if (!sinceShown.isValid())
                sinceShown.start();
            if (sinceShown.elapsed() < 600) // some frames at full opacity first
                return false;
            camera->setAlpha(0.0f);
            camera->setEnabledWithFade(true);
            step = FadingIn;
            return false;
        case FadingIn:
            if (camera->alpha() < 0.2f)
                return false;
            EXPECT_LT(camera->alpha(), 0.8f) << "switched off while the fade-in runs";
            p->toggleCameraEnabled();
            s.setupCamera();
            step = Off;
            return false;
        case Off:
            return !camera->enabled();
        }
        return false;
    });
    ASSERT_FALSE(movie.isEmpty());
    EXPECT_FALSE(camera->enabled()) << "disabled at the end of its fade-out";

    // The opacity of the camera's yellow bar over the screen, frame by frame.
    const uint32_t yellow = CameraCapture::testPatternBarColour(1);
    auto opacityOf = [&](const testsupport::DecodedFrame& f) {
        const uint32_t got = f.pixel(175, 90);
        double best = 0, spread = 0;
        for (int shift : {16, 8, 0}) {
            const double span = double(int((yellow >> shift) & 255) - int((kBackground >> shift) & 255));
            if (std::abs(span) > std::abs(spread))
                spread = span, best = (double(int((got >> shift) & 255)) - double((kBackground >> shift) & 255)) / span;
        }
        return std::clamp(best, 0.0, 1.0);
    };
    const QList<testsupport::DecodedFrame> frames = testsupport::decodedFrames(movie, 320, 240);
    ASSERT_GE(frames.size(), 20);
    QList<double> opacity;
    for (const testsupport::DecodedFrame& f : frames)
        opacity.append(opacityOf(f));
    // Full, then gone at the fade-in's start, rising to full without a jump, then falling to nothing.
    const qsizetype full = std::find_if(opacity.begin(), opacity.end(), [](double a) { return a > 0.9; }) - opacity.begin();
    ASSERT_LT(full, opacity.size()) << "the camera shows at full opacity first";
    const qsizetype dark = std::find_if(opacity.begin() + full, opacity.end(), [](double a) { return a < 0.1; }) - opacity.begin();
    ASSERT_LT(dark, opacity.size()) << "the fade-in starts from nothing";
    qsizetype i = dark;
    for (; i + 1 < opacity.size() && opacity[i + 1] >= opacity[i] - 0.05 && opacity[i] < 0.95; ++i)
        EXPECT_LT(opacity[i + 1] - opacity[i], 0.3) << "frame " << i + 1 << ": the fade-in runs on, no jump";
    ASSERT_LT(i, opacity.size());
    EXPECT_GE(opacity[i], 0.9) << "frame " << i << ": the fade-in ends at full opacity before the fade-out";
    const qsizetype peak = i;
    for (; i + 1 < opacity.size(); ++i)
        EXPECT_LE(opacity[i + 1], opacity[i] + 0.05) << "frame " << i + 1 << ": the fade-out only falls";
    EXPECT_LT(opacity.last(), 0.05);
    const qsizetype falling = std::find_if(opacity.begin() + peak, opacity.end(), [](double a) { return a < 0.5; }) - opacity.begin();
    EXPECT_GE(falling - peak, 3) << "the fade-out takes its time";
    saveArtifact(frames[std::min<qsizetype>(dark + 3, frames.size() - 1)], QStringLiteral("camera-fade-in.png"));
}
