// The threaded frame writer (backlog notices, appends under the QuickTime lock, failures that
// reach the owner, stops that give up) and the movie timer's frame arithmetic.

#include "Device.h"
#include "MovieFile.h"
#include "MovieTimer.h"
#include "NotificationCenter.h"
#include "VMRException.h"
#include "VideoFrameWriter.h"

#include "LoggingGlobals.h"
#include "TestSupport.h"
#include "support/LegacyMovieSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace legacytest;

namespace {

// The width and height given here are what the delegate below uses to size its track.
std::shared_ptr<const SampleDescription> jpegDescription()
{
    return std::make_shared<const SampleDescription>(SampleDescription::video(fourCC("jpeg"), 64, 48, "Photo - JPEG"));
}

// Builds a frame entirely from its number, so a test can make the same frame again and compare it
// with what was stored. Frame 13 has 32 + 6 = 38 bytes of 'n' and time stamp 1300.
icm::EncodedFrameRef frameAt(int n, int64_t duration = 100, bool withDescription = true)
{
    auto f = std::make_shared<icm::EncodedFrame>();
    f->data = QByteArray(32 + n % 7, char('a' + n % 26));
    f->decodeTimeStamp = f->displayTimeStamp = n * 100;
    f->decodeDuration = f->displayDuration = duration;
    f->timeScale = 600;
    // Every fifth frame, starting with 0, is a sync frame; the others carry the NotSync flag.
    f->mediaSampleFlags = n % 5 ? SampleFlag::NotSync : 0;
    if (withDescription)
        f->imageDescription = jpegDescription();
    return f;
}

// Matches part of a line, so anything the logger puts around the text does not matter.
bool logged(const QStringList& lines, const QString& text)
{
    for (const QString& l : lines)
        if (l.contains(text))
            return true;
    return false;
}

// Creates the media in its movie at the first frame; can hold the writer thread inside
// writingFrame until released.
class Owner : public VideoFrameWriterDelegate {
public:
    // The movie is only borrowed and must outlive this object.
    explicit Owner(MovieFile* movie) : movie_(movie) {}

    void createMediaForWriter(VideoFrameWriter* w, const SampleDescription& d, int32_t timeScale) override
    {
        // Counted before the early return, so a request that gets no media still shows.
        ++mediaRequests;
        if (!giveMedia)
            return;
        // The track takes its size from the first frame's description, and editing is begun before
        // the media is handed over, so the writer can append at once.
        track = movie_->newTrack(MediaType::Video, timeScale, QSizeF(d.width, d.height));
        (void)movie_->beginEdits(track->media());
        w->setMedia(track->media());
    }
    bool writingFrame(const icm::EncodedFrameRef&, int64_t, int64_t) override
    {
        // Raised before the lock is taken, so a test can see that a frame has come this far even
        // while the thread is held below.
        ++writing;
        std::unique_lock lock(mutex_);
        // Tells the test that the thread is about to park here. It is atomic because tests poll it
        // without the mutex.
        held = !released_;
        // Waiting gives up the mutex, which lets release() take it. The predicate covers spurious
        // wakeups and a release that came first.
        wake_.wait(lock, [&] { return released_; });
        held = false;
        return true;
    }
    void handleError(int status, const QString& exception, const QString& message) override
    {
        // The list is locked because an error can arrive on the writer thread while the test reads
        // it.
        std::lock_guard lock(mutex_);
        errors.append(stringWithFormat("%d %@ %@", status, exception, message));
    }

    // Takes effect at the next writingFrame call, so tests call it before queueing the frame they
    // want to stop.
    void hold()
    {
        std::lock_guard lock(mutex_);
        released_ = false;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        // Notified after the lock is dropped, so the woken thread does not run straight into a
        // mutex that is still taken.
        wake_.notify_all();
    }
    QStringList errorList()
    {
        std::lock_guard lock(mutex_);
        return errors;
    }

