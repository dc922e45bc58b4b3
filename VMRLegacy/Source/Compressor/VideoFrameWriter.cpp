/*
 * Moves encoded frames from a queue into a movie's media on a thread of its own. writeFrame()
 * feeds the queue, flushFrames() drains it in rounds, and flushFrame() appends a single frame,
 * asking the delegate for a media when none is set. A failed append sets lastError_, after which
 * queued frames are only counted as lost until start() resets the state. stop() turns flushing_
 * off, waits for the queue to empty and sums up the outcome from lastError_ and lost_.
 */
#include "VideoFrameWriter.h"

#include "Device.h"
#include "Log.h"
#include "MovieFile.h"
#include "NotificationCenter.h"
#include "VMRException.h"

#include <chrono>
#include <thread>

namespace {

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
}

} // namespace

VideoFrameWriter::VideoFrameWriter() = default;

VideoFrameWriter::~VideoFrameWriter()
{
    stop();
    // A thread that stop() gave up on is still appending; it must end before the writer goes.
    thread_.join();
    clearFramesArray();
}

void VideoFrameWriter::start()
{
    if (flushing_)
        stop();
    // The previous thread leaves at its next check, now that flushing is off and the queue empty.
    thread_.join();
    queue_.restart();
    // Must be set before the thread exists: with flushing off and an empty queue, runRounds()
    // would return at once and nothing would be written.
    flushing_ = true;
    lastError_ = 0;
    media_ = nullptr;
    written_ = 0;
    lost_ = 0;
    thread_ = NamedThread(QStringLiteral("VideoFrameWriter"), [this] { flushFrames(); });
}

void VideoFrameWriter::writeFrame(const icm::EncodedFrameRef& frame)
{
    // The notification is posted after push() has released the queue's lock, so an observer may
    // ask for queueSize() without a deadlock.
    if (queue_.push(frame))
        NotificationCenter::defaultCenter().postNotification(kVideoNotificationDiskIsSlow, this);
}

int VideoFrameWriter::stop()
{
    flushing_ = false;
    const Timing t = timing();
    int last = queueSize();
    int stalls = 0;
    // Stalls are summed over the whole wait, not counted in a row: with the defaults, 30 checks of
    // 250 ms that find the size unchanged end it. Slow progress alone does not, however long it
    // takes.
    while (queueSize() > 0 && stalls < t.maxStalls) {
        sleepMs(t.stopCheckIntervalMs);
        const int now = queueSize();
        VMR_LOG_VERBOSE(Shared, "%d frames left, to be written to disk... ", now);
        if (now == last) {
            VMR_LOG_VERBOSE(Shared, "Waiting for video frames to be written to disk ...");
            ++stalls;
        }
        last = now;
    }
    const bool drained = queueSize() == 0;
    if (drained)
        VMR_LOG_INFO(Shared, "Remaining frames were flushed to disk OK");

    // The count from clear() decides, not drained, since the thread may take the last frame
    // between the two. If frames were discarded, the thread may still be stuck in an append, so it
    // is not joined here but in start() or the destructor.
    const int discarded = queue_.clear();
    if (discarded > 0) {
        lost_ += discarded;
        const QString message =
            stringWithFormat("%d video frames were not written to disk in time and were discarded", discarded);
        VMR_LOG_ERROR(Shared, "%@", message);
        reportFailure(kFramesLostErr, message);
    } else {
        // The thread is on its way out; once it is gone its last frame is in the movie.
        thread_.join();
    }
    // The append's own status goes first: after a failed append the dropped frames raise lost_
    // too, and kFramesLostErr would hide the cause.
    if (lastError_ != 0)
        return lastError_;
    return lost_ > 0 ? kFramesLostErr : 0;
}

int VideoFrameWriter::queueSize() const
{
    return queue_.size();
}

bool VideoFrameWriter::largeNumberOfFramesWaiting() const
{
    return queue_.largeNumberOfFramesWaiting();
}

void VideoFrameWriter::clearFramesArray()
{
    queue_.clear();
}

void VideoFrameWriter::reportFailure(int status, const QString& message)
{
    // The atomic is read once, so the null test and the call see the same pointer even if
    // setDelegate() runs in between.
    if (VideoFrameWriterDelegate* delegate = delegate_)
        delegate->handleError(status, kVideoWriteException, message);
    NotificationCenter::defaultCenter().postNotification(
        kVideoNotificationWriteFailed, this,
        {{QStringLiteral("status"), status}, {QStringLiteral("message"), message}});
}

