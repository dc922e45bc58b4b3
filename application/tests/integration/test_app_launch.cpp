// glimtra-hd as a user starts it: an empty home, two displays, the live preview on the X screen
// (checked in the X server's own image, kept as a test artifact), the factory presets in the
// store, and a clean end on SIGTERM and on the window's close, with nothing left running and the
// user's default sound output as it was.
#include "TestSupport.h"
#include "support/XTestClient.h"

#include "BundleResources.h"
#include "ObjectContext.h"
#include "ObjectModel.h"
#include "ScreenShmGrabber.h"
#include "Startup.h"
#include "StoreCoordinator.h"
#include "WindowList.h"
#include "GLContext.h"
#include "GLRenderers.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "OpenGLGraphics.h"
#include "VMRAlert.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

// Last: Xlib's macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/Xlib.h>

namespace {

QString artifactDir()
{
    const QString dir = qEnvironmentVariable("GLIMTRA_TEST_ARTIFACTS", testsupport::binDir() + QStringLiteral("/../test-artifacts"));
    QDir().mkpath(dir);
    return dir;
}

QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString defaultSink() { return run(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")}); }

// The processes whose parent is pid.
QList<long> childrenOf(long pid)
{
    QList<long> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const long child = entry.toLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLong() == pid)
            out.append(child);
    }
    return out;
}

bool processExists(long pid) { return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }

using testsupport::closeWindow;

class AppLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenShmGrabber::available() || !GLRenderers::available())
            GTEST_SKIP() << "needs an X server with XShm and OpenGL (run under scripts/with-session)";
        lock_ = std::make_unique<XSessionLock>();
        screen_ = ScreenShmGrabber().screenSize();
        XMonitors::splitScreenInTwo(screen_.width(), screen_.height());
        // The pointer where a new X server puts it, in the middle of the screen (the first column of
        // the second display): which display the first preset shows follows it, and an earlier
        // test may have left it elsewhere.
        XFakeInput().moveTo(screen_.width() / 2, screen_.height() / 2);
        ASSERT_TRUE(home_.isValid());
    }
    void TearDown() override
    {
        if (app_.state() != QProcess::NotRunning) {
            app_.kill();
            app_.waitForFinished(5000);
        }
        if (lock_)
            XMonitors::removeSplit();
    }

    QString dataHome() const { return home_.path() + QStringLiteral("/.local/share"); }
    QString storePath() const { return dataHome() + QStringLiteral("/Glimtra HD/GlimtraHD.xml"); }

    void start(const QStringList& args = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* k : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DESKTOP_DIR", "XDG_VIDEOS_DIR",
                              "TMPDIR", "GLIMTRA_TEST_HOME", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(k));
        env.insert(QStringLiteral("HOME"), home_.path());
        app_.setProcessEnvironment(env);
        app_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app_.start(QStringLiteral(GLIMTRA_HD_PROGRAM), args);
        ASSERT_TRUE(app_.waitForStarted(10000));
    }

    // The application's main window once it is on the screen with that title.
    std::optional<WindowInfo> waitForWindow(const QString& title, int ms = 30000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && app_.state() == QProcess::Running) {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly)) {
                if (w.title == title && w.contentRect.width() > 100)
                    return w;
            }
            QThread::msleep(100);
        }
        return std::nullopt;
    }

    QStringList storedPresetNames()
    {
        VMRError e;
        auto model = ObjectModel::fromModelFolder(BundleResources::mainBundleResourcePath() + QStringLiteral("/DataModel.momd"), &e);
        EXPECT_TRUE(model);
        auto coordinator = std::make_shared<StoreCoordinator>(std::shared_ptr<const ObjectModel>(model));
        EXPECT_TRUE(coordinator->addStore(storePath(), {}, &e)) << e.description().toStdString();
        ObjectContext context(coordinator);
        FetchRequest r;
        r.entityName = QStringLiteral("Preset");
        QList<ManagedObject*> all = context.fetch(r);
        std::sort(all.begin(), all.end(), [](ManagedObject* a, ManagedObject* b) { return a->objectID().number() < b->objectID().number(); });
        QStringList names;
        for (ManagedObject* o : all)
            names.append(o->value(QStringLiteral("name")).toString());
        return names;
    }

    // Ends the application with the given action; checks it ended cleanly with nothing left.
    void expectCleanEnd(const std::function<void()>& end)
    {
        const QList<long> children = childrenOf(app_.processId());
        end();
        ASSERT_TRUE(app_.waitForFinished(30000)) << "the application did not end";
        EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app_.exitCode(), 0);
        QElapsedTimer t;
        t.start();
        for (long child : children) {
            while (processExists(child) && t.elapsed() < 5000)
                QThread::msleep(50);
            EXPECT_FALSE(processExists(child)) << "child " << child << " still runs";
        }
    }

    std::unique_ptr<XSessionLock> lock_;
    QSize screen_;
    QTemporaryDir home_;
    QProcess app_;
};

} // namespace

