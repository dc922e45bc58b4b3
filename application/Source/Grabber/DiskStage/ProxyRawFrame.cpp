/*
 * Builds frames from a grabbed frame, from database values or around a finished buffer, and turns
 * stored blocks back into pixels on demand. The first two kinds start with metadata, a bulk-file
 * position and block lengths; buffer() rebuilds unbuilt predecessors, then runs rebuild(), which
 * fills a buffer, copies painted areas out of the predecessor and lets placeBlocks() put the
 * decoded rectangles on top. A frame made around a buffer counts as rebuilt from the start. The
 * frame's lock guards previous_ and the rebuild, while the atomic rebuilt_ lets finished frames
 * answer without locking. Format conversion is separate: it waits for a decompressor callback and
 * leaves the frame's own buffer alone.
 */
#include "ProxyRawFrame.h"

#include "BulkFile.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "RectangleImage.h"
#include "VMRException.h"

#include <lzf.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

const QString kFrame = QStringLiteral("Frame");
const QString kProxyFrame = QStringLiteral("ProxyFrame");

// A delta frame needs a predecessor as the source of its painted areas. A keyframe may come with
// one or without: buffer() would still rebuild that predecessor first, but nothing is copied from
// it.
void requirePrevious(const ProxyRawFrame& frame, const std::shared_ptr<ProxyRawFrame>& previous)
{
    if (!previous && !frame.keyframe())
        throw VMRException(kFrame, QStringLiteral("You cannot create a non-keyframe frame without a previous to perform predictions from"));
}

// A view without ownership: the pointer inside is good only as long as the caller keeps the buffer
// alive.
PixelRows rowsOf(PixelBuffer& buffer, bool yuv)
{
    return PixelRows{static_cast<uint8_t*>(buffer.baseAddress()), long(buffer.bytesPerRow()), buffer.width(), buffer.height(), yuv};
}

// The work buffer of rebuilds: one per rebuilding thread, grown to the largest frame and kept.
// It is never cleared, so its pages cost memory only as far as blocks have been read into it.
uint8_t* workBuffer(size_t size)
{
    // Being thread_local, the bytes are shared by successive calls on one thread: the next rebuild
    // overwrites them, and a request for a larger size invalidates the pointer handed out earlier.
    thread_local std::unique_ptr<uint8_t[]> buffer;
    thread_local size_t capacity = 0;
    if (capacity < size) {
        // The old block goes before the new one is requested, so the two never add up in memory.
        // Nothing is carried over, as callers fill the buffer afresh.
        buffer.reset();
        buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
        capacity = size;
    }
    return buffer.get();
}

} // namespace

std::shared_ptr<PixelBuffer> RebuildBuffers::take(int width, int height, uint32_t pixelFormat, int* status)
{
    int result = kPixelBufferSuccess;
    std::shared_ptr<VideoBufferPool> stale; // a pool of another shape: freed outside the lock
    std::shared_ptr<PixelBuffer> buffer;
    {
        std::lock_guard guard(lock_);
        // A pool serves a single shape, so a change of width, height or pixel format replaces it.
        // Frames that alternate between two shapes would start a new pool on each take and reuse
        // nothing.
        if (!pool_ || pool_->width() != width || pool_->height() != height || pool_->pixelFormat() != pixelFormat) {
            stale = std::move(pool_);
            // The pool makes its first buffer now, the one this rebuild takes.
            pool_ = VideoBufferPool::create({{kPixelBufferWidthKey, width},
                                             {kPixelBufferHeightKey, height},
                                             {kPixelBufferPixelFormatTypeKey, pixelFormat}},
                                            {}, &result);
        }
        // If the pool could not be made, result keeps the error from create, buffer stays null and
        // pool_ stays empty, so the next take tries again. Trimming comes after the buffer is
        // taken, so the one handed out here is not among the free ones being counted.
        if (pool_) {
            result = pool_->createPixelBuffer(buffer);
            pool_->flushFreeBuffersBeyond(kKept);
        }
    }
    // More rebuilt frames held at once than a pool's bound: this one gets a buffer of its own.
    if (result == kPixelBufferWouldExceedAllocationThreshold)
        buffer = PixelBuffer::create(width, height, pixelFormat, PixelBuffer::kDefaultBytesPerRowAlignment, &result);
    // The caller may pass null for status; a null return value then is the sole sign of failure.
    if (status)
        *status = result;
    return buffer;
}

