#pragma once
// The compressor stage of a recording: its thread takes the pre-compress queue's frames one at a
// time, decides whether each belongs in the movie, gives it a movie time on the frame grid of
// the requested rate and a display duration, hands it to the compression session and gives it
// back to the pipeline's idle pile once the encoder has read its pixels. Encoded frames go to
// the video frame writer, which appends them to the movie's video track; the stage makes the
// track from the first encoded frame and closes it when the recording ends.
//
// Two ways of filling the grid: duplication (a slot that the capture missed gets the previous
// picture again) and variable durations (one encoded frame stretched over the missed slots).
//
// Threads: the compressor thread runs the loop; the encoder's callbacks come on that thread
// (inside a submission or flush); the checkpoint and preroll calls come from the pipeline's and
// the checkpointer's threads. blockTillStopped joins the thread.

#include "Compressor2.h"
#include "MovingAverageOverTime.h"
#include "PipelineStages.h"
#include "QuicktimeCompressorCallbacks.h"
#include "Threads.h"
#include "VideoFrameWriter2.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class KeyedArchiver;
class KeyedUnarchiver;
class Media;
class RawFrame;
class Track;
class VMRMovie;

class QuicktimeCompressor : public PipelineCompressor, public CompressorDelegate, public VideoFrameWriter2Delegate {
public:
    QuicktimeCompressor(QuicktimeCompressorCallbacks& controller, std::shared_ptr<VMRMovie> movie,
                        bool duplicateMissingFrames);
    // Joins the thread (a stage is let go only after blockTillStopped; this is the safety net).
    ~QuicktimeCompressor() override;

    // Raises "QTCompress" "No movie specified." without a movie, and the session's "CCS".
    void start() override;
    // Waits for the thread to end, logging while frames are still left; the thread is always
    // joined, so nothing of the stage is freed while it runs.
    void blockTillStopped() override;
    void setupCompressionSession();
    // D: the movie's computed frame duration, else S / requested rate. Raises "Encoder".
    int64_t frameDuration();

    // PipelineCompressor: the checkpoint calls go to the writer.
    void acceptCheckpointer(MediaCheckpointer* checkpointer) override;
    void releaseCheckpointer() override;
    void checkpointYourMediaPlease() override;
    void checkpoint(bool final) override;
    void prerollRequired() override;
    void prerollCompleted() override;
    uint64_t ignoreFramesWithTimestampLessThan() const override { return ignoreBefore_.load(); }
    void setIgnoreFramesWithTimestampLessThan(uint64_t hostTime) override { ignoreBefore_.store(hostTime); }
    int64_t numberOfFramesWritten() const override;

    // Resume: the video track and media of the movie being resumed.
    void useExistingMovie(const std::shared_ptr<VMRMovie>& movie);
    void storeMomento(KeyedArchiver& coder) const;
    void restoreMomento(KeyedUnarchiver& coder);

    uint64_t timeOfFirstCompressedFrame() const override { return startTime_.load(); }
    // Resume: the time of the take's first frame, where the stored state has none (it was
    // stored before the compressor's first frame); a known one is kept.
    void assumeFirstCompressedFrameAt(uint64_t ticks)
    {
        uint64_t none = 0;
        startTime_.compare_exchange_strong(none, ticks);
    }
    double framesPerSecond() const override { return framesPerSecond_.load(); }
    double uniqueFramesPerSecond() const override;
    bool duplicateMissingFrames() const { return duplicateMissingFrames_; }
    int32_t framesCurrentlyInCompression() const { return framesInCompression_.load(); }
    int32_t numberOfFramesInICM() const;
    int32_t frameCount() const { return frameCount_.load(); }
    int64_t lastMovieFrameTime() const { return lastMovieFrameTime_.load(); }
    bool running() const { return running_.load(); }
    // Frames the writer could not write (after a failed append).
    int framesLost() const;
    std::shared_ptr<VMRMovie> movie() const;
    void setMovie(std::shared_ptr<VMRMovie> movie);
    VideoFrameWriter2* videoWriter() const { return videoWriter_.get(); }

    // A frame the stage is done with (one copy of it): back to the pipeline after the last.
    void returnFrameToIdlePile(RawFrame* frame);

