#pragma once
// One captured picture on its way through the capture engine: its pixel buffer, capture times,
// numbers, letterbox offsets, movement and the rectangles that changed. The grabber fills it, the
// pipeline queues it, the disk stage may spool it and the compressor encodes it.
//
// Threads: a frame has no lock of its own. It belongs to one stage at a time and is handed on
// through the pipeline's pool and queues, whose locks order the hand-over. Only the compressor
// count is changed by several encode passes at once and is atomic.
//
// Ownership: frames are shared (std::shared_ptr); the pool decides the life of pooled frames. A
// frame owns its pixel buffer (locked for the frame's whole life once a subclass made it) and its
// two lists; the list accessors hand out the frame's own lists, not copies.

#include "IntegerRectangles.h"
#include "KeyedArchiver.h"
#include "ScreenGrabberTypes.h"

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class PixelBuffer;

// The part of the output that one display's pixels cover, how it was painted, and which display
// it was (its display ID), so that the next frame can find the same display's part.
class PaintedRect : public Coding {
public:
    PaintedRect() = default;
    PaintedRect(const QRectF& rect, const RenderCoords& coords, const QVariant& identifier)
        : rect_(rect), renderCoords_(coords), identifier_(identifier)
    {
    }
    explicit PaintedRect(KeyedUnarchiver& coder);

    const QRectF& rect() const { return rect_; }
    void setRect(const QRectF& rect) { rect_ = rect; }
    const RenderCoords& renderCoords() const { return renderCoords_; }
    void setRenderCoords(const RenderCoords& coords) { renderCoords_ = coords; }
    const QVariant& identifier() const { return identifier_; }
    void setIdentifier(const QVariant& identifier) { identifier_ = identifier; }

    // "ID: <identifier> - <rectangle text>"
    QString description() const;

    QString className() const override { return QStringLiteral("PaintedRect"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;

private:
    QRectF rect_;
    RenderCoords renderCoords_;
    QVariant identifier_;
};

class RawFrame : public Coding {
public:
    // Capacities reserved up front, so that refilling a frame allocates nothing.
    static constexpr int kDirtyRectsCapacity = 64;
    static constexpr int kPaintedRectsCapacity = 4;

    RawFrame();
    // The size is for subclasses, which make the buffer.
    RawFrame(const QSizeF& size, bool yuv, int32_t uid);
    explicit RawFrame(KeyedUnarchiver& coder);
    // Unlocks the buffer (when a subclass locked it) and drops it under the process-wide release
    // lock, so that releases from different threads never overlap.
    ~RawFrame() override;
    RawFrame(const RawFrame&) = delete;
    RawFrame& operator=(const RawFrame&) = delete;

    // '2vuy' for YUV, 32 (ARGB) otherwise.
    static uint32_t pixelTypeForColorspaceIsYuv(bool yuv);

    int32_t uid() const { return uid_; }
    int32_t frame_no() const { return frame_no_; }
    void setFrame_no(int32_t n) { frame_no_ = n; }
    int64_t timeStamp() const { return timeStamp_; }
    void setTimeStamp(int64_t t) { timeStamp_ = t; }
    int64_t realTimeTimeStamp() const { return realTimeTimeStamp_; }
    void setRealTimeTimestamp(int64_t t) { realTimeTimeStamp_ = t; }
    bool yuv() const { return yuv_; }
    int32_t offset_x() const { return offset_x_; }
    void setOffset_x(int32_t v) { offset_x_ = v; }
    int32_t offset_y() const { return offset_y_; }
    void setOffset_y(int32_t v) { offset_y_ = v; }
    bool keyframe() const { return keyframe_; }
    void setKeyframe(bool k) { keyframe_ = k; }
    int32_t horiz_movement() const { return horiz_movement_; }
    void setHoriz_movement(int32_t v) { horiz_movement_ = v; }
    int32_t vert_movement() const { return vert_movement_; }
    void setVert_movement(int32_t v) { vert_movement_ = v; }
    int32_t in_compressor_count() const { return in_compressor_count_.load(); }
    void setIn_compressor_count(int32_t n) { in_compressor_count_.store(n); }
    // Encode passes take and give back their hold on the frame with these.
    int32_t incrementIn_compressor_count() { return ++in_compressor_count_; }
    int32_t decrementIn_compressor_count() { return --in_compressor_count_; }
    bool usedByCompressor() const { return in_compressor_count_.load() > 0; }
    const IntRect& capture_area() const { return capture_area_; }
    void setCapture_area(const IntRect& r) { capture_area_ = r; }

    // The pixels; a subclass may make them on first use. Null for a frame without pixels.
    virtual const std::shared_ptr<PixelBuffer>& buffer();

    int bytesPerPixel() const { return yuv_ ? 2 : 4; }
    int bufferWidth();
    int bufferHeight();
    long bufferBytesPerRow();
    long bufferSize();
    QSizeF cgSize();
    // Bytes per row / 4, also for 4:2:2 buffers.
    long rowLength();
    uint8_t* rawDataPtr();
    // Line n counted from the bottom. Raises "BadReq" for a line outside the buffer.
    uint8_t* rawDataForLine(long line);

    std::vector<QRectF>& dirtyRects() { return dirtyRects_; }
    std::vector<PaintedRect>& paintedRects() { return paintedRects_; }
    // Clear the list (keeping its capacity) and hand it out for refilling.
    std::vector<QRectF>& emptyDirtyRectsArray();
    std::vector<PaintedRect>& emptyPaintedRectsArray();
    // The first entry whose identifier equals the argument, or null.
    PaintedRect* paintedRectWithID(const QVariant& identifier);

    // The frame's description, at verbose level in the capture area.
    void log();

    QString className() const override { return QStringLiteral("RawFrame"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;

protected:
    // Set by the subclass that made and locked the buffer; the destructor unlocks it then.
    void adoptLockedBuffer(std::shared_ptr<PixelBuffer> buffer);

    std::shared_ptr<PixelBuffer> buffer_;

private:
    bool bufferLocked_ = false;
    bool yuv_ = false;
    int64_t timeStamp_ = 0;
    int64_t realTimeTimeStamp_ = 0;
    int32_t uid_ = 0;
    int32_t frame_no_ = 0;
    std::atomic<int32_t> in_compressor_count_{0};
    int32_t offset_x_ = 0;
    int32_t offset_y_ = 0;
    bool keyframe_ = false;
    int32_t horiz_movement_ = 0;
    int32_t vert_movement_ = 0;
    IntRect capture_area_;
    std::vector<QRectF> dirtyRects_;
    std::vector<PaintedRect> paintedRects_;
};