size_t RebuildBuffers::waiting() const
{
    std::lock_guard guard(lock_);
    return pool_ ? size_t(pool_->freeBufferCount()) : 0;
}

ProxyRawFrame::ProxyRawFrame(bool yuv, uint32_t width, uint32_t height)
    : RawFrame(QSizeF(width, height), yuv, -1), width_(width), height_(height)
{
}

ProxyRawFrame::~ProxyRawFrame() = default;

// Copies the metadata and rectangle lists but no pixels, so the grabbed frame's buffer is not
// needed afterwards. The lengths must match the dirty rectangles in order and number, as
// FrameWriter::storeFrame returns them, and location must be where the first block starts.
// Rectangles are not validated here; placeBlocks() still tests each one before placing it.
std::shared_ptr<ProxyRawFrame> ProxyRawFrame::initWithGLCapturedFrame(RawFrame& frame, std::shared_ptr<ProxyRawFrame> previous,
                                                                      std::shared_ptr<BulkFile> bulk, int64_t location,
                                                                      std::vector<DirtyRectMetadata> lengths,
                                                                      std::shared_ptr<RebuildBuffers> spares)
{
    auto p = std::make_shared<ProxyRawFrame>(frame.yuv(), uint32_t(frame.bufferWidth()), uint32_t(frame.bufferHeight()));
    p->setTimeStamp(frame.timeStamp());
    p->setRealTimeTimestamp(frame.realTimeTimeStamp());
    p->setFrame_no(frame.frame_no());
    p->setOffset_x(frame.offset_x());
    p->setOffset_y(frame.offset_y());
    p->setKeyframe(frame.keyframe());
    p->setHoriz_movement(frame.horiz_movement());
    p->setVert_movement(frame.vert_movement());
    p->setCapture_area(frame.capture_area());
    for (const QRectF& r : frame.dirtyRects())
        p->dirtyRects().push_back(r);
    for (const PaintedRect& r : frame.paintedRects())
        p->paintedRects().push_back(r);
    requirePrevious(*p, previous);
    // Must run before previous is moved on the next line, since it may read the predecessor's
    // spares_. Passing them along lets a whole chain draw on one pool when just its first frame
    // was given one.
    p->spares_ = spares ? std::move(spares) : previous ? previous->spares_ : nullptr;
    p->previous_ = std::move(previous);
    p->bulk_ = std::move(bulk);
    p->lengths_ = std::move(lengths);
    p->bulkLocation_ = uint64_t(location);
    return p;
}

// Leaves spares_ null, so rebuild() creates a fresh buffer for such a frame. The real-time
// timestamp and the capture area are not among the stored values and keep what RawFrame gives
// them.
std::shared_ptr<ProxyRawFrame> ProxyRawFrame::fromStoredValues(const StoredValues& v, std::shared_ptr<ProxyRawFrame> previous,
                                                               std::shared_ptr<BulkFile> bulk, std::vector<PaintedRect> painted,
                                                               std::vector<QRectF> dirty, std::vector<DirtyRectMetadata> lengths,
                                                               uint64_t location)
{
    // A negative stored size becomes 0 instead of wrapping: -1 would turn into 4294967295 as
    // uint32_t. With a 0 on either side rebuild() logs an error and makes no buffer.
    auto p = std::make_shared<ProxyRawFrame>(v.yuv, uint32_t(std::max(0, v.width)), uint32_t(std::max(0, v.height)));
    p->setFrame_no(v.frameNo);
    p->setTimeStamp(v.timeStamp);
    p->setOffset_x(v.offsetX);
    p->setOffset_y(v.offsetY);
    p->setKeyframe(v.keyframe);
    p->setHoriz_movement(v.hMov);
    p->setVert_movement(v.vMov);
    for (auto& r : painted)
        p->paintedRects().push_back(std::move(r));
    for (const QRectF& r : dirty)
        p->dirtyRects().push_back(r);
    requirePrevious(*p, previous);
    p->previous_ = std::move(previous);
    p->bulk_ = std::move(bulk);
    p->lengths_ = std::move(lengths);
    p->bulkLocation_ = location;
    // Comes last because the check reads the offsets and the dirty rectangles set above. A throw
    // here discards the new frame.
    p->validateDirtyRects();
    return p;
}

