/*
 * Delivers camera pictures as BGRA buffers to a handler, from a V4L2 device or a generated test
 * pattern. open() picks the source; start() lets it prepare and then launches a capture thread.
 * Each round of that thread reads the wanted size, takes a free buffer from a small ring, has the
 * source fill it and calls the handler. The output size and the handler may be changed while it
 * runs, each under its own mutex. stop() joins the thread, and a source must do so before its own
 * members go away.
 */
#include "CameraCapture.h"

#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "Threads.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <libv4l2.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Each entry is 0xRRGGBB, in order from left to right; the alpha byte is added when the pattern is
// drawn.
constexpr std::array<uint32_t, 8> kBars = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                           0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

// A few output buffers handed out in turn; one still held by the consumer is skipped.
class BufferRing {
public:
    std::shared_ptr<PixelBuffer> next(const QSize& size)
    {
        for (size_t tries = 0; tries < buffers_.size(); ++tries) {
            auto& b = buffers_[next_];
            next_ = (next_ + 1) % buffers_.size();
            // After a size change the ring only lets go of its reference; a consumer still holding
            // the old buffer keeps it alive.
            if (b && (b->width() != size.width() || b->height() != size.height()))
                b.reset();
            if (!b)
                b = PixelBuffer::create(size.width(), size.height(), kPixelFormat32BGRA);
            // A use count of 1 means that the ring alone holds the buffer, so it can be
            // overwritten. If creation failed the slot stays null and the next one is tried.
            if (b && b.use_count() == 1)
                return b;
        }
        return nullptr; // every buffer is still in use: this frame is dropped
    }

private:
    // With three buffers held by the consumer there is still one to fill; with all four held,
    // next() returns null.
    std::array<std::shared_ptr<PixelBuffer>, 4> buffers_;
    size_t next_ = 0;
};

// The common thread and handler of both cameras; subclasses make one picture per round.
class ThreadedCamera : public CameraCapture {
public:
    // Only a fallback: by now the subclass part is gone, and a running thread would call its
    // produce(). Subclasses therefore call stop() in their own destructors.
    ~ThreadedCamera() override { stop(); }

