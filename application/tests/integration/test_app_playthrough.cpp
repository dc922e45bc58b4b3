// What the user hears while glimtra-hd runs, on the test session's sound server: a 1 kHz tone
// plays to the default output (it follows the default, as every application's sound does) and a
// 440 Hz tone into a simulated microphone (a null sink whose monitor is the default input), with
// the computer-sound device installed. The real output's monitor is read back: the computer's
// tone must be heard there at the level it had before the program started (not lost, not
// doubled) while the program is idle, while it records and after it quits, also after the
// program was killed with SIGKILL in a take and started again, and again at once when the
// computer-sound device goes away in the middle of a take. The computer-sound device is the
// default output only while a take records: idle, and after the take, the user's output is.
// Each take is decoded: the microphone's tone fills
// every channel of its track, and the computer's track holds the computer's tone and nothing
// that the program played itself.
#include "KilledRecordings.h"
#include "SystemAudioDriver.h"
#include "TestSupport.h"
#include "support/AudioTrackProbe.h"
#include "support/PulseTestSupport.h"
#include "support/XTestClient.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>

// A namespace of its own, also around the tests: the integration tests are compiled together.
namespace apphearing {

using killedrecordings::Recorder;
using pulsetest::pactl;

const QString kOut = QStringLiteral("glimtra_hear_out");
const QString kMic = QStringLiteral("glimtra_hear_mic");
constexpr int kRate = 48000;
constexpr double kComputerTone = 1000, kMicTone = 440;

// Before the program runs the computer's tone is heard at `before`; while it runs it must be
// heard at about the same level: less is sound lost, more is sound doubled (or fed back).
constexpr double kSameLevel = 0.2;

struct Levels {
    double left = 0, right = 0;
    double both() const { return (left + right) / 2; }
};

// Reads `seconds` of a sink's monitor (16-bit stereo); the first fifth of a second, the recording
// stream's start, is left out.
std::vector<int16_t> readMonitor(const QString& sink, double seconds, std::function<void()> onceReading = {})
{
    QProcess rec;
    rec.start(QStringLiteral("parec"), {QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                        QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20"),
                                        QStringLiteral("--device=") + sink + QStringLiteral(".monitor")});
    if (!rec.waitForStarted())
        return {};
    const qint64 skip = qint64(kRate / 5) * 4, wanted = skip + qint64(seconds * kRate) * 4;
    QByteArray data;
    while (data.size() < wanted && rec.state() == QProcess::Running) {
        if (!rec.waitForReadyRead(30000))
            break;
        data += rec.readAllStandardOutput();
        if (onceReading && data.size() > skip) {
            onceReading();
            onceReading = {};
        }
    }
    rec.kill();
    rec.waitForFinished();
    if (data.size() < wanted)
        return {};
    std::vector<int16_t> s(size_t(wanted - skip) / 2);
    std::memcpy(s.data(), data.constData() + skip, s.size() * 2);
    return s;
}

Levels rms(const std::vector<int16_t>& s, size_t from = 0, size_t frames = SIZE_MAX)
{
    Levels l;
    const size_t end = std::min(s.size() / 2, frames == SIZE_MAX ? SIZE_MAX : from + frames);
    if (end <= from)
        return l;
    for (size_t f = from; f < end; ++f) {
        l.left += double(s[2 * f]) * s[2 * f];
        l.right += double(s[2 * f + 1]) * s[2 * f + 1];
    }
    l.left = std::sqrt(l.left / double(end - from));
    l.right = std::sqrt(l.right / double(end - from));
    return l;
}

Levels heard(const QString& sink) { return rms(readMonitor(sink, 1.0)); }

QJsonArray pactlJson(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), QStringList{QStringLiteral("--format=json")} + args);
    p.waitForFinished(30000);
    return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
}

// The sinks the program's own playback streams (its play-throughs) play into.
QStringList sinksPlayedByProcess(qint64 pid)
{
    QHash<int, QString> names;
    for (const QJsonValue& v : pactlJson({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}))
        names.insert(v.toObject().value(QStringLiteral("index")).toInt(), v.toObject().value(QStringLiteral("name")).toString());
    QStringList out;
    for (const QJsonValue& v : pactlJson({QStringLiteral("list"), QStringLiteral("sink-inputs")})) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("properties")).toObject().value(QStringLiteral("application.process.id")).toString() == QString::number(pid))
            out.append(names.value(o.value(QStringLiteral("sink")).toInt()));
    }
    out.removeDuplicates();
    return out;
}

