#include "QuicktimeCompressor.h"

#include <QScopeGuard>

#include "CompressionPreviewTap.h"
#include "GLCapturedRawFrame.h"
#include "HostTime.h"
#include "KeyedArchiver.h"
#include "Log.h"
#include "Media.h"
#include "PixelBuffer.h"
#include "RawFrame.h"
#include "SavedSettings.h"
#include "Track.h"
#include "VMRException.h"
#include "VMRMovie.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace {
constexpr int kMaxHeldFrames = 128;
// A live encoder keeps its last frames back (its frame threads) until later ones push them
// through, and frames come only when the screen changes: on a screen that stands still the take's
// last pictures would reach neither the movie's checkpoints nor the compression preview until the
// next change. After this long without a frame the last picture is given again for the slots the
// still screen has already shown, as the next frame's gap would give it, until the frames kept
// back are out. (Draining the encoder instead would start every change after a pause on a key
// frame, many times the bytes of the small frames a change needs.)
constexpr double kStillScreenPushSeconds = 0.5;
// A frame grabbed this long before it reaches the compressor still takes its own slot: the slots
// given to the last picture stay this far behind the time.
constexpr double kLateFrameMarginSeconds = 0.25;
// The most frames the live encoder keeps back (the delay the compression session is allowed).
constexpr int kEncoderKeepsAtMost = 8;
const QString kIcm = QStringLiteral("icm");

// The movie's pictures are BT.601: the grabber's 4:2:2 frames unless the recording asks for
// BT.709 (the encoder takes them as they are). RGB frames the encoder converts with BT.709.
bool picturesAreBT601(const QuicktimeCompressorCallbacks& c)
{
    return c.yuvFrames() && !c.useRec709();
}

// Frames rebuilt from the disk stage are the ones the pipeline does not pool.
bool isProxyFrame(const RawFrame& frame)
{
    return dynamic_cast<const GLCapturedRawFrame*>(&frame) == nullptr;
}

void trail(RawFrame& frame)
{
    if (auto* gl = dynamic_cast<GLCapturedRawFrame*>(&frame))
        gl->doSomethingToFrame(kIcm);
}
} // namespace

QuicktimeCompressor::QuicktimeCompressor(QuicktimeCompressorCallbacks& controller, std::shared_ptr<VMRMovie> movie,
                                         bool duplicateMissingFrames)
    : controller_(&controller), movie_(std::move(movie)), duplicateMissingFrames_(duplicateMissingFrames)
{
    uniqueAverage_.setTimeWidth(0.5);
    held_.reserve(kMaxHeldFrames);
}

QuicktimeCompressor::~QuicktimeCompressor()
{
    running_.store(false);
    if (thread_.joinable())
        thread_.join();
    if (videoWriter_)
        videoWriter_->stop();
    if (compressor_)
        compressor_->setDelegate(nullptr);
}

std::shared_ptr<VMRMovie> QuicktimeCompressor::movie() const
{
    std::lock_guard lock(movieLock_);
    return movie_;
}

void QuicktimeCompressor::setMovie(std::shared_ptr<VMRMovie> movie)
{
    std::lock_guard lock(movieLock_);
    movie_ = std::move(movie);
}

int64_t QuicktimeCompressor::frameDuration()
{
    const auto m = movie();
    if (!m)
        throw VMRException(QStringLiteral("Encoder"),
                           QStringLiteral("No movie set yet - cannot compute frame duration without knowing movie frame rate"));
    if (const int64_t d = m->computedFrameDuration(); d != 0)
        return d;
    QuicktimeCompressorCallbacks* c = controller_.load();
    const float rate = c ? c->originalRequestedRate() : 0.0f;
    return rate > 0 ? int64_t(float(m->timeScale()) / rate) : 0;
}

void QuicktimeCompressor::start()
{
    if (!movie())
        throw VMRException(QStringLiteral("QTCompress"), QStringLiteral("No movie specified."));
    setupCompressionSession();
    QuicktimeCompressorCallbacks& c = *controller_.load();
    videoWriter_ = std::make_unique<VideoFrameWriter2>();
    videoWriter_->setDelegate(this);
    videoWriter_->start();
    videoWriter_->setGammaCorrection(c.gammaCorrection());
    // Its colour marks name the matrix the encoder's tags name.
    videoWriter_->setUseRec709(!picturesAreBT601(c));
    videoWriter_->setColourCorrection(c.colourCorrection());
    running_.store(true);
    thread_ = NamedThread(QStringLiteral("compressor"), [this] { compressorLoop(); });
}