    void setOutputSize(const QSize& size) override
    {
        std::lock_guard l(lock_);
        output_ = size;
    }
    QSize outputSize() const override
    {
        std::lock_guard l(lock_);
        // nativeSize() runs with lock_ held, so an override must not call outputSize() or
        // setOutputSize().
        return output_.isEmpty() ? nativeSize() : output_;
    }
    void setFrameHandler(FrameHandler handler) override
    {
        // Waits for a handler call in progress, so after it returns the old handler is no longer
        // running. The handler itself must not call this, as the mutex is not recursive.
        std::lock_guard l(handlerLock_);
        handler_ = std::move(handler);
    }
    bool start(QString* error) override
    {
        if (running_.load())
            return true;
        // Runs before the thread exists, so prepare() can set up the source's state without
        // locking. On failure nothing has been started, and start() may be tried again.
        if (!prepare(error))
            return false;
        quit_.store(false);
        running_.store(true);
        thread_ = NamedThread(QStringLiteral("Camera capture"), [this] { run(); });
        return true;
    }
    // Returns once the current round has ended, and may be called repeatedly, since a joined
    // thread is no longer joinable. Calling it from the frame handler would make the thread wait
    // for itself.
    void stop() override
    {
        quit_.store(true);
        if (thread_.joinable())
            thread_.join();
        running_.store(false);
    }
    bool isRunning() const override { return running_.load(); }

protected:
    virtual QSize nativeSize() const = 0;
    virtual bool prepare(QString* error) = 0;
    // Fills `out` with the next picture; false when there is none this round.
    virtual bool produce(PixelBuffer& out) = 0;
    bool quitting() const { return quit_.load(); }

private:
    void run()
    {
        while (!quit_.load()) {
            const QSize size = outputSize();
            std::shared_ptr<PixelBuffer> buffer = ring_.next(size);
            if (!buffer) {
                // Gives the consumer time to release a buffer instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // There is no pause on this path, so produce() has to do its own waiting when it has
            // no picture.
            if (!produce(*buffer))
                continue;
            std::lock_guard l(handlerLock_);
            if (handler_)
                handler_(buffer);
        }
    }

    mutable std::mutex lock_;
    QSize output_;
    std::mutex handlerLock_; // held while the handler runs, so a cleared handler is never called again
    FrameHandler handler_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> running_{false};
    BufferRing ring_;
    NamedThread thread_;
};

class SyntheticCamera final : public ThreadedCamera {
public:
    explicit SyntheticCamera(const QSize& native) : native_(native) {}
    ~SyntheticCamera() override { stop(); }
    QList<QSize> formatSizes() const override { return {native_}; }
    QString formatSummary() const override
    {
        return QStringLiteral("Test pattern, %1 x %2, 30 fps").arg(native_.width()).arg(native_.height());
    }

protected:
    QSize nativeSize() const override { return native_; }
    bool prepare(QString*) override
    {
        next_ = std::chrono::steady_clock::now();
        return true;
    }
    bool produce(PixelBuffer& out) override
    {
        // The deadline moves by a fixed step rather than from the current time, so drawing time
        // does not add up to drift. After a delay the sleeps return at once until the pattern has
        // caught up.
        next_ += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next_);
        // stop() may have been called during the sleep.
        if (quitting())
            return false;
        PixelBufferLock lock(out);
        if (!lock.data())
            return false;
        const int w = out.width(), h = out.height();
        for (int y = 0; y < h; ++y) {
            // Rows are addressed by bytesPerRow(), which may be larger than the width times 4.
            auto* row = reinterpret_cast<uint32_t*>(lock.data() + y * out.bytesPerRow());
            // At width 640 each bar is 80 pixels: x = 79 gives bar 0, x = 80 bar 1 and x = 639 bar
            // 7. Multiplying before dividing keeps the index within 0..7 for widths that 8 does
            // not divide.
            for (int x = 0; x < w; ++x)
                row[x] = 0xFF000000u | kBars[size_t(x) * 8 / size_t(w)]; // BGRA bytes = 0xAARRGGBB little-endian
        }
        return true;
    }

private:
    QSize native_;
    std::chrono::steady_clock::time_point next_;
};

class V4L2Camera final : public ThreadedCamera {
public:
    ~V4L2Camera() override
    {
        // The thread uses the scaler and the descriptor, so it must have ended before either is
        // released.
        stop();
        if (scaler_)
            sws_freeContext(scaler_);
        if (fd_ >= 0)
            v4l2_close(fd_);
    }

