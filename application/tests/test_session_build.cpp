// The capture session on the stand-in stages: what a build asks of the pipeline, the temporary
// movie and what a failed build leaves, the delayed rebuild, the capture area, the overlays kept
// in step with the preset, the audio recorder, pause and sleep, and the stops.
#include "test_session_support.h"

#include "EventTap.h"
#include "HostTime.h"
#include "KeyboardCompositor.h"
#include "MediaCheckpointer.h"
#include "NotificationCenter.h"
#include "Watermark.h"
#include "WatermarkCompositor.h"
#include "CompositorRegistry.h"
#include "CameraCompositor.h"
#include "CameraDevices.h"
#include "RecordingImageCache.h"
#include "RecordingServices.h"
#include "MovingAverage.h"
#include "VMRAudioPipe.h"

#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <thread>

using namespace sessiontest;

namespace {
// An older movie at the path and its saved entry in the recordings, or null where a step failed.
Recording* olderRecordingAt(const QString& path, ObjectContext& recordings)
{
    // Opening a file for writing does not create its folder, so the folder is made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile old(path);
    if (!old.open(QIODevice::WriteOnly) || old.write("an older movie") < 0)
        return nullptr;
    old.close();
    // The entry counts only once it is saved; a failed save gives null like a failed write, so
    // callers need a single check.
    Recording* earlier = Recording::createWithMovie(path, &recordings);
    VMRError e;
    return earlier && recordings.save(&e) ? earlier : nullptr;
}

// Seconds as a QTTime in units of VMR_USECONDS_TIMESCALE; what is smaller than one unit is cut
// off.
QTTime ticks(double seconds)
{
    QTTime t;
    t.timeValue = int64_t(seconds * VMR_USECONDS_TIMESCALE);
    t.timeScale = long(VMR_USECONDS_TIMESCALE);
    return t;
}

// Writes a picture of one opaque colour and returns its path, so that the call can stand directly
// as the argument of addWatermarkWithFile.
QString writeImage(const QString& path, int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(qRgb(200, 30, 30));
    image.save(path);
    return path;
}

// A key press with only its type, text and key symbol filled in; the other fields keep their
// defaults.
TapEvent key(const QString& characters, uint32_t keySym)
{
    TapEvent e;
    e.type = TapEventType::KeyDown;
    e.characters = characters;
    e.keySym = keySym;
    return e;
}
} // namespace

TEST(SessionFigures, RecordingTimeTrackLagsAndTheRoundedArea)
{
    vmr_useconds();
    // 3725 seconds are 1 × 3600 + 2 × 60 + 5. The next line shows that fractions are cut, not
    // rounded: 59.9 stays at 59 and does not become a minute.
    EXPECT_EQ(Capture::formatQTTimeAsHMS(ticks(3725)), QStringLiteral("01:02:05"));
    EXPECT_EQ(Capture::formatQTTimeAsHMS(ticks(59.9)), QStringLiteral("00:00:59"));
    // A default time gives a null string, which callers can tell from a recording at 00:00:00.
    EXPECT_TRUE(Capture::formatQTTimeAsHMS(QTTime{}).isNull());

    // Audio that starts before the pipeline is shifted back, audio that starts late forward, by
    // exactly the difference, and each track back by its pipe's latency; start times hours
    // apart do not overflow.
    struct LagCase {
        // The first four fields are inputs and the last three the expected results, all in
        // seconds.
        double pipelineStart, audioStart, micLatency, systemLatency;
        double offset, mic, system;
    };
    const double hours = 5 * 3600.0;
    // In the third case the audio starts 3.0 s late: the microphone lag is 3.0 − 0.025 = 2.975 and
    // the system lag 3.0 − 0.05 = 2.95. The fourth starts 3.0 s early, and the latency is still
    // subtracted: −3.0 − 0.025 = −3.025. The start times are unsigned, so the difference has to be
    // taken in a way that can go below zero.
    for (const LagCase c : {LagCase{10.0, 9.8, 0, 0, -0.2, -0.2, -0.2}, LagCase{10.0, 10.2, 0, 0, 0.2, 0.2, 0.2},
                            LagCase{hours, hours + 3.0, 0.025, 0.05, 3.0, 2.975, 2.95},
                            LagCase{hours + 3.0, hours, 0.025, 0, -3.0, -3.025, -3.0}}) {
        SCOPED_TRACE(c.audioStart - c.pipelineStart);
        QTTime mic, system;
        // Latencies come in the scale of the sound, here 48000, so 0.025 s is 1200 units; the lags
        // come back in VMR_USECONDS_TIMESCALE, so the function has to convert between the two.
        mic.timeValue = int64_t(c.micLatency * 48000);
        mic.timeScale = 48000;
        system.timeValue = int64_t(c.systemLatency * 48000);
        system.timeScale = 48000;
        const Capture::TrackLags lags = Capture::trackLags(uint64_t(c.pipelineStart * VMR_USECONDS_TIMESCALE),
                                                           uint64_t(c.audioStart * VMR_USECONDS_TIMESCALE), mic, system);
        EXPECT_NEAR(double(lags.offset) / VMR_USECONDS_TIMESCALE, c.offset, 1e-6);
        EXPECT_NEAR(double(lags.mic) / VMR_USECONDS_TIMESCALE, c.mic, 1e-6);
        EXPECT_NEAR(double(lags.systemAudio) / VMR_USECONDS_TIMESCALE, c.system, 1e-6);
    }

    // A 1:1 area 1001 wide on a grabber that rounds widths to 32 grows evenly on both sides.
    auto round32 = [](int w) { return 32 * ((w + 31) / 32); };
    // (1001 + 31) / 32 is 32 in whole numbers, so the width becomes 1024. The 23 extra points are
    // split into 11.5 on each side, which moves the left edge from 100 to 88.5; the height is left
    // alone.
    EXPECT_EQ(Capture::roundedCaptureArea(QRectF(100, 50, 1001, 500), QSizeF(1001, 500), 32, round32),
              QRectF(100 - 11.5, 50, 1024, 500));
    EXPECT_EQ(Capture::roundedCaptureArea(QRectF(100, 50, 1001, 500), QSizeF(800, 400), 32, round32),
              QRectF(100, 50, 1001, 500)) << "not 1:1: the grabber scales";
    // A width that is already a multiple stays: (1024 + 31) / 32 is again 32, so nothing is added
    // and the origin does not move.
    EXPECT_EQ(Capture::roundedCaptureArea(QRectF(100, 50, 1024, 500), QSizeF(1024, 500), 32, round32),
              QRectF(100, 50, 1024, 500));
    // A rounding of 0 switches the step off, even though the function passed along would have
    // changed the width.
    EXPECT_EQ(Capture::roundedCaptureArea(QRectF(100, 50, 1001, 500), QSizeF(1001, 500), 0, round32),
              QRectF(100, 50, 1001, 500)) << "no rounding needed";
}