    bool giveMedia = true;
    // A plain pointer set inside the callback. Tests read it only after stop() or after waiting
    // for a written frame.
    Track* track = nullptr;
    std::atomic<int> mediaRequests{0};
    std::atomic<int> writing{0};
    std::atomic<bool> held{false};

private:
    MovieFile* movie_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = true;
    QStringList errors;
};

class FrameWriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Cleared first, so each test finds only its own lines, and every log level in use is
        // switched on because the tests look for informational messages too.
        clearCapturedLogLines();
        sharedLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;
        movie = MovieFile::create(QDir(dir.path()).filePath("writer.mov"));
        owner = std::make_unique<Owner>(movie.get());
        VideoFrameWriter::Timing t;
        t.pollIntervalMs = 1;
        t.stopCheckIntervalMs = 5;
        t.maxStalls = 200; // a busy machine may hold the writer back; only a real stall gives up
        writer.setTiming(t);
        writer.setDelegate(owner.get());
    }
    void TearDown() override
    {
        // Released before stop(), since a thread held in the delegate could not finish its queue.
        // The delegate is detached last, while the owner still exists.
        owner->release();
        writer.stop();
        writer.setDelegate(nullptr);
    }

    // Members are destroyed in reverse order: the writer goes first, then the owner, the movie it
    // borrows, and finally the directory holding the file.
    QTemporaryDir dir;
    std::unique_ptr<MovieFile> movie;
    std::unique_ptr<Owner> owner;
    VideoFrameWriter writer;
};

TEST_F(FrameWriterTest, WritesQueuedFramesInOrderIntoTheDelegatesMedia)
{
    writer.start();
    for (int i = 0; i < 40; ++i)
        writer.writeFrame(frameAt(i));
    // Stopping lets the queue drain first, so every frame is in the media when this returns 0.
    EXPECT_EQ(writer.stop(), 0);
    EXPECT_EQ(writer.queueSize(), 0);
    EXPECT_EQ(writer.framesWritten(), 40);
    EXPECT_EQ(owner->mediaRequests.load(), 1);
    ASSERT_NE(owner->track, nullptr);
    Media* media = owner->track->media();
    ASSERT_EQ(media->sampleCount(), 40);
    // 40 frames of 100 units each.
    EXPECT_EQ(media->duration(), 4000);
    EXPECT_EQ(media->sampleDescription(1).format, fourCC("jpeg"));
    // Looks at frames 0, 13, 26 and 39. Samples are numbered from 1, so frame i is sample i + 1.
    for (int i = 0; i < 40; i += 13) {
        MediaSample s;
        ASSERT_TRUE(media->sample(i + 1, &s).ok());
        EXPECT_EQ(s.data, frameAt(i)->data) << i;
        EXPECT_EQ(s.isSync(), i % 5 == 0) << i;
    }
    EXPECT_TRUE(owner->errorList().isEmpty());
    EXPECT_TRUE(logged(capturedLogLines(), "Video writer is no longer flushing frames to disk - flushing: 0, worktodo: 0"));
}

TEST_F(FrameWriterTest, AppendsOneFrameAsItsDecodeDurationSays)
{
    // Frames written synchronously, each case against what the medium holds afterwards.
    writer.setMedia(nullptr);
    struct Case {
        const char* what;
        icm::EncodedFrameRef frame;
        int64_t duration;
        int64_t samplesAfter;
        const char* line;
        const char* raised;
    };
    // The cases build on each other, so samplesAfter is a running total. The frame's own decode
    // duration wins over the one passed in, a zero duration skips the frame without an error, and
    // a missing description raises.
    const Case cases[] = {
        {"duration replaced", frameAt(0, 100), 50, 1, "Duration passed in was 50, we're going to use 100", ""},
        {"zero duration", frameAt(1, 0), 0, 1, "Frame with time 100 has duration of zero - skipping it", ""},
        {"no description", frameAt(2, 100, false), 100, 1, "", "NoImgDesc: Cannot get image description from encoded frame, -50"},
        {"written", frameAt(3, 100), 100, 2, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString raised;
        try {
            // The writer was not started, so the append runs on the test's thread and its
            // exception arrives here.
            writer.flushFrame(c.frame, c.duration);
        } catch (const VMRException& e) {
            raised = e.description();
        }
        EXPECT_EQ(raised, QString::fromUtf8(c.raised));
        ASSERT_NE(owner->track, nullptr);
        EXPECT_EQ(owner->track->media()->sampleCount(), c.samplesAfter);
        // An empty line means the case expects no particular message.
        if (*c.line) {
            EXPECT_TRUE(logged(capturedLogLines(), c.line));
        }
    }
    // A delegate that gives no media.
    writer.setMedia(nullptr);
    // The owner still has its earlier track, but the writer has just forgotten the media and must
    // ask again, this time in vain.
    owner->giveMedia = false;
    try {
        writer.flushFrame(frameAt(4), 100);
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.description(), "FrameWriter: No media setup on frame writer - cannot write frame");
    }
}