void QuicktimeCompressor::setupCompressionSession()
{
    std::lock_guard lock(compressorLock_);
    QuicktimeCompressorCallbacks& c = *controller_.load();
    if (compressor_)
        compressor_->cleanup();
    const long S = movie()->timeScale();
    VMR_LOG_INFO(Application, "Movie will be created with timescale: %ld", S);
    auto session = std::make_unique<Compressor2>();
    // The grabber hands frames of exactly the output size, so the encoder never scales; the
    // codec layer offers only the stretching modes, and the default one stays.
    const std::shared_ptr<SavedSettings> settings = c.videoSettings();
    // The movie is tagged with the matrix its pictures were made with.
    const QVariantMap attributes{
        {kPixelBufferYCbCrMatrixKey, picturesAreBT601(c) ? kPixelBufferITU_R_601_4 : kPixelBufferITU_R_709_2}};
    session->createCompressionSession(c.outputSize(), int32_t(S), settings.get(), attributes, false);
    session->setDelegate(this);
    session->setGammaCorrection(c.gammaCorrection());
    session->setUseRec709(c.useRec709());
    session->setColourCorrection(c.colourCorrection());
    // The old session's frames have all come out (cleanup completed them); it can go.
    compressor_ = std::move(session);
    pushesLeft_ = 0;
    lastSubmitted_ = nullptr;
    lastSubmittedPixels_ = nullptr;
    lastSubmittedPicture_ = {};
}

void QuicktimeCompressor::hold(const std::shared_ptr<RawFrame>& frame)
{
    std::lock_guard lock(heldLock_);
    if (std::find(held_.begin(), held_.end(), frame) == held_.end())
        held_.push_back(frame);
}

std::shared_ptr<RawFrame> QuicktimeCompressor::release(RawFrame* frame)
{
    std::lock_guard lock(heldLock_);
    auto it = std::find_if(held_.begin(), held_.end(), [frame](const auto& f) { return f.get() == frame; });
    if (it == held_.end())
        return nullptr;
    std::shared_ptr<RawFrame> out = std::move(*it);
    *it = std::move(held_.back());
    held_.pop_back();
    return out;
}

void QuicktimeCompressor::returnFrameToIdlePile(RawFrame* frame)
{
    if (!frame || frame->decrementIn_compressor_count() > 0)
        return;
    std::shared_ptr<RawFrame> owned = release(frame);
    if (!owned)
        return;
    --framesInCompression_;
    if (QuicktimeCompressorCallbacks* c = controller_.load())
        c->returnFrameToIdlePile(owned);
}

