/*
 * Holds one overlay picture, from its pixels in memory to its texture, and draws it into each
 * frame. Pixels arrive either by painting between getBitmapContext and freeBitmapContext or as a
 * whole buffer through uploadPixelBuffer; both mark the current state as needing an upload. For a
 * frame, prepareRender lets the overlay update the image, compares the current state with the
 * previous one and computes the edges, then renderOutput uploads if needed and paints.
 * overwritePreviousState afterwards takes the copy for the next comparison. imageLock_ guards the
 * pixels, fieldsLock_ the state pointers, name and painted areas.
 */
#include "CompositedImage.h"

#include "CompositionManagement.h"
#include "Compositor.h"
#include "Format.h"
#include "GLCalls.h"
#include "GLContext.h"
#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "VMRException.h"

#include <QStringList>

#include <cmath>
#include <cstring>

namespace {
// Releases the image lock also when painting raises.
struct Unlock {
    std::mutex& m;
    ~Unlock() { m.unlock(); }
};
} // namespace

CompositedImage::CompositedImage(int width, int height, int32_t zOrder, bool onOutput, CompositionManagement* controller)
    : width_(width), height_(height), output_(onOutput)
{
    // Zero is refused here; a negative size gets no buffer below and raises the allocation error
    // instead.
    if (width == 0 || height == 0)
        throw VMRException(QStringLiteral("CompositorInitError"),
                           QStringLiteral("You cannot create a CompositedImage with zero width or height"));
    current_ = CIState::stateWithWidth(width, height);
    current_->setZOrder(zOrder);
    image_ = width > 0 && height > 0 ? PixelBuffer::create(width, height, kPixelFormat32BGRA) : nullptr;
    if (!image_)
        throw VMRException(QStringLiteral("CompositorInitError"),
                           stringWithFormat("Unable to allocate a pixel buffer with width %ld, height %ld", long(width),
                                            long(height)));
    // The buffer stays locked for the image's whole life, because pixels_ and context_ point
    // straight into its memory. The QImage wraps that memory without copying or owning it.
    image_->lockBaseAddress();
    pixels_ = static_cast<uint8_t*>(image_->baseAddress());
    bytesPerRow_ = image_->bytesPerRow();
    context_ = QImage(pixels_, width_, height_, bytesPerRow_, QImage::Format_ARGB32_Premultiplied);
    // Without a controller the output size stays unset, and setRelativePlacement falls back to its
    // fixed 128 x 128 placement.
    if (controller)
        outputSize_ = controller->roundedOutputSize();
    clearImage();
    // Gives prepareRender a state to compare with from the first frame on; an image that nobody
    // has touched by then does not count as changed.
    overwritePreviousState();
}

CompositedImage::~CompositedImage()
{
    // The QImage lets go of the pixels before the buffer is unlocked under it.
    context_ = QImage();
    if (image_)
        image_->unlockBaseAddress();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "Deallocating composited image");
}

// --- pixels ---

void CompositedImage::clearImage() { std::memset(pixels_, 0, size_t(bytesPerRow_) * size_t(height_)); }

// Returns with imageLock_ held, so the picture cannot be uploaded half painted. The same thread
// has to call freeBitmapContext, and must not open the context twice, since the lock is not
// recursive. The picture starts transparent each time, so it is painted in full.
QImage& CompositedImage::getBitmapContext()
{
    imageLock_.lock();
    contextOpen_.store(true);
    clearImage();
    return context_;
}

void CompositedImage::freeBitmapContext()
{
    // The exchange lets one call per opened context through; a call without an open context
    // returns before it could unlock a mutex that is not held.
    if (!contextOpen_.exchange(false))
        return;
    current()->setNeedsUpload(true);
    imageLock_.unlock();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "Unlocking %x in freeBitmapContext",
                         qulonglong(quintptr(this)));
}

// Builds one row as a clear pixels, b of the colour, n copied, b of the colour and a clear again,
// so 2 * (a + b) + n has to fit the row. The copy starts at the same column in the source, which
// keeps the picture in place under the border.
void CompositedImage::symmetricAlphaBorderCopy(const uint8_t* from, uint8_t* to, int a, int b, int n, const uint8_t colour[4])
{
    auto fill = [&](int pixels) {
        for (int i = 0; i < pixels; ++i, to += 4)
            std::memcpy(to, colour, 4);
    };
    std::memset(to, 0, size_t(a) * 4);
    to += size_t(a) * 4;
    fill(b);
    if (n > 0) {
        std::memcpy(to, from + size_t(a + b) * 4, size_t(n) * 4);
        to += size_t(n) * 4;
    }
    fill(b);
    std::memset(to, 0, size_t(a) * 4);
}