// The buffer must not be null. Any format other than 4:2:2 makes a non-yuv frame, and
// takeOwnershipOf() then throws if the buffer is not in the one format expected for that. There
// are no dirty rectangles, so the missing bulk file does not matter.
std::shared_ptr<ProxyRawFrame> ProxyRawFrame::initWithBuffer(std::shared_ptr<PixelBuffer> buffer, uint64_t timeStamp)
{
    auto p = std::make_shared<ProxyRawFrame>(buffer->pixelFormat() == kPixelFormat422YpCbCr8, uint32_t(buffer->width()),
                                             uint32_t(buffer->height()));
    p->setTimeStamp(int64_t(timeStamp));
    p->setKeyframe(true);
    p->takeOwnershipOf(std::move(buffer));
    return p;
}

bool ProxyRawFrame::hasPrevious() const
{
    // rebuild() and takeOwnershipOf() drop previous_ under this lock. False therefore also means
    // "already rebuilt", not just "keyframe".
    std::lock_guard guard(lock_);
    return previous_ != nullptr;
}

// Throws at the first offending rectangle. The sums are done in 64 bits so they cannot wrap: in a
// 1920 wide video, x0 1900 with w 20 gives 1920 and passes, w 40 gives 1940 and throws. A negative
// width counts as 0, so it cannot pull a start beyond the edge back inside.
void ProxyRawFrame::validateDirtyRects()
{
    for (const QRectF& r : dirtyRects()) {
        const RectangleImage image = RectangleImage::forRect(r, offset_x(), offset_y(), yuv());
        if (int64_t(image.x0) > int64_t(width_))
            throw VMRException(QStringLiteral("Validation"), QStringLiteral("xPos > video width"));
        if (int64_t(image.x0) + std::max(0, image.w) > int64_t(width_))
            throw VMRException(QStringLiteral("Validation"), QStringLiteral("xPos + dirty rect width > video width"));
        // Rows are checked as well: a block placed above the frame would be written outside it.
        if (int64_t(image.y0) + std::max(0, image.h) > int64_t(height_))
            throw VMRException(QStringLiteral("Validation"), QStringLiteral("yPos + dirty rect height > video height"));
        // A negative start slips through the sums above (x0 -4 with w 10 gives 6), so fits has the
        // last word.
        if (!image.fits(int(width_), int(height_), yuv()))
            throw VMRException(QStringLiteral("Validation"), QStringLiteral("dirty rect lies outside the video"));
    }
}

const std::shared_ptr<PixelBuffer>& ProxyRawFrame::buffer()
{
    // No lock is needed here: rebuilt_ is set after buffer_ is in place, so a reader that sees
    // true also sees the finished buffer.
    if (rebuilt_.load())
        return buffer_;
    // Rebuild unbuilt predecessors oldest first, so a long chain never recurses deeply.
    std::vector<std::shared_ptr<ProxyRawFrame>> chain;
    {
        std::shared_ptr<ProxyRawFrame> p;
        {
            std::lock_guard guard(lock_);
            p = previous_;
        }
        while (p && !p->rebuilt()) {
            // The chain's reference keeps this frame, and with it the mutex locked on the next
            // line, alive when p moves on to the predecessor.
            chain.push_back(p);
            std::lock_guard guard(p->lock_);
            p = p->previous_;
        }
    }
    // If frame 4 is asked for and none is rebuilt, the chain holds 3, 2, 1 and is rebuilt as 1, 2,
    // 3. Each of these calls finds its predecessor finished, so the calls nest one level deep
    // instead of once per frame.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        (*it)->buffer();
    std::lock_guard guard(lock_);
    // Checked again under the lock, as another thread may have rebuilt the frame since the first
    // look.
    if (!rebuilt_.load())
        rebuild();
    return buffer_;
}

