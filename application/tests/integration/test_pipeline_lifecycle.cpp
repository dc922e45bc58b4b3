// Start, pause, checkpoints, preroll, stop, abort and disposal of a capture pipeline, with small
// stand-in stages whose disk-stage and compressor threads are real.

#include "CapturePipelineController.h"
#include "GLCapturedRawFrame.h"
#include "HostTime.h"
#include "MediaCheckpointer.h"
#include "NotificationCenter.h"
#include "QTTimeAsDuration.h"
#include "SavedSettings.h"
#include "TestSupport.h"
#include "VMRException.h"
#include "VMRMovie.h"
#include "support/PipelineTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pipelinetest;

namespace {

class RoundCounter : public MediaCheckpointerDelegate {
public:
    // Ignores its argument, so a round in which a stage failed is counted like any other.
    void checkpointCompleted(bool) override { ++rounds; }
    std::atomic<int> rounds{0};
};

// Writes into the stages' own log, so that the order of delegate calls among the grabber's and
// compressor's calls can be checked.
class StopWatcher : public CapturePipelineDelegate {
public:
    explicit StopWatcher(CallLog& log) : log_(log) {}
    void pipelineStopped(CapturePipelineController&) override { log_.add(QStringLiteral("delegate.pipelineStopped")); }
    void pipelineIsBeingDeallocated(CapturePipelineController&) override
    {
        log_.add(QStringLiteral("delegate.pipelineIsBeingDeallocated"));
    }

private:
    CallLog& log_;
};

class PipelineLifecycle : public PipelineFixture {
protected:
    // Frames as the grabber hands them over.
    // Frames stamped as the grabber stamps them, now (or at `stamp`).
    void grabAndRoute(int n, bool keyframe = false, uint64_t stamp = 0)
    {
        for (int i = 0; i < n; ++i) {
            // A null frame means the throttle refused the request. The assertion leaves only this
            // helper, not the calling test, so callers check their queue lengths afterwards.
            auto frame = pipeline->getFrameFromIdle();
            ASSERT_TRUE(frame) << "frame " << i << " was refused";
            frame->setKeyframe(keyframe);
            // A stamp of 0 stands for the current time, read anew for each frame; any other stamp
            // is shared by all n frames.
            frame->setTimeStamp(int64_t(stamp ? stamp : vmr_useconds()));
            pipeline->doWhateverWithGrabbedFrame(frame);
        }
    }

    // The answer includes the first call named and drops whatever the set-up logged before it.
    QStringList callsAfter(const QString& first) const
    {
        const QStringList all = stages.log.calls();
        return all.mid(all.indexOf(first));
    }
};

} // namespace