void QuicktimeCompressor::compressorLoop()
{
    // The media library needs no per-thread entry here. The thread keeps the normal priority:
    // the encoder's own threads inherit it, and on a machine whose cores are all busy with other
    // programs any lowered nice value leaves the encoder so little time that it falls behind and
    // its frames are dropped as late. The threads that keep time sleep between short bursts,
    // and the scheduler lets them in first when they wake.
    QuicktimeCompressorCallbacks* c = controller_.load();
    try {
        while (running_.load()) {
            int accepted = 0;
            try {
                const int64_t S = movie()->timeScale();
                const int64_t D = frameDuration();
                while (std::shared_ptr<RawFrame> frame = c->getFrameForCompressor()) {
                    std::lock_guard lock(compressorLock_);
                    processFrame(frame, S, D, &accepted);
                }
                const bool stopping = c->stopping();
                if (accepted == 0) {
                    if (stopping) {
                        std::lock_guard lock(compressorLock_);
                        flushEncoder();
                    } else {
                        pushOutWaitingFrames(S, D);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (!c->isFrameForCompressor() && stopping && !c->compressorIsPaused()) {
                    std::lock_guard lock(compressorLock_);
                    encodeUntilTheEnd(S, D);
                    running_.store(false);
                }
            } catch (const VMRException& e) {
                VMR_LOG_ERROR(Application, "Error compressing frame %@ - skipped", e.description());
            }
        }
        try {
            finishUp();
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Error completing the movie (finalizing), %@", e.description());
        }
        try {
            c->finalCompressorHasCompleted();
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Error telling the controller that compression has completed, %@", e.description());
        }
        if (c->stopping())
            VMR_LOG_ERROR(Application,
                          "We've exited the compress loop without setting completion on the grabber. Expect compression to hang.");
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error in main compressor loop: %@", QString::fromUtf8(e.what()));
    }
    running_.store(false);
}

void QuicktimeCompressor::processFrame(const std::shared_ptr<RawFrame>& frame, int64_t S, int64_t D, int* accepted)
{
    QuicktimeCompressorCallbacks& c = *controller_.load();
    // The frame is held until the encoder lets go of it; every path below that does not hand it
    // to the encoder gives it back.
    frame->setIn_compressor_count(1);
    hold(frame);
    ++framesInCompression_;
    bool handedOver = false;
    try {
        bool accept = true;
        const uint64_t threshold = ignoreBefore_.load();
        if (threshold != 0 && uint64_t(frame->timeStamp()) <= threshold) {
            accept = false;
            VMR_LOG_AREA_INFO(Application, kLoggingCompression,
                              "Ignored frame %ld as it's time is less than what we want - %lld < %lld",
                              long(frame->frame_no()), (long long)frame->timeStamp(), (long long)threshold);
        } else if (threshold != 0) {
            ignoreBefore_.store(0);
            VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Starting to record frames from time %lld",
                              (long long)frame->timeStamp());
        } else if (!isProxyFrame(*frame) && prerollHasEnoughFrames(c)) {
            // The preroll's frames are never written, and those it needs to show that the encoder
            // keeps up are in: the rest of the countdown costs no encoding. (Frames rebuilt from
            // the disk stage take their usual way.)
            returnFrameToIdlePile(frame.get());
            return;
        }
        int64_t F = 0;
        uint64_t lateness = 0;
        uint64_t limit = 0;
        if (accept) {
            if (resetTimestampsNextPass_.exchange(false)) {
                startTime_.store(0);
                lastMovieFrameTime_.store(0);
            }
            if (startTime_.load() == 0)
                startTime_.store(uint64_t(frame->timeStamp()));
            const double ticksToMovie = double(S) / VMR_USECONDS_TIMESCALE;
            F = int64_t(ticksToMovie * double(frame->timeStamp() - int64_t(startTime_.load())));
            lateness = uint64_t(ticksToMovie * double(vmr_useconds() - uint64_t(frame->realTimeTimeStamp())));
            limit = uint64_t(double(D) * std::max(3.0, double(c.originalRequestedRate())));
            if (lateness > limit && !isProxyFrame(*frame))
                accept = false;
        }
        if (!accept) {
            if (ignoreBefore_.load() != 0 || (lateness == 0 && limit == 0))
                VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Ignoring frame %ld, it was in the queue before prerolling",
                                  long(frame->frame_no()));
            else
                VMR_LOG_AREA_INFO(Application, kLoggingCompression,
                                  "Skipping frame %ld. It's %lld behind. Maximum amount allowed behind is %lld.",
                                  long(frame->frame_no()), (long long)lateness, (long long)limit);
            returnFrameToIdlePile(frame.get());
            return;
        }
        ++*accepted;
        const int64_t last = lastMovieFrameTime_.load();
        int64_t t = F != 0 ? last + D : 0;
        if (t == last && last > 0) {
            VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Frame at time %@ would have zero duration. Skipping it",
                              stringWithFormat("%lld", (long long)t));
            throw VMRException(QStringLiteral("Duration of zero?"), QStringLiteral("Duration of zero?"));
        }
        if (!frame->buffer()) {
            // Nothing to encode: the frame takes no slot.
            returnFrameToIdlePile(frame.get());
            return;
        }
        int slotCount = 1;
        int64_t target = t + D / 2;
        while (target < F) {
            target += D;
            ++slotCount;
        }
        const int32_t frameNumber = frameCount_.fetch_add(1);
        if (slotCount >= 2) {
            VMR_LOG_AREA_INFO(Application, kLoggingCompression,
                              "Timescale: %ld, Rate %2.2f, Frame Duration: %lld, Frame %ld comes %ld slots after the last at %lld",
                              long(S), double(c.originalRequestedRate()), (long long)D, long(frame->frame_no()),
                              long(slotCount), (long long)t);
            c.frameSkipNotification(frame, slotCount, frameNumber);
            // The slots before this frame's own belong to the picture that was on the screen
            // then: the previous one, which the screen kept (or the frames lost in between
            // would have shown). This frame starts at its own time, never before it was grabbed.
            if (encodeGapWithPreviousFrame(t, slotCount - 1, S, D)) {
                t += int64_t(slotCount - 1) * D;
                slotCount = 1;
            }
        }
        // One extra hold while the frame is the last one encoded: it fills the next gap.
        frame->setIn_compressor_count(duplicateMissingFrames_ ? slotCount + 1 : 2);
        handedOver = true;
        std::shared_ptr<RawFrame> previous = std::exchange(lastEncoded_, frame);
        lastEncodedNumber_ = frameNumber;
        if (previous)
            returnFrameToIdlePile(previous.get());
        encodeInSlots(*frame, t, slotCount, S, D, frameNumber);
        lastFrameTime_ = vmr_useconds();
        pauseChangesAtLastFrame_ = c.pauseChanges();
        pushesLeft_ = kEncoderKeepsAtMost;
        if (!duplicateMissingFrames_ && videoWriter_ && !videoWriter_->isOkToWriteMediaSamples())
            flushEncoder();
        {
            std::lock_guard lock(averageLock_);
            uniqueAverage_.addValue(1.0);
        }
    } catch (...) {
        if (!handedOver)
            returnFrameToIdlePile(frame.get());
        throw;
    }
}