// Expects lock_ to be held. If it throws, rebuilt_ stays false and previous_ is kept, so a later
// buffer() call starts over.
void ProxyRawFrame::rebuild()
{
    if (buffer_) {
        rebuilt_ = true;
        return;
    }
    // Returns with rebuilt_ still false: buffer() then hands out a null pointer, and a successor
    // finds no source and copies nothing.
    if (width_ == 0 || height_ == 0) {
        VMR_LOG_ERROR(Application, "Buffer not created. Frame width: %d, height: %d", int(width_), int(height_));
        return;
    }
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Proxy raw frame recreating buffer#:%d with %d dirty rects, from location: %lld",
                      frame_no(), int(dirtyRects().size()), (long long)bulkLocation_);
    int status = kPixelBufferSuccess;
    const uint32_t format = pixelTypeForColorspaceIsYuv(yuv());
    auto buffer = spares_ ? spares_->take(int(width_), int(height_), format, &status)
                          : PixelBuffer::create(int(width_), int(height_), format, PixelBuffer::kDefaultBytesPerRowAlignment, &status);
    if (!buffer)
        throw VMRException(QStringLiteral("RawFrameException"),
                           stringWithFormat("ProxyRawFrame CVPixelBufferCreate (buffer) returned %d", status));
    status = buffer->lockBaseAddress();
    if (status != kPixelBufferSuccess)
        throw VMRException(QStringLiteral("RawFrameException"),
                           stringWithFormat("ProxyRawFrame CVPixelBufferLockBaseAddress (buffer) returned %d", status));
    auto* bytes = static_cast<uint8_t*>(buffer->baseAddress());
    const size_t total = size_t(buffer->dataSize());
    // Pixels covered by neither a painted area nor a block keep this fill. The yuv pattern is four
    // bytes long, two pixels at two bytes each, hence the step of 4.
    if (yuv()) {
        static const uint8_t black[4] = {0x7F, 0x00, 0x7F, 0x00};
        for (size_t i = 0; i + 4 <= total; i += 4)
            std::memcpy(bytes + i, black, 4);
    } else {
        std::memset(bytes, 0, total);
    }
    // Painted areas go first and blocks second, so that newly captured content wins where the two
    // overlap.
    if (!keyframe())
        copyPaintedAreasFromPrevious(*buffer);
    // The answer of placeBlocks() is not used: a block that cannot be restored leaves the pixels
    // beneath it as they were, and the rebuild still completes.
    if (!dirtyRects().empty())
        placeBlocks(buffer.get());
    adoptLockedBuffer(std::move(buffer));
    previous_.reset();
    // Set last, since it opens the lock-free path in buffer().
    rebuilt_ = true;
}

void ProxyRawFrame::copyPaintedAreasFromPrevious(PixelBuffer& target)
{
    if (!previous_)
        return;
    // Normally returns at once, because buffer() has already rebuilt the predecessor. The
    // predecessor's lock may be taken while this frame's is held, so locks are acquired from newer
    // to older; taking them the other way round could deadlock.
    const std::shared_ptr<PixelBuffer>& source = previous_->buffer();
    if (!source || !source->baseAddress())
        return;
    const int bpp = yuv() ? 2 : 4;
    const int64_t H = height_;
    for (const PaintedRect& p : paintedRects()) {
        RenderCoords c = p.renderCoords();
        // For yuv the horizontal coordinates count pairs of pixels: vertLeft 10 and vertRight 50
        // become 20 and 100, which is 80 columns or 160 bytes a line. Vertical coordinates are
        // used as they are.
        if (yuv()) {
            c.texLeft *= 2;
            c.vertLeft *= 2;
            c.vertRight *= 2;
        }
        // Merely logs; whether the area is copied is decided by the tests below.
        if (c.vertRight < 0 || H - c.vertTop < 0 || H - c.vertBottom < 0 || c.vertLeft < 0)
            VMR_LOG_ERROR(Application, "error - something is negative in the crds");
        const int64_t columns = int64_t(c.vertRight) - c.vertLeft;
        const int64_t rows = int64_t(c.vertBottom) - c.vertTop;
        if (columns <= 0 || rows <= 0)
            continue;
        // Vertical coordinates run against the buffer's line order, so the larger one, the bottom,
        // gives the first line. With H 100, vertTop 10, vertBottom 30 and texBottom 40, the 20
        // lines from 60 on are copied to the lines from 70 on.
        const int64_t srcFirst = H - c.texBottom, dstFirst = H - c.vertBottom;
        const bool inside = c.texLeft >= 0 && c.vertLeft >= 0 && c.texLeft + columns <= source->width() &&
                            c.vertLeft + columns <= target.width() && srcFirst >= 0 && srcFirst + rows <= source->height() &&
                            dstFirst >= 0 && dstFirst + rows <= target.height();
        if (!inside) {
            VMR_LOG_ERROR(Application, "Painted area of frame %d lies outside the frame (%d,%d)-(%d,%d) from (%d,%d); not copied",
                          frame_no(), c.vertLeft, c.vertTop, c.vertRight, c.vertBottom, c.texLeft, c.texBottom);
            continue;
        }
        const PixelRows src = rowsOf(*source, yuv());
        const PixelRows dst = rowsOf(target, yuv());
        const size_t n = size_t(columns) * size_t(bpp);
        // Source and target are separate buffers, so areas that overlap still read the
        // predecessor's untouched pixels, and memcpy is allowed for content that moved by a few
        // lines.
        for (int64_t j = 0; j < rows; ++j)
            std::memcpy(dst.line(int(dstFirst + j)) + size_t(c.vertLeft) * bpp, src.line(int(srcFirst + j)) + size_t(c.texLeft) * bpp, n);
    }
}