using SessionBuild = SessionTest;

TEST_F(SessionBuild, ARecordingBuildsItsMovieInTheTemporaryFolderAtTheRateAskedFor)
{
    preset()->setVideoFrameRate(0);
    // make(false) builds a recording session, make(true) a preview; both are built and running on
    // return unless the build failed.
    Capture& s = make(false);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.running());
    EXPECT_EQ(s.requestedFrameRate(), 30.0) << "no rate: 30";
    ASSERT_TRUE(s.pipeline());
    EXPECT_TRUE(s.pipeline()->hasCompressor());
    EXPECT_EQ(s.pipeline()->outputSize(), QSizeF(320, 240));
    // The view's restart count goes up once for each pipeline that is built, so these tests use it
    // to count builds.
    EXPECT_EQ(view_.restarts.load(), 1);
    const QString temporary = s.temporaryMovieName();
    // While recording, the movie is named after the final one with an underscore and digits added,
    // and lies in the temporary folder. The final name is used only for the finished recording.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\.mov_[0-9]+$")).match(temporary).hasMatch()) << temporary.toStdString();
    EXPECT_EQ(QFileInfo(temporary).absolutePath(), temporary_);
    EXPECT_TRUE(temporary.contains(QStringLiteral("/Demo.mov_")));
    EXPECT_TRUE(QFileInfo::exists(temporary));
    EXPECT_EQ(s.recordingFilename(), temporary);
    ASSERT_TRUE(s.checkpointer());
    EXPECT_EQ(s.checkpointer()->checkpointTimerInterval(), 60.0);
    EXPECT_EQ(s.recordingTime(), QStringLiteral("00:00:00"));

    // A rebuild with nothing changed keeps the pipeline and its movie.
    const auto pipeline = s.pipeline();
    // The same pipeline pointer, the same movie name and an unchanged count together show that
    // nothing was torn down and built again, which would have started a new movie in the middle of
    // a recording.
    s.rebuildEntirePipeline(true);
    EXPECT_EQ(s.pipeline(), pipeline);
    EXPECT_EQ(s.temporaryMovieName(), temporary);
    EXPECT_EQ(view_.restarts.load(), 1);
}

