#pragma once
// Converts frames of one pixel format into pixel buffers of another, for one size (libswscale
// through the platform's pixel converter). A user feeds one frame and flushes; the converted
// buffer arrives through the delegate.
//
// Threads: submissions and flushes are serialised by the object's lock; the delegate is called
// on the flushing thread.

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

class PixelBuffer;
class PixelConverter;
class Decompressor2;

class Decompressor2Delegate {
public:
    virtual ~Decompressor2Delegate() = default;
    // Tracking flag of a report that carries a frame.
    static constexpr uint32_t kEmittingFrame = 4;
    virtual int frameDecompressed(Decompressor2& decompressor, uint32_t trackingFlags, const std::shared_ptr<PixelBuffer>& pixelBuffer,
                                  int64_t displayTime, int64_t displayDuration, uint32_t validTimeFlags, void* reserved,
                                  void* sourceFrameRefCon) = 0;
};

class Decompressor2 {
public:
    // Raises "NoICM" when the formats cannot be converted.
    static std::unique_ptr<Decompressor2> createWithWidth(int32_t width, int32_t height, uint32_t fromFormat, uint32_t toFormat);
    static std::unique_ptr<Decompressor2> createWithWidth(int32_t width, int32_t height, uint32_t fromFormat);
    ~Decompressor2();
    Decompressor2(const Decompressor2&) = delete;
    Decompressor2& operator=(const Decompressor2&) = delete;

    void createDecompressionSession(int32_t width, int32_t height, uint32_t fromFormat, uint32_t toFormat);
    // Converts one frame of the source format (rows of the source's packed width); 0 on success,
    // 0 and nothing converted without a session, -50 for data of the wrong length.
    int decompressFrame(const void* data, size_t length, size_t bytesPerRow = 0);
    int decompressFrame(PixelBuffer& buffer);
    // Delivers the converted frame to the delegate.
    void flush();
    void cleanup();

    Decompressor2Delegate* delegate() const { return delegate_; }
    void setDelegate(Decompressor2Delegate* delegate) { delegate_ = delegate; }
    int32_t frameCount() const { return frameCount_; }

private:
    Decompressor2() = default;

    std::mutex lock_;
    std::unique_ptr<PixelConverter> session_;
    Decompressor2Delegate* delegate_ = nullptr;
    int32_t frameCount_ = 0;
    int32_t width_ = 0, height_ = 0;
    uint32_t from_ = 0, to_ = 0;
    std::shared_ptr<PixelBuffer> pending_;
};
