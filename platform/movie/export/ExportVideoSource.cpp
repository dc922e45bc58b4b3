/*
 * Thins a stream of pulled frames to a highest rate and converts the kept ones into a small ring
 * of buffers. next() runs one frame behind its source: it holds a converted frame until the
 * following kept one arrives, because that start tells how long the held one lasts. Dropped frames
 * are sorted out before convert(), so they cost no conversion. Once the pull answers false, the
 * last held frame goes out with its own end time, and later calls return false.
 */
#include "ExportVideoSource.h"

#include <algorithm>
#include <cmath>

namespace {

// How early in its slot a frame may start and still count for it, as a fraction of a slot.
constexpr double kSlotTolerance = 0.1;

} // namespace

ExportVideoSource::ExportVideoSource(Pull pull, int32_t timeScale, codec::PixelFormat format, QSize size,
                                     double maxFrameRate, int bufferCount)
    : pull_(std::move(pull)), timeScale_(timeScale), format_(format), size_(size), maxFrameRate_(maxFrameRate)
{
    buffers_.reserve(size_t(std::max(2, bufferCount)));
    for (int i = 0; i < std::max(2, bufferCount); ++i)
        buffers_.emplace_back(format, size.width(), size.height());
}

ExportVideoSource::~ExportVideoSource() = default;

codec::PixelFormat ExportVideoSource::decoderFormatFor(codec::FourCC c)
{
    using codec::fourCC;
    if (c == fourCC("2vuy"))
        return codec::PixelFormat::UYVY422;
    if (c == fourCC("yuvs"))
        return codec::PixelFormat::YUYV422;
    if (c == fourCC("rle ") || c == fourCC("png ") || c == fourCC("raw ") || c == fourCC("BGRA") || c == fourCC("ARGB")
        || c == fourCC("ap4h") || c == fourCC("ap4x"))
        return codec::PixelFormat::BGRA;
    return codec::PixelFormat::YUV420P;
}

int64_t ExportVideoSource::slotOf(int64_t time) const
{
    // At time scale 600 and 30 frames per second a slot is 20 units long: time 19 gives 0.95 + 0.1
    // = 1.05 and falls in slot 1, time 17 gives 0.95 and stays in slot 0.
    return int64_t(std::floor(double(time) * maxFrameRate_ / double(timeScale_) + kSlotTolerance));
}

bool ExportVideoSource::startsNewSlot(int64_t time) const
{
    return maxFrameRate_ <= 0 || slotOf(time) > lastSlot_;
}

void ExportVideoSource::convert(const ImageBuffer& image, ImageBuffer& into)
{
    const QSize from(image.width(), image.height());
    if (!converter_ || converterFormat_ != image.format() || converterSize_ != from) {
        converter_ = std::make_unique<PixelConverter>(image.format(), from.width(), from.height(), format_, size_.width(),
                                                      size_.height());
        converterFormat_ = image.format();
        converterSize_ = from;
    }
    converter_->convert(image, into);
}

bool ExportVideoSource::next(Frame* frame)
{
    while (!finished_) {
        VideoFrameReader::Frame f;
        if (!pull_(&f)) {
            finished_ = true;
            break;
        }
        ++read_;
        if (!f.image || f.duration <= 0)
            continue;
        // A frame that does not start after the held one is dropped at any rate, so the durations
        // handed out stay positive.
        if (held_ && (f.time <= heldTime_ || !startsNewSlot(f.time))) {
            heldEnd_ = std::max(heldEnd_, f.time + f.duration);
            continue;
        }
        // The held picture has not been handed out yet, so the new one goes into the buffer after
        // it.
        const int into = held_ ? (heldIndex_ + 1) % int(buffers_.size()) : heldIndex_;
        convert(*f.image, buffers_[into]);
        if (maxFrameRate_ > 0)
            lastSlot_ = slotOf(f.time);
        ++kept_;
        if (!held_) {
            held_ = true;
            heldIndex_ = into;
            heldTime_ = f.time;
            heldEnd_ = f.time + f.duration;
            continue;
        }
        *frame = Frame{heldTime_, f.time - heldTime_, &buffers_[heldIndex_]};
        heldIndex_ = into;
        heldTime_ = f.time;
        heldEnd_ = f.time + f.duration;
        return true;
    }
    if (!held_)
        return false;
    held_ = false;
    *frame = Frame{heldTime_, heldEnd_ - heldTime_, &buffers_[heldIndex_]};
    return true;
}