// One frame over slots of the grid from first on: a sample in each slot when missing frames are
// duplicated, else one sample as long as all of them. The frame holds one count for each sample;
// those not submitted when the encoder fails go back here.
void QuicktimeCompressor::encodeInSlots(RawFrame& frame, int64_t first, int slotCount, int64_t S, int64_t D, int32_t frameNumber)
{
    if (!duplicateMissingFrames_) {
        const int64_t duration = int64_t(float(S) / controller_.load()->originalRequestedRate() * float(slotCount));
        try {
            encode(frame, first, duration, frameNumber);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Cannot compress frame: %@", e.description());
            returnFrameToIdlePile(&frame);
            throw;
        }
        lastMovieFrameTime_.store(first + int64_t(slotCount - 1) * D);
        return;
    }
    for (int i = 0; i < slotCount; ++i) {
        const int64_t slot = first + int64_t(i) * D;
        try {
            encode(frame, slot, D, frameNumber);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Cannot compress (dup) frame - %@", e.description());
            for (int rest = i; rest < slotCount; ++rest)
                returnFrameToIdlePile(&frame);
            throw;
        }
        lastMovieFrameTime_.store(slot);
    }
}

void QuicktimeCompressor::encodeUntilTheEnd(int64_t S, int64_t D)
{
    // Frames come only when the screen changes: a screen that stayed as it was since the last
    // one still showed it until the stop, so that picture fills the slots up to there (as it
    // fills a gap between two frames), or the movie's picture would end at the last change.
    QuicktimeCompressorCallbacks* c = controller_.load();
    const uint64_t end = c ? c->endOfRecordingTimestamp() : 0;
    const uint64_t start = startTime_.load();
    if (end == 0 || start == 0 || end <= start || !lastEncoded_ || D <= 0)
        return;
    const int64_t F = int64_t(double(S) / VMR_USECONDS_TIMESCALE * double(end - start));
    const int64_t next = lastMovieFrameTime_.load() + D;
    // The slots that begin at least half a slot before the end.
    const int64_t fill = F - next >= D / 2 ? (F - next - D / 2) / D + 1 : 0;
    if (fill <= 0)
        return;
    VMR_LOG_AREA_INFO(Application, kLoggingCompression, "The last picture fills %lld slots up to the stop",
                      (long long)fill);
    encodeGapWithPreviousFrame(next, int(std::min<int64_t>(fill, std::numeric_limits<int>::max())), S, D);
}

bool QuicktimeCompressor::encodeGapWithPreviousFrame(int64_t first, int gapSlots, int64_t S, int64_t D)
{
    const std::shared_ptr<RawFrame> previous = lastEncoded_;
    if (!previous || !previous->buffer() || gapSlots <= 0)
        return false;
    previous->setIn_compressor_count(previous->in_compressor_count() + (duplicateMissingFrames_ ? gapSlots : 1));
    encodeInSlots(*previous, first, gapSlots, S, D, lastEncodedNumber_);
    return true;
}