TEST_F(PipelineLifecycle, RecordingRunsCheckpointsStopsDrainsAndIsDisposedInOrder)
{
    make(true, 1);
    StopWatcher watcher(stages.log);
    pipeline->setDelegate(&watcher);
    EXPECT_FALSE(pipeline->running());
    const uint64_t before = vmr_useconds();
    pipeline->start();
    EXPECT_TRUE(pipeline->running());
    EXPECT_GE(pipeline->timeWhenPipelineStarted(), before);

    // pause() toggles and answers the new state: true for paused, false for recording again. Both
    // calls reach the grabber, hence two grabber.pause entries in the log below.
    EXPECT_TRUE(pipeline->pause());
    EXPECT_TRUE(pipeline->paused());
    EXPECT_FALSE(pipeline->pause());
    EXPECT_FALSE(pipeline->paused());

    // One checkpoint round: the pipeline's report and its video writer's.
    MediaCheckpointer checkpointer;
    auto rounds = std::make_shared<RoundCounter>();
    checkpointer.setNotificationDelegate(rounds);
    checkpointer.addMediaForCheckpointing(pipeline);
    // The answer is the number of reports a round waits for. A preview, which has no compressor,
    // answers 1.
    EXPECT_EQ(pipeline->checkpointStarting(), 2);
    // Fired by hand instead of by the timer; the round is complete by the time the call returns.
    checkpointer.checkpointTimerFired();
    EXPECT_EQ(rounds->rounds.load(), 1);
    EXPECT_FALSE(checkpointer.checkpointInProgress());

    stages.compressor->hold = true;
    // Twelve frames stay below the backlog of 15 at which mode 1 brings in the disk stage, so all
    // of them wait for the compressor and disk.spooled stays 0.
    grabAndRoute(12);
    EXPECT_EQ(pipeline->preCompressFrames(), 12);

    // stop() ends the grabbing and empties the pool at once, but the twelve queued frames still
    // have to be encoded. Until then the pipeline is no longer running and not yet stopped.
    pipeline->stop();
    EXPECT_FALSE(pipeline->running());
    EXPECT_TRUE(pipeline->stopping());
    EXPECT_EQ(pipeline->glFrames(), 0);
    // Disposing while the compressor drains is refused and changes nothing.
    try {
        pipeline->dispose();
        ADD_FAILURE() << "a draining pipeline was disposed";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("PipelineController"));
        EXPECT_EQ(e.reason(), QStringLiteral("Attempted to deallocate controller while pipeline still running"));
    }
    EXPECT_EQ(pipeline->preCompressFrames(), 12);

    // Every queued frame is encoded before the drain is reported.
    stages.compressor->hold = false;
    EXPECT_TRUE(testsupport::waitUntil([&] { return !pipeline->stopping(); }));
    EXPECT_EQ(stages.compressor->written.load(), 12);
    EXPECT_EQ(pipeline->preCompressFrames(), 0);

    checkpointer.stopCheckpointTimer();
    pipeline->dispose();
    EXPECT_TRUE(pipeline->disposed());
    // The whole order matters: the grabber is cleaned up before the delegate hears of the stop,
    // the compressor lets go of the checkpointer before it reports itself stopped, and the
    // delegate's last call closes the list.
    EXPECT_EQ(callsAfter(QStringLiteral("grabber.start")),
              (QStringList{"grabber.start", "compressor.start", "grabber.pause", "grabber.pause",
                           "compressor.acceptCheckpointer", "compressor.checkpointYourMediaPlease", "disk.checkpoint",
                           "grabber.stop", "grabber.cleanUp", "delegate.pipelineStopped", "compressor.releaseCheckpointer",
                           "compressor.stopped", "disk.spooled=0", "compressor.written=12",
                           "delegate.pipelineIsBeingDeallocated"}));
    // The watcher is a local object known to the pipeline by pointer, so the fixture's pipeline is
    // released before the watcher goes out of scope.
    pipeline.reset();
}

TEST_F(PipelineLifecycle, RecordingTimeLeavesOutThePausedTime)
{
    make(true, 0);
    pipeline->start();
    const uint64_t started = pipeline->timeWhenPipelineStarted();
    stages.grabber->pausedSeconds = 2.5f;
    // The two clock readings enclose the one taken inside recordingTime, so the answer must lie
    // between their distances from the start, each less the pause. Right after the start, with 2.5
    // seconds of pretended pause, that is about minus 2.5 seconds, which is why the bounds are
    // signed.
    const uint64_t before = vmr_useconds();
    const QTTime t = pipeline->recordingTime();
    const uint64_t after = vmr_useconds();
    const int64_t paused = int64_t(2.5 * VMR_USECONDS_TIMESCALE);
    EXPECT_EQ(t.timeScale, long(VMR_USECONDS_TIMESCALE));
    EXPECT_EQ(t.flags, 0);
    EXPECT_GE(t.timeValue, int64_t(before - started) - paused);
    EXPECT_LE(t.timeValue, int64_t(after - started) - paused);
    EXPECT_FLOAT_EQ(pipeline->elapsedPauseTime(), 2.5f);
}