QString defaultSink() { return pactl({"get-default-sink"}).out; }

// A take's microphone track (the first) and computer track (the second), as tone levels.
struct TakeSound {
    int tracks = 0;
    double micLeft = 0, micRight = 0; // the microphone's tone in each channel of its track
    double computer = 0;              // the computer's tone in the computer's track
    double micInComputer = 0;         // the microphone's tone in the computer's track
};

TakeSound soundOf(const QString& movie)
{
    TakeSound t;
    t.tracks = killedrecordings::factsOf(movie, false).soundTracks;
    // Past the first second: the tracks begin before the players' sound has come through.
    auto level = [&](int track, int channel, double tone) {
        const std::vector<float> s = testsupport::decodeAudioTrack(movie, track, kRate, channel);
        return s.size() > size_t(kRate) * 2 ? testsupport::toneLevel(std::vector<float>(s.begin() + kRate, s.end()), kRate, tone) : 0.0;
    };
    if (t.tracks >= 1) {
        t.micLeft = level(0, 0, kMicTone);
        t.micRight = level(0, 1, kMicTone);
    }
    if (t.tracks >= 2) {
        t.computer = level(1, -1, kComputerTone);
        t.micInComputer = level(1, -1, kMicTone);
    }
    return t;
}

// What ran before the program: nothing, or a run in a take that was killed (SIGKILL) or crashed.
enum class Before { Nothing, KilledRun, KilledRunOtherSettings, CrashedRun };

struct Case {
    const char* name;
    Before before = Before::Nothing;
    bool monoMicrophone = false;
    bool deviceGoesMidTake = false;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class ProgramPlayThrough : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || pactl({"info"}).code != 0)
            GTEST_SKIP() << "needs a display, a session bus and a sound server (run under scripts/with-session)";
        soundLock = std::make_unique<pulsetest::ServerLock>();
        const Case& c = GetParam();
        oldSink = defaultSink();
        oldSource = pactl({"get-default-source"}).out;
        load(pulsetest::loadStereoNullSink(kOut));
        load(c.monoMicrophone ? pactl({"load-module", "module-null-sink", "sink_name=" + kMic, "rate=48000", "channels=1"})
                              : pulsetest::loadStereoNullSink(kMic));
        // The computer-sound device, as its installer sets it up.
        load(pulsetest::loadStereoNullSink(kSystemAudioSinkName, QStringLiteral("glimtra.device.uid=") + kSystemAudioDeviceUID));
        systemModule = modules.last();
        ASSERT_EQ(pactl({"set-default-sink", kOut}).code, 0);
        ASSERT_EQ(pactl({"set-default-source", kMic + QStringLiteral(".monitor")}).code, 0);
        play({QStringLiteral("-ac"), QStringLiteral("2")}, kComputerTone, {}); // to the default output
        play({QStringLiteral("-ac"), c.monoMicrophone ? QStringLiteral("1") : QStringLiteral("2")}, kMicTone, kMic);
        ASSERT_TRUE(testsupport::waitUntil([&] { return (before = heard(kOut)).both() > 1000; }, 30000))
            << "the computer's tone is not on the output before the program runs: " << before.both();
    }
    void TearDown() override
    {
        program.reset();
        first.reset();
        for (QProcess* p : players) {
            p->kill();
            p->waitForFinished();
            delete p;
        }
        pulsetest::restoreServer(oldSink, oldSource, modules);
    }
    void load(const pulsetest::Pactl& r)
    {
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
        modules.append(r.out);
    }
    // A sine of amplitude 1/8 for as long as the test runs (the player paces itself).
    void play(const QStringList& channels, double frequency, const QString& sink)
    {
        auto* p = new QProcess;
        QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                         QStringLiteral("sine=f=%1:r=48000:d=600").arg(frequency)};
        args << channels << QStringLiteral("-f") << QStringLiteral("pulse") << QStringLiteral("-buffer_duration") << QStringLiteral("50");
        if (!sink.isEmpty())
            args << QStringLiteral("-device") << sink;
        args << QStringLiteral("tone %1").arg(frequency);
        p->setStandardInputFile(QProcess::nullDevice());
        p->start(QStringLiteral("ffmpeg"), args);
        ASSERT_TRUE(p->waitForStarted());
        players.append(p);
    }
    std::unique_ptr<Recorder> startProgram(const QString& root)
    {
        // GLIMTRA_HD_UNDER_TEST names another build's program to drive instead of this build's.
        auto r = std::make_unique<Recorder>(root, qEnvironmentVariable("GLIMTRA_HD_UNDER_TEST", QStringLiteral(GLIMTRA_HD)),
                                            QStringLiteral(GLIMTRA_CTL));
        EXPECT_TRUE(r->start({QStringLiteral("-kLoggingAudio"), QStringLiteral("YES")})) << r->output().toStdString();
        return r;
    }
    // Waits until the computer's tone is heard on the sink at its level from before, then answers
    // the level of the next second (the first may have caught the sound coming in).
    Levels waitHeardOn(const QString& sink)
    {
        Levels l;
        if (testsupport::waitUntil([&] { return std::abs((l = heard(sink)).both() / before.both() - 1) < kSameLevel; }, 30000))
            l = heard(sink);
        return l;
    }
    void expectSameLevel(const Levels& l, const char* when)
    {
        EXPECT_NEAR(l.both() / before.both(), 1.0, kSameLevel)
            << when << ": the computer's tone is heard at " << l.both() << ", " << before.both() << " before the program ran";
    }
    static std::string levels(const Levels& l) { return std::to_string(int(l.left)) + "/" + std::to_string(int(l.right)); }

    std::unique_ptr<pulsetest::ServerLock> soundLock;
    XSessionLock xlock;
    QTemporaryDir dir;
    QStringList modules;
    QString systemModule, oldSink, oldSource;
    QList<QProcess*> players;
    Levels before;
    std::unique_ptr<Recorder> first, program;
};