void QuicktimeCompressor::flushEncoder()
{
    if (compressor_)
        compressor_->flush();
    pushesLeft_ = 0;
}

void QuicktimeCompressor::pushOutWaitingFrames(int64_t S, int64_t D)
{
    std::lock_guard lock(compressorLock_);
    QuicktimeCompressorCallbacks* c = controller_.load();
    if (pushesLeft_ <= 0 || D <= 0 || S <= 0 || !c)
        return;
    // Only a live screen that stands still: not in or across a pause (the frames' times leave it
    // out, and a frame grabbed before it may reach the compressor after it began),
    // nor while frames come late from the disk stage or wait in the queue.
    if (c->pipelinePaused() || c->pauseChanges() != pauseChangesAtLastFrame_ || c->diskStageOnWithWorkRemaining() || c->isFrameForCompressor() ||
        c->stopping())
        return;
    const double still = double(vmr_useconds() - lastFrameTime_) / VMR_USECONDS_TIMESCALE;
    if (still < kStillScreenPushSeconds)
        return;
    // The slots after the last frame's that the screen has surely shown as it was.
    const int shown = int((still - kLateFrameMarginSeconds) * double(S) / double(D));
    const int pushes = std::min(pushesLeft_, shown - (kEncoderKeepsAtMost - pushesLeft_));
    if (pushes <= 0)
        return;
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCompression, "The screen stands still: its picture is given again for %d slots",
                         pushes);
    pushesLeft_ -= pushes;
    // One sample for each slot, each encoded (all its macroblocks unchanged), so that each
    // pushes one kept-back frame out.
    pushing_ = true;
    auto done = qScopeGuard([this] { pushing_ = false; });
    for (int i = 0; i < pushes; ++i)
        if (!encodeGapWithPreviousFrame(lastMovieFrameTime_.load() + D, 1, S, D)) {
            pushesLeft_ = 0;
            return;
        }
}

void QuicktimeCompressor::releaseLastEncoded()
{
    lastSubmitted_ = nullptr;
    lastSubmittedPixels_ = nullptr;
    lastSubmittedPicture_ = {};
    if (std::shared_ptr<RawFrame> last = std::exchange(lastEncoded_, nullptr))
        returnFrameToIdlePile(last.get());
}

void QuicktimeCompressor::encode(RawFrame& frame, int64_t value, int64_t duration, int32_t frameNumber)
{
    icm::FrameTimeRecord record;
    record.value = value;
    record.scale = compressor_->timeScale();
    record.duration = int32_t(duration);
    record.frameNumber = frameNumber;
    record.flags = icm::FrameTimeFlag::IsNonScheduledDisplayTime;
    trail(frame);
    submitting_.store(&frame);
    submitReleased_.store(false);
    // A frame in the slot after its own is the same picture again (the pool holds it unchanged
    // while it is the last one encoded).
    icm::FrameOptions options;
    // (A push through the encoder is encoded as a picture of its own: a repeat would only wait
    // behind the frames it is to push out.)
    options.repeatsPreviousFrame = !pushing_ && &frame == lastSubmitted_ && frame.buffer().get() == lastSubmittedPixels_;
    // A new picture painted over the last one: the encoder need only look at the areas changed.
    if (!options.repeatsPreviousFrame && changedAreasSince(lastSubmittedPicture_, frame, changedAreas_))
        options.changedAreas = &changedAreas_;
    lastSubmitted_ = nullptr;
    lastSubmittedPixels_ = nullptr;
    lastSubmittedPicture_ = {};
    const int err = compressor_->compressFrame(frame.buffer().get(), &options, &record, &frame);
    submitting_.store(nullptr);
    if (err == 0) {
        lastSubmitted_ = &frame;
        lastSubmittedPixels_ = frame.buffer().get();
        lastSubmittedPicture_ = submittedPicture(frame);
    }
    if (err != 0) {
        VMR_LOG_ERROR(Application, "Error sending frame to compressor, %ld", long(err));
        // A submission refused before the encoder saw the frame gets no tracking call; this copy
        // must still go back, or the pool loses the frame.
        if (!submitReleased_.load())
            returnFrameToIdlePile(&frame);
    }
}