void CompositedImage::uploadPixelBuffer(PixelBuffer* source)
{
    // Mismatches are gathered first, so the error names them all at once.
    QStringList reasons;
    if (!source) {
        reasons << QStringLiteral("PixelBuffer is nil");
    } else {
        if (source->width() != width_)
            reasons << stringWithFormat("width %d != %d", source->width(), width_);
        if (source->height() != height_)
            reasons << stringWithFormat("height %d != %d", source->height(), height_);
        if (source->pixelFormat() != kPixelFormat32BGRA)
            reasons << QStringLiteral("pixel format");
    }
    if (!reasons.isEmpty())
        throw VMRException(QStringLiteral("CompositedImageUploadIncompatibility"),
                           stringWithFormat("[CompositedImage uploadPixelBuffer] looked at the pixel buffer it was being "
                                            "asked to copy then upload, and it was not compatible with it's internal type. "
                                            "Reason: %@",
                                            reasons.join(QStringLiteral(", "))));
    const std::shared_ptr<CIState> state = current();
    // The border pattern below uses 4 * B rows and up to 2 * B pixels on each side, so B may be at
    // most a quarter of either dimension: a width of 100 cuts a border of 30 to 25.
    if (4 * state->borderWidth() > width_)
        state->setBorderWidth(width_ / 4);
    if (4 * state->borderWidth() > height_)
        state->setBorderWidth(height_ / 4);
    const int B = state->borderWidth();
    // Corner offsets of a quarter circle of radius B: c(0) = B, c(B) = 0.
    auto c = [B](int k) { return int(double(B) - std::sqrt(double(B) * B - double(B - k) * (B - k))); };
    // The colour in the buffer's byte order (B G R A), premultiplied as the pixels are.
    const float a = state->alpha();
    // At opacity 0.5 a full red gives 127 for both the red and the alpha byte.
    const uint8_t colour[4] = {uint8_t(state->borderBlue() * a * 255), uint8_t(state->borderGreen() * a * 255),
                               uint8_t(state->borderRed() * a * 255), uint8_t(a * 255)};
    PixelBufferLock sourceLock(*source, kPixelBufferLockReadOnly);
    const uint8_t* from = sourceLock.data();
    if (!from)
        throw VMRException(QStringLiteral("CompositedImageUploadIncompatibility"),
                           QStringLiteral("Unable to lock the pixel buffer to copy"));
    const qsizetype fromStride = source->bytesPerRow();
    // Taken after the checks, so a refused buffer leaves the pixels as they were. Calling this
    // with the bitmap context open on the same thread would block on this lock.
    std::lock_guard guard(imageLock_);
    uint8_t* to = pixels_;
    const int W = width_, half = W / 2;
    // The source moves on even for rows that copy nothing from it, so later rows stay level with
    // their originals.
    auto row = [&](int alphaWidth, int borderWidth, int copyWidth) {
        symmetricAlphaBorderCopy(from, to, alphaWidth, borderWidth, copyWidth, colour);
        from += fromStride;
        to += bytesPerRow_;
    };
    if (B == 0) {
        for (int y = 0; y < height_; ++y)
            row(0, 0, W);
    } else {
        // Outer rows of the border, solid but for the clear corners. With B 10 and W 200 the first
        // row has 10 clear and 90 coloured pixels on each side; c shrinks to 5 in the next row,
        // which rounds the corner.
        for (int k = 0; k < B; ++k)
            row(c(k), half - c(k), 0);
        // The picture begins here, with its own corners rounded by the border: for B 10 and W 200
        // the first of these rows has 15 border pixels on each side and 170 copied, the last 10
        // and 180.
        for (int k = 1; k <= B; ++k)
            row(0, B + c(k), W - 2 * (B + c(k)));
        // Straight sides. For height 100 and B 10 these are 60 rows, which with the four bands of
        // 10 fill the image exactly.
        for (int y = 0; y < height_ - 4 * B; ++y)
            row(0, B, W - 2 * B);
        // The two lower bands repeat the upper ones in reverse, so the bottom mirrors the top.
        for (int k = B; k >= 1; --k)
            row(0, B + c(k), W - 2 * (B + c(k)));
        for (int k = B - 1; k >= 0; --k)
            row(c(k), half - c(k), 0);
    }
    state->setNeedsUpload(true);
}

