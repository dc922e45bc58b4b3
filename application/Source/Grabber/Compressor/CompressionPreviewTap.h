#pragma once
// Shows what the compressor made of the take: while someone watches (the compression preview
// window), the frames that leave the encoder for the video writer are decoded again on a thread of
// this tap's own and the newest picture is handed to the watcher on the main thread. Nobody
// watching costs the compressor one atomic load per frame.
//
// Threads: offer() from the compressor's thread (allocates nothing, waits only while the
// tap's thread takes a frame out); watch() and
// stopWatching() on the main thread, where the pictures arrive too.

#include "ImageCompression.h"
#include "Threads.h"

#include <QPointer>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class PixelBuffer;
class QObject;

class CompressionPreviewTap {
public:
    using Sink = std::function<void(const std::shared_ptr<PixelBuffer>&)>;

    static CompressionPreviewTap& shared();
    ~CompressionPreviewTap();

    // The sink gets each new picture ('BGRA') on the main thread while `context` lives.
    void watch(QObject* context, Sink sink);
    void stopWatching();
    bool watched() const { return watched_.load(std::memory_order_relaxed); }

    // An encoded frame in decode order; `shown` when it goes into the movie (the others, such
    // as a preroll's, are decoded for the frames that refer to them, and not shown). When the
    // decoder falls behind, the waiting frames are dropped and decoding takes up again at the
    // next key frame.
    void offer(const icm::EncodedFrameRef& frame, bool shown);

    // Frames the decoder turned into pictures since the watch began (for tests).
    int picturesMade() const { return picturesMade_.load(); }

private:
    CompressionPreviewTap() = default;
    void run();
    void decode(const icm::EncodedFrameRef& frame, bool shown);
    void deliver(std::shared_ptr<PixelBuffer> picture);

    // A second of frames at 30 a second: enough for the decoder to catch up after a pause.
    static constexpr size_t kWaiting = 32;

    std::atomic<bool> watched_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    struct Waiting {
        icm::EncodedFrameRef frame;
        bool shown = false;
    };
    std::array<Waiting, kWaiting> waiting_;
    size_t head_ = 0;
    size_t count_ = 0;
    bool needKeyFrame_ = true;
    bool stop_ = false;
    NamedThread thread_;

    QPointer<QObject> context_;
    Sink sink_;
    // A picture is on its way to the main thread: the next ones wait for it, so a slow window
    // gets the newest picture, never a backlog.
    std::atomic<bool> delivering_{false};
    std::atomic<int> picturesMade_{0};

    struct Decoder;
    std::unique_ptr<Decoder> decoder_; // the tap's thread only
};
