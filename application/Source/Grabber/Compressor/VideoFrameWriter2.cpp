/*
 * Turns a queue of encoded frames into samples of the recording's media, on a thread that start()
 * creates and stop() joins. writeFrame() just queues; a round of flushFrames() takes the frames
 * whose successor is known, passes them to flushFrame() and then makes a checkpoint if one was
 * requested. The first frame makes the delegate supply the media through setMedia(). Appends and
 * checkpoints exclude one another through monitor_. The first failed append is kept in lastError_,
 * after which frames are still taken from the queue but counted as lost. start() has to come
 * before writeFrame(), since it empties the queue.
 */
#include "VideoFrameWriter2.h"

#include "Log.h"
#include "Media.h"
#include "NotificationCenter.h"
#include "Track.h"
#include "VMRException.h"
#include "VMRMovie.h"

#include <QtEndian>

#include <chrono>
#include <limits>
#include <thread>

namespace {
// The duration of a frame that has no successor yet known: one frame at 30 fps in a movie of
// time scale 3000.
constexpr int64_t kInitialDuration = 100;
} // namespace

VideoFrameWriter2::VideoFrameWriter2() = default;

VideoFrameWriter2::~VideoFrameWriter2()
{
    stop();
}

void VideoFrameWriter2::start()
{
    // An earlier run is ended first, so that its thread cannot touch the state that is reset
    // below.
    stop();
    queue_.restart();
    // Set before the thread exists: its rounds depend on this flag, and a later store could find
    // them already over.
    flushing_.store(true);
    lastError_.store(0);
    framesLost_.store(0);
    media_.store(nullptr);
    editsEnded_.store(false);
    mediaStart_ = 0;
    hasWrittenFrames_.store(false);
    checkpointMediaNow_.store(false);
    checkpointInProgress_.store(false);
    thread_ = NamedThread(QStringLiteral("video-writer"), [this] { flushFrames(); });
    // Waits for the thread to report condition 1. Otherwise a stop() straight after this call
    // could still read 0 and take the writer for one that is not running.
    std::unique_lock lock(stopLock_);
    stopCondition_.wait(lock, [this] { return threadCondition_ == 1; });
}

void VideoFrameWriter2::writeFrame(const icm::EncodedFrameRef& frame)
{
    if (queue_.push(frame))
        NotificationCenter::defaultCenter().postNotification(kVideoNotificationDiskIsSlow2, this);
}

// Clears flushing_ and waits for condition 0, waking at least every 250 ms to log what is left. A
// writer that was never started has condition 0 and no joinable thread, so just its queue is
// emptied. Must not be called on the writer thread, and so not from a delegate callback made
// there: it would wait for a condition that this same thread has to set.
void VideoFrameWriter2::stop()
{
    {
        std::unique_lock lock(stopLock_);
        flushing_.store(false);
        int last = -1;
        while (threadCondition_ != 0) {
            const int length = queueSize();
            stopCondition_.wait_for(lock, std::chrono::milliseconds(250));
            if (threadCondition_ == 0)
                break;
            VMR_LOG_AREA_INFO(Application, kLoggingCompression, "%d frames left, to be written to disk... ", length);
            // The length is read before each wait, so the same number twice running, say 12 and
            // 12, means no visible progress and adds the second message.
            if (length == last)
                VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Waiting for video frames to be written to disk ...");
            last = length;
        }
    }
    // The thread has said its last word; joining it is immediate.
    if (thread_.joinable()) {
        thread_.join();
        VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Remaining frames were flushed to disk OK");
    }
    clearFramesArray();
}

void VideoFrameWriter2::clearFramesArray()
{
    queue_.clear();
}

void VideoFrameWriter2::setMedia(Media* media, const std::shared_ptr<VMRMovie>& movie)
{
    // Both change under one lock, so that a checkpoint finds a media together with the movie it
    // belongs to.
    std::lock_guard lock(monitor_);
    movie_ = movie;
    media_.store(media);
}