TEST_P(ProgramPlayThrough, TheComputerIsHeardOnTheRealOutputAndEveryTrackHasItsSound)
{
    const Case& c = GetParam();
    const QString root = dir.filePath(QStringLiteral("user"));
    auto recordInto = [](Recorder& r, const QString& movie) {
        r.ctl({QStringLiteral("set"), QStringLiteral("countdownTimerEnabled"), QStringLiteral("false")});
        ASSERT_EQ(r.ctl({QStringLiteral("start"), QStringLiteral("--file"), movie}).status, 0);
        ASSERT_EQ(r.ctl({QStringLiteral("wait"), QStringLiteral("recording"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
    };
    if (c.before != Before::Nothing) {
        // A run killed in a take, the output switched: nothing was put back.
        first = startProgram(root);
        ASSERT_TRUE(first->running());
        recordInto(*first, QFileInfo(first->movies()).absoluteFilePath() + QStringLiteral("/killed.mov"));
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(testsupport::waitUntil([&] { return defaultSink() == kSystemAudioSinkName; }, 30000)) << defaultSink().toStdString();
        if (c.before == Before::CrashedRun) {
            // A crash puts the user's output back as the program dies, before any next start.
            ::kill(pid_t(first->pid()), SIGSEGV);
            ASSERT_TRUE(testsupport::waitUntil([&] { return !first->running(); }, 30000));
            EXPECT_TRUE(testsupport::waitUntil([&] { return defaultSink() == kOut; }, 15000))
                << "the crashed run left " << defaultSink().toStdString() << " the default output";
        } else {
            first->kill();
            ASSERT_EQ(defaultSink(), kSystemAudioSinkName);
        }
    }
    // (A crashed run's next start would ask about its crash report: the program starts afresh.)
    const bool fresh = c.before == Before::KilledRunOtherSettings || c.before == Before::CrashedRun;
    program = startProgram(fresh ? dir.filePath(QStringLiteral("fresh")) : root);
    ASSERT_TRUE(program->running());
    const qint64 pid = program->pid();

    // Idle, the preview on: the user's output is the default (the one the killed run left is
    // put back), and the computer's sound is heard there as it was.
    QStringList playedTo;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !(playedTo = sinksPlayedByProcess(pid)).isEmpty(); }, 30000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return defaultSink() != kSystemAudioSinkName; }, 30000)) << defaultSink().toStdString();
    const QString real = defaultSink();
    ASSERT_NE(real, kMic) << "the microphone made the default output";
    if (c.before != Before::KilledRunOtherSettings)
        EXPECT_EQ(real, kOut) << "the output the user had";
    const Levels idle = waitHeardOn(real);
    expectSameLevel(idle, "idle");
    EXPECT_EQ(defaultSink(), real) << "idle, the program made another output the default";

    // A take: the computer's sound goes to the computer-sound device and the program plays it
    // through to the user's output, never into that device (it would be recorded again).
    const QString movie = QFileInfo(program->movies()).absoluteFilePath() + QStringLiteral("/take.mov");
    recordInto(*program, movie);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(testsupport::waitUntil([&] { return defaultSink() == kSystemAudioSinkName; }, 30000)) << defaultSink().toStdString();
    ASSERT_TRUE(testsupport::waitUntil([&] { return (playedTo = sinksPlayedByProcess(pid)).contains(real); }, 30000))
        << playedTo.join(u' ').toStdString();
    EXPECT_FALSE(playedTo.contains(kSystemAudioSinkName)) << playedTo.join(u' ').toStdString();
    EXPECT_FALSE(playedTo.contains(kMic)) << "played through into the microphone";
    Levels recording = waitHeardOn(real);
    double longestSilence = 0;
    if (c.deviceGoesMidTake) {
        // The device is unloaded while the output's monitor is read: the user's output comes
        // back at once, so the computer's tone is missing from it only for a moment (without
        // the put-back it stays away for good; put back after the pipe has been taken down, it
        // stays away for the seconds that takes).
        const std::vector<int16_t> s = readMonitor(kOut, 6.0, [&] { ASSERT_EQ(pactl({"unload-module", systemModule}).code, 0); });
        modules.removeAll(systemModule);
        ASSERT_FALSE(s.empty());
        constexpr size_t kBlock = kRate / 100;
        size_t run = 0, longest = 0;
        for (size_t at = 0; at + kBlock <= s.size() / 2; at += kBlock) {
            run = rms(s, at, kBlock).both() < before.both() / 4 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        longestSilence = double(longest * kBlock) / kRate;
        EXPECT_LT(longestSilence, 1.5) << "the computer's tone was missing from the output for " << longestSilence << " s";
        EXPECT_EQ(defaultSink(), kOut) << "the output the user had, while the take goes on";
        recording = waitHeardOn(kOut);
    } else {
        recording = rms(readMonitor(real, 3.0));
    }
    expectSameLevel(recording, "recording");
    ASSERT_EQ(program->ctl({QStringLiteral("stop")}).status, 0);
    ASSERT_EQ(program->ctl({QStringLiteral("wait"), QStringLiteral("idle"), QStringLiteral("--timeout"), QStringLiteral("60")}).status, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo(movie).size() > 0; }, 60000));
    // The take over, the user's output is the default again.
    EXPECT_TRUE(testsupport::waitUntil([&] { return defaultSink() == real; }, 30000)) << defaultSink().toStdString();

    // Every track has its sound: the microphone's in both channels, the computer's without the
    // microphone's (its play-through is not recorded again).
    const TakeSound t = soundOf(movie);
    EXPECT_EQ(t.tracks, 2);
    EXPECT_GT(t.micLeft, 0.05);
    EXPECT_GT(t.micRight, 0.05);
    EXPECT_NEAR(t.micLeft, t.micRight, 0.2 * std::max(t.micLeft, t.micRight)) << "the microphone's tone in one channel only";
    if (!c.deviceGoesMidTake)
        EXPECT_GT(t.computer, 0.05);
    EXPECT_LT(t.micInComputer, 0.01) << "the microphone is in the computer's track";

    // A normal quit leaves the user's output the default.
    ASSERT_TRUE(program->quit());
    EXPECT_EQ(defaultSink(), real);
    const Levels after = waitHeardOn(real);
    expectSameLevel(after, "after the quit");
    std::cout << "[heard on " << real.toStdString() << "] before " << levels(before) << ", idle " << levels(idle) << ", recording "
              << levels(recording) << ", after the quit " << levels(after) << "; microphone track " << t.micLeft << "/" << t.micRight
              << ", computer track " << t.computer << " (microphone in it " << t.micInComputer << ")";
    if (c.deviceGoesMidTake)
        std::cout << "; silent for " << longestSilence << " s as the device went";
    std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramPlayThrough,
                         ::testing::Values(Case{"Idle", Before::Nothing, false, false}, Case{"AfterAKill", Before::KilledRun, false, false},
                                           Case{"AfterAKillWithNewSettings", Before::KilledRunOtherSettings, false, false},
                                           Case{"AfterACrash", Before::CrashedRun, false, false},
                                           Case{"MonoMicrophone", Before::Nothing, true, false},
                                           Case{"DeviceGoesMidTake", Before::Nothing, false, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace apphearing
