/*
 * Builds frames that pair a locked pixel buffer with a rectangle texture made on demand, and moves
 * that texture's name in and out of the frame. The public constructor makes the buffer first;
 * backingTextureWithStorage later fills a texture from it, and releaseTexture and adoptTexture
 * pass the name from frame to frame along with its picture number. The activity trail is separate
 * state behind its own mutex, so writing it never touches the texture fields.
 */
#include "GLCapturedRawFrame.h"

#include "GLTexture.h"
#include "HostTime.h"
#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "VMRException.h"


// Sets the size and the trail but no buffer, so rawDataPtr answers null and the buffer measures
// are 0 until a buffer is adopted.
GLCapturedRawFrame::GLCapturedRawFrame(const QSizeF& size, bool yuv, int32_t uid, NoPixels)
    : RawFrame(size, yuv, uid), width_(int(size.width())), height_(int(size.height())),
      lastTimeSomethingDone_(QDateTime::currentDateTimeUtc())
{
    // Room for the trail of a frame's usual round, so that writing it seldom allocates.
    stuffDoneToUs_.reserve(64);
}

// Plain new is needed because the constructor is private, where std::make_shared cannot reach it.
std::shared_ptr<GLCapturedRawFrame> GLCapturedRawFrame::textureOnly(const QSizeF& size, bool yuv)
{
    return std::shared_ptr<GLCapturedRawFrame>(new GLCapturedRawFrame(size, yuv, -1, NoPixels{}));
}

GLCapturedRawFrame::GLCapturedRawFrame(const QSizeF& size, bool yuv, int32_t uid)
    : GLCapturedRawFrame(size, yuv, uid, NoPixels{})
{
    int status = kPixelBufferSuccess;
    // Made on the capture thread between a frame time and the screen read: a cleared buffer
    // costs nothing here, where clearing it would hold the read back by the time its pages take.
    auto buffer = PixelBuffer::createCleared(int(size.width()), int(size.height()), pixelTypeForColorspaceIsYuv(yuv),
                                      PixelBuffer::kDefaultBytesPerRowAlignment, &status);
    if (!buffer)
        throw VMRException(QStringLiteral("RawFrameException"),
                           stringWithFormat("CVPixelBufferCreate (buffer) returned %ld", long(status)));
    // The lock is held for the frame's whole life and undone in ~RawFrame, so rawDataPtr needs no
    // locking of its own. If this throws, no buffer has been adopted yet and the destructor
    // unlocks nothing.
    status = buffer->lockBaseAddress();
    if (status != kPixelBufferSuccess)
        throw VMRException(QStringLiteral("RawFrameException"),
                           stringWithFormat("CVPixelBufferLockBaseAddress (buffer) returned %ld", long(status)));
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture,
                         "Created backing buffer %ld (%ldx%ld) backing frame uid=%ld at baseaddr=%x and size=%ld", long(uid),
                         long(buffer->width()), long(buffer->height()), long(uid),
                         unsigned(reinterpret_cast<uintptr_t>(buffer->baseAddress())), long(buffer->dataSize()));
    adoptLockedBuffer(std::move(buffer));
}

uint32_t GLCapturedRawFrame::backingTextureWithStorage(uint32_t storageHint)
{
    if (texCreated_)
        return texName_;
    (void)storageHint;
    // In 4:2:2 a row of 1921 pixels takes (1921 + 1) / 2 = 961 texels. The stride still comes from
    // the buffer, row padding included.
    const int width = textureWidth();
    const int height = height_;
    // A frame without pixels gets a texture that its first painting fills.
    GLTexture texture(GLTexture::Rectangle, QSize(width, height), GL_RGBA, GL_BGRA,
                      GLenum(LegacyOpenGLGraphics::pixelFormatType()), rawDataPtr(), int(bufferBytesPerRow()));
    texName_ = texture.release();
    GLTexture::bindName(GLTexture::Rectangle, texName_);
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Created texture %d (%dx%d) backing frame uid=%d", texName_, width,
                         height, uid());
    textureCreationTime_ = vmr_useconds();
    texCreated_ = true;
    return texName_;
}

void GLCapturedRawFrame::throwAwayTexture()
{
    picture_ = 0; // the picture went with the texture
    texCreated_ = false;
    texName_ = kNoTexture;
}

uint32_t GLCapturedRawFrame::releaseTexture()
{
    // The name has to be read first, since throwAwayTexture resets it.
    const uint32_t name = texCreated_ ? texName_ : kNoTexture;
    throwAwayTexture();
    return name;
}

// A name already held is overwritten without being deleted, so the frame must have given up its
// own texture before.
void GLCapturedRawFrame::adoptTexture(uint32_t name, uint64_t creationTime, uint64_t picture)
{
    picture_ = picture;
    texName_ = name;
    textureCreationTime_ = creationTime;
    texCreated_ = true;
}

// Restarts the ageing count: after 20 calls of beOneFrameOlder the frame is still kept, and the
// 21st makes isTooOld true.
void GLCapturedRawFrame::justPlacedInIdle()
{
    timeInIdle_ = 0;
    finishedWithActivity();
}

void GLCapturedRawFrame::doSomethingToFrame(const QString& activity)
{
    std::lock_guard guard(trailLock_);
    lastTimeSomethingDone_ = QDateTime::currentDateTimeUtc();
    if (!stuffDoneToUs_.isEmpty())
        stuffDoneToUs_ += QLatin1String(", ");
    stuffDoneToUs_ += activity;
}

void GLCapturedRawFrame::finishedWithActivity()
{
    std::lock_guard guard(trailLock_);
    lastTimeSomethingDone_ = QDateTime::currentDateTimeUtc();
    stuffDoneToUs_.resize(0); // keeps the room for the next round
}

QString GLCapturedRawFrame::stuffDoneToUs() const
{
    std::lock_guard guard(trailLock_);
    return stuffDoneToUs_;
}

QDateTime GLCapturedRawFrame::lastTimeSomethingDone() const
{
    std::lock_guard guard(trailLock_);
    return lastTimeSomethingDone_;
}