TEST_F(FrameWriterTest, AppendWaitsForTheQuickTimeLock)
{
    writer.start();
    writer.writeFrame(frameAt(0)); // the medium exists after this one
    // Waiting here fixes the sample count at 1 before the lock is taken.
    ASSERT_TRUE(testsupport::waitUntil([&] { return writer.framesWritten() == 1; }));
    {
        // Held only for this block. Calling stop() with the lock still taken would wait for a
        // writer that is itself waiting for the lock.
        std::unique_lock qt(Device::generalQTLock());
        writer.writeFrame(frameAt(1));
        // The second frame has reached the delegate, so only the append remains; the pause after
        // this gives it time to go through if it ignored the lock.
        ASSERT_TRUE(testsupport::waitUntil([&] { return owner->writing.load() == 2; }));
        testsupport::spin(30);
        EXPECT_EQ(owner->track->media()->sampleCount(), 1);
    }
    EXPECT_EQ(writer.stop(), 0);
    EXPECT_EQ(owner->track->media()->sampleCount(), 2);
}

TEST_F(FrameWriterTest, LargeGrowingBacklogIsAnnouncedOncePerCheck)
{
    VideoFrameWriter::Timing t = writer.timing();
    t.backlogCheckInterval = 3600; // checks happen only when the test moves the last check back
    writer.setTiming(t);
    int notices = 0;
    // The count is read straight after writeFrame, so the notice has to be delivered before that
    // call returns.
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kVideoNotificationDiskIsSlow, &writer, [&](const Notification&) { ++notices; });

    owner->hold();
    writer.start();
    writer.writeFrame(frameAt(0));
    // Once the thread is held, frame 0 has left the queue, so the 70 frames that follow are
    // exactly the backlog.
    ASSERT_TRUE(testsupport::waitUntil([&] { return owner->held.load(); }));
    for (int i = 1; i <= 70; ++i)
        writer.writeFrame(frameAt(i));
    EXPECT_EQ(writer.queueSize(), 70);
    EXPECT_TRUE(writer.largeNumberOfFramesWaiting());
    EXPECT_EQ(notices, 0);

    // Two hours back is more than the 3600-second interval, so the next frame triggers a check.
    // Each check renews the time, which is why it is moved back again before every one.
    const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-7200);
    writer.setLastBufferCheckTime(past);
    writer.writeFrame(frameAt(71));
    EXPECT_EQ(notices, 1);
    writer.writeFrame(frameAt(72)); // no check due
    EXPECT_EQ(notices, 1);
    writer.setLastBufferCheckTime(past);
    writer.writeFrame(frameAt(73)); // grew since the last check
    EXPECT_EQ(notices, 2);
    // Whether a backlog counts as large depends on the frame rate: over 70 frames are large at the
    // default rate but not at 1000 per second.
    writer.setMaxFrameRate(1000); // long, but not large any more
    writer.setLastBufferCheckTime(past);
    writer.writeFrame(frameAt(74));
    EXPECT_EQ(notices, 2);

    owner->release();
    EXPECT_EQ(writer.stop(), 0);
    // Frames 0 to 74 all arrive; a slow-disk notice drops nothing.
    EXPECT_EQ(owner->track->media()->sampleCount(), 75);
    // The observer refers to a local counter, so it must be gone before the test returns.
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(FrameWriterTest, FailedAppendReachesTheOwnerAndLaterFramesAreDroppedUntilStart)
{
    // The media is made by hand, because its movie has to be closed before the writer uses it.
    Track* track = movie->newTrack(MediaType::Video, 600, QSizeF(64, 48));
    ASSERT_TRUE(movie->beginEdits(track->media()).ok());
    ASSERT_TRUE(movie->close().ok()); // the media's file is closed under the writer
    QList<QVariantMap> failures;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        kVideoNotificationWriteFailed, &writer, [&](const Notification& n) { failures.append(n.userInfo); }, true);

    // Holding frame 0 makes sure that frames 1 and 2 are already queued when its append fails.
    owner->hold();
    writer.start();
    // Set after start(), because starting makes the writer forget its media and ask the delegate
    // again.
    writer.setMedia(track->media());
    writer.writeFrame(frameAt(0));
    ASSERT_TRUE(testsupport::waitUntil([&] { return owner->held.load(); }));
    writer.writeFrame(frameAt(1));
    writer.writeFrame(frameAt(2));
    owner->release();
    EXPECT_EQ(writer.stop(), MovieErr::dataNotOpenForWrite);
    EXPECT_EQ(writer.lastError(), MovieErr::dataNotOpenForWrite);
    EXPECT_EQ(writer.framesWritten(), 0);
    // Of the three frames none is written, and two are counted as lost.
    EXPECT_EQ(writer.framesLost(), 2);
    EXPECT_EQ(owner->writing.load(), 1); // the others were not even tried
    EXPECT_EQ(owner->errorList(), QStringList{"-2043 kVideoWriteException AddMediaSample2() failed (%d)"});
    // The notification may come later than the end of stop(), so it is waited for.
    ASSERT_TRUE(testsupport::waitUntil([&] { return failures.size() == 1; }));
    EXPECT_EQ(failures[0].value("status").toInt(), MovieErr::dataNotOpenForWrite);

    // A new start clears the failure and asks for a new media.
    auto second = MovieFile::create(QDir(dir.path()).filePath("second.mov"));
    Owner fresh(second.get());
    writer.setDelegate(&fresh);
    writer.start();
    writer.writeFrame(frameAt(0));
    writer.writeFrame(frameAt(1));
    EXPECT_EQ(writer.stop(), 0);
    // The second owner is a local object, so the writer is pointed back to the fixture's owner
    // before it goes away.
    writer.setDelegate(owner.get());
    EXPECT_EQ(writer.lastError(), 0);
    ASSERT_NE(fresh.track, nullptr);
    EXPECT_EQ(fresh.track->media()->sampleCount(), 2);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(FrameWriterTest, FrameWithoutMediaIsLostLoudly)
{
    owner->giveMedia = false;
    writer.start();
    writer.writeFrame(frameAt(0));
    // Waiting for the loss before stopping shows that the writer itself gave the frame up, not
    // stop().
    ASSERT_TRUE(testsupport::waitUntil([&] { return writer.framesLost() == 1; }));
    EXPECT_EQ(writer.stop(), VideoFrameWriter::kFramesLostErr);
    EXPECT_EQ(owner->errorList(), QStringList{"-36 kVideoWriteException No media setup on frame writer - cannot write frame"});
    EXPECT_TRUE(logged(capturedLogLines(), "Failure while flushing frames to disk. FrameWriter: No media setup on frame "
                                           "writer - cannot write frame"));
}