TEST_F(SessionBuild, AHiddenPreviewCapturesAtOneFrameASecondWithoutAMovie)
{
    presets_.previewShown = false;
    // A rate other than 1, so that the check below shows the hidden preview overriding the preset
    // and not just passing its rate on.
    preset()->setVideoFrameRate(25);
    Capture& s = make(true);
    ASSERT_TRUE(s.running());
    EXPECT_EQ(s.requestedFrameRate(), 1.0);
    EXPECT_FALSE(s.movie());
    EXPECT_FALSE(s.checkpointer());
    EXPECT_FALSE(s.pipeline()->hasCompressor());
    EXPECT_TRUE(s.windowOverlay());
    EXPECT_EQ(s.recordingTime(), QStringLiteral("00:00:00"));
    EXPECT_TRUE(temporaryFiles().isEmpty());
    EXPECT_EQ(s.stop(), nullptr) << "a preview makes no recording";
    EXPECT_TRUE(recordings().isEmpty());
}

// The reason ends the alert's sentence; one that is a sentence of its own keeps its single stop.
TEST_F(SessionBuild, AFailedBuildLeavesNoFilesAndSaysUnableToStartRecording)
{
    const QString portalRefusal = QStringLiteral("The screen was not shared with Glimtra HD, so there is nothing to record.");
    struct Case {
        const char* name;
        // A build can fail at two points: when no grabber is made at all, or when the one that was
        // made reports a reason on starting. Both must clean up alike.
        bool failGrabber;
        QString startFailure;
        QString said;
    } cases[] = {
        {"no grabber", true, {}, QStringLiteral("The capture system failed to instantiate.")},
        {"a grabber that cannot start", false, portalRefusal, portalRefusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stages_.failGrabber = c.failGrabber;
        stages_.grabberStartFailure = c.startFailure;
        // The presenter keeps its alerts across the cases, so each case compares with the count
        // before it.
        const qsizetype before = alerts_.shown().size();
        // An empty file already holds the final name when the session is built, and the failed
        // build has to remove it along with its own temporary movie.
        QDir().mkpath(QFileInfo(finalName()).absolutePath());
        QFile placeholder(finalName());
        ASSERT_TRUE(placeholder.open(QIODevice::WriteOnly));
        placeholder.close();
        // A failed build does not throw: the session is still returned, not running and marked to
        // abort, and the alert has been shown by then.
        Capture& s = make(false);
        EXPECT_FALSE(s.running());
        EXPECT_TRUE(s.shouldAbort());
        EXPECT_FALSE(s.movie());
        EXPECT_TRUE(temporaryFiles().isEmpty()) << temporaryFiles().join(u' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(finalName())) << "the placeholder goes too";
        EXPECT_TRUE(recordings().isEmpty());
        ASSERT_EQ(alerts_.shown().size(), before + 1);
        const ScriptedAlertPresenter::Shown alert = alerts_.shown().constLast();
        EXPECT_EQ(alert.messageText, QStringLiteral("Unable to start recording"));
        EXPECT_EQ(alert.informativeText, QStringLiteral("Glimtra HD was unable to capture because of an error.  The error was ") + c.said);
        EXPECT_EQ(alert.buttons, (QStringList{QStringLiteral("OK"), QStringLiteral("Support ticket")}));
    }
}

TEST_F(SessionBuild, RebuildRequestsCloseTogetherMakeOneBuildAfterTheLast)
{
    Capture& s = make(true);
    ASSERT_EQ(view_.restarts.load(), 1);
    // A rebuild with nothing changed keeps the pipeline and would not raise the count, so the size
    // is changed to make the build visible.
    preset()->setVideoSize(QSizeF(640, 480));
    s.schedulePipelineRebuildInFuture();
    runEventsFor(0.05);
    // This request starts the wait again, so the build is counted from the last request and not
    // from the first.
    s.schedulePipelineRebuildInFuture();
    runEventsFor(0.07);
    EXPECT_EQ(view_.restarts.load(), 1) << "0.12 s after the first request, 0.07 s after the second";
    EXPECT_TRUE(runEventsFor(1.0, [&] { return view_.restarts.load() == 2; }));
    // Time for a leftover build of the first request to show itself, if the two had not been
    // merged.
    runEventsFor(0.3);
    EXPECT_EQ(view_.restarts.load(), 2);
    EXPECT_EQ(s.pipeline()->outputSize(), QSizeF(640, 480));
    s.schedulePipelineRebuildInFuture();
    // The request is withdrawn before any event runs; the 0.3 s after it are longer than the wait
    // needs to be for a build to appear.
    s.cancelPipelineRebuild();
    runEventsFor(0.3);
    EXPECT_EQ(view_.restarts.load(), 2);
}

TEST_F(SessionBuild, WatermarksFollowThePresetOneCompositorEach)
{
    Watermark* a = preset()->addWatermarkWithFile(writeImage(dir_.filePath(QStringLiteral("a.png")), 40, 20), QRectF(0, 0, 0.2, 0.2));
    Watermark* b = preset()->addWatermarkWithFile(writeImage(dir_.filePath(QStringLiteral("b.png")), 40, 20), QRectF(0.5, 0.5, 0.2, 0.2));
    ASSERT_TRUE(a && b);
    Capture& s = make(false);
    ASSERT_EQ(s.watermarks().size(), 2);
    CompositorRegistry& registry = s.pipeline()->compositors();
    // Compositors are registered under "Watermark-" and the watermark's url, so the prefix filters
    // out the mouse and other compositors. The names are read again at each call.
    auto registeredWatermarks = [&] { return registry.registeredNames().filter(QStringLiteral("Watermark-")); };
    EXPECT_EQ(registeredWatermarks(), (QStringList{QStringLiteral("Watermark-") + a->url(), QStringLiteral("Watermark-") + b->url()}));
    EXPECT_TRUE(registry.registeredNames().contains(QStringLiteral("MouseCompositor")));
    const int all = int(registry.registeredNames().size());
    // Held to compare identities later: after the next synchronisation the remaining watermark
    // must still have this very object, not a new one with the same url.
    const auto keep = s.watermarkCompositorFor(b->url());
    ASSERT_TRUE(keep);

    // The deletion is processed in the context before the session compares its compositors with
    // the preset.
    context_->deleteObject(a);
    context_->processPendingChanges();
    s.synchronizeWatermarkCompositorsWithPreset();
    EXPECT_EQ(registeredWatermarks(), QStringList{QStringLiteral("Watermark-") + b->url()});
    EXPECT_EQ(int(registry.registeredNames().size()), all - 1) << "exactly the removed watermark's compositor went";
    ASSERT_EQ(s.watermarks().size(), 1);
    EXPECT_EQ(s.watermarks()[0], keep);
    EXPECT_TRUE(keep->enabled());

    // Added while the session is already running. The total returns to its first value, one
    // compositor gone and one come, so no duplicate was made for the watermark that stayed.
    Watermark* c = preset()->addWatermarkWithFile(writeImage(dir_.filePath(QStringLiteral("c.png")), 40, 20), QRectF(0.1, 0.5, 0.2, 0.2));
    s.synchronizeWatermarkCompositorsWithPreset();
    EXPECT_EQ(int(registry.registeredNames().size()), all);
    ASSERT_TRUE(s.watermarkCompositorFor(c->url()));
    EXPECT_TRUE(s.watermarkCompositorFor(c->url())->enabled());
}

TEST_F(SessionBuild, AHiddenHotKeyShowsInNeitherCaptionWhileTheNextKeyDoes)
{
    preset()->setUndoable(QStringLiteral("showKeyboardInRecording"), true);
    // The view decides which keys are hidden; here it is the letter h.
    view_.ignore = [](const TapEvent* e) { return e->characters == QLatin1String("h"); };
    Capture& s = make(false);
    auto keyboard = s.keyboard();
    ASSERT_TRUE(keyboard);
    EXPECT_TRUE(keyboard->enabled());
    const TapEvent hidden = key(QStringLiteral("h"), 'h'), shown = key(QStringLiteral("x"), 'x');
    // The hidden key comes first, while the caption is empty, so any trace of it would show. It is
    // sent with both 10 and 11, and neither may add text.
    s.eventTapController(nullptr, &hidden, 10);
    EXPECT_EQ(keyboard->stringForDisplay(), QString());
    s.eventTapController(nullptr, &hidden, 11);
    EXPECT_EQ(keyboard->stringForDisplay(), QString());
    s.eventTapController(nullptr, &shown, 10);
    EXPECT_EQ(keyboard->stringForDisplay(), QStringLiteral("x"));
    // The second call for the same key must not add to the caption: it stays "x" and does not
    // become "xx".
    s.eventTapController(nullptr, &shown, 11);
    EXPECT_EQ(keyboard->stringForDisplay(), QStringLiteral("x"));
}

TEST_F(SessionBuild, AStopHandsTheMovieOverWithTheRetakesCutAndAnAbortLeavesNoFile)
{
    Capture& s = make(false);
    const QString temporary = s.temporaryMovieName();
    // The finish time below is built on this value, so a pipeline that never started, with a start
    // of 0, ends the test here.
    const uint64_t start = s.pipeline()->timeWhenPipelineStarted();
    ASSERT_NE(start, 0u);
    s.setUseRecordingSummaryForName(false);
    // An absolute time, 10 seconds after the pipeline started. The recording carries it as the
    // distance from that start, which is why the value checked below is exactly 10 seconds.
    s.setTimeToFinishRecording(start + uint64_t(10 * VMR_USECONDS_TIMESCALE));
    // Needed for a recording to come out at all: the last part of this test stops without a
    // picture and gets null.
    recordAPicture(s);
    Recording* r = s.stop();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->finalName(), finalName());
    EXPECT_EQ(r->movie(), s.movie());
    EXPECT_EQ(r->videoCapture(), s.pipeline());
    EXPECT_FALSE(r->audioCapture()) << "closed by the stop";
    EXPECT_EQ(r->uSecondsToTrimFromEnd(), int64_t(10 * VMR_USECONDS_TIMESCALE));
    EXPECT_EQ(r->micTrackID(), -1);
    EXPECT_EQ(r->sysAudioTrackID(), -1);
    EXPECT_EQ(r->micTrackLag(), 0);
    EXPECT_EQ(recordings().size(), 1);
    EXPECT_TRUE(QFileInfo::exists(temporary));
    EXPECT_FALSE(s.running());

    // No retake: no cut.
    session_.reset();
    Capture& second = make(false);
    second.setUseRecordingSummaryForName(false);
    recordAPicture(second);
    Recording* uncut = second.stop();
    ASSERT_TRUE(uncut);
    EXPECT_EQ(uncut->uSecondsToTrimFromEnd(), 0);

    session_.reset();
    Capture& aborted = make(false);
    const QString abortedMovie = aborted.temporaryMovieName();
    ASSERT_TRUE(QFileInfo::exists(abortedMovie));
    // Once marked this way, a stop gives no recording and removes the temporary movie, so the
    // count stays at the two earlier takes.
    aborted.setAbortOnly();
    EXPECT_EQ(aborted.stop(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(abortedMovie));
    EXPECT_EQ(recordings().size(), 2);

    // A take stopped before its first picture leaves nothing either, and the user is told.
    session_.reset();
    Capture& empty = make(false);
    empty.setUseRecordingSummaryForName(false);
    const QString emptyMovie = empty.temporaryMovieName();
    EXPECT_EQ(empty.stop(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(emptyMovie));
    EXPECT_EQ(recordings().size(), 2);
    // This alert comes from the event loop after stop has returned, unlike the one of a failed
    // build, so it has to be waited for.
    ASSERT_TRUE(runEventsFor(10, [&] { return !alerts_.shown().isEmpty(); }));
    EXPECT_EQ(alerts_.shown().constLast().messageText, QStringLiteral("Nothing was recorded"));
}

TEST_F(SessionBuild, AnAsynchronousStopAnswersOnceOnTheMainThread)
{
    Capture& s = make(false);
    s.setUseRecordingSummaryForName(false);
    // Both callbacks are required, and a missing one is refused before the stop begins, so the
    // session goes on recording and can be stopped properly afterwards.
    EXPECT_THROW(s.initiateAsyncStop(nullptr, [](const VMRError&) {}), VMRException);
    try {
        s.initiateAsyncStop([](Recording*) {}, nullptr);
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("NoArg"));
        EXPECT_EQ(e.reason(), QStringLiteral("You must supply a errorInvoke"));
    }
    EXPECT_TRUE(s.running()) << "refused before anything changed";

    recordAPicture(s);
    // The callbacks write to these locals by reference, so the test must run events until the stop
    // has finished before it returns. The third counter takes either callback of the second
    // request.
    std::atomic<int> successes{0}, errors{0}, seconds{0};
    Recording* got = nullptr;
    bool onMain = false;
    s.initiateAsyncStop(
        [&](Recording* r) {
            got = r;
            onMain = isMainThread();
            ++successes;
        },
        [&](const VMRError&) { ++errors; });
    s.initiateAsyncStop([&](Recording*) { ++seconds; }, [&](const VMRError&) { ++seconds; });
    // Waits for the answer and also for the end of the stop, since the flag may still be set while
    // the callback runs.
    EXPECT_TRUE(runEventsFor(10, [&] { return successes.load() == 1 && !s.asyncStopInProgress(); }));
    // A callback that fired twice, or a late one of the ignored request, would show up here.
    runEventsFor(0.2);
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(seconds.load(), 0) << "the second request was ignored";
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->movie(), s.movie());
    EXPECT_FALSE(s.captureGuide());
}

// The grabber asks for the area before every frame on its own thread; the pointer (a round trip
// to the X server) is asked by the session's timer, never by those questions once an area exists.
TEST_F(SessionBuild, TheCaptureThreadsQuestionsAnswerTheTimersAreaWithoutAskingForThePointer)
{
    const std::thread::id self = std::this_thread::get_id();
    // Shared with the closure that is installed below, which can outlive this function, so the
    // counter must not be a local that goes away with it.
    auto asked = std::make_shared<std::atomic<int>>(0);
    // A copy of the current services with one function replaced. The original pointer function is
    // kept and still called, so the session gets real answers and only the calls are counted.
    PresetServices services = *PresetServices::current();
    const auto pointer = services.pointerLocation;
    services.pointerLocation = [pointer, asked, self] {
        // Only calls on this thread count, and the per-frame questions below are asked from it as
        // well.
        if (std::this_thread::get_id() == self)
            ++*asked;
        return pointer();
    };
    // Installed before the session is made, so that the build already works with the counting
    // version.
    PresetServices::install(std::make_shared<const PresetServices>(services));
    preset()->setCaptureArea(QRectF(40, 30, 320, 240));
    preset()->setMouseFollowMode(2); // an area that follows the pointer: the timer asks where it is
    // A preview: the same per-frame questions, without the recording's texture-width rounding.
    Capture& s = make(true);
    ASSERT_TRUE(s.running());
    ASSERT_TRUE(s.pipeline());
    s.calculateCaptureArea(); // what every tick of the session's timer does
    ASSERT_FALSE(s.lastCaptureArea().isEmpty());
    // Taken after the area exists; up to here the pointer may be asked, from here on it may not.
    const int before = asked->load();
    EXPECT_GT(before, 0) << "the timer's work asks for the pointer";
    for (int frame = 0; frame < 5; ++frame) {
        // The rectangle passed in is empty, so the area that comes back cannot have been taken
        // from it.
        const QRectF area = s.willCaptureFrom(IntRect{});
        EXPECT_EQ(area, s.lastCaptureArea());
        EXPECT_EQ(s.captureRect(*s.pipeline()), area);
    }
    EXPECT_EQ(asked->load(), before) << "per-frame questions asked for the pointer";
}

TEST_F(SessionBuild, ABusyRecorderLockAnswersNilAfterAboutAFrame)
{
    Capture& s = make(true);
    std::atomic<bool> held{false}, release{false};
    // The thread holds the lock until release is set. Between here and the join only EXPECT may be
    // used: an ASSERT would return from the test with the thread still joinable, and the
    // destructor of std::thread then ends the program.
    std::thread holder([&] {
        std::lock_guard guard(s.audioRecorderLock());
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Without this wait the main thread could try the lock before the holder has it, and would get
    // an answer at once.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(s.audioRecorderWithTryLockCouldReturnNil(), nullptr);
    const qint64 waited = t.elapsed();
    // A frame at 60 per second lasts about 16.7 ms, so 15 shows that the lock was waited for. The
    // upper bound is wide, to leave room for a busy machine while still ruling out an endless
    // wait.
    EXPECT_GE(waited, 15);
    EXPECT_LT(waited, 500);
    // Asked while the lock is still held: the level reads as silence instead of holding up the
    // caller.
    EXPECT_EQ(s.globalAudioLevel(), 0.0f);
    // Has to come before the join, which would otherwise wait forever.
    release = true;
    holder.join();
}

TEST_F(SessionBuild, AUserPauseSurvivesSleepAndASleepPauseEndsWithTheWake)
{
    Capture& s = make(false);
    ASSERT_FALSE(s.paused());
    s.goingToSleep();
    EXPECT_TRUE(s.paused());
    s.wakingUp();
    EXPECT_FALSE(s.paused()) << "the sleep's own pause ends with the wake";

    // pause is a switch: this call pauses, and the same call at the end of the test resumes.
    s.pause();
    ASSERT_TRUE(s.paused());
    // The session is already paused, so the sleep has no pause of its own for the wake to end.
    s.goingToSleep();
    s.wakingUp();
    EXPECT_TRUE(s.paused()) << "the user's pause stays";
    s.pause();
    EXPECT_FALSE(s.paused());
}

TEST_F(SessionBuild, AMonitorChangeKeepsTheRecorderAndAMicrophoneChangeReplacesIt)
{
    ScriptedSound sound;
    // The first flag marks a device that records, the second one that plays: the microphones are
    // true and false, the speakers false and true.
    AudioDevice::Ptr first = sound.add(QStringLiteral("mic-one"), true, false);
    AudioDevice::Ptr second = sound.add(QStringLiteral("mic-two"), true, false);
    AudioDevice::Ptr speakers = sound.add(QStringLiteral("speakers"), false, true);
    sound.backend->setDefaultDevice(AudioDefaultDevice::Output, speakers->deviceID());
    // Set before the session is made, so that its first recorder is built on this microphone.
    preset()->setMicrophoneDevice(first);
    preset()->setCaptureMicEnabled(true);
    Capture& s = make(true);
    int changes = 0;
    const auto token = NotificationCenter::defaultCenter().addObserver(kVMRAudioRecorderChanged, &s, [&](const Notification&) {
        EXPECT_TRUE(isMainThread());
        ++changes;
    });
    const auto recorder = s.audioRecorder();
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->microphoneDeviceName(), QStringLiteral("mic-one"));
    EXPECT_EQ(s.audioRecorderStateMomento(), preset()->audioRecorderStateMomento());
    EXPECT_TRUE(alerts_.shown().isEmpty());
    runEventsFor(0.1);
    // The events before this line deliver what the build itself posted, so that the count from
    // here on belongs to the changes made below.
    changes = 0;

    preset()->setUndoable(QStringLiteral("monitorMicAudio"), true);
    s.resetAudioRecorder();
    // The same recorder is adjusted in place and no notification is sent, so observers of the
    // recorder have nothing to look up again.
    EXPECT_EQ(s.audioRecorder(), recorder);
    EXPECT_TRUE(recorder->monitorMic());
    runEventsFor(0.1);
    EXPECT_EQ(changes, 0);

    preset()->setMicrophoneDevice(second);
    s.resetAudioRecorder();
    ASSERT_TRUE(s.audioRecorder());
    EXPECT_NE(s.audioRecorder(), recorder);
    EXPECT_EQ(s.audioRecorder()->microphoneDeviceName(), QStringLiteral("mic-two"));
    EXPECT_TRUE(runEventsFor(1, [&] { return changes >= 1; }));
    // The closure writes to a local counter, so it is removed before that goes out of scope.
    NotificationCenter::defaultCenter().removeObserver(token);
    // The session belongs to the fixture and would outlive the local sound devices, so it is ended
    // while they still exist.
    session_.reset();
}

namespace {
// A microphone the preset records and the speakers the system plays to.
struct MicrophoneAndSpeakers {
    explicit MicrophoneAndSpeakers(Preset* preset)
    {
        // The members below are initialised before this body runs, in their order of declaration:
        // sound first, then the two devices that are added to it.
        sound.backend->setDefaultDevice(AudioDefaultDevice::Output, speakers->deviceID());
        preset->setMicrophoneDevice(mic);
        preset->setCaptureMicEnabled(true);
    }
    ScriptedSound sound;
    AudioDevice::Ptr mic = sound.add(QStringLiteral("mic-one"), true, false);
    AudioDevice::Ptr speakers = sound.add(QStringLiteral("speakers"), false, true);
};

// The blocks the session's microphone pipe reads its device in; -1 without a pipe.
int32_t micBlockFrames(Capture& s)
{
    const auto r = s.audioRecorder();
    // The −1 lets callers test for a block size above 0 and so fail on a missing recorder or pipe
    // without following a null pointer.
    return r && r->micPipe() ? int32_t(r->micPipe()->inputBlockFrames()) : -1;
}
} // namespace

TEST_F(SessionBuild, APreviewMetersWithLongSoundBlocksUntilItIsMonitored)
{
    // Set up before the session so that it finds the devices, and outlived by it unless the
    // session is reset at the end, as is done here.
    MicrophoneAndSpeakers devices(preset());
    const auto queue = micBlockFrames;
    Capture& preview = make(true);
    const auto recorder = preview.audioRecorder();
    const int32_t metering = queue(preview);
    ASSERT_GT(metering, 0);

    preset()->setUndoable(QStringLiteral("monitorMicAudio"), true);
    preview.resetAudioRecorder();
    // The recorder stays while its microphone is now read in shorter blocks: a preview writes no
    // track, so the change of block size leaves no gap in one.
    EXPECT_EQ(preview.audioRecorder(), recorder);
    EXPECT_TRUE(recorder->monitorMic());
    const int32_t heard = queue(preview);
    EXPECT_GT(heard, 0);
    EXPECT_LT(heard, metering) << "what is heard is not held back by long blocks";
    session_.reset();
}

TEST_F(SessionBuild, ARecordingNobodyHearsReadsLongSoundBlocksAndKeepsItsPipesWhenMonitoringComesOn)
{
    MicrophoneAndSpeakers devices(preset());
    const auto blocks = micBlockFrames;

    // A monitored recording comes first, only to learn the block size used when someone listens;
    // the second recording is measured against it.
    preset()->setUndoable(QStringLiteral("monitorMicAudio"), true);
    const int32_t own = blocks(make(false));
    ASSERT_GT(own, 0);
    session_.reset();

    preset()->setUndoable(QStringLiteral("monitorMicAudio"), false);
    Capture& recording = make(false);
    const auto recorder = recording.audioRecorder();
    ASSERT_TRUE(recorder && recorder->audioRecorder()) << "the recording writes a microphone track";
    VMRAudioPipe* pipe = recorder->micPipe();
    const int32_t unheard = blocks(recording);
    EXPECT_GT(unheard, own) << "an unmonitored recording wakes the sound threads less often";
    // The averaged queue spans the same stretch of sound at either block size.
    ASSERT_TRUE(pipe && pipe->averageRate());
    // The window holds as many blocks as make up 51200 frames: blocks of 512 would need 100 of
    // them, blocks of 1024 only 50. A window of a fixed count would average over a longer time
    // with longer blocks.
    EXPECT_EQ(int64_t(pipe->averageRate()->windowSize()) * unheard, 100 * 512);

    preset()->setUndoable(QStringLiteral("monitorMicAudio"), true);
    recording.resetAudioRecorder();
    EXPECT_EQ(recording.audioRecorder(), recorder);
    EXPECT_TRUE(recorder->monitorMic());
    // Here the long blocks stay although monitoring is on, the opposite of the preview above.
    EXPECT_EQ(blocks(recording), unheard) << "new pipes would cut a gap into the track being written";
    session_.reset();
}

TEST_F(SessionBuild, SwitchingTheCameraOffFadesItOutAndOnShowsItAtOnce)
{
    qputenv("GLIMTRA_SYNTHETIC_CAMERA", "320x240");
    // Runs on every way out, also when an ASSERT returns early, so that later tests do not see the
    // synthetic camera.
    auto unset = qScopeGuard([] { qunsetenv("GLIMTRA_SYNTHETIC_CAMERA"); });
    preset()->setValue(QStringLiteral("cameraDeviceID"), CameraDevices::testPatternCameraID());
    preset()->setSelectedCameraDevice(
        CameraDevice{CameraDevices::testPatternCameraID(), QStringLiteral("Test Pattern Camera"), QString(), true});
    preset()->setUndoable(QStringLiteral("captureCameraEnabled"), true);
    Capture& s = make(false);
    const auto camera = s.camera();
    ASSERT_TRUE(camera);
    EXPECT_TRUE(camera->enabled());
    EXPECT_EQ(camera->alpha(), 1.0f);
    auto registered = [&] { return s.pipeline()->compositors().registeredNames().contains(camera->name()); };
    EXPECT_TRUE(registered());

    preset()->setUndoable(QStringLiteral("captureCameraEnabled"), false);
    // Changing the preset alone does not reach the camera in this test; this call makes the
    // session take over the setting.
    s.setupCamera();
    EXPECT_EQ(s.camera(), camera) << "kept, not removed";
    EXPECT_TRUE(registered());
    runEventsFor(0.5);
    EXPECT_TRUE(camera->enabled()) << "still fading half-way";
    // Half a second into a fade of one second the opacity should be near 0.5; the bounds leave
    // about 0.3 s either way for timing.
    EXPECT_GT(camera->alpha(), 0.2f);
    EXPECT_LT(camera->alpha(), 0.8f);
    // The compositor is disabled only at the end of the fade, since a disabled one could not be
    // seen fading.
    EXPECT_TRUE(runEventsFor(2.0, [&] { return !camera->enabled(); })) << "off once the second is over";

    preset()->setUndoable(QStringLiteral("captureCameraEnabled"), true);
    s.setupCamera();
    EXPECT_EQ(s.camera(), camera);
    EXPECT_TRUE(camera->enabled());
    EXPECT_EQ(camera->alpha(), 1.0f) << "at once at full opacity";
}

TEST_F(SessionBuild, ARecordingOfTheSameFinalNameReplacesTheOldOneAndTrashesItsMovie)
{
    Recording* earlier = olderRecordingAt(finalName(), *recordings_);
    ASSERT_TRUE(earlier);
    ASSERT_EQ(recordings().size(), 1);
    Capture& s = make(false);
    EXPECT_TRUE(s.running());
    // The old entry goes when the new session is built, not when it stops. The new recording gets
    // its entry only from a successful stop, so the list is empty in between.
    EXPECT_TRUE(recordings().isEmpty()) << "the old entry went";
    EXPECT_FALSE(QFileInfo::exists(finalName())) << "its movie is in the Trash";
}

TEST_F(SessionBuild, ReplacingARecordingOfTheSameFinalNameEmptiesItsThumbnailCache)
{
    auto cache = std::make_shared<RecordingImageCache>();
    // A copy of the system's services in which only the thumbnail cache is exchanged, so that the
    // test can fill and inspect a cache of its own.
    auto services = std::make_shared<RecordingServices>(RecordingServices::system());
    services->imageCache = cache;
    RecordingServices::install(services);
    // The replacement is global, so it is taken out again on every exit, early returns included.
    const auto restore = qScopeGuard([] { RecordingServices::install(nullptr); });
    Recording* earlier = olderRecordingAt(finalName(), *recordings_);
    ASSERT_TRUE(earlier);
    // Asked while the older entry still exists: building the session removes it, and only the path
    // is used after that.
    const QString thumbnails = cache->cachePathFor(earlier);
    ASSERT_FALSE(thumbnails.isEmpty());
    ASSERT_TRUE(QDir().mkpath(thumbnails));
    // A file inside makes sure that the folder is removed with its contents, since a plain removal
    // of a folder fails when it is not empty.
    QFile picture(thumbnails + QStringLiteral("/50"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("a thumbnail of the older movie");
    picture.close();
    Capture& s = make(false);
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(recordings().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(thumbnails)) << "the older movie's thumbnails are left in the cache";
}
