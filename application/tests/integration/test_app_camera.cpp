// glimtra-hd with the test-pattern camera, started as a user starts it: the camera shows in the
// live preview from the start, before any take (the camera is looked up on a thread of its own
// while the preview is already being built), and a normal take ends without the pipeline being
// torn down behind its owner's back.
#include "ScreenShmGrabber.h"
#include "support/AtSpiClient.h"
#include "support/ProgramFixture.h"

#include <QImage>

class CameraProgram : public testsupport::ProgramTest {
protected:
    void addToEnvironment(QProcessEnvironment& env) override
    {
        env.insert(QStringLiteral("GLIMTRA_SYNTHETIC_CAMERA"), QStringLiteral("320x240"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    }
    void quit()
    {
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(30000));
    }
};

namespace {

// The bars of the test pattern left to right, each a saturated colour that nothing else on the
// test screen shows.
const QList<QRgb> kBarsInOrder{0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF};

int barAt(QRgb c)
{
    for (int i = 0; i < int(kBarsInOrder.size()); ++i) {
        const QRgb b = kBarsInOrder[i];
        if (std::abs(qRed(c) - qRed(b)) < 50 && std::abs(qGreen(c) - qGreen(b)) < 50 && std::abs(qBlue(c) - qBlue(b)) < 50)
            return i;
    }
    return -1;
}

// Whether one row of the picture crosses the six bars in their order, each a few pixels wide
// (pixels of no bar, where the scaled edges blend, are passed over).
bool showsTestPattern(const QImage& shot)
{
    for (int y = 0; y < shot.height(); ++y) {
        QList<int> bars;
        int current = -1;
        int run = 0;
        for (int x = 0; x < shot.width(); ++x) {
            const int bar = barAt(shot.pixel(x, y));
            if (bar < 0)
                continue;
            run = bar == current ? run + 1 : 1;
            current = bar;
            if (run == 3 && (bars.isEmpty() || bars.last() != bar))
                bars.append(bar);
        }
        for (qsizetype i = 0; i + kBarsInOrder.size() <= bars.size(); ++i)
            if (bars.mid(i, kBarsInOrder.size()) == QList<int>{0, 1, 2, 3, 4, 5})
                return true;
    }
    return false;
}

} // namespace

// Camera capture turned on with the main window's camera button chooses the camera and keeps it
// in the preset; at the next start the preview, read back from the X screen, shows its pattern
// before any take.
TEST_F(CameraProgram, TheLivePreviewShowsTheChosenCameraFromTheStart)
{
    if (!ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
        GTEST_SKIP() << "needs an X server with XShm (run under scripts/with-session) and the accessibility bus launcher";
    const QString title = QStringLiteral("Glimtra HD Plus - Capture for web");
    ScreenShmGrabber grabber;
    QImage shot;
    auto previewShowsCamera = [&](const WindowInfo& main, const char* name) {
        const bool shown = testsupport::waitUntil([&] {
            const GrabbedPixels px = grabber.grab(main.contentRect);
            shot = QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
            return showsTestPattern(shot);
        }, 30000);
        const QString artifacts = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
        QDir().mkpath(artifacts);
        shot.save(artifacts + QStringLiteral("/app-camera-preview-%1.png").arg(QString::fromLatin1(name)));
        return shown;
    };

    {
        testsupport::AtSpiClient atspi;
        ASSERT_TRUE(atspi.connected());
        start({});
        const auto main = window(title);
        ASSERT_TRUE(main) << "no main window";
        std::optional<testsupport::AtSpiNode> root, button;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            if (!root)
                root = atspi.application(app.processId());
            // The camera button chooses the first camera the program knows: it is pressed once
            // the camera settings list the camera.
            if (root && atspi.find(*root, [&](const testsupport::AtSpiNode& n) { return atspi.name(n) == QLatin1String("Test Pattern Camera"); }))
                button = atspi.find(*root, [&](const testsupport::AtSpiNode& n) {
                    return atspi.name(n) == QLatin1String("Camera") && atspi.roleName(n) == QLatin1String("check box")
                           && !atspi.extents(n).isEmpty();
                });
            return button.has_value();
        }, 20000)) << "no camera button in " << (root ? atspi.dump(*root).toStdString() : std::string("(no program)"));
        const QRect at = atspi.extents(*button);
        XFakeInput input;
        input.moveTo(at.center().x(), at.center().y());
        input.click(1);
        EXPECT_TRUE(previewShowsCamera(*main, "turned-on")) << "the preview does not show the camera once it is turned on";
        quit();
    }
    start({});
    const auto main = window(title);
    ASSERT_TRUE(main) << "no main window";
    EXPECT_TRUE(previewShowsCamera(*main, "next-start")) << "the preview does not show the preset's camera at the start";
}

// With logging on, a take that is recorded, stopped and compressed leaves no complaint of a
// pipeline let go while it ran.
TEST_F(CameraProgram, ANormalTakeEndsWithItsPipelineDisposedOfInOrder)
{
    start({QStringLiteral("-vmrLoggingEnabled"), QStringLiteral("YES"), QStringLiteral("-countdownTimerEnabled"), QStringLiteral("NO")});
    // The finished movie replaces the empty file that reserved the take's name once the
    // recording is complete, which is when the pipeline is let go.
    ASSERT_TRUE(recordATake().exists());
    quit();
    const QString log = QString::fromUtf8(app.readAll());
    EXPECT_TRUE(log.contains(QStringLiteral("Logging now: Enabled"))) << "the log was not on";
    EXPECT_FALSE(log.contains(QStringLiteral("Attempted to deallocate controller while pipeline still running"))) << log.toStdString();
}