TEST_F(AppLaunch, FirstStartShowsTheLivePreviewAndEndsCleanlyOnSigterm)
{
    const QString sinkBefore = defaultSink();
    // A red picture on the second display, which the chosen preset captures whole.
    const int half = screen_.width() / 2;
    XTestClientWindow target(QRect(half + 200, 300, 480, 360), QStringLiteral("target"), 0xE02020);

    start({QStringLiteral("-lastUsedPresetID"), QStringLiteral("Display 2 (full sized)")});
    const auto window = waitForWindow(QStringLiteral("Glimtra HD Plus - Display 2 (full sized)"));
    ASSERT_TRUE(window) << "the main window is not on the screen";

    EXPECT_EQ(storedPresetNames(), QStringList({"Capture for web", "Demonstration preset", "Display 1 to 720p",
                                                "Display 2 to 720p", "Display 1 (full sized)", "Display 2 (full sized)"}));

    // The preview shows the second display: the red picture, scaled down, inside the window.
    const QRect area = window->contentRect;
    QImage shot;
    QRect red;
    QElapsedTimer t;
    t.start();
    ScreenShmGrabber grabber;
    while (t.elapsed() < 30000) {
        const GrabbedPixels px = grabber.grab(area);
        shot = QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
        red = QRect();
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QRgb c = shot.pixel(x, y);
                if (qRed(c) > 180 && qGreen(c) < 80 && qBlue(c) < 80)
                    red |= QRect(x, y, 1, 1);
            }
        if (red.width() > 40 && red.height() > 30)
            break;
        QThread::msleep(200);
    }
    EXPECT_TRUE(shot.save(artifactDir() + QStringLiteral("/app-main-window.png")));
    ASSERT_GT(red.width(), 40) << "no preview picture in the window";
    // A scaled copy of the 480 x 360 picture: its proportions, and smaller than the original.
    EXPECT_NEAR(double(red.width()) / red.height(), 480.0 / 360.0, 0.15);
    EXPECT_LT(red.width(), 480);
    // Known points: the picture's centre is red; the window's top-left (menu bar) is not.
    const QRgb centre = shot.pixel(red.center());
    EXPECT_GT(qRed(centre), 180);
    EXPECT_LT(qGreen(centre), 80);
    const QRgb corner = shot.pixel(2, 2);
    EXPECT_FALSE(qRed(corner) > 180 && qGreen(corner) < 80);

    expectCleanEnd([this] { ::kill(pid_t(app_.processId()), SIGTERM); });
    EXPECT_EQ(defaultSink(), sinkBefore);

    // The second start finds the presets and adds none, and opens the timer and performance
    // windows its settings ask for (the timer at the top right of the first display); closing
    // the main window quits.
    start({QStringLiteral("-timerPanelVisible"), QStringLiteral("YES"), QStringLiteral("-showPerformancePanel"),
           QStringLiteral("YES")});
    const auto again = waitForWindow(QStringLiteral("Glimtra HD Plus - Display 2 (full sized)"));
    ASSERT_TRUE(again) << "the last used preset is selected again";
    const auto timer = waitForWindow(QStringLiteral("Recording Timer"), 10000);
    ASSERT_TRUE(timer) << "no timer window";
    EXPECT_EQ(timer->frame.right() + 1, half);
    EXPECT_EQ(timer->frame.top(), 0);
    EXPECT_TRUE(waitForWindow(QStringLiteral("Performance Monitor"), 10000)) << "no performance window";
    expectCleanEnd([&] { closeWindow(again->windowID); });
    EXPECT_EQ(storedPresetNames().size(), 6);
    EXPECT_EQ(defaultSink(), sinkBefore);
}

TEST_F(AppLaunch, AStoreThatCannotBeReadEndsTheStartAndStaysAsItWas)
{
    ASSERT_TRUE(QDir().mkpath(storePath()));
    // The alert answers by script where no one can click (the offscreen platform).
    start({QStringLiteral("-platform"), QStringLiteral("offscreen")});
    ASSERT_TRUE(app_.waitForFinished(30000));
    EXPECT_EQ(app_.exitCode(), 1);
    EXPECT_TRUE(QFileInfo(storePath()).isDir());
    EXPECT_EQ(QDir(QFileInfo(storePath()).path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList({"GlimtraHD.xml"}));
}

TEST_F(AppLaunch, TheGraphicsCheckMakesOneContextPerDisplayOfTheGrabbingRenderer)
{
    Startup startup(nullptr);
    EXPECT_TRUE(startup.checkGraphicsSubsystem());
    EXPECT_EQ(startup.checkedDisplays().size(), 2);
    EXPECT_FALSE(startup.failed());

    // A context that cannot be made on the second display ends the start after the alert.
    ScriptedAlertPresenter alerts({QStringLiteral("Quit")});
    VMRAlert::setPresenter(&alerts);
    int terminations = 0;
    NSApplicationAdditions::setTerminationHandler([&](const void*) { ++terminations; });
    Startup failing(nullptr);
    const uint32_t second = startup.checkedDisplays().value(1);
    failing.setContextCheck([second](uint32_t display) {
        if (display == second)
            throw VMRException(QStringLiteral("NoAcceleratedRenderer"), QStringLiteral("no renderer drives the display"));
        OpenGLGraphics::setupOpenGLContext(display).reset();
    });
    EXPECT_FALSE(failing.checkGraphicsSubsystem());
    EXPECT_EQ(failing.checkedDisplays().size(), 1);
    ASSERT_EQ(alerts.shown().size(), 1);
    EXPECT_EQ(alerts.shown()[0].messageText, "Unable to create the required context");
    EXPECT_EQ(terminations, 1);
    NSApplicationAdditions::setTerminationHandler({});
    VMRAlert::setPresenter(nullptr);
}