// Runs the same reading, decompression and size checks as a rebuild, but with no target to write
// to. A frame without dirty rectangles counts as readable even if it has no bulk file.
bool ProxyRawFrame::storedBlocksReadable()
{
    return dirtyRects().empty() || placeBlocks(nullptr);
}

bool ProxyRawFrame::placeBlocks(PixelBuffer* target)
{
    if (!bulk_) {
        VMR_LOG_ERROR(Application, "Frame %d has no bulk file to rebuild its rectangles from", frame_no());
        return false;
    }
    bool whole = true;
    const size_t frameBytes = size_t(width_) * size_t(height_) * size_t(yuv() ? 2 : 4);
    // One allocation holds two areas of a full frame each, decompressed bytes first and the block
    // as read behind them, 16 bytes apart. At 1920 x 1080 yuv frameBytes is 4147200, so the buffer
    // has 8294416 bytes and compressed starts at 4147216.
    uint8_t* const work = workBuffer(2 * frameBytes + 16);
    uint8_t* compressed = work + frameBytes + 16;
    try {
        // A single seek serves the whole frame: FrameWriter appends the blocks back to back in
        // rectangle order, so each read must consume exactly its block's length to leave the next
        // one in position.
        bulk_->seek(bulkLocation_);
        const auto& dirty = dirtyRects();
        for (size_t i = 0; i < dirty.size(); ++i) {
            if (i >= lengths_.size()) {
                VMR_LOG_ERROR(Application, "Frame %d has no block length for dirty rect %ld; not restored", frame_no(), long(i));
                whole = false;
                break;
            }
            const DirtyRectMetadata& L = lengths_[i];
            // FrameWriter records length 0 for an empty rectangle and appends nothing, so skipping
            // without a read keeps the position right and does not count as damage.
            if (L.length() == 0) {
                VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Skipped rectangle with compression length of zero (this is OK)");
                continue;
            }
            const RectangleImage image = RectangleImage::forRect(dirty[i], offset_x(), offset_y(), yuv());
            // No valid block is longer than the frame's bytes, and the area behind compressed
            // holds just that many, so this also bounds the read below.
            if (L.length() < 0 || size_t(L.length()) > frameBytes) {
                // The later blocks' positions are unknown after this one: stop.
                VMR_LOG_ERROR(Application, "Dirty rect %ld of frame %d has an impossible length %ld; the rest is not restored", long(i),
                              frame_no(), long(L.length()));
                whole = false;
                break;
            }
            const size_t got = bulk_->read(compressed, size_t(L.length()));
            if (got < size_t(L.length())) {
                VMR_LOG_ERROR(Application, "Bad buffer creation. Dirty rect %ld supposed to be %ld in length, but only %ld was read",
                              long(i), long(L.length()), long(got));
                whole = false;
                continue;
            }
            size_t out = 0;
            const uint8_t* imageBytes = nullptr;
            if (L.compressionType() == DirtyRectMetadata::kLZF) {
                // lzf_decompress returns 0 for corrupt data or output that would exceed
                // frameBytes; the size comparison further down then rejects the block.
                out = lzf_decompress(compressed, unsigned(got), work, unsigned(frameBytes));
                imageBytes = work;
            } else if (L.compressionType() == DirtyRectMetadata::kRaw) {
                out = got;
                imageBytes = compressed;
            } else {
                // The block has been read already, so the position is right for the next rectangle
                // and the loop can go on.
                VMR_LOG_ERROR(Application, "Don't know how the work buffer was compressed: method %d - not doing anything",
                              L.compressionType());
                whole = false;
                continue;
            }
            VMR_LOG_AREA_VERBOSE(Application, kLoggingDatabase, "...Origin=%.0f,%.0f size=%.0f,%.0f compressed=%d uncompressed=%d",
                                 dirty[i].x(), dirty[i].y(), dirty[i].width(), dirty[i].height(), int(got), int(out));
            // Both block types must yield exactly the rectangle's image size, because placeIn is
            // given no length of its own to check against.
            if (image.empty() || !image.fits(int(width_), int(height_), yuv()) || out != image.size) {
                VMR_LOG_ERROR(Application, "Dirty rect %ld of frame %d does not match its block (%ld bytes for %ld); not restored",
                              long(i), frame_no(), long(out), long(image.size));
                whole = false;
                continue;
            }
            if (target)
                image.placeIn(rowsOf(*target, yuv()), imageBytes);
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error while seeking to position %lld, %@", (long long)bulkLocation_, e.description());
        whole = false;
    }
    return whole;
}

// Size, format and locking are all checked before the frame is touched, so a refused buffer leaves
// it unchanged. Afterwards the frame needs neither its predecessor nor its blocks, and buffer()
// returns the given buffer without a rebuild.
void ProxyRawFrame::takeOwnershipOf(std::shared_ptr<PixelBuffer> buffer)
{
    if (uint32_t(buffer->width()) != width_ || uint32_t(buffer->height()) != height_)
        throw VMRException(kProxyFrame, stringWithFormat("Buffer size of %ldx%ld didn't match expected size of %ldx%ld",
                                                         long(buffer->width()), long(buffer->height()), long(width_), long(height_)));
    const uint32_t expected = pixelTypeForColorspaceIsYuv(yuv());
    if (buffer->pixelFormat() != expected)
        throw VMRException(kProxyFrame, stringWithFormat("Buffer type incorrect. Expected %@ but got %@", PixelFormats::name(expected),
                                                         PixelFormats::name(buffer->pixelFormat())));
    const int status = buffer->lockBaseAddress();
    if (status != kPixelBufferSuccess)
        throw VMRException(QStringLiteral("RawFrameException"),
                           stringWithFormat("ProxyRawFrame CVPixelBufferLockBaseAddress (buffer) returned %d", status));
    std::lock_guard guard(lock_);
    adoptLockedBuffer(std::move(buffer));
    convertedBuffer_.reset();
    previous_.reset();
    rebuilt_ = true;
}

// Equal formats return the same buffer, not a copy. Otherwise the result arrives through
// frameDecompressed(), which stores it in members of this frame, so one frame can run just one
// conversion at a time.
std::shared_ptr<PixelBuffer> ProxyRawFrame::convertUsingDecompressionFrom(uint32_t fromFormat, uint32_t toFormat,
                                                                          const std::shared_ptr<PixelBuffer>& buffer)
{
    if (fromFormat == toFormat)
        return buffer;
    PixelBufferLock lock(*buffer);
    // Must be cleared before decompressFrame, or the flag of an earlier conversion would end the
    // wait at once.
    conversionCompleted_ = false;
    const QString from = PixelFormats::name(fromFormat), to = PixelFormats::name(toFormat);
    auto decompressor = Decompressor2::createWithWidth(int32_t(width_), int32_t(height_), fromFormat, toFormat);
    decompressor->setDelegate(this);
    const int result = decompressor->decompressFrame(*buffer);
    if (result != 0)
        throw VMRException(kProxyFrame, stringWithFormat("Unable to convert the frame from '%@' to '%@', error %ld", from, to, long(result)));
    decompressor->flush();
    const auto started = std::chrono::steady_clock::now();
    // The callback may come after flush has returned, so the flag is polled every 50 ms for about
    // five seconds before giving up.
    while (!conversionCompleted_.load() && std::chrono::steady_clock::now() - started <= std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!conversionCompleted_.load())
        throw VMRException(kProxyFrame, stringWithFormat("Unable to convert the frame from '%@' to '%@', We didn't get a frame from the decompressor",
                                                         from, to));
    if (!convertedBuffer_)
        throw VMRException(kProxyFrame, stringWithFormat("Unable to convert the frame from '%@' to '%@', conversion appeared to work, but we got no frame.",
                                                         from, to));
    // Moving empties the member, so the frame does not keep the converted buffer alive.
    return std::move(convertedBuffer_);
}

int ProxyRawFrame::frameDecompressed(Decompressor2&, uint32_t trackingFlags, const std::shared_ptr<PixelBuffer>& pixelBuffer, int64_t,
                                     int64_t, uint32_t, void*, void*)
{
    // A call without the emitting flag or without a buffer is ignored, and the waiting conversion
    // then runs into its time limit. The buffer is stored before the flag is set, so whoever sees
    // the flag also sees the buffer.
    if ((trackingFlags & kEmittingFrame) && pixelBuffer) {
        convertedBuffer_ = pixelBuffer;
        conversionCompleted_ = true;
    }
    return 0;
}