TEST_F(PipelineLifecycle, PreviewTakesOneReportAndIsNotStoppingAfterStop)
{
    make(false);
    pipeline->start();
    EXPECT_EQ(pipeline->checkpointStarting(), 1);
    pipeline->stop();
    // Without a compressor there is nothing to drain, so the pipeline can be disposed straight
    // after stop().
    EXPECT_FALSE(pipeline->stopping());
    EXPECT_FALSE(pipeline->running());
    EXPECT_FALSE(pipeline->pause()); // no grabber left
    pipeline->dispose();
    pipeline.reset();
}

TEST_F(PipelineLifecycle, DiskStageCheckpointFailureIsLoggedAndTheRoundStillCompletes)
{
    make(true, 1);
    pipeline->start();
    // The failure has to end in the log and must not leave checkpointTimerFired, or the round
    // would not be counted.
    stages.disk->failCheckpoint = true;
    MediaCheckpointer checkpointer;
    auto rounds = std::make_shared<RoundCounter>();
    checkpointer.setNotificationDelegate(rounds);
    checkpointer.addMediaForCheckpointing(pipeline);
    // Empties the captured lines so that the message found below can only come from this round.
    clearCapturedLogLines();
    checkpointer.checkpointTimerFired();
    EXPECT_EQ(rounds->rounds.load(), 1);
    EXPECT_TRUE(capturedLogLines().contains(QStringLiteral("Couldn't checkpoint disk stage, DBStore: database is locked")));
    checkpointer.stopCheckpointTimer();

    // A disabled disk stage is not checkpointed at all.
    make(true, 0);
    pipeline->start();
    // Compared with a count taken beforehand and not with 0, so that checkpoints logged earlier in
    // the test do not matter.
    const int before = stages.log.count("disk.checkpoint");
    pipeline->checkpointAndEndEditing();
    EXPECT_EQ(stages.log.count("disk.checkpoint"), before);
    EXPECT_EQ(stages.log.count("compressor.checkpoint(final)"), 1);
}

TEST_F(PipelineLifecycle, AbortDiscardsQueuedFramesAndReturnsAfterTheStageThreadsEnded)
{
    make(true, 1);
    pipeline->start();
    stages.compressor->hold = true;
    stages.disk->hold = true;
    // 15 for the compressor switch the disk stage on; the next keyframe starts its thread.
    grabAndRoute(15);
    grabAndRoute(1, true);
    ASSERT_TRUE(stages.disk->going());
    for (int i = 0; i < 25; ++i)
        pipeline->pushFrameOntoPreCompressQueue(std::make_shared<RawFrame>(QSizeF(), false, 100 + i));
    // 15 frames wait for the compressor, the keyframe waits for the disk stage and 25 more were
    // pushed straight into the compressor's queue: 15 + 1 + 25 = 41. The count covers both queues.
    ASSERT_EQ(pipeline->framesRemainingToBeCompressed(), 41);
    // Even a compressor that the recording side holds lets the abort finish.
    pipeline->setPauseFinalCompressor(true);

    // Both stages are still held here, so abort() cannot wait for the frames to be worked off; it
    // has to throw them away. Everything checked below is already true when it returns.
    pipeline->abort();
    EXPECT_FALSE(pipeline->stopping());
    EXPECT_EQ(pipeline->framesRemainingToBeCompressed(), 0);
    const QStringList calls = stages.log.calls();
    EXPECT_TRUE(calls.contains(QStringLiteral("compressor.written=0")));
    EXPECT_TRUE(calls.contains(QStringLiteral("disk.spooled=0")));
    EXPECT_TRUE(calls.contains(QStringLiteral("disk.stopped")));
    EXPECT_TRUE(calls.contains(QStringLiteral("compressor.stopped")));
    // The disk stage feeds the compressor, so it has to end first.
    EXPECT_LT(calls.indexOf(QStringLiteral("disk.stopped")), calls.indexOf(QStringLiteral("compressor.stopped")));
    // This call appears when a pipeline is let go undisposed or prepared for a resume; a plain
    // abort must not make it.
    EXPECT_FALSE(calls.contains(QStringLiteral("disk.setDiskMode(2)")));
    pipeline->dispose();
    pipeline.reset();
}