// --- placement ---

void CompositedImage::setAbsolutePlacement(const QRectF& placement, float alpha)
{
    const auto s = current();
    s->setPlacement(placement);
    s->setAlpha(alpha);
}

void CompositedImage::setOriginOnly(const QPointF& origin, float alpha)
{
    // The size is the image's own pixel size, so on the output plane it is drawn unscaled.
    setAbsolutePlacement(QRectF(origin.x(), origin.y(), width_, height_), alpha);
}

// Takes fractions of the output size: (0.5, 0.5, 0.25, 0.25) on 1920 x 1080 becomes (960, 540,
// 480, 270).
void CompositedImage::setRelativePlacement(const QRectF& f, float alpha)
{
    if (!output_) {
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "Attempted to set relative placement on a capture plane image - put at 0,0");
        setAbsolutePlacement(QRectF(0, 0, 0, 0), alpha);
        return;
    }
    if (!(outputSize_.width() > 0 && outputSize_.height() > 0)) {
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "Tried to use a relative placement, but no outputSize is setup.");
        setAbsolutePlacement(QRectF(0, 0, 128, 128), alpha);
        return;
    }
    const double W = int(outputSize_.width()), H = int(outputSize_.height());
    setAbsolutePlacement(QRectF(f.x() * W, f.y() * H, f.width() * W, f.height() * H), alpha);
}

// Changes the state alone; the border enters the pixels at the next uploadPixelBuffer. The
// comparison of states sees the new values at once.
void CompositedImage::setBorderWidth(int width, float red, float green, float blue)
{
    const auto s = current();
    s->setBorderWidth(width);
    s->setBorderColour(red, green, blue);
}

int CompositedImage::lbxCorrectedLeft(int left, int letterbox)
{
    // The left edge has to be an even distance from the letterbox offset, so that colour pairs
    // line up. With letterbox 8, left 7 moves to 6 and 6 stays.
    return ((left ^ letterbox) & 1) == 0 ? left : left - 1;
}

// --- per frame ---

CompositedImage* CompositedImage::prepareRender(const IntRect& captureArea, const OutputToCapture& coeffs, Compositor& compositor)
{
    if (contextOpen_.load()) {
        VMR_LOG_AREA_ERROR(Application, kLoggingCompositing,
                           "Composited image %@ is not drawing because you forgot to call freeBitmapContext", compositor.name());
        return nullptr;
    }
    // A visible image without a texture has to be uploaded, and the flag is set before the
    // comparison so that it can count as a change.
    if (tex_.load() == kNoTexture && current()->alpha() != 0)
        current()->setNeedsUpload(true);
    // Runs before the comparison and the edges, so what the overlay sets here already holds for
    // this frame.
    compositor.preRenderCallbackFrom(*this);
    const auto cur = current();
    changed_.store(!cur->isEqual(previous().get()));
    cur->calculateOutputArea(captureArea, output_, coeffs, width_, height_, this);
    return this;
}