QuicktimeCompressor::SubmittedPicture QuicktimeCompressor::submittedPicture(RawFrame& frame)
{
    SubmittedPicture p;
    if (isProxyFrame(frame) || !frame.yuv() || !frame.buffer())
        return p;
    p.valid = true;
    p.frameNo = frame.frame_no();
    p.offsetX = frame.offset_x();
    p.offsetY = frame.offset_y();
    p.width = frame.bufferWidth();
    p.height = frame.bufferHeight();
    return p;
}

bool QuicktimeCompressor::changedAreasSince(const SubmittedPicture& last, RawFrame& frame,
                                            std::vector<codec::ChangedArea>& areas)
{
    areas.clear();
    if (!last.valid || frame.keyframe() || frame.horiz_movement() != 0 || frame.vert_movement() != 0)
        return false;
    // Frame numbers count the pictures painted: the next one was painted over this one (or over
    // the copy of it kept while the screen stood still).
    const SubmittedPicture now = submittedPicture(frame);
    if (!now.valid || now.frameNo != last.frameNo + 1 || now.offsetX != last.offsetX || now.offsetY != last.offsetY
        || now.width != last.width || now.height != last.height)
        return false;
    // The rectangles lie in the capture area with y upwards; the buffer's rows run from the top
    // of the picture, below the letterbox, its columns from the left of the picture, right of
    // the pillarbox. A row more either side for fractional edges; the 4:2:2 conversion writes
    // pixel pairs, so the columns are widened to whole pairs and a pair more either side.
    const double H = now.height;
    for (const QRectF& D : frame.dirtyRects()) {
        const double y0 = D.y() + now.offsetY, y1 = y0 + D.height();
        const double x0 = D.x() + now.offsetX, x1 = x0 + D.width();
        const int first = std::max(0, int(std::floor(H - y1)) - 1);
        const int end = std::min(now.height, int(std::ceil(H - y0)) + 1);
        const int left = std::max(0, (int(std::floor(x0)) / 2 - 1) * 2);
        const int right = std::min(now.width, (int(std::ceil(x1)) / 2 + 1) * 2);
        if (first < end && left < right)
            areas.push_back(codec::ChangedArea{first, end, left, right});
    }
    return true;
}

void QuicktimeCompressor::frameTracking(Compressor*, uint32_t flags, void* reference)
{
    auto* frame = static_cast<RawFrame*>(reference);
    if ((flags & icm::SourceTracking::ReleasedPixelBuffer) && frame && frame->in_compressor_count() > 0) {
        if (frame == submitting_.load())
            submitReleased_.store(true);
        VMR_LOG_VERBOSE(Application, "Releasing the frame and pixel buffer!");
        returnFrameToIdlePile(frame);
    }
    if (flags & icm::SourceTracking::FrameWasEncoded)
        VMR_LOG_VERBOSE(Application, "Frame was encoded");
    if (flags & icm::SourceTracking::FrameWasDropped)
        VMR_LOG_VERBOSE(Application, "Frame was dropped");
}

std::optional<int> QuicktimeCompressor::frameCompressed(Compressor* compressor, icm::CompressionSession*,
                                                        const icm::EncodedFrameRef& frame, void*)
{
    try {
        framesPerSecond_.store(calculateFramesPerSecond(&lastFpsTime_, framesPerSecond_.load()));
        if (compressor == compressor_.get() && videoWriter_) {
            videoWriter_->writeFrame(frame);
            // Seen as it leaves the encoder: the writer keeps frames back and writes them in
            // batches. A preroll's frames are never written.
            CompressionPreviewTap::shared().offer(frame, videoWriter_->isOkToWriteMediaSamples());
            VMR_LOG_VERBOSE(Application, "Compressed frame %ld sent to video writer", long(frame->decodeTimeStamp));
        } else {
            VMR_LOG_VERBOSE(Application, "Skipped frame %ld. It's from a different compressor.", long(frame->decodeTimeStamp));
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Exception during compression, %@", e.description());
    }
    return 0;
}

void QuicktimeCompressor::createMediaForWriter(VideoFrameWriter2* writer, const SampleDescription& imageDescription,
                                               int32_t timeScale)
{
    VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Handing the VideoFrameWriter the video media");
    if (!videoMedia_ && !videoTrack_)
        createVideoMedia(imageDescription, timeScale);
    writer->setMedia(videoMedia_, movie());
}

void QuicktimeCompressor::createVideoMedia(const SampleDescription& imageDescription, int32_t timeScale)
{
    if (imageDescription.width <= 0)
        throw VMRException(QStringLiteral("NoTrackWidth"),
                           stringWithFormat("ICMImageDescriptionGetProperty(kICMImageDescriptionPropertyID_DisplayWidth) failed (%d)", -50));
    if (imageDescription.height <= 0)
        throw VMRException(QStringLiteral("NoTrackHeight"),
                           stringWithFormat("ICMImageDescriptionGetProperty(kICMImageDescriptionPropertyID_DisplayHeight) failed (%d)", -50));
    // The track shows the picture's clean aperture: a codec that takes only even sizes encodes
    // an odd one padded, and the padding is not part of what was recorded.
    double width = 0, height = 0;
    if (!imageDescription.cleanApertureSize(&width, &height) || width <= 0 || height <= 0) {
        width = imageDescription.width;
        height = imageDescription.height;
    }
    const auto m = movie();
    m->newVideoTrack(timeScale, QSizeF(width, height), &videoTrack_, &videoMedia_);
    m->beginEdits(videoMedia_);
}

void QuicktimeCompressor::writingFrame(const icm::EncodedFrameRef&, int64_t time, int64_t duration)
{
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Frame written to the video, T:%lld, d:%lld", (long long)time,
                         (long long)duration);
}

