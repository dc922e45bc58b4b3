#pragma once
// A buffer of pixels in one of the formats of PixelFormats.h: its size, its rows (aligned to
// 16 or 64 bytes), its base address while locked, and attachments (named values that travel
// with the frame, such as colour information or timing).
//
// Threads: lock, unlock and the attachments are thread-safe; the pixels themselves are the
// callers' to share (one writer at a time). The memory lives as long as the buffer object.

#include "PixelFormats.h"

#include <QString>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// Attribute keys of pixel buffers and pools (as in the attribute dictionaries callers pass).
inline const QString kPixelBufferPixelFormatTypeKey = QStringLiteral("PixelFormatType");
inline const QString kPixelBufferWidthKey = QStringLiteral("Width");
inline const QString kPixelBufferHeightKey = QStringLiteral("Height");
inline const QString kPixelBufferBytesPerRowAlignmentKey = QStringLiteral("BytesPerRowAlignment");

enum PixelBufferLockFlags : uint64_t { kPixelBufferLockReadOnly = 1 };

class PixelBuffer {
public:
    // The rows' alignment when none is asked: a cache line, which suits SIMD and DMA alike.
    static constexpr int kDefaultBytesPerRowAlignment = 64;

    // A buffer of its own (not from a pool). Answers null with the status (invalid size,
    // pixel format or alignment, or no memory); alignment 16 or 64 (other powers of two up to
    // 4096 are accepted too).
    static std::shared_ptr<PixelBuffer> create(int width, int height, uint32_t pixelFormat,
                                               int bytesPerRowAlignment = kDefaultBytesPerRowAlignment,
                                               int* status = nullptr);
    // The same from an attribute dictionary (kPixelBuffer...Key).
    static std::shared_ptr<PixelBuffer> create(const QVariantMap& attributes, int* status = nullptr);
    // A buffer of its own whose bytes are all 0, as create() answers it otherwise. A large one is
    // mapped from the system's zero pages rather than cleared, so making it costs no time: its
    // pages are paid for where they are first written (a thread that must not wait, such as the
    // one that reads the screen at each frame time, can make one), and it goes back to the
    // system when released.
    static std::shared_ptr<PixelBuffer> createCleared(int width, int height, uint32_t pixelFormat,
                                                      int bytesPerRowAlignment = kDefaultBytesPerRowAlignment,
                                                      int* status = nullptr);
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t pixelFormat() const { return format_; }
    qsizetype bytesPerRow() const { return bytesPerRow_; }
    qsizetype dataSize() const { return bytesPerRow_ * height_; }

    // Locks count: each lock needs its unlock. Unlocking a buffer that is not locked answers
    // kPixelBufferError and changes nothing.
    int lockBaseAddress(uint64_t flags = 0);
    int unlockBaseAddress(uint64_t flags = 0);
    int lockCount() const { return locks_.load(); }
    // The first pixel, or null while the buffer is not locked (so that a forgotten lock shows).
    void* baseAddress() const;

    void setAttachment(const QString& key, const QVariant& value);
    QVariant attachment(const QString& key) const;
    void removeAttachment(const QString& key);
    void removeAllAttachments();
    QVariantMap attachments() const;

    // Whether a pool hands this buffer out again once nobody holds it any more.
    bool isFromPool() const { return fromPool_; }
    QString description() const;

private:
    friend class VideoBufferPool;
    PixelBuffer(int width, int height, uint32_t format, qsizetype bytesPerRow, uint8_t* data, bool fromPool);
    static std::shared_ptr<PixelBuffer> make(int width, int height, uint32_t pixelFormat, int alignment, bool cleared,
                                             int* status);
    void recycle();

    int width_;
    int height_;
    uint32_t format_;
    qsizetype bytesPerRow_;
    uint8_t* data_;
    size_t mappedBytes_ = 0; // data_ is a mapping of its own (unmapped when released), else from the heap
    bool fromPool_;
    std::atomic<int> locks_{0};
    mutable std::mutex attachmentsLock_;
    QVariantMap attachments_;
};

// Locks a buffer for a scope (also when the scope ends by an exception).
class PixelBufferLock {
public:
    explicit PixelBufferLock(PixelBuffer& buffer, uint64_t flags = 0) : buffer_(buffer), flags_(flags)
    {
        status_ = buffer_.lockBaseAddress(flags_);
    }
    ~PixelBufferLock()
    {
        if (status_ == kPixelBufferSuccess)
            buffer_.unlockBaseAddress(flags_);
    }
    PixelBufferLock(const PixelBufferLock&) = delete;
    PixelBufferLock& operator=(const PixelBufferLock&) = delete;
    int status() const { return status_; }
    uint8_t* data() const { return static_cast<uint8_t*>(buffer_.baseAddress()); }

private:
    PixelBuffer& buffer_;
    uint64_t flags_;
    int status_;
};