std::shared_ptr<VMRMovie> VideoFrameWriter2::movie() const
{
    std::lock_guard lock(monitor_);
    return movie_;
}

int VideoFrameWriter2::queueSize() const
{
    return queue_.size();
}

bool VideoFrameWriter2::largeNumberOfFramesWaiting() const
{
    return queue_.largeNumberOfFramesWaiting();
}

void VideoFrameWriter2::dropFrame()
{
    ++framesLost_;
}

// Decode times 0, 100 and 250 show the durations: the first frame is written with 100 once the
// second is there, the second with 150 once the third is. The third has no successor and stays
// queued until the rounds end, when it gets the 150 kept in lastDuration. A recording of a single
// frame uses kInitialDuration.
void VideoFrameWriter2::flushFrames()
{
    int64_t lastDuration = kInitialDuration;
    {
        std::lock_guard lock(stopLock_);
        threadCondition_ = 1;
    }
    stopCondition_.notify_all();
    // A frame is written once the next has come: it lasts until that one's decode time.
    queue_.runRounds(
        flushing_, 1, [this] { return pollIntervalMs_.load(); },
        [&] {
            int64_t duration = 0;
            while (icm::EncodedFrameRef frame = queue_.takeOldestBeforeNext(duration)) {
                // After a failure the queue is still drained, so that it does not grow and each
                // discarded frame is counted.
                if (lastError_.load() != 0) {
                    dropFrame();
                    continue;
                }
                flushFrame(frame, duration);
                // A frame that shares its successor's decode time says nothing about how long
                // the last frame lasts; keep the last real duration for it.
                if (duration > 0)
                    lastDuration = duration;
            }
            checkpoint(false);
        },
        [](const QString& error) { VMR_LOG_ERROR(Application, "Failure while flushing frames to disk. %@", error); });
    VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Completed writer - flushing last frames");
    try {
        const icm::EncodedFrameRef last = queue_.takeOldest();
        if (last && lastError_.load() != 0) {
            dropFrame();
        } else if (last) {
            VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Writing last frame with duration %lld", (long long)lastDuration);
            flushFrame(last, lastDuration);
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Failure while flushing last frame to disk. %@", e.description());
    }
    VMR_LOG_AREA_INFO(Application, kLoggingCompression,
                      "Video writer is no longer flushing frames to disk - flushing: %d, worktodo: %d",
                      int(flushing_.load()), int(queueSize() > 1));
    // Condition 0 is set after the last checkpoint, under the lock that stop() waits with, so
    // stop() cannot return while that checkpoint runs. Exceptions are caught here because stop()
    // would wait for ever if the thread left without setting it.
    std::lock_guard lock(stopLock_);
    try {
        checkpoint(false);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error performing checkpoint, %@", QString::fromUtf8(e.what()));
    }
    threadCondition_ = 0;
    stopCondition_.notify_all();
}

// Brings the description up to date, obtains the media if there is none yet, then appends under
// monitor_. A missing description or media raises an exception and leaves lastError_ alone, so
// later frames are still tried; a failed append sets lastError_ and ends the writing.
void VideoFrameWriter2::flushFrame(const icm::EncodedFrameRef& frame, int64_t duration)
{
    if (!frame || !frame->imageDescription)
        throw VMRException(QStringLiteral("NoImgDesc"),
                           stringWithFormat("Cannot get image description from encoded frame, %d", -50));
    // Compared by pointer, as frames may share one description object. Keeping lastSource_ holds
    // that object alive, so a new description cannot turn up at the same address. The colour
    // information goes into a copy because the source is const and shared, and the cleared media
    // forces a new sample description index below.
    if (lastSource_ != frame->imageDescription) {
        lastDescription_ = *frame->imageDescription;
        setupImageDescriptionProps(&lastDescription_);
        lastSource_ = frame->imageDescription;
        lastDescriptionMedia_ = nullptr;
    }
    if (!media_.load())
        if (VideoFrameWriter2Delegate* d = delegate_.load())
            d->createMediaForWriter(this, lastDescription_, frame->timeScale);
    // Read again, since the delegate is expected to have called setMedia() during the call above.
    Media* media = media_.load();
    if (!media)
        throw VMRException(QStringLiteral("FrameWriter"), QStringLiteral("No media setup on frame writer - cannot write frame"));
    const int64_t time = frame->decodeTimeStamp;
    // Such a frame counts neither as written nor as lost, yet the media has already been created
    // for it.
    if (duration <= 0) {
        VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Frame with time %lld has duration of zero - skipping it",
                          (long long)time);
        return;
    }
    if (VideoFrameWriter2Delegate* d = delegate_.load())
        d->writingFrame(frame, time, duration);
    else
        VMR_LOG_VERBOSE(Application, "Writing frame to disk, with time:%lld, duration:%lld", (long long)time,
                        (long long)duration);
    int status = 0;
    {
        std::lock_guard lock(monitor_);
        if (isOkToWriteMediaSamples_.load()) {
            // Tested under monitor_, the lock that checkpoint() holds while it ends the edits, so
            // no append can follow a final checkpoint.
            if (editsEnded_.load() || !movie_) {
                status = -2010; // invalidMedia: the media's edits are over
            } else {
                try {
                    // An index is valid for one media only, so the description is added again when
                    // either the media or the description has changed.
                    if (lastDescriptionMedia_ != media) {
                        lastDescriptionIndex_ = media->addSampleDescription(lastDescription_);
                        lastDescriptionMedia_ = media;
                    }
                    status = movie_->addMediaSample(media, frame->data.constData(), frame->data.size(), duration,
                                                    frame->displayOffset(), lastDescriptionIndex_, 1,
                                                    frame->mediaSampleFlags);
                } catch (const VMRException& e) {
                    VMR_LOG_ERROR(Application, "Error writing frame with time: %lld, duration: %ld, %@", (long long)time,
                                  long(duration), e.description());
                    status = -2010;
                }
            }
            if (status == 0)
                hasWrittenFrames_.store(true);
        }
        if (status == 0)
            ++numberOfFramesWritten_;
    }
    // Reached with monitor_ released, so neither the delegate nor the checkpointer is called under
    // it. The stored status makes flushFrames() drop the following frames, which is why the
    // delegate hears of one failure only.
    if (status != 0) {
        lastError_.store(status);
        dropFrame();
        askForHeaderAtOnce();
        if (VideoFrameWriter2Delegate* d = delegate_.load())
            d->handleError(status, QStringLiteral("kVideoWriteException"),
                           stringWithFormat("AddMediaSample2() failed (%d)", status));
        else
            VMR_LOG_ERROR(Application, "Error writing frame with time: %lld, duration: %ld, %ld", (long long)time,
                          long(duration), long(status));
    }
}

