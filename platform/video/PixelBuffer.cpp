/*
 * Holds the pixels of one image in aligned memory, with a lock count and a map of attachments. The
 * create functions lead to make(), which checks the arguments, pads the rows and picks mapped or
 * heap memory; the destructor gives it back the same way. The base address is handed out only
 * while the lock count is above 0. That count is atomic, whereas the attachments have a mutex of
 * their own, so the two can be used independently.
 */
#include "PixelBuffer.h"

#include "Format.h"

#include "HeapMemory.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace {

// A power of two has a single bit set, so a & (a - 1) is 0: 64 & 63 is 0, but 48 & 47 is 32 and 48
// is refused.
bool validAlignment(int a) { return a >= 4 && a <= 4096 && (a & (a - 1)) == 0; }

} // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, uint32_t pixelFormat, int alignment, int* status)
{
    return make(width, height, pixelFormat, alignment, false, status);
}

std::shared_ptr<PixelBuffer> PixelBuffer::createCleared(int width, int height, uint32_t pixelFormat, int alignment,
                                                        int* status)
{
    return make(width, height, pixelFormat, alignment, true, status);
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height, uint32_t pixelFormat, int alignment, bool cleared,
                                               int* status)
{
    auto fail = [&](int s) {
        if (status)
            *status = s;
        return std::shared_ptr<PixelBuffer>();
    };
    if (!PixelFormats::isKnown(pixelFormat))
        return fail(kPixelBufferInvalidPixelFormat);
    // Each side limited so that a row and the whole buffer stay well inside qsizetype and int.
    if (width <= 0 || height <= 0 || width > 32768 || height > 32768)
        return fail(kPixelBufferInvalidSize);
    if (!validAlignment(alignment))
        return fail(kPixelBufferInvalidArgument);
    const qsizetype packed = PixelFormats::packedBytesPerRow(pixelFormat, width);
    // Rounds up to the next multiple: 100 packed bytes at alignment 64 give 163 / 64 * 64 = 128,
    // and 128 stays 128.
    const qsizetype bytesPerRow = (packed + alignment - 1) / alignment * alignment;
    const size_t bytes = size_t(bytesPerRow) * size_t(height);
    // Fresh anonymous pages are zero already, so a large cleared buffer needs no memset over all
    // its bytes.
    if (cleared && bytes >= HeapMemory::kLargeBlockBytes) {
        // Page aligned, which is every alignment accepted; the pages read as 0 until written.
        void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return fail(kPixelBufferAllocationFailed);
        if (status)
            *status = kPixelBufferSuccess;
        std::shared_ptr<PixelBuffer> b(
            new PixelBuffer(width, height, pixelFormat, bytesPerRow, static_cast<uint8_t*>(mapped), false));
        // Tells the destructor to unmap this size; it must be set for mapped memory, which free()
        // cannot take.
        b->mappedBytes_ = bytes;
        return b;
    }
    // The base address shares the rows' alignment (and at least a cache line's).
    const size_t baseAlignment = size_t(qMax(alignment, 64));
    // The size is rounded up as well, because aligned_alloc expects a multiple of the alignment:
    // 1000 bytes at 64 become 1024.
    auto* data = static_cast<uint8_t*>(std::aligned_alloc(baseAlignment, (bytes + baseAlignment - 1) / baseAlignment * baseAlignment));
    if (!data)
        return fail(kPixelBufferAllocationFailed);
    if (cleared)
        std::memset(data, 0, bytes);
    if (status)
        *status = kPixelBufferSuccess;
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, pixelFormat, bytesPerRow, data, false));
}

// Width, height and format must be present and readable as numbers. A missing alignment takes the
// default, while an unreadable one turns into 0, which make() refuses.
std::shared_ptr<PixelBuffer> PixelBuffer::create(const QVariantMap& a, int* status)
{
    bool okW = false, okH = false, okF = false;
    const int w = a.value(kPixelBufferWidthKey).toInt(&okW);
    const int h = a.value(kPixelBufferHeightKey).toInt(&okH);
    const uint32_t f = a.value(kPixelBufferPixelFormatTypeKey).toUInt(&okF);
    const int align = a.value(kPixelBufferBytesPerRowAlignmentKey, kDefaultBytesPerRowAlignment).toInt();
    if (!okW || !okH || !okF) {
        if (status)
            *status = kPixelBufferInvalidArgument;
        return {};
    }
    return create(w, h, f, align, status);
}

PixelBuffer::PixelBuffer(int width, int height, uint32_t format, qsizetype bytesPerRow, uint8_t* data, bool fromPool)
    : width_(width), height_(height), format_(format), bytesPerRow_(bytesPerRow), data_(data), fromPool_(fromPool)
{
}

PixelBuffer::~PixelBuffer()
{
    if (mappedBytes_ > 0)
        ::munmap(data_, mappedBytes_);
    else
        std::free(data_);
}

// Locks are counted, not exclusive: several holders may have the buffer locked at once, and each
// needs its own unlock. The flags are ignored.
int PixelBuffer::lockBaseAddress(uint64_t) 
{
    ++locks_;
    return kPixelBufferSuccess;
}

int PixelBuffer::unlockBaseAddress(uint64_t)
{
    // The count is lowered only if it is still the value that was checked, so it cannot fall below
    // 0. When two threads unlock a count of 1, one succeeds; the other gets n reloaded as 0 and
    // answers an error.
    int n = locks_.load();
    do {
        if (n <= 0)
            return kPixelBufferError;
    } while (!locks_.compare_exchange_weak(n, n - 1));
    return kPixelBufferSuccess;
}

void* PixelBuffer::baseAddress() const { return locks_.load() > 0 ? data_ : nullptr; }

void PixelBuffer::setAttachment(const QString& key, const QVariant& value)
{
    std::lock_guard l(attachmentsLock_);
    attachments_.insert(key, value);
}

QVariant PixelBuffer::attachment(const QString& key) const
{
    std::lock_guard l(attachmentsLock_);
    // An unknown key gives an invalid QVariant.
    return attachments_.value(key);
}

void PixelBuffer::removeAttachment(const QString& key)
{
    std::lock_guard l(attachmentsLock_);
    attachments_.remove(key);
}

void PixelBuffer::removeAllAttachments()
{
    std::lock_guard l(attachmentsLock_);
    attachments_.clear();
}

// Returns a copy taken under the lock, so the caller can walk it while other threads change the
// attachments.
QVariantMap PixelBuffer::attachments() const
{
    std::lock_guard l(attachmentsLock_);
    return attachments_;
}

QString PixelBuffer::description() const
{
    return stringWithFormat("<PixelBuffer %dx%d '%@' %ld bytes per row, %d locks>", width_, height_,
                            PixelFormats::name(format_), (long)bytesPerRow_, locks_.load());
}

// Resets the lock count and attachments for the next user; the pixels keep their old contents.
void PixelBuffer::recycle()
{
    // A buffer given back while still locked starts its next use unlocked.
    locks_ = 0;
    std::lock_guard l(attachmentsLock_);
    if (!attachments_.isEmpty())
        attachments_.clear();
}
