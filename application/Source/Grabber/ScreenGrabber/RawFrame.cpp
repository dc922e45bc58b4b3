/*
 * Holds what travels with a captured picture: its pixel buffer, its movement, dirty and painted
 * rectangles, and their archived form. A derived frame locks a buffer and hands it over through
 * adoptLockedBuffer, and the destructor unlocks it. The archive carries the description but no
 * pixels, so a decoded frame has no buffer and the buffer accessors answer 0 or null.
 */
#include "RawFrame.h"

#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "ThreadSafeFoundation.h"
#include "VMRException.h"

namespace {

// Runs during static initialisation, so that both classes are registered under their archive names
// without any frame having been made first. The names are part of the archive form; changing one
// breaks the match with archives already written.
const bool archivedClassesRegistered = [] {
    KeyedArchiver::registerClass<RawFrame>(QStringLiteral("RawFrame"));
    KeyedArchiver::registerClass<PaintedRect>(QStringLiteral("PaintedRect"));
    return true;
}();

} // namespace

// --- PaintedRect ---

PaintedRect::PaintedRect(KeyedUnarchiver& coder)
    : rect_(RectText::rectFromString(coder.decodeString(QStringLiteral("rect")))),
      renderCoords_(DecodeRenderCoords(coder)),
      identifier_(coder.decodeVariant(QStringLiteral("identifier")))
{
}

QString PaintedRect::description() const
{
    return stringWithFormat("ID: %@ - %@", identifier_, RectText::stringFromRect(rect_));
}

void PaintedRect::encodeWithCoder(KeyedArchiver& coder) const
{
    coder.encodeString(RectText::stringFromRect(rect_), QStringLiteral("rect"));
    EncodeRenderCoords(renderCoords_, coder);
    coder.encodeVariant(identifier_, QStringLiteral("identifier"));
}

// --- RawFrame ---

RawFrame::RawFrame()
{
    (void)archivedClassesRegistered;
    // Room is set aside once; emptyDirtyRectsArray and emptyPaintedRectsArray clear without giving
    // it back, so a reused frame seldom allocates.
    dirtyRects_.reserve(kDirtyRectsCapacity);
    paintedRects_.reserve(kPaintedRectsCapacity);
}

// The size is not stored here. cgSize takes it from the buffer, so a frame without one reports 0
// by 0.
RawFrame::RawFrame(const QSizeF&, bool yuv, int32_t uid) : RawFrame()
{
    yuv_ = yuv;
    uid_ = uid;
}

RawFrame::RawFrame(KeyedUnarchiver& coder) : RawFrame()
{
    yuv_ = coder.decodeBool(QStringLiteral("yuv"));
    timeStamp_ = coder.decodeInt64(QStringLiteral("timeStamp"));
    uid_ = coder.decodeInt32(QStringLiteral("uid"));
    offset_x_ = coder.decodeInt32(QStringLiteral("offset_x"));
    offset_y_ = coder.decodeInt32(QStringLiteral("offset_y"));
    keyframe_ = coder.decodeBool(QStringLiteral("keyframe"));
    horiz_movement_ = coder.decodeInt32(QStringLiteral("horiz_movement"));
    vert_movement_ = coder.decodeInt32(QStringLiteral("vert_movement"));
    capture_area_ = IntRectFromNSRect(RectText::rectFromString(coder.decodeString(QStringLiteral("capture_area"))));
    // The count says how many numbered keys follow: 2 means dr0 and dr1. A count of 0 reads none.
    const int count = coder.decodeInt32(QStringLiteral("drcount"));
    for (int i = 0; i < count; ++i)
        dirtyRects_.push_back(RectText::rectFromString(coder.decodeString(stringWithFormat("dr%d", i))));
    // An entry that does not hold a PaintedRect is skipped, and the rest are still read.
    for (const QVariant& v : coder.decodeVariant(QStringLiteral("paintedRects")).toList())
        if (auto p = std::dynamic_pointer_cast<PaintedRect>(v.value<CodingPtr>()))
            paintedRects_.push_back(*p);
}

RawFrame::~RawFrame()
{
    // Unlocking has to come before the release, while the frame still holds the buffer.
    if (buffer_ && bufferLocked_)
        buffer_->unlockBaseAddress();
    ThreadSafeFoundation::safe_CVPixelBufferRelease(buffer_);
}

// The caller must have locked the buffer already, since the destructor unlocks it on the strength
// of this flag. Call it once per frame: a second call would drop the earlier buffer while it is
// still locked.
void RawFrame::adoptLockedBuffer(std::shared_ptr<PixelBuffer> buffer)
{
    buffer_ = std::move(buffer);
    bufferLocked_ = true;
}

uint32_t RawFrame::pixelTypeForColorspaceIsYuv(bool yuv)
{
    return LegacyOpenGLGraphics::pixelTypeForColorspaceIsYuv(yuv);
}