void QuicktimeCompressor::handleError(int status, const QString& exception, const QString& message)
{
    VMR_LOG_ERROR(Application, "%@: %@ (%d)", exception, message, status);
    if (!writeFailureReported_.exchange(true))
        if (QuicktimeCompressorCallbacks* c = controller_.load())
            c->videoWriteFailed(status, 0);
}

void QuicktimeCompressor::finishUp()
{
    VMR_LOG_VERBOSE(Application, "finishUp called");
    {
        std::lock_guard lock(compressorLock_);
        releaseLastEncoded();
        flushEncoder();
    }
    if (videoWriter_)
        videoWriter_->stop();
    if (videoWriter_ && videoWriter_->framesLost() > 0)
        if (QuicktimeCompressorCallbacks* c = controller_.load())
            c->videoWriteFailed(videoWriter_->lastError(), videoWriter_->framesLost());
    if (videoTrack_ && videoMedia_) {
        try {
            videoWriter_->checkpoint(true);
        } catch (...) {
            VMR_LOG_VERBOSE(Application, "...end of finally block in finish up");
            videoTrack_ = nullptr;
            videoMedia_ = nullptr;
            throw;
        }
        videoTrack_ = nullptr;
        videoMedia_ = nullptr;
    }
}

void QuicktimeCompressor::blockTillStopped()
{
    uint64_t lastProgress = vmr_useconds();
    QuicktimeCompressorCallbacks* c = controller_.load();
    int32_t previous = c ? c->framesRemainingToBeCompressed() : 0;
    bool complained = false;
    while (running_.load()) {
        const int32_t now = c ? c->framesRemainingToBeCompressed() : 0;
        if (now != previous)
            lastProgress = vmr_useconds();
        VMR_LOG_INFO(Application, "Waiting for compressor to stop... %ld frame(s) left, %ld last time I checked.", long(now),
                     long(previous));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int seconds = int(double(vmr_useconds() - lastProgress) / VMR_USECONDS_TIMESCALE);
        if (seconds >= 6 && !complained) {
            // The thread is still finishing the movie (the final encode, the writer's last
            // frames, the final checkpoint); it must end before anything of the stage goes.
            VMR_LOG_ERROR(Application, "Compressor made no progress for %d s; waiting for it to finish the movie", seconds);
            complained = true;
        } else if (seconds >= 2 && seconds < 6 && !complained && now == 0) {
            VMR_LOG_ERROR(Application, "Been waiting 2s, what's going on?");
        }
        previous = now;
    }
    if (thread_.joinable())
        thread_.join();
}

bool QuicktimeCompressor::prerollHasEnoughFrames(QuicktimeCompressorCallbacks& c) const
{
    // The frames that the pipeline waits for before its preroll can end.
    return videoWriter_ && !videoWriter_->isOkToWriteMediaSamples()
        && float(videoWriter_->numberOfFramesWritten()) > prerollFrameThreshold(c.originalRequestedRate());
}

int64_t QuicktimeCompressor::numberOfFramesWritten() const
{
    return videoWriter_ ? int64_t(videoWriter_->numberOfFramesWritten()) : 0;
}