void VideoFrameWriter::flushFrame(const icm::EncodedFrameRef& frame, int64_t duration)
{
    SampleDescription description;
    if (const icm::OSStatus err = frame ? frame->getImageDescription(&description) : icm::Err::paramErr; err != 0)
        throw VMRException(QStringLiteral("NoImgDesc"),
                           stringWithFormat("Cannot get image description from encoded frame, %d", err));
    VideoFrameWriterDelegate* delegate = delegate_;
    // The delegate answers through setMedia(), so media_ is read only after this call. A media
    // that is already set is used as it is, and the delegate is not asked.
    if (!media_ && delegate)
        delegate->createMediaForWriter(this, description, frame->timeScale);
    Media* media = media_;
    if (!media)
        throw VMRException(QStringLiteral("FrameWriter"),
                           QStringLiteral("No media setup on frame writer - cannot write frame"));

    const int64_t decodeTime = frame->decodeTimeStamp;
    const int64_t decodeDuration = frame->decodeDuration;
    // The frame's own duration wins; the argument only shows up in the log. Passing 100 for a
    // frame of 99 appends 99.
    if (duration != decodeDuration) {
        VMR_LOG_VERBOSE(Shared, "Duration passed in was %lld, we're going to use %lld", (long long)duration,
                        (long long)decodeDuration);
        duration = decodeDuration;
    }
    if (duration <= 0) {
        VMR_LOG_VERBOSE(Shared, "Frame with time %lld has duration of zero - skipping it", (long long)decodeTime);
        return;
    }
    if (!delegate || !delegate->writingFrame(frame, decodeTime, duration))
        VMR_LOG_VERBOSE(Shared, "Writing frame to disk, with time:%lld, duration:%lld", (long long)decodeTime,
                        (long long)duration);

    // Declared outside the locked block so that the outcome is handled after the movie lock is
    // released: the delegate and the observers are not called while this function holds it.
    MovieStatus status;
    {
        // Other threads append to, checkpoint and rewrite the same movie.
        std::lock_guard lock(Device::generalQTLock());
        MovieFile* movie = media->track() ? media->track()->movie() : nullptr;
        if (!movie) {
            status = MovieStatus::failure(MovieErr::invalidMedia, QStringLiteral("The media belongs to no movie"));
        } else {
            int index = 0;
            // An exception here becomes a status and takes the path of a failed append, setting
            // lastError_. Left to escape, it would reach flushFrames() as a single lost frame, and
            // the following ones would still be tried.
            try {
                index = media->addSampleDescription(description);
            } catch (const VMRException& e) {
                status = MovieStatus::failure(movieErrorCode(e), e.reason());
            }
            if (status.ok())
                status = movie->addMediaSample(media, frame->data.constData(), frame->data.size(), duration,
                                               frame->displayOffset(), index, 1, frame->mediaSampleFlags);
        }
    }
    if (status.ok()) {
        ++written_;
        return;
    }
    lastError_ = status.code;
    VMR_LOG_ERROR(Shared, "Unable to write video frame at %lld: %@", (long long)decodeTime, status.description());
    reportFailure(status.code, QStringLiteral("AddMediaSample2() failed (%d)"));
}

void VideoFrameWriter::flushFrames()
{
    // Our movie layer needs no per-thread set-up, so there is nothing to enter or leave here.
    queue_.runRounds(
        flushing_, 0, [this] { return timing().pollIntervalMs; },
        [this] {
            while (icm::EncodedFrameRef frame = queue_.takeOldest()) {
                // After a failed append the queue is still emptied, without writing. The size
                // keeps falling, so stop() sees progress and can join the thread instead of
                // running into its stall limit.
                if (lastError_ != 0) {
                    ++lost_;
                    continue;
                }
                try {
                    flushFrame(frame, frame->decodeDuration);
                } catch (const VMRException& e) {
                    // The frame is out of the queue and gone; its owner must hear of it.
                    ++lost_;
                    reportFailure(kFramesLostErr, e.reason());
                    // Ends this round: runRounds() logs the error, and the frames still queued are
                    // tried after the next poll interval. lastError_ stays 0 on this path, so
                    // stop() learns of the loss through lost_.
                    throw;
                }
            }
        },
        [](const QString& error) { VMR_LOG_ERROR(Shared, "Failure while flushing frames to disk. %@", error); });
    VMR_LOG_INFO(Shared, "Completed writer - flushing last frames");
    VMR_LOG_INFO(Shared, "Video writer is no longer flushing frames to disk - flushing: %d, worktodo: %d",
                 int(flushing_.load()), int(queueSize() > 1));
}

float VideoFrameWriter::maxFrameRate() const
{
    return queue_.maxFrameRate();
}

void VideoFrameWriter::setMaxFrameRate(float rate)
{
    queue_.setMaxFrameRate(rate);
}

Media* VideoFrameWriter::media() const
{
    return media_;
}

void VideoFrameWriter::setMedia(Media* media)
{
    media_ = media;
}

void VideoFrameWriter::setDelegate(VideoFrameWriterDelegate* delegate)
{
    delegate_ = delegate;
}

QDateTime VideoFrameWriter::lastBufferCheckTime() const
{
    return queue_.lastBufferCheckTime();
}

void VideoFrameWriter::setLastBufferCheckTime(const QDateTime& time)
{
    queue_.setLastBufferCheckTime(time);
}

void VideoFrameWriter::setTiming(const Timing& timing)
{
    std::lock_guard lock(mutex_);
    timing_ = timing;
    // Kept in step with timing_ because push() reads the queue's own copy of the interval. The
    // poll interval needs no such copy: the writer thread asks timing() before each round, so a
    // change takes effect from the next one.
    queue_.setBacklogCheckInterval(timing.backlogCheckInterval);
}

VideoFrameWriter::Timing VideoFrameWriter::timing() const
{
    std::lock_guard lock(mutex_);
    return timing_;
}
