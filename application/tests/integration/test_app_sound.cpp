// glimtra-hd's sound as a user meets it: while it records, a tone into the microphone moves the
// timer window's audio meter (the meter's picture in the X server's image); the channel
// volumes a user sets with the microphone pane's sliders are still set after the program was
// quit and started again: shown on the sliders and heard in the next recording's microphone
// track; and the Edit menu's Undo puts them and the computer audio's volume back, one drag at
// a time. The pane is found and worked through the accessibility bus and the X server's test
// input, as a user's tools do.

#include "TestSupport.h"
#include "support/AtSpiClient.h"
#include "support/AudioTestSignals.h"
#include "support/AudioTrackProbe.h"
#include "support/ProgramFolders.h"
#include "support/PulseTestSupport.h"
#include "support/XTestClient.h"

#include "ScreenShmGrabber.h"
#include "SystemAudioDriver.h"
#include "WindowList.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using pulsetest::loadStereoNullSink;
using pulsetest::pactl;
using testsupport::AtSpiNode;

namespace {

const QString kMic = QStringLiteral("glimtra_app_mic");
const QString kOut = QStringLiteral("glimtra_app_out");
const QRegularExpression kClock(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));

class AppSound : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || pactl({"info"}).code != 0
            || !ScreenShmGrabber::available() || !testsupport::AtSpiClient::available())
            GTEST_SKIP() << "needs a display, a session bus, a sound server (run under scripts/with-session) and the accessibility "
                            "bus launcher";
        soundLock = std::make_unique<pulsetest::ServerLock>();
        xlock = std::make_unique<XSessionLock>();
        testsupport::makeProgramFolders(dir);
        // The microphone is the default input, the output a sink of its own (the microphone's
        // play-through does not reach the microphone).
        for (const QString& name : {kMic, kOut}) {
            const auto r = loadStereoNullSink(name);
            ASSERT_EQ(r.code, 0) << r.out.toStdString();
            modules.append(r.out);
        }
        oldSink = pactl({"get-default-sink"}).out;
        oldSource = pactl({"get-default-source"}).out;
        ASSERT_EQ(pactl({"set-default-sink", kOut}).code, 0);
        ASSERT_EQ(pactl({"set-default-source", kMic + QStringLiteral(".monitor")}).code, 0);
        atspi = std::make_unique<testsupport::AtSpiClient>();
        ASSERT_TRUE(atspi->connected());
    }
    void TearDown() override
    {
        quit();
        for (QProcess* p : players) {
            p->kill();
            p->waitForFinished();
            delete p;
        }
        atspi.reset();
        pulsetest::restoreServer(oldSink, oldSource, modules);
    }

    void start()
    {
        QProcessEnvironment env = testsupport::programEnvironment(dir);
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(GLIMTRA_HD), {QStringLiteral("-tellMeAboutDefaultWatermark"), QStringLiteral("NO"),
                                               QStringLiteral("-showAdvancedPanel"), QStringLiteral("YES"),
                                               QStringLiteral("-timerPanelVisible"), QStringLiteral("YES")});
        ASSERT_TRUE(app.waitForStarted());
        ASSERT_TRUE(testsupport::waitUntil([&] { return ctl({QStringLiteral("get"), QStringLiteral("isMovieBeingRecorded")}) == 0; }, 30000))
            << app.readAll().toStdString();
        ASSERT_TRUE(testsupport::waitUntil([&] { return (root = atspi->application(app.processId())).has_value(); }, 20000));
    }
    // The first object of the program on the screen with this role whose name or description is
    // text (the same settings may also be in a page that is not shown).
    std::optional<AtSpiNode> findShown(const QString& role, const QString& text)
    {
        return atspi->find(*root, [&](const AtSpiNode& n) {
            return atspi->roleName(n) == role && (atspi->name(n) == text || atspi->description(n) == text)
                   && !atspi->extents(n).isEmpty();
        });
    }
    void quit()
    {
        if (app.state() == QProcess::NotRunning)
            return;
        app.terminate();
        if (!app.waitForFinished(20000))
            app.kill();
        app.waitForFinished();
    }
    int ctl(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral(GLIMTRA_CTL), args);
        p.waitForFinished(60000);
        return p.exitCode();
    }
    void play(double frequency, double seconds)
    {
        auto* p = new QProcess;
        p->start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--device=") + kMic,
                                           QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                                           testsupport::toneFile(dir, frequency, seconds)});
        ASSERT_TRUE(p->waitForStarted());
        players.append(p);
    }
    std::optional<WindowInfo> window(const QString& title)
    {
        std::optional<WindowInfo> found;
        testsupport::waitUntil([&] {
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.title == title && w.pid == app.processId())
                    found = w;
            return found.has_value();
        }, 30000);
        return found;
    }
    QImage grab(const QRect& rect)
    {
        ScreenShmGrabber grabber;
        const GrabbedPixels px = grabber.grab(rect);
        return QImage(px.data, px.rect.width(), px.rect.height(), px.bytesPerRow, QImage::Format_RGB32).copy();
    }
    // The slider of a channel in the microphone pane, the middle tab of the advanced panel's tab
    // bar (the rightmost wide strip), which is chosen first.
    std::optional<AtSpiNode> microphonePaneSlider(const QString& channel)
    {
        // The settings tab of the microphone, chosen as an assistive tool chooses it.
        std::optional<AtSpiNode> tab;
        testsupport::waitUntil([&] {
            tab = atspi->find(*root, [&](const AtSpiNode& n) {
                return atspi->roleName(n) == QLatin1String("page tab") && atspi->name(n) == QLatin1String("Microphone and Computer audio");
            });
            return tab.has_value();
        }, 10000);
        if (!tab || !atspi->doAction(*tab))
            return std::nullopt;
        std::optional<AtSpiNode> slider;
        testsupport::waitUntil([&] { return (slider = findShown(QStringLiteral("slider"), channel)).has_value(); }, 10000);
        return slider;
    }
    // Waits until the timer window's clock has gone on by that many seconds of the recording.
    void waitOnTheTimer(int seconds)
    {
        std::optional<AtSpiNode> clock;
        EXPECT_TRUE(testsupport::waitUntil([&] {
            const auto timer = atspi->find(*root, [&](const AtSpiNode& n) { return atspi->name(n) == QLatin1String("Recording Timer"); });
            if (timer)
                clock = atspi->find(*timer, [&](const AtSpiNode& n) {
                    return atspi->roleName(n) == QLatin1String("label") && kClock.match(atspi->name(n)).hasMatch();
                });
            return clock.has_value();
        }, 30000)) << "no clock in the timer window";
        if (!clock)
            return;
        const QString from = atspi->name(*clock);
        const int fromSeconds = from.mid(6, 2).toInt() + 60 * from.mid(3, 2).toInt();
        EXPECT_TRUE(testsupport::waitUntil([&] {
            const QString now = atspi->name(*clock);
            return now.mid(6, 2).toInt() + 60 * now.mid(3, 2).toInt() >= fromSeconds + seconds;
        }, 30000));
    }
    // Drags the slider by its handle from the right end to a quarter of the way; answers the
    // value it shows then.
    double dragToAQuarter(XFakeInput& input, const AtSpiNode& slider)
    {
        const QRect r = atspi->extents(slider);
        input.moveTo(r.right() - 3, r.center().y());
        input.button(1, true);
        input.moveTo(r.left() + r.width() / 2, r.center().y());
        input.moveTo(r.left() + r.width() / 4, r.center().y());
        input.button(1, false);
        EXPECT_TRUE(testsupport::waitUntil([&] { return atspi->currentValue(slider) < 60; }, 10000)) << atspi->currentValue(slider);
        return atspi->currentValue(slider);
    }
    // Records while `during` runs, and two seconds more; answers the finished movie's path.
    QString record(const QString& name, const std::function<void()>& during)
    {
        const QString movie = dir.filePath(QStringLiteral("movies/") + name);
        EXPECT_EQ(ctl({QStringLiteral("start"), QStringLiteral("--file"), movie}), 0);
        EXPECT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("30")}), 0);
        during();
        waitOnTheTimer(2);
        EXPECT_EQ(ctl({QStringLiteral("stop")}), 0);
        EXPECT_EQ(ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}), 0);
        EXPECT_TRUE(testsupport::waitUntil([&] { return QFileInfo(movie).size() > 0; }, 60000));
        return movie;
    }

    std::unique_ptr<pulsetest::ServerLock> soundLock;
    std::unique_ptr<XSessionLock> xlock;
    std::unique_ptr<testsupport::AtSpiClient> atspi;
    std::optional<AtSpiNode> root;
    QTemporaryDir dir;
    QStringList modules;
    QString oldSink, oldSource;
    QList<QProcess*> players;
    QProcess app;
};

} // namespace