    // CompressorDelegate
    void frameTracking(Compressor* compressor, uint32_t flags, void* reference) override;
    std::optional<int> frameCompressed(Compressor* compressor, icm::CompressionSession* session,
                                       const icm::EncodedFrameRef& frame, void* reserved) override;
    // VideoFrameWriter2Delegate
    void createMediaForWriter(VideoFrameWriter2* writer, const SampleDescription& imageDescription,
                              int32_t timeScale) override;
    void writingFrame(const icm::EncodedFrameRef& frame, int64_t time, int64_t duration) override;
    void handleError(int status, const QString& exception, const QString& message) override;

private:
    void compressorLoop();
    void processFrame(const std::shared_ptr<RawFrame>& frame, int64_t S, int64_t D, int* accepted);
    // A preroll is on and the writer has taken the frames that it asks for.
    bool prerollHasEnoughFrames(QuicktimeCompressorCallbacks& c) const;
    void encode(RawFrame& frame, int64_t value, int64_t duration, int32_t frameNumber);
    // Encodes the last frame again for `gapSlots` slots from `first`; false when there is none.
    bool encodeGapWithPreviousFrame(int64_t first, int gapSlots, int64_t S, int64_t D);
    // At the stop: the last frame again in the slots from it up to the recording's end.
    void encodeUntilTheEnd(int64_t S, int64_t D);
    void encodeInSlots(RawFrame& frame, int64_t first, int slotCount, int64_t S, int64_t D, int32_t frameNumber);
    void releaseLastEncoded();
    // Drains the encoder: the frames it keeps back come out now.
    void flushEncoder();
    // Once the screen has stood still a while, the frames the encoder keeps back are pushed out
    // (see kStillScreenPushSeconds in the source).
    void pushOutWaitingFrames(int64_t S, int64_t D);
    void finishUp();
    void createVideoMedia(const SampleDescription& imageDescription, int32_t timeScale);
    // The frames the stage holds for the encoder, found by address.
    void hold(const std::shared_ptr<RawFrame>& frame);
    std::shared_ptr<RawFrame> release(RawFrame* frame);

    std::atomic<QuicktimeCompressorCallbacks*> controller_;
    std::unique_ptr<Compressor2> compressor_;
    std::unique_ptr<VideoFrameWriter2> videoWriter_;
    mutable std::mutex movieLock_;
    std::shared_ptr<VMRMovie> movie_;
    Track* videoTrack_ = nullptr;
    Media* videoMedia_ = nullptr;
    std::atomic<uint64_t> startTime_{0};
    std::atomic<int32_t> frameCount_{0};
    std::atomic<int64_t> lastMovieFrameTime_{0};
    const bool duplicateMissingFrames_;
    std::atomic<bool> running_{false};
    std::atomic<bool> resetTimestampsNextPass_{false};
    std::atomic<uint64_t> ignoreBefore_{0};
    std::recursive_mutex compressorLock_;
    uint64_t lastFpsTime_ = 0;
    std::atomic<double> framesPerSecond_{0};
    mutable std::mutex averageLock_;
    MovingAverageOverTime uniqueAverage_;
    std::atomic<int32_t> framesInCompression_{0};
    std::mutex heldLock_;
    std::vector<std::shared_ptr<RawFrame>> held_;
    std::atomic<bool> writeFailureReported_{false};
    // The last frame encoded, held (one count of its own) until the next one is: the picture
    // that fills the slots up to the next frame's time. Guarded by compressorLock_.
    std::shared_ptr<RawFrame> lastEncoded_;
    int32_t lastEncodedNumber_ = 0;
    // The frame being submitted, and whether the encoder gave it back during the submission.
    std::atomic<RawFrame*> submitting_{nullptr};
    std::atomic<bool> submitReleased_{false};
    // The last frame the encoder took, with its pixels: a copy of the same picture in the next
    // slot tells the encoder so. Guarded by compressorLock_.
    const RawFrame* lastSubmitted_ = nullptr;
    const void* lastSubmittedPixels_ = nullptr;
    // When the last grabbed frame went to the encoder (host microseconds), and how many more
    // samples of its picture may still be needed to push out what the encoder keeps back.
    // Guarded by compressorLock_.
    uint64_t lastFrameTime_ = 0;
    uint32_t pauseChangesAtLastFrame_ = 0;
    int pushesLeft_ = 0;
    bool pushing_ = false;

public:
    // The picture the encoder took last, as far as a grabbed frame after it needs to tell that
    // its changed rectangles are the changes since (valid: a grabbed 4:2:2 frame).
    struct SubmittedPicture {
        bool valid = false;
        int32_t frameNo = 0;
        int32_t offsetX = 0, offsetY = 0;
        int width = 0, height = 0;
    };
    static SubmittedPicture submittedPicture(RawFrame& frame);
    // The areas (bands of rows counted from the top of the buffer, each with its columns) in
    // which `frame` differs from the picture the encoder took last, when its changed rectangles
    // say so: a grabbed 4:2:2 frame, painted next after that picture on a copy of it (no key
    // frame, no movement, the same size, letterbox and pillarbox). False: the frame is to be
    // taken whole.
    static bool changedAreasSince(const SubmittedPicture& last, RawFrame& frame, std::vector<codec::ChangedArea>& areas);

private:
    SubmittedPicture lastSubmittedPicture_; // guarded by compressorLock_
    std::vector<codec::ChangedArea> changedAreas_;
    NamedThread thread_;
};