void VideoFrameWriter2::setupImageDescriptionProps(SampleDescription* description) const
{
    description->version = 2;
    if (!colourCorrection_.load())
        return;
    if (useRec709_.load()) {
        description->setExtension(SampleDescription::colrNclc(1, 1, 1));
    } else {
        // Transfer code 2 stands for "unspecified" in nclc, so the gamma level supplies what the
        // code leaves open.
        setGamma(2.2, description);
        description->setExtension(SampleDescription::colrNclc(1, 2, 6));
    }
}

// The level is stored as a number scaled by 65536: 2.2 becomes about 144179. A gamma of 65536
// would give 4294967296, one more than 32 bits hold, so the largest value is written over the
// atom's payload, which follows 4 bytes of size and 4 of type. Gamma 0 removes the extension
// instead.
bool VideoFrameWriter2::setGamma(double gamma, SampleDescription* description)
{
    if (gamma == 0)
        return removeGammaFromDescription(description);
    const double fixed = gamma * 65536.0;
    if (fixed >= double(std::numeric_limits<uint32_t>::max()) || fixed < 0) {
        QByteArray atom = SampleDescription::gama(1.0);
        qToBigEndian<uint32_t>(std::numeric_limits<uint32_t>::max(), atom.data() + 8);
        description->setExtension(atom);
    } else {
        description->setExtension(SampleDescription::gama(gamma));
    }
    return true;
}