TEST_F(AppSound, WhileRecordingTheTimerWindowsAudioMeterMovesWithTheMicrophonesTone)
{
    start();
    const QString movie = record(QStringLiteral("meter.mov"), [&] {
        const auto timer = window(QStringLiteral("Recording Timer"));
        ASSERT_TRUE(timer) << "no timer window";
        // The audio meter: the rightmost of the window's two bars, 8 pixels wide inside its
        // 8-pixel margin.
        const QRect frame = timer->contentRect;
        const QRect meter(frame.right() - 15, frame.top() + 8, 8, frame.height() - 16);
        // Silence, once the window has taken on its recording colours: the same picture twice.
        QImage silent = grab(meter), before;
        EXPECT_TRUE(testsupport::waitUntil([&] {
            before = silent;
            silent = grab(meter);
            return silent == before;
        }, 5000));
        play(440, 30);
        EXPECT_TRUE(testsupport::waitUntil([&] { return grab(meter) != silent; }, 20000)) << "the meter never moved";
        const QString artifacts = QDir(testsupport::binDir()).absoluteFilePath(QStringLiteral("../test-artifacts"));
        QDir().mkpath(artifacts);
        EXPECT_TRUE(grab(frame).save(artifacts + QStringLiteral("/app-timer-window-meter.png")));
    });
    // And the tone is in the recording's microphone track.
    const std::vector<float> s = testsupport::decodeAudioTrack(movie, 0, 48000);
    ASSERT_GT(s.size(), 48000u);
    EXPECT_GT(testsupport::toneLevel(std::vector<float>(s.end() - 48000, s.end()), 48000, 440), 0.1);
}

