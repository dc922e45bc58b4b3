#pragma once
// Appends the recording's encoded video frames to its video media through the movie. Frames are
// queued by the compression session's output and written by the writer's own thread, each once
// the frame after it has arrived, because a frame lasts until the next one's decode time. The
// same thread carries out media checkpoints between its rounds, so that no sample is added while
// the track is rebuilt. Every frame's image description gets the recording's colour information.
//
// A failed append stops the writing (the movie stays consistent up to the last good sample); a
// checkpoint is asked for at once, so that the movie's header indexes every frame written before;
// the delegate hears of it once, and framesLost() counts every frame dropped from then on, so that
// the recording can say how much is missing.
//
// Threads: writeFrame from the encoder's output; the checkpoint calls from the checkpointer's
// and the compressor's threads; start, stop and clearFramesArray from the compressor stage. The
// queue has a lock of its own, so the encoder never waits for the disk; the object's recursive
// lock guards each append and each checkpoint; the writer thread never holds it while it calls
// the delegate.

#include "EncodedFrameQueue.h"
#include "ImageCompression.h"
#include "MediaCheckpointer.h"
#include "SampleDescription.h"
#include "Threads.h"

#include <QDateTime>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class Media;
class VMRMovie;
class VideoFrameWriter2;

// Posted (sender: the writer) when frames pile up: more than maxFrameRate queued and still growing.
inline const QString kVideoNotificationDiskIsSlow2 = QStringLiteral("kVideoNotificationDiskIsSlow");

class VideoFrameWriter2Delegate {
public:
    virtual ~VideoFrameWriter2Delegate() = default;
    // The first frame needs a media: make it (edits begun) and hand it over with setMedia.
    virtual void createMediaForWriter(VideoFrameWriter2* writer, const SampleDescription& imageDescription,
                                      int32_t timeScale) = 0;
    virtual void writingFrame(const icm::EncodedFrameRef& frame, int64_t time, int64_t duration)
    {
        (void)frame, (void)time, (void)duration;
    }
    // An append failed; nothing more is written by this writer.
    virtual void handleError(int status, const QString& exception, const QString& message) = 0;
};

class VideoFrameWriter2 : public MediaCheckpointOperations {
public:
    VideoFrameWriter2();
    // Stops the thread (writing what is queued).
    ~VideoFrameWriter2() override;
    VideoFrameWriter2(const VideoFrameWriter2&) = delete;
    VideoFrameWriter2& operator=(const VideoFrameWriter2&) = delete;

    // Empties the queue, clears the error and the media, and starts the thread; it runs when
    // this returns.
    void start();
    void writeFrame(const icm::EncodedFrameRef& frame);
    // Ends the thread after it has written every queued frame, the last with the last known
    // positive duration, and made a checkpoint that was asked for.
    void stop();
    void clearFramesArray();
    void setMedia(Media* media, const std::shared_ptr<VMRMovie>& movie);

    // Writes one frame (the thread's work). Raises "NoImgDesc" and "FrameWriter".
    void flushFrame(const icm::EncodedFrameRef& frame, int64_t duration);
    // The colour information of the recording in the description (version 2; 'colr' nclc and,
    // for BT.601 colours, 'gama' 2.2).
    void setupImageDescriptionProps(SampleDescription* description) const;
    static bool setGamma(double gamma, SampleDescription* description);
    static bool removeGammaFromDescription(SampleDescription* description);
    static QString describeImageDescription(const SampleDescription& description);

    bool largeNumberOfFramesWaiting() const;
    int queueSize() const;

    // MediaCheckpointOperations (the checkpoint is carried out by the writer thread).
    void acceptCheckpointer(MediaCheckpointer* checkpointer) override;
    void releaseCheckpointer() override;
    int checkpointStarting() override;
    void checkpointYourMediaPlease() override;
    void checkpointEnded() override;
    // A checkpoint when one was asked for (or final); final ends the edits for good. Answers
    // whether the media was checkpointed.
    bool checkpoint(bool final);

    bool hasWrittenFrames() const { return hasWrittenFrames_.load(); }
    void resetWrittenFrames() { hasWrittenFrames_.store(false); }
    bool isOkToWriteMediaSamples() const { return isOkToWriteMediaSamples_.load(); }
    void setIsOkToWriteMedaiSamples(bool ok) { isOkToWriteMediaSamples_.store(ok); }
    uint64_t numberOfFramesWritten() const { return numberOfFramesWritten_.load(); }
    // Frames dropped because an append had failed (the failed one included).
    int framesLost() const { return framesLost_.load(); }
    int lastError() const { return lastError_.load(); }
    bool flushing() const { return flushing_.load(); }
    void setFlushing(bool on) { flushing_.store(on); }
    float maxFrameRate() const { return queue_.maxFrameRate(); }
    void setMaxFrameRate(float rate) { queue_.setMaxFrameRate(rate); }
    Media* media() const { return media_.load(); }
    std::shared_ptr<VMRMovie> movie() const;
    void setDelegate(VideoFrameWriter2Delegate* delegate) { delegate_.store(delegate); }
    bool gammaCorrection() const { return gammaCorrection_.load(); }
    void setGammaCorrection(bool on) { gammaCorrection_.store(on); }
    bool colourCorrection() const { return colourCorrection_.load(); }
    void setColourCorrection(bool on) { colourCorrection_.store(on); }
    bool useRec709() const { return useRec709_.load(); }
    void setUseRec709(bool on) { useRec709_.store(on); }
    void setLastBufferCheckTime(const QDateTime& time) { queue_.setLastBufferCheckTime(time); }
    // The wait of one round (0.15 s); tests shorten it.
    void setPollIntervalMs(int ms) { pollIntervalMs_.store(ms); }

    QString description() const override { return QStringLiteral("<VideoFrameWriter2>"); }

private:
    void flushFrames();
    void dropFrame();
    void askForHeaderAtOnce();

    mutable std::recursive_mutex monitor_;
    EncodedFrameQueue queue_;
    std::atomic<int> lastError_{0};
    std::atomic<uint64_t> numberOfFramesWritten_{0};
    std::atomic<int> framesLost_{0};
    std::atomic<bool> flushing_{false};
    std::atomic<Media*> media_{nullptr};
    std::shared_ptr<VMRMovie> movie_;
    std::mutex stopLock_;
    std::condition_variable stopCondition_;
    int threadCondition_ = 0;
    std::atomic<VideoFrameWriter2Delegate*> delegate_{nullptr};
    std::atomic<bool> hasWrittenFrames_{false};
    std::atomic<bool> isOkToWriteMediaSamples_{true};
    std::atomic<bool> gammaCorrection_{false};
    std::atomic<bool> colourCorrection_{false};
    std::atomic<bool> useRec709_{false};
    std::atomic<bool> checkpointMediaNow_{false};
    std::atomic<bool> checkpointInProgress_{false};
    std::atomic<bool> editsEnded_{false};
    // Guards checkpointer_ apart from monitor_, which a write holds while it waits for the disk:
    // letting the checkpointer go (the main thread, at the stop) must not wait for a stalled disk.
    mutable std::recursive_mutex checkpointerLock_;
    MediaCheckpointer* checkpointer_ = nullptr;
    int64_t mediaStart_ = 0;
    std::atomic<int> pollIntervalMs_{150};
    // The last description seen and the sample-description index it was given, so that a run
    // of frames with one description costs one lookup.
    std::shared_ptr<const SampleDescription> lastSource_;
    SampleDescription lastDescription_;
    int lastDescriptionIndex_ = 0;
    Media* lastDescriptionMedia_ = nullptr;
    NamedThread thread_;
};