const std::shared_ptr<PixelBuffer>& RawFrame::buffer()
{
    return buffer_;
}

int RawFrame::bufferWidth()
{
    const auto& b = buffer();
    return b ? b->width() : 0;
}

int RawFrame::bufferHeight()
{
    const auto& b = buffer();
    return b ? b->height() : 0;
}

long RawFrame::bufferBytesPerRow()
{
    const auto& b = buffer();
    return b ? long(b->bytesPerRow()) : 0;
}

long RawFrame::bufferSize()
{
    const auto& b = buffer();
    return b ? long(b->dataSize()) : 0;
}

QSizeF RawFrame::cgSize()
{
    return QSizeF(bufferWidth(), bufferHeight());
}

// The stride in 32-bit units, padding included: 7744 bytes give 1936. In a 4:2:2 frame such a unit
// holds two pixels, so this is not a pixel count there.
long RawFrame::rowLength()
{
    return bufferBytesPerRow() / 4;
}

uint8_t* RawFrame::rawDataPtr()
{
    const auto& b = buffer();
    return b ? static_cast<uint8_t*>(b->baseAddress()) : nullptr;
}

uint8_t* RawFrame::rawDataForLine(long line)
{
    const long height = bufferHeight();
    if (line < 0)
        throw VMRException(QStringLiteral("BadReq"), stringWithFormat("Requested raw data for line %ld, can't be < 0", line));
    if (line > height - 1)
        throw VMRException(QStringLiteral("BadReq"),
                           stringWithFormat("Requested raw data for line %ld, can't be > %ld", line, height - 1));
    uint8_t* base = rawDataPtr();
    return base ? base + (height - line - 1) * bufferBytesPerRow() : nullptr;
}

std::vector<QRectF>& RawFrame::emptyDirtyRectsArray()
{
    dirtyRects_.clear();
    return dirtyRects_;
}

std::vector<PaintedRect>& RawFrame::emptyPaintedRectsArray()
{
    paintedRects_.clear();
    return paintedRects_;
}

// Answers the first match when identifiers repeat. The pointer leads into the vector, so it holds
// only until the list is cleared or grows.
PaintedRect* RawFrame::paintedRectWithID(const QVariant& identifier)
{
    for (PaintedRect& p : paintedRects_)
        if (p.identifier() == identifier)
            return &p;
    return nullptr;
}

void RawFrame::log()
{
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "RawFrame - uid=%d contents=%d timestamp=%lld", uid_, frame_no_,
                         timeStamp_);
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "...output is clipped to %d painted rects:",
                         int(paintedRects_.size()));
    for (const PaintedRect& p : paintedRects_)
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "......%@", RectText::stringFromRect(p.rect()));
    if (keyframe_)
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "...Is a keyframe, with %d over drawn rects",
                             int(dirtyRects_.size()));
    else
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "...Is a predicted frame with vectors %d,%d and %d dirty rects:",
                             horiz_movement_, vert_movement_, int(dirtyRects_.size()));
    for (const QRectF& r : dirtyRects_)
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "......%@", RectText::stringFromRect(r));
}

// The keys and their types must match the decoding constructor, so change the two together.
// Neither the pixels nor frame_no_ is written.
void RawFrame::encodeWithCoder(KeyedArchiver& coder) const
{
    coder.encodeBool(yuv_, QStringLiteral("yuv"));
    coder.encodeInt64(timeStamp_, QStringLiteral("timeStamp"));
    coder.encodeInt32(uid_, QStringLiteral("uid"));
    coder.encodeInt32(offset_x_, QStringLiteral("offset_x"));
    coder.encodeInt32(offset_y_, QStringLiteral("offset_y"));
    coder.encodeBool(keyframe_, QStringLiteral("keyframe"));
    coder.encodeInt32(horiz_movement_, QStringLiteral("horiz_movement"));
    coder.encodeInt32(vert_movement_, QStringLiteral("vert_movement"));
    coder.encodeString(RectText::stringFromRect(NSRectFromIntRect(capture_area_)), QStringLiteral("capture_area"));
    coder.encodeInt32(int32_t(dirtyRects_.size()), QStringLiteral("drcount"));
    for (size_t i = 0; i < dirtyRects_.size(); ++i)
        coder.encodeString(RectText::stringFromRect(dirtyRects_[i]), stringWithFormat("dr%d", int(i)));
    QVariantList painted;
    painted.reserve(qsizetype(paintedRects_.size()));
    // Each rectangle is copied into a shared object of its own, the form in which the decoder
    // looks for it, so the archived list does not point into this frame's vector.
    for (const PaintedRect& p : paintedRects_)
        painted.append(QVariant::fromValue<CodingPtr>(std::make_shared<PaintedRect>(p)));
    coder.encodeVariant(painted, QStringLiteral("paintedRects"));
}