TEST_F(AppSound, ChannelVolumesSetInTheMicrophonePaneAreHeardAfterTheProgramStartsAgain)
{
    start();
    play(440, 120);
    auto toneLevel = [](const QString& movie) {
        const std::vector<float> s = testsupport::decodeAudioTrack(movie, 0, 48000);
        return s.size() > 48000u ? testsupport::toneLevel(std::vector<float>(s.end() - 48000, s.end()), 48000, 440) : -1.0;
    };
    const double full = toneLevel(record(QStringLiteral("full.mov"), [] {}));
    ASSERT_GT(full, 0.1) << "the microphone's tone at full volume";

    XFakeInput input;
    QList<double> values;
    for (const QString& channel : {QStringLiteral("Volume of Ch 1"), QStringLiteral("Volume of Ch 2")}) {
        const std::optional<AtSpiNode> slider = microphonePaneSlider(channel);
        ASSERT_TRUE(slider) << "the microphone pane did not open\n" << atspi->dump(*root).toStdString();
        ASSERT_EQ(atspi->currentValue(*slider), 100.0);
        values.append(dragToAQuarter(input, *slider));
        ASSERT_FALSE(HasFailure());
    }

    quit();
    start();
    // The pane shows the volumes the program started with.
    for (int i = 0; i < 2; ++i) {
        const std::optional<AtSpiNode> slider = microphonePaneSlider(QStringLiteral("Volume of Ch %1").arg(i + 1));
        ASSERT_TRUE(slider);
        EXPECT_TRUE(testsupport::waitUntil([&] { return atspi->currentValue(*slider) == values[i]; }, 10000))
            << "channel " << i + 1 << " shows " << atspi->currentValue(*slider) << ", set " << values[i];
    }
    const double restored = toneLevel(record(QStringLiteral("restored.mov"), [] {}));
    // Both channels carry the same tone: the track's level follows their mean volume.
    const double volume = (values[0] + values[1]) / 200.0;
    EXPECT_NEAR(restored / full, volume, 0.05) << "restored " << restored << ", full " << full << ", volume " << volume;
}

