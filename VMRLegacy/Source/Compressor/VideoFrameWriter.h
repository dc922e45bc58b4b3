#pragma once
// Decouples video encoding from disk writing: the encoder's output callback hands each encoded
// frame to writeFrame(), which only queues it; a thread of the writer appends the queued frames,
// in arrival order, to a video media of a movie file. The delegate supplies that media at the
// first frame. A growing backlog is announced with kVideoNotificationDiskIsSlow so that a
// recorder can react to a slow disk.
//
// Failures are loud: a failed append goes to the delegate's handleError() and is posted as
// kVideoNotificationWriteFailed (later frames are dropped until the next start()); frames that
// stop() has to give up on are reported the same way; stop() answers whether every frame was
// written.
//
// Threads: writeFrame() on any thread (it never waits for the disk); start() and stop() on the
// owner's thread; the delegate's calls and the failure notification run on the writer thread,
// the backlog notification on the thread that called writeFrame().

#include "EncodedFrameQueue.h"
#include "ImageCompression.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <mutex>

#include "Threads.h"

class Media;
class VideoFrameWriter;

// Posted with the writer as sender.
inline const QString kVideoNotificationDiskIsSlow = QStringLiteral("kVideoNotificationDiskIsSlow");
// Posted with the writer as sender and userInfo "status" (int) and "message" when frames could not
// be written.
inline const QString kVideoNotificationWriteFailed = QStringLiteral("kVideoNotificationWriteFailed");
// The exception name passed to the delegate's error call.
inline const QString kVideoWriteException = QStringLiteral("kVideoWriteException");

class VideoFrameWriterDelegate {
public:
    virtual ~VideoFrameWriterDelegate() = default;
    // The first frame after start() needs a media: create one for frames of this description and
    // time scale and give it to the writer with setMedia(). The media's edits must be begun.
    virtual void createMediaForWriter(VideoFrameWriter* writer, const SampleDescription& imageDescription,
                                      int32_t timeScale)
    {
        (void)writer, (void)imageDescription, (void)timeScale;
    }
    // Told just before a frame is appended; answer true when handled (otherwise the writer logs it).
    virtual bool writingFrame(const icm::EncodedFrameRef& frame, int64_t decodeTime, int64_t duration)
    {
        (void)frame, (void)decodeTime, (void)duration;
        return false;
    }
    // Frames could not be written: an append failed ("AddMediaSample2() failed (%d)", the status
    // not filled in), or stop() discarded frames that the disk did not take in time.
    virtual void handleError(int status, const QString& exception, const QString& message)
    {
        (void)status, (void)exception, (void)message;
    }
};

class VideoFrameWriter {
public:
    // Status of stop() and of the failure reports when frames were lost without a failed append:
    // the disk did not take them in time, or they could not be written at all.
    static constexpr int kFramesLostErr = -36; // ioErr

    // The writer's waits. The defaults suit a recording: the thread wakes every 0.15 s and writes
    // everything queued; stop() gives up after 30 checks of 0.25 s (7.5 s) without progress; the
    // backlog is checked at most once a second. Tests shorten them.
    struct Timing {
        int pollIntervalMs = 150;
        int stopCheckIntervalMs = 250;
        int maxStalls = 30;
        double backlogCheckInterval = 1.0; // seconds
    };

    VideoFrameWriter();
    // Stops and waits for the writer thread.
    ~VideoFrameWriter();
    VideoFrameWriter(const VideoFrameWriter&) = delete;
    VideoFrameWriter& operator=(const VideoFrameWriter&) = delete;

    // Empties the queue, clears the error state and the media, and starts the writer thread.
    // A writer that is still flushing is stopped first.
    void start();
    // Queues one frame (null is ignored). Any thread.
    void writeFrame(const icm::EncodedFrameRef& frame);
    // Ends flushing and waits while the queue drains; when the writer makes no progress for
    // maxStalls checks, the rest is discarded and reported. When the queue drained, the writer
    // thread has ended and its last frame is written when this returns. Answers 0 when every
    // frame since start() was written, else the failed append's status or kFramesLostErr.
    int stop();

    int queueSize() const;
    // More frames are queued than maxFrameRate.
    bool largeNumberOfFramesWaiting() const;
    void clearFramesArray();

    // Appends one frame to the media (the writer thread's work; public for callers that write
    // synchronously). Raises "NoImgDesc" for a frame without an image description and
    // "FrameWriter" when the delegate gives no media.
    void flushFrame(const icm::EncodedFrameRef& frame, int64_t duration);

    bool flushing() const { return flushing_; }
    void setFlushing(bool flushing) { flushing_ = flushing; }
    float maxFrameRate() const;
    void setMaxFrameRate(float rate);
    Media* media() const;
    void setMedia(Media* media);
    // Not owned; clear it before the delegate goes.
    void setDelegate(VideoFrameWriterDelegate* delegate);
    VideoFrameWriterDelegate* delegate() const { return delegate_; }
    QDateTime lastBufferCheckTime() const;
    void setLastBufferCheckTime(const QDateTime& time);
    void setTiming(const Timing& timing);
    Timing timing() const;

    // The failed append's status since start(), 0 when none.
    int lastError() const { return lastError_; }
    // Frames appended, and frames that were not (dropped after a failure, lost in a failing
    // cycle, discarded by stop()), since start().
    int framesWritten() const { return written_; }
    int framesLost() const { return lost_; }

    QString description() const { return QStringLiteral("<VideoFrameWriter>"); }

private:
    void flushFrames();
    void reportFailure(int status, const QString& message);

    mutable std::mutex mutex_; // timing_
    EncodedFrameQueue queue_;
    std::atomic<int> lastError_{0};
    std::atomic<bool> flushing_{false};
    std::atomic<Media*> media_{nullptr};
    std::atomic<VideoFrameWriterDelegate*> delegate_{nullptr};
    Timing timing_;
    std::atomic<int> written_{0};
    std::atomic<int> lost_{0};
    NamedThread thread_;
};