TEST_F(PipelineLifecycle, FramesStillWithTheDiskStageAfterStopAreAllEncoded)
{
    make(true, 2);
    pipeline->start();
    stages.disk->hold = true;
    // In mode 2 the disk stage starts with the first keyframe, and the nine frames after it join
    // the same queue: 1 + 9 = 10.
    grabAndRoute(1, true);
    ASSERT_TRUE(stages.disk->going());
    grabAndRoute(9);
    ASSERT_EQ(pipeline->preDiskStageFrames(), 10u);
    pipeline->stop();
    // Nothing waits for the compressor yet, but ten frames are still to come from the disk stage.
    EXPECT_EQ(pipeline->preCompressFrames(), 0);
    EXPECT_TRUE(pipeline->isFrameForCompressor());
    // A yes from isFrameForCompressor together with a null frame means that more is still to come,
    // so the compressor must not take null for the end of the recording.
    EXPECT_EQ(pipeline->getFrameForCompressor(), nullptr);
    // Gives a drain that ends too early the time to show itself before stopping() is checked
    // again.
    testsupport::spin(20);
    EXPECT_TRUE(pipeline->stopping());
    stages.disk->hold = false;
    EXPECT_TRUE(testsupport::waitUntil([&] { return !pipeline->stopping(); }));
    EXPECT_EQ(stages.disk->spooled.load(), 10);
    EXPECT_EQ(stages.compressor->written.load(), 10);
    pipeline->dispose();
    pipeline.reset();
}

TEST_F(PipelineLifecycle, PrerollCompletesAfterHalfASecondOfFramesOrWhenTheDiskStageStarted)
{
    make(true, 1);
    int started = 0, ended = 0;
    const auto t1 = NotificationCenter::defaultCenter().addObserver(kPrerollingStartedNotification, pipeline.get(),
                                                                    [&](const Notification&) { ++started; });
    const auto t2 = NotificationCenter::defaultCenter().addObserver(kPrerollingEndingNotification, pipeline.get(),
                                                                    [&](const Notification&) { ++ended; });
    pipeline->start();
    const uint64_t startTime = pipeline->timeWhenPipelineStarted();
    // The notification is delivered within the call, which is why the count can be checked on the
    // next line.
    pipeline->prerollRequired();
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(pipeline->expectPreroll());
    EXPECT_FALSE(pipeline->ourPrerollComplete());
    EXPECT_EQ(stages.log.count("compressor.prerollRequired"), 1);

    // 30 frames per second: more than 15 written frames are wanted.
    stages.compressor->written = 15;
    EXPECT_FALSE(pipeline->prerollingCompleted(nullptr));
    stages.compressor->written = 16;
    EXPECT_TRUE(pipeline->prerollingCompleted(nullptr));

    pipeline->prerollCompleted();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(pipeline->ourPrerollComplete());
    // expectPreroll() stays true after the preroll; it is ourPrerollComplete() that tells it is
    // over.
    EXPECT_TRUE(pipeline->expectPreroll());
    // The recording's start moves to the end of the preroll. The compressor is given the same
    // time, so that frames stamped earlier do not enter the movie.
    EXPECT_GT(pipeline->timeWhenPipelineStarted(), startTime);
    EXPECT_EQ(stages.compressor->ignoreBefore.load(), pipeline->timeWhenPipelineStarted());
    EXPECT_EQ(stages.log.count("compressor.prerollCompleted"), 1);
    // The observers refer to local counters, so they are removed before those go out of scope.
    NotificationCenter::defaultCenter().removeObserver(t1);
    NotificationCenter::defaultCenter().removeObserver(t2);

    // Always on: complete as soon as a keyframe has started the disk stage; until then frames are
    // dropped and keyframes asked for.
    make(true, 2);
    pipeline->start();
    pipeline->prerollRequired();
    stages.disk->hold = true;
    grabAndRoute(3);
    EXPECT_FALSE(pipeline->prerollingCompleted(nullptr));
    // Each dropped frame is back in the pile before the next one is asked for, so a single frame
    // served all three requests.
    EXPECT_EQ(pipeline->idleFrames(), 1);
    EXPECT_EQ(pipeline->framesRemainingToBeCompressed(), 0);
    EXPECT_GE(stages.grabber->keyframeRequests.load(), 3);
    grabAndRoute(1, true);
    // During the preroll a keyframe takes the state only to 1. It reaches 2 with the first
    // keyframe that belongs to the recording.
    EXPECT_EQ(pipeline->diskStageState(), 1);
    EXPECT_TRUE(pipeline->prerollingCompleted(nullptr));
    // Read before prerollCompleted() moves the start time, so a frame with this stamp counts as
    // older than the recording.
    const uint64_t grabbedInThePreroll = vmr_useconds();
    pipeline->prerollCompleted();
    // Grabbed before the recording began, routed after: not the recording's, so not stored.
    const int idle = pipeline->idleFrames();
    grabAndRoute(1, true, grabbedInThePreroll);
    EXPECT_EQ(pipeline->preDiskStageFrames(), 0u);
    // The late frame was taken from the pile and went back to it, which leaves the count as it
    // was.
    EXPECT_EQ(pipeline->idleFrames(), idle);
    grabAndRoute(1, true);
    EXPECT_EQ(pipeline->diskStageState(), 2);
    EXPECT_EQ(pipeline->preDiskStageFrames(), 1u);
}