TEST_F(AppSound, AMicrophoneThatGoesAwayMidTakeLeavesItsTrackSilentToThePicturesEnd)
{
    start();
    play(440, 120);
    const QString movie = record(QStringLiteral("unplugged.mov"), [&] {
        waitOnTheTimer(3);
        ASSERT_EQ(pactl({"unload-module", modules.takeFirst()}).code, 0);
    });
    QProcess check;
    check.start(QStringLiteral(MOVIE_STRUCTURE), {movie});
    ASSERT_TRUE(check.waitForFinished(60000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
    // The microphone's track goes on after its device, silent, to the picture's end (an AAC
    // packet and a frame aside), so that the sound before keeps its place.
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("stream=codec_type,duration"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), movie});
    ASSERT_TRUE(probe.waitForFinished(60000));
    double video = 0;
    QList<double> sound;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        if (f.size() == 2 && f[0] == "video")
            video = f[1].toDouble();
        else if (f.size() == 2 && f[0] == "audio")
            sound.append(f[1].toDouble());
    }
    ASSERT_FALSE(sound.isEmpty()) << "no sound track";
    for (double s : sound)
        EXPECT_NEAR(s, video, 0.1) << "a sound track of " << s << " s beside " << video << " s of picture";
}

TEST_F(AppSound, TheEditMenusUndoPutsBackEachDraggedVolumeNewestFirst)
{
    // The computer-sound device, as its installer sets it up.
    const auto device = loadStereoNullSink(kSystemAudioSinkName, QStringLiteral("glimtra.device.uid=") + kSystemAudioDeviceUID);
    ASSERT_EQ(device.code, 0) << device.out.toStdString();
    modules.append(device.out);
    // Its playback volume in percent, as the sound server has it.
    auto deviceVolume = [] {
        static const QRegularExpression percent(QStringLiteral("(\\d+)%"));
        return percent.match(pactl({"get-sink-volume", kSystemAudioSinkName}).out).captured(1).toInt();
    };
    start();
    const auto main = window(QStringLiteral("Glimtra HD Plus - Capture for web"));
    ASSERT_TRUE(main) << "no main window";
    XFakeInput input;
    const QStringList names{QStringLiteral("Volume of Ch 1"), QStringLiteral("Volume of Ch 2"), QStringLiteral("Volume of computer audio")};
    QList<AtSpiNode> sliders;
    for (const QString& name : names) {
        const std::optional<AtSpiNode> slider = microphonePaneSlider(name);
        ASSERT_TRUE(slider) << name.toStdString() << " is not in the microphone pane\n" << atspi->dump(*root).toStdString();
        ASSERT_TRUE(testsupport::waitUntil([&] { return atspi->currentValue(*slider) == 100.0; }, 10000))
            << name.toStdString() << " shows " << atspi->currentValue(*slider);
        dragToAQuarter(input, *slider);
        ASSERT_FALSE(HasFailure());
        sliders.append(*slider);
    }
    EXPECT_LT(deviceVolume(), 60) << "the computer audio slider did not reach the device";
    // Edit > Undo by its key, in the main window.
    auto undo = [&] {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_TRUE(d);
        XSetInputFocus(d, main->windowID, RevertToParent, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
        input.chord({XK_Control_L}, XK_z);
    };
    // A drag through many values is one step: each undo puts one slider back whole.
    for (qsizetype i = sliders.size() - 1; i >= 0; --i) {
        undo();
        EXPECT_TRUE(testsupport::waitUntil([&] { return atspi->currentValue(sliders[i]) == 100.0; }, 10000))
            << names[i].toStdString() << " shows " << atspi->currentValue(sliders[i]);
        for (qsizetype j = 0; j < i; ++j)
            EXPECT_LT(atspi->currentValue(sliders[j]), 60) << names[j].toStdString() << " went back too";
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return deviceVolume() == 100; }, 10000)) << "the device is at " << deviceVolume() << "%";
}