void CompositedImage::renderOutput()
{
    // Tested before imageLock_ is taken: the open context holds that lock, and waiting for it
    // would stall the frame.
    if (contextOpen_.load()) {
        VMR_LOG_AREA_ERROR(Application, kLoggingCompositing,
                           "Composited image %x is not drawing because you forgot to call freeBitmapContext",
                           qulonglong(quintptr(this)));
        return;
    }
    const bool rev = LegacyOpenGLGraphics::useRevFormatShaders();
    if (rev) {
        // The blend program draws with the overlay on unit 1, so binding it leaves the texture on
        // unit 0 in place.
        GLCalls::activeTexture(1);
        LegacyOpenGLGraphics::raiseForGlError("Can't make GL_TEXTURE1 active for the overlay %ld");
    }
    const auto state = current();
    // Created at the first drawing, because it needs a current OpenGL context, which the
    // constructor does not ask for. A new texture is empty, hence the forced upload.
    if (tex_.load() == kNoTexture) {
        const uint32_t name = GLCalls::genTexture();
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, name);
        GLCalls::setFilter(GL_TEXTURE_RECTANGLE, GL_LINEAR, GL_LINEAR);
        LegacyOpenGLGraphics::raiseForGlError("Error creating the overlay texture %ld");
        tex_.store(name);
        textureSized_ = false;
        state->setNeedsUpload(true);
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing, "CompositedImageProvider created texture %d (%dx%d)", name,
                             width_, height_);
        VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Created texture");
    }
    imageLock_.lock();
    Unlock unlock{imageLock_};
    const uint32_t tex = tex_.load();
    if (state->needsUpload()) {
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCompositing | kLoggingDebug, "Uploading texture %d", tex);
        const int previousRowLength = GLCalls::pixelStoreValue(GL_UNPACK_ROW_LENGTH);
        // OpenGL counts the row length in pixels, and rows may be padded: 448 bytes per row means
        // 112 pixels even if the image is 100 wide. The old value is put back afterwards, since
        // the setting is shared by all uploads in the context.
        GLCalls::pixelStore(GL_UNPACK_ROW_LENGTH, int(bytesPerRow_ / 4));
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, tex);
        // 'BGRA' bytes are GL_BGRA of 8_8_8_8_REV on a little-endian machine: a plain copy.
        if (!textureSized_) {
            GLCalls::texImage2D(GL_TEXTURE_RECTANGLE, GL_RGBA, width_, height_, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels_);
            textureSized_ = true;
        } else {
            // The storage exists and the image's size does not change, so just the pixels are
            // replaced.
            GLCalls::texSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, width_, height_, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels_);
        }
        GLCalls::pixelStore(GL_UNPACK_ROW_LENGTH, previousRowLength);
        LegacyOpenGLGraphics::raiseForGlError("Error uploading the overlay texture %ld");
        if (LegacyOpenGLGraphics::isIntelGMA())
            GLContext::finish();
        // Cleared after the error check: an upload that raises leaves the flag set and is tried
        // again at the next drawing.
        state->setNeedsUpload(false);
    }
    state->paint(width_, height_, tex);
}

// Copies the state and its painted area under one lock, so the two belong together. Taken after
// renderOutput, the copy has the upload flag cleared, and an untouched image then compares as
// equal. The copy takes the placement lock while fieldsLock_ is held, so the two must not be taken
// the other way round.
void CompositedImage::overwritePreviousState()
{
    std::lock_guard guard(fieldsLock_);
    previousPaintedAreaOnOutput_ = thisPaintedAreaOnOutput_;
    previous_ = current_->copy();
}

// Sorts lower orders first, and any image after a null one. Comparing instead of subtracting
// avoids overflow for orders far apart.
int CompositedImage::compareByZOrder(const CompositedImage* other) const
{
    if (!other)
        return 1;
    const int32_t a = z(), b = other->z();
    return a == b ? 0 : (a < b ? -1 : 1);
}

// --- access ---

bool CompositedImage::dontPaint() const
{
    const auto s = current();
    return s && s->dontPaint();
}

QString CompositedImage::name() const
{
    std::lock_guard guard(fieldsLock_);
    return name_;
}

void CompositedImage::setName(const QString& name)
{
    std::lock_guard guard(fieldsLock_);
    name_ = name;
}

// The lock covers fetching the pointer, not the state's fields; the shared pointer keeps the state
// alive while the caller works on it.
std::shared_ptr<CIState> CompositedImage::current() const
{
    std::lock_guard guard(fieldsLock_);
    return current_;
}

std::shared_ptr<CIState> CompositedImage::previous() const
{
    std::lock_guard guard(fieldsLock_);
    return previous_;
}

QRectF CompositedImage::thisPaintedAreaOnOutput() const
{
    std::lock_guard guard(fieldsLock_);
    return thisPaintedAreaOnOutput_;
}

void CompositedImage::setThisPaintedAreaOnOutput(const QRectF& area)
{
    std::lock_guard guard(fieldsLock_);
    thisPaintedAreaOnOutput_ = area;
}

QRectF CompositedImage::previousPaintedAreaOnOutput() const
{
    std::lock_guard guard(fieldsLock_);
    return previousPaintedAreaOnOutput_;
}