TEST_F(PipelineLifecycle, WhileStopTearsTheGrabberDownOthersSeeNoGrabberInsteadOfWaiting)
{
    make(false);
    pipeline->start();
    // Stays at -1 if the hook is never run, so a clean-up that was left out fails the test as
    // well.
    std::atomic<int> answer{-1};
    // Runs in the middle of stop(), which cannot go on until the other thread has been joined. If
    // running() waited for a lock held by stop(), both would wait for each other and the test
    // would hang.
    stages.grabber->duringCleanUp = [&] {
        std::thread other([&] { answer = pipeline->running() ? 1 : 0; });
        other.join();
    };
    pipeline->stop();
    EXPECT_EQ(answer.load(), 0);
}

TEST_F(PipelineLifecycle, PipelineLetGoWithoutDisposalIsAbortedKeepingItsFiles)
{
    make(true, 1);
    pipeline->start();
    stages.compressor->hold = true;
    grabAndRoute(16);
    grabAndRoute(1, true);
    ASSERT_TRUE(stages.disk->going());
    CallLog& log = stages.log;
    clearCapturedLogLines();
    // Goes away with frames queued, both stages held and neither stop() nor dispose() called. The
    // stage threads must have ended by the time this returns.
    pipeline.reset();
    const QStringList calls = log.calls();
    EXPECT_TRUE(calls.contains(QStringLiteral("disk.setDiskMode(2)")));
    EXPECT_TRUE(calls.contains(QStringLiteral("disk.stopped")));
    EXPECT_TRUE(calls.contains(QStringLiteral("compressor.stopped")));
    // The same words that dispose() throws while a pipeline drains; here they are only logged.
    EXPECT_TRUE(capturedLogLines().contains(QStringLiteral("Attempted to deallocate controller while pipeline still running")));
}

TEST_F(PipelineLifecycle, PrepareForResumeKeepsTheFilesAndEndsWithAFinalCheckpoint)
{
    make(true, 1);
    pipeline->start();
    pipeline->pauseAndPrepareForResume();
    // The disk mode is set before anything is stopped, and the final checkpoint comes after the
    // compressor has stopped, so the compressor writes nothing behind it.
    EXPECT_EQ(callsAfter(QStringLiteral("disk.setDiskMode(2)")),
              (QStringList{"disk.setDiskMode(2)", "grabber.stop", "grabber.cleanUp", "compressor.stopped",
                           "compressor.checkpoint(final)", "disk.checkpoint"}));
    // No frames were queued, so there is nothing left to wait for when the call returns.
    EXPECT_FALSE(pipeline->stopping());
}
