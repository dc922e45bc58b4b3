/*
 * Decodes encoded frames a second time for a live preview. offer() puts them in a ring of waiting
 * frames, the worker in run() takes them out one at a time, and decode() feeds a decompression
 * session whose callback copies the picture and posts it to the main thread. The ring and the
 * key-frame and stop flags are shared under one lock. Frames refer to earlier ones, so after a
 * decoder error offer() takes nothing until the next key frame.
 */
#include "CompressionPreviewTap.h"

#include "Log.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "SampleDescription.h"
#include "VMRException.h"
#include "VideoDecompressionSession.h"

#include <QObject>
#include <cstring>

struct CompressionPreviewTap::Decoder {
    VideoDecompressionSettings settings;
    std::unique_ptr<VideoDecompressionSession> session;
};

CompressionPreviewTap& CompressionPreviewTap::shared()
{
    static CompressionPreviewTap tap;
    return tap;
}

CompressionPreviewTap::~CompressionPreviewTap() { stopWatching(); }

void CompressionPreviewTap::watch(QObject* context, Sink sink)
{
    // Ends an earlier watch first, so that the fields below are set while no worker runs.
    stopWatching();
    context_ = context;
    sink_ = std::move(sink);
    picturesMade_.store(0);
    {
        std::lock_guard guard(lock_);
        stop_ = false;
        needKeyFrame_ = true;
    }
    thread_ = NamedThread(QStringLiteral("com.velmarook.compressionPreview"), [this] { run(); });
    // Set last: offer() turns frames away until the flags are reset and the worker exists.
    watched_.store(true);
}

void CompressionPreviewTap::stopWatching()
{
    watched_.store(false);
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard guard(lock_);
    for (auto& f : waiting_)
        f.frame.reset();
    head_ = count_ = 0;
    sink_ = nullptr;
    context_ = nullptr;
}

void CompressionPreviewTap::offer(const icm::EncodedFrameRef& frame, bool shown)
{
    if (!watched_.load(std::memory_order_relaxed) || !frame || !frame->imageDescription)
        return;
    // Held by the tap's thread only to take one frame out: the compressor waits no longer than that.
    std::unique_lock guard(lock_);
    if (needKeyFrame_) {
        if (!frame->isSync())
            return;
        needKeyFrame_ = false;
    }
    // A full ring is emptied whole, since frames queued after a gap could not be decoded. If the
    // incoming frame is a key frame it opens the new queue; otherwise it is refused too.
    if (count_ == kWaiting) {
        for (auto& f : waiting_)
            f.frame.reset();
        head_ = count_ = 0;
        needKeyFrame_ = !frame->isSync();
        if (needKeyFrame_)
            return;
    }
    // With head_ 30 and count_ 5 the free slot is 35 % 32 = 3.
    waiting_[(head_ + count_) % kWaiting] = {frame, shown};
    ++count_;
    guard.unlock();
    wake_.notify_one();
}

void CompressionPreviewTap::run()
{
    decoder_ = std::make_unique<Decoder>();
    for (;;) {
        Waiting frame;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stop_ || count_ > 0; });
            if (stop_)
                break;
            frame = std::move(waiting_[head_]);
            head_ = (head_ + 1) % kWaiting;
            --count_;
        }
        try {
            decode(frame.frame, frame.shown);
        } catch (const std::exception& e) {
            // A frame the decoder refuses: start again from the next key frame.
            VMR_LOG_WARN(Application, "Compression preview: %@", QString::fromUtf8(e.what()));
            decoder_->session.reset();
            std::lock_guard guard(lock_);
            needKeyFrame_ = true;
        }
    }
    decoder_.reset();
}

void CompressionPreviewTap::decode(const icm::EncodedFrameRef& frame, bool shown)
{
    Decoder& d = *decoder_;
    // A new compression session (after a preroll) may hand on the same description object with
    // other parameter sets: what counts is what it says.
    VideoDecompressionSettings settings =
        VideoDecompressionSettings::forDescription(*frame->imageDescription, codec::PixelFormat::BGRA);
    // The session is kept while the settings stay equal, because it holds the pictures that later
    // frames refer to.
    if (!d.session || settings.codec != d.settings.codec || settings.width != d.settings.width
        || settings.height != d.settings.height || settings.depth != d.settings.depth
        || settings.extensions != d.settings.extensions) {
        d.session.reset();
        d.settings = settings;
        d.session = std::make_unique<VideoDecompressionSession>(settings, [this](const DecodedFrame& decoded) {
            // Claimed before the copy: while one picture is still on its way, a newly decoded one
            // is dropped without the cost of copying it.
            if (delivering_.exchange(true))
                return;
            auto picture = PixelBuffer::create(decoded.width, decoded.height, kPixelFormat32BGRA);
            if (!picture) {
                delivering_.store(false);
                return;
            }
            {
                PixelBufferLock lock(*picture, 0);
                // Only the visible bytes of a row are copied, 2560 for a width of 640, because the
                // two buffers may pad their rows differently.
                const qsizetype rowBytes = qsizetype(decoded.width) * 4;
                for (int y = 0; y < decoded.height; ++y)
                    std::memcpy(lock.data() + y * picture->bytesPerRow(), decoded.data() + qsizetype(y) * decoded.stride(),
                                size_t(rowBytes));
            }
            picturesMade_.fetch_add(1);
            deliver(std::move(picture));
        });
    }
    d.session->decodeSample(reinterpret_cast<const uint8_t*>(frame->data.constData()), frame->data.size(),
                            frame->decodeTimeStamp, frame->displayTimeStamp, frame->displayDuration, frame->isSync(), shown);
}

void CompressionPreviewTap::deliver(std::shared_ptr<PixelBuffer> picture)
{
    performOnMainThread(
        [this, picture = std::move(picture)] {
            // Cleared even when nobody is left to receive the picture; otherwise the decoder
            // callback would drop all later ones.
            delivering_.store(false);
            if (context_ && sink_)
                sink_(picture);
        },
        false);
}
