/*
 * Converts frames one at a time in two steps: decompressFrame writes the result into a new buffer
 * and parks it in pending_, and flush hands that buffer to the delegate. There is a single slot,
 * so a second frame converted before a flush replaces the first. Session setup reports failure by
 * an exception, a conversion by its status.
 */
#include "Decompressor2.h"

#include "Log.h"
#include "PixelBuffer.h"
#include "PixelConverter.h"
#include "PixelFormats.h"
#include "VMRException.h"

namespace {

// Only 32ARGB is mapped by name; other codes are cast, so their numbers must match
// codec::PixelFormat.
codec::PixelFormat codecFormat(uint32_t format)
{
    return format == kPixelFormat32ARGB ? codec::PixelFormat::ARGB : codec::PixelFormat(format);
}

} // namespace

std::unique_ptr<Decompressor2> Decompressor2::createWithWidth(int32_t width, int32_t height, uint32_t fromFormat, uint32_t toFormat)
{
    std::unique_ptr<Decompressor2> d(new Decompressor2());
    d->createDecompressionSession(width, height, fromFormat, toFormat);
    VMR_LOG_AREA_INFO(Application, kLoggingCompression, "Created decompressor from %@ to %@", PixelFormats::name(fromFormat),
                      PixelFormats::name(toFormat));
    return d;
}

std::unique_ptr<Decompressor2> Decompressor2::createWithWidth(int32_t width, int32_t height, uint32_t fromFormat)
{
    return createWithWidth(width, height, fromFormat, kPixelFormat32ARGB);
}

Decompressor2::~Decompressor2()
{
    cleanup();
}

void Decompressor2::createDecompressionSession(int32_t width, int32_t height, uint32_t fromFormat, uint32_t toFormat)
{
    frameCount_ = 0;
    try {
        auto session = std::make_unique<PixelConverter>(codecFormat(fromFormat), codecFormat(toFormat), width, height);
        std::lock_guard guard(lock_);
        session_ = std::move(session);
    } catch (const VMRException& e) {
        throw VMRException(QStringLiteral("NoICM"), stringWithFormat("Could not create compression session, error %d", -8961));
    }
    width_ = width;
    height_ = height;
    from_ = fromFormat;
    to_ = toFormat;
}

int Decompressor2::decompressFrame(const void* data, size_t length, size_t bytesPerRow)
{
    int status = 0;
    {
        std::lock_guard guard(lock_);
        if (session_) {
            VMR_LOG_AREA_VERBOSE(Application, kLoggingCompression, "Decompressing frame %ld, time: %lld, duration: %ld",
                                 long(frameCount_), 0LL, 100L);
            // Zero means tightly packed rows. The last row must be complete too: 10 rows of 400
            // bytes need 4000, and 3999 gives -50.
            const size_t row = bytesPerRow ? bytesPerRow : size_t(PixelFormats::packedBytesPerRow(from_, width_));
            if (!data || length < row * size_t(height_)) {
                status = -50;
            } else {
                int err = kPixelBufferSuccess;
                // A fresh buffer for each frame keeps a later conversion from overwriting one the
                // delegate still holds.
                auto out = PixelBuffer::create(width_, height_, to_, PixelBuffer::kDefaultBytesPerRowAlignment, &err);
                if (!out || out->lockBaseAddress() != kPixelBufferSuccess) {
                    status = -108;
                } else {
                    session_->convert(static_cast<const uint8_t*>(data), int(row), static_cast<uint8_t*>(out->baseAddress()),
                                      int(out->bytesPerRow()));
                    out->unlockBaseAddress();
                    // Reached only after a conversion, so a failed frame leaves an earlier
                    // unflushed one in place.
                    pending_ = std::move(out);
                }
            }
        }
    }
    // Counts calls, including failed ones and those without a session.
    ++frameCount_;
    return status;
}

int Decompressor2::decompressFrame(PixelBuffer& buffer)
{
    PixelBufferLock lock(buffer);
    return decompressFrame(lock.data(), size_t(buffer.bytesPerRow()) * size_t(buffer.height()), size_t(buffer.bytesPerRow()));
}

void Decompressor2::flush()
{
    std::shared_ptr<PixelBuffer> frame;
    {
        std::lock_guard guard(lock_);
        // Moved out under the lock but delivered after its release: the mutex is not recursive, so
        // a delegate calling back into this object would otherwise deadlock. A repeated flush
        // finds nothing to deliver.
        frame = std::move(pending_);
    }
    if (frame && delegate_)
        delegate_->frameDecompressed(*this, Decompressor2Delegate::kEmittingFrame, frame, 0, 100, 0, nullptr, this);
}

void Decompressor2::cleanup()
{
    // Also drops a converted frame that was not flushed yet.
    std::lock_guard guard(lock_);
    session_.reset();
    pending_.reset();
}