TEST_F(FrameWriterTest, StopWithAStalledWriterGivesUpAndReports)
{
    VideoFrameWriter::Timing t = writer.timing();
    // Far fewer stalls than the fixture allows, so that stop() gives up quickly.
    t.maxStalls = 5;
    writer.setTiming(t);
    owner->hold();
    writer.start();
    for (int i = 0; i < 5; ++i)
        writer.writeFrame(frameAt(i));
    // One of the five frames is now held in the delegate and four are queued, which is the number
    // reported below.
    ASSERT_TRUE(testsupport::waitUntil([&] { return owner->held.load(); }));
    EXPECT_EQ(writer.stop(), VideoFrameWriter::kFramesLostErr);
    EXPECT_EQ(writer.queueSize(), 0);
    // Only the queued frames are discarded; the held one is not counted.
    EXPECT_EQ(writer.framesLost(), 4);
    EXPECT_EQ(owner->errorList(),
              QStringList{"-36 kVideoWriteException 4 video frames were not written to disk in time and were discarded"});
    const QStringList lines = capturedLogLines();
    EXPECT_TRUE(logged(lines, "4 frames left, to be written to disk... "));
    EXPECT_TRUE(logged(lines, "Waiting for video frames to be written to disk ..."));
    EXPECT_FALSE(logged(lines, "Remaining frames were flushed to disk OK"));
    // The held frame still goes in once the writer moves again.
    owner->release();
    // The writer thread is still running after stop() gave up. Waiting for its frame gets it out
    // of the delegate before the fixture is taken down.
    ASSERT_TRUE(testsupport::waitUntil([&] { return writer.framesWritten() == 1; }));
}