bool VideoFrameWriter2::removeGammaFromDescription(SampleDescription* description)
{
    description->removeExtension(codec::fourCC("gama"));
    return true;
}

QString VideoFrameWriter2::describeImageDescription(const SampleDescription& description)
{
    const QByteArray colr = description.extension(codec::fourCC("colr"));
    // 18 bytes are the 8-byte atom header, the 4-byte type and three 16-bit codes. Codes 1, 1, 1
    // of type nclc read "NCLC: nclc - 1, 1, 1".
    if (colr.size() < 18)
        return stringWithFormat("NCLC: %@ - %ld, %ld, %ld", QStringLiteral("none"), 0L, 0L, 0L);
    const auto* p = reinterpret_cast<const uchar*>(colr.constData()) + 8;
    return stringWithFormat("NCLC: %@ - %ld, %ld, %ld", QString::fromLatin1(colr.mid(8, 4)),
                            long(qFromBigEndian<uint16_t>(p + 4)), long(qFromBigEndian<uint16_t>(p + 6)),
                            long(qFromBigEndian<uint16_t>(p + 8)));
}

// --- checkpoints ---

void VideoFrameWriter2::acceptCheckpointer(MediaCheckpointer* checkpointer)
{
    std::lock_guard lock(checkpointerLock_);
    checkpointer_ = checkpointer;
}

// The checkpointer is not owned. Calls into it are made under this lock, so once this returns no
// other thread is still inside one, and none begins.
void VideoFrameWriter2::releaseCheckpointer()
{
    std::lock_guard lock(checkpointerLock_);
    checkpointer_ = nullptr;
}

int VideoFrameWriter2::checkpointStarting()
{
    checkpointInProgress_.store(true);
    return 1;
}

void VideoFrameWriter2::askForHeaderAtOnce()
{
    // The frames written before the failure would otherwise wait for the next checkpoint (a
    // minute away) to be indexed: a crash meanwhile would lose them. The round's checkpoint of
    // this media is made by this thread at the end of its round.
    std::lock_guard lock(checkpointerLock_);
    if (checkpointer_)
        checkpointer_->checkpointAtOnce();
}

// Leaves a request and returns without waiting; the writer thread finds it at the end of a round.
void VideoFrameWriter2::checkpointYourMediaPlease()
{
    checkpointMediaNow_.store(true);
}

void VideoFrameWriter2::checkpointEnded()
{
    checkpointInProgress_.store(false);
}

// Without a request a non-final call returns at once. With one, the media is rebuilt only if
// frames were written since the last checkpoint, but the checkpointer gets its answer either way,
// with changed false when nothing was done.
bool VideoFrameWriter2::checkpoint(bool final)
{
    if (!final && !checkpointMediaNow_.load())
        return false;
    std::lock_guard lock(monitor_);
    bool changed = false;
    Media* media = media_.load();
    // A second final checkpoint (the stage's end and the pipeline's) finds the edits over.
    if ((final || hasWrittenFrames_.load()) && media && movie_ && !editsEnded_.load()) {
        try {
            Track* track = media->track();
            const int64_t before = track ? track->duration() : 0;
            // The returned position is where the next checkpoint starts. If the call throws,
            // mediaStart_ and the written-frames flag keep their values, so the next request
            // covers the same samples again.
            mediaStart_ = movie_->checkPointMediaOnTrack(media, track, mediaStart_, final);
            resetWrittenFrames();
            VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Track duration changed from %ld to %ld", long(before),
                              long(track ? track->duration() : 0));
            changed = true;
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Error performing checkpoint, %@", e.description());
        }
        // Set even if the final checkpoint failed: later appends are refused with -2010.
        if (final)
            editsEnded_.store(true);
    }
    if (std::lock_guard checkpointerLock(checkpointerLock_); checkpointer_ && (final || checkpointMediaNow_.load()))
        checkpointer_->mediaFinishedCheckpointing(this, changed);
    checkpointMediaNow_.store(false);
    return changed;
}