int QuicktimeCompressor::framesLost() const
{
    return videoWriter_ ? videoWriter_->framesLost() : 0;
}

int32_t QuicktimeCompressor::numberOfFramesInICM() const
{
    return compressor_ ? compressor_->numFramesInICM() : 0;
}

double QuicktimeCompressor::uniqueFramesPerSecond() const
{
    std::lock_guard lock(averageLock_);
    return uniqueAverage_.average();
}

void QuicktimeCompressor::acceptCheckpointer(MediaCheckpointer* checkpointer)
{
    if (videoWriter_)
        videoWriter_->acceptCheckpointer(checkpointer);
}

void QuicktimeCompressor::releaseCheckpointer()
{
    if (videoWriter_)
        videoWriter_->releaseCheckpointer();
}

void QuicktimeCompressor::checkpointYourMediaPlease()
{
    if (videoWriter_)
        videoWriter_->checkpointYourMediaPlease();
}

void QuicktimeCompressor::checkpoint(bool final)
{
    if (videoWriter_)
        videoWriter_->checkpoint(final);
}

void QuicktimeCompressor::prerollRequired()
{
    if (videoWriter_)
        videoWriter_->setIsOkToWriteMedaiSamples(false);
}

void QuicktimeCompressor::prerollCompleted()
{
    std::lock_guard lock(compressorLock_);
    // The recording starts afresh: no picture of the preroll fills its first gap.
    releaseLastEncoded();
    setupCompressionSession();
    if (videoWriter_)
        videoWriter_->clearFramesArray();
    resetTimestampsNextPass_.store(true);
    VMR_LOG_AREA_INFO(Application, kLoggingCompression, "VideoWriter will now write samples");
    if (videoWriter_)
        videoWriter_->setIsOkToWriteMedaiSamples(true);
}

void QuicktimeCompressor::useExistingMovie(const std::shared_ptr<VMRMovie>& m)
{
    try {
        Track* track = m->firstVideoTrack();
        if (!track)
            return;
        VMR_LOG_INFO(Application, "Using existing track and media");
        Media* media = m->firstVideoMedia();
        if (!media) {
            VMR_LOG_ERROR(Application, "Can't use existing movie - cannot get the media for the video track");
            return;
        }
        const int64_t L = m->lastVideoFrameTime();
        VMR_LOG_INFO(Application, "Last recorded frame time %lld, compressor last frame time %lld. ts: %ld", (long long)L,
                     (long long)lastMovieFrameTime_.load(), long(m->timeScale()));
        if (L < lastMovieFrameTime_.load()) {
            VMR_LOG_INFO(Application, "Cleaning up the last frame so it's neat.");
            lastMovieFrameTime_.store(L);
        } else if (L > lastMovieFrameTime_.load()) {
            // The movie holds frames encoded after the state was stored (with the disk stage
            // always on, the state is stored before the encoder begins): they are kept, and the
            // rebuilt frames follow the last of them. From the stored time they would be laid
            // over the time the movie has already, the first one after a gap as long as it.
            VMR_LOG_INFO(Application, "The movie holds frames up to %lld: the resumed ones follow them", (long long)L);
            lastMovieFrameTime_.store(L);
        }
        m->beginEdits(media);
        videoTrack_ = track;
        videoMedia_ = media;
        setMovie(m);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Can't use existing movie, %@.  Will recreate the video tracks", e.description());
    }
}

void QuicktimeCompressor::storeMomento(KeyedArchiver& coder) const
{
    coder.encodeInt64(qint64(startTime_.load()), QStringLiteral("startTime"));
    coder.encodeInt64(lastMovieFrameTime_.load(), QStringLiteral("lastMovieFrameTime"));
    coder.encodeInt64(qint64(ignoreBefore_.load()), QStringLiteral("ignoreFramesWithTimestampLessThan"));
}

void QuicktimeCompressor::restoreMomento(KeyedUnarchiver& coder)
{
    startTime_.store(uint64_t(coder.decodeInt64(QStringLiteral("startTime"))));
    lastMovieFrameTime_.store(coder.decodeInt64(QStringLiteral("lastMovieFrameTime")));
    ignoreBefore_.store(uint64_t(coder.decodeInt64(QStringLiteral("ignoreFramesWithTimestampLessThan"))));
}