// ---------------------------------------------------------------------------------------------

TEST(MovieTimerTest, StepsFromFrameRatesAndQuantizedNow)
{
    MovieTimer timer;
    EXPECT_EQ(timer.timeScale(), 2997);
    // No frame rate has been set, so there is no step yet.
    EXPECT_EQ(timer.frameTimeStep(), 0);
    EXPECT_EQ(timer.getQuantizedNow(true), 0); // no time base, no step

    // The step is the time scale divided by the rate, cut off and not rounded: 2997 / 30 is 99.9
    // and gives 99, and 2997 / 15 is 199.8 and gives 199.
    const struct {
        float fps;
        int32_t step;
    } steps[] = {{29.97f, 100}, {30.0f, 99}, {15.0f, 199}};
    for (const auto& s : steps) {
        timer.setFramesPerSecond(s.fps);
        EXPECT_EQ(timer.frameTimeStep(), s.step) << s.fps;
    }
    // A new scale recomputes the step from the last rate set: 600 / 15 = 40.
    timer.setTimeScale(600);
    EXPECT_EQ(timer.frameTimeStep(), 40);

    timer.setTimeScale(3000);
    timer.setFramesPerSecond(30.0f);
    ASSERT_EQ(timer.frameTimeStep(), 100);
    TimeBase clock;
    timer.setTimeBase(&clock);
    // With a step of 100, rounding to the nearest frame sends an exact half down: 1050 gives 1000,
    // and 1051 gives 1100.
    const struct {
        int64_t now;
        int64_t down;
        int64_t nearest;
    } quantized[] = {{1049, 1000, 1000}, {1050, 1000, 1000}, {1051, 1000, 1100}, {1100, 1100, 1100}};
    for (const auto& q : quantized) {
        clock.setTime(q.now, 3000);
        EXPECT_EQ(timer.getNow(), q.now);
        EXPECT_EQ(timer.getQuantizedNow(false), q.down) << q.now;
        EXPECT_EQ(timer.getQuantizedNow(true), q.nearest) << q.now;
    }
}

TEST(MovieTimerTest, FrameTimesStepThroughTheTimeBase)
{
    MovieTimer timer;
    TimeBase clock;
    timer.setTimeBase(&clock);
    timer.setTimeScale(3000);
    timer.setFramesPerSecond(30.0f);
    EXPECT_FALSE(timer.hasNextFrameTime()); // the clock stands still
    clock.setRate(1.0);
    EXPECT_TRUE(timer.hasNextFrameTime());
    // Stopped again, so that the clock shows exactly the times set below.
    clock.setRate(0.0);

    clock.setTime(1234, 3000);
    timer.initializeFrameTime();
    EXPECT_TRUE(timer.frameTimeValid());
    EXPECT_EQ(timer.frameTime(), 1234);
    EXPECT_EQ(timer.frameTimeRecord().scale, 3000);
    EXPECT_EQ(timer.frameTimeRecord().base, &clock);
    // The first frame takes the current time, and the next one follows a step later: 1234 + 3000 /
    // 30.
    EXPECT_EQ(timer.nextFrameTime(), 1334);
    EXPECT_FALSE(timer.timeForNextFrame());
    clock.setTime(1334, 3000);
    // Reaching the time exactly is enough.
    EXPECT_TRUE(timer.timeForNextFrame());
    // Returns the time that was due and then moves on by one step.
    EXPECT_EQ(timer.incrementNextFrameTimeUsingStep(), 1334);
    EXPECT_EQ(timer.nextFrameTime(), 1434);
    timer.incrementNextFrameFrom(5000); // the next frame moves on from where it was
    EXPECT_EQ(timer.frameTime(), 5000);
    // One step after 1434, not after the 5000 just passed in.
    EXPECT_EQ(timer.nextFrameTime(), 1534);
    timer.setFramesPerSecond(15.0f);
    // Changing the rate clears the planned time, since it was worked out with the old step.
    EXPECT_EQ(timer.nextFrameTime(), 0);
    // Both calls must return the same shared timer.
    EXPECT_EQ(MovieTimer::defaultTimer(), MovieTimer::defaultTimer());
}

} // namespace