    bool openDevice(const CameraDevice& device, QString* error)
    {
        // Non-blocking, so a read without a picture returns at once and the capture thread can
        // notice a stop.
        fd_ = v4l2_open(device.devicePath.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK);
        if (fd_ < 0) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(device.devicePath, QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        // Every discrete size of every format the device offers.
        v4l2_fmtdesc fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        for (fmt.index = 0; v4l2_ioctl(fd_, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
            formats_ += QString::fromLatin1(reinterpret_cast<const char*>(fmt.description)) + QLatin1Char(' ');
            v4l2_frmsizeenum fs{};
            fs.pixel_format = fmt.pixelformat;
            for (fs.index = 0; v4l2_ioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
                // A range of sizes is entered as its maximum only, and the loop then leaves that
                // format.
                QSize s = fs.type == V4L2_FRMSIZE_TYPE_DISCRETE
                              ? QSize(int(fs.discrete.width), int(fs.discrete.height))
                              : QSize(int(fs.stepwise.max_width), int(fs.stepwise.max_height));
                if (!sizes_.contains(s))
                    sizes_.append(s);
                if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                    break;
            }
        }
        // Keeps the list non-empty, because nativeSize() and prepare() take its first element.
        if (sizes_.isEmpty())
            sizes_.append(QSize(640, 480));
        return true;
    }

    QList<QSize> formatSizes() const override { return sizes_; }
    QString formatSummary() const override { return formats_.trimmed(); }

protected:
    QSize nativeSize() const override { return captureSize_.isEmpty() ? sizes_.first() : captureSize_; }
    bool prepare(QString* error) override
    {
        // The device's size closest to the output size; libv4l2 converts its pixels to BGR24.
        const QSize want = outputSize();
        // Closeness is the width difference plus the height difference: for 1280 x 720, a 640 x
        // 480 mode scores 880 and beats 1920 x 1080 at 1000. On a tie the size listed first stays.
        QSize best = sizes_.first();
        for (const QSize& s : sizes_)
            if (std::abs(s.width() - want.width()) + std::abs(s.height() - want.height())
                < std::abs(best.width() - want.width()) + std::abs(best.height() - want.height()))
                best = s;
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = uint32_t(best.width());
        f.fmt.pix.height = uint32_t(best.height());
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        f.fmt.pix.field = V4L2_FIELD_ANY;
        if (v4l2_ioctl(fd_, VIDIOC_S_FMT, &f) < 0 || f.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24) {
            if (error)
                *error = QStringLiteral("The camera does not deliver pictures that can be converted");
            return false;
        }
        // The driver may adjust the requested size, so the size and stride it reports back are the
        // ones used.
        captureSize_ = QSize(int(f.fmt.pix.width), int(f.fmt.pix.height));
        // Without a reported stride, rows are taken as packed at 3 bytes per pixel: 1920 bytes for
        // a width of 640.
        stride_ = int(f.fmt.pix.bytesperline ? f.fmt.pix.bytesperline : f.fmt.pix.width * 3);
        frame_.resize(size_t(stride_) * size_t(captureSize_.height()));
        return true;
    }
    bool produce(PixelBuffer& out) override
    {
        const ssize_t n = v4l2_read(fd_, frame_.data(), frame_.size());
        // Waits 5 ms when there is just no picture yet and 100 ms on other errors, so that a
        // failing device does not keep the thread busy.
        if (n <= 0) {
            if (errno != EAGAIN && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        }
        // Reuses the context while the sizes stay the same and replaces it when one changes, so
        // the result must be stored back. After a failure scaler_ is null and the next picture
        // tries again.
        scaler_ = sws_getCachedContext(scaler_, captureSize_.width(), captureSize_.height(), AV_PIX_FMT_BGR24,
                                       out.width(), out.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                       nullptr, nullptr);
        if (!scaler_)
            return false;
        PixelBufferLock lock(out);
        if (!lock.data())
            return false;
        const uint8_t* src[1] = {frame_.data()};
        const int srcStride[1] = {stride_};
        uint8_t* dst[1] = {lock.data()};
        const int dstStride[1] = {int(out.bytesPerRow())};
        sws_scale(scaler_, src, srcStride, 0, captureSize_.height(), dst, dstStride);
        return true;
    }

private:
    int fd_ = -1;
    QList<QSize> sizes_;
    QString formats_;
    QSize captureSize_;
    int stride_ = 0;
    std::vector<uint8_t> frame_;
    SwsContext* scaler_ = nullptr;
};

} // namespace

uint32_t CameraCapture::testPatternBarColour(int index)
{
    // Out-of-range indices take the nearest bar: -1 gives bar 0 and 9 gives bar 7.
    return kBars[size_t(std::clamp(index, 0, 7))];
}

std::unique_ptr<CameraCapture> CameraCapture::open(const CameraDevice& device, QString* error)
{
    if (device.synthetic)
        return std::make_unique<SyntheticCamera>(CameraDevices::syntheticCameraSize());
    auto camera = std::make_unique<V4L2Camera>();
    // On failure the camera is destroyed on return, which closes the device if it had been opened.
    // The capture format is not chosen until start().
    if (!camera->openDevice(device, error))
        return nullptr;
    return camera;
}
