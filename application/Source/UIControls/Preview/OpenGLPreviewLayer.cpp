/*
 * Turns a pixel buffer into a picture that a QPainter can show. display() either draws the buffer
 * off screen with OpenGL and reads the result back into drawn_, or converts it on the CPU when
 * OpenGL is not chosen or could not be set up; drawInContext() then paints drawn_ into the bounds.
 * The two ways leave the rows in opposite order, which drawnUpright_ records. The buffer stays
 * locked for as long as it is set, so its bytes can be read at each drawing, and the OpenGL
 * objects are used with the layer's own context current.
 */
#include "OpenGLPreviewLayer.h"

#include "GLCalls.h"
#include "GLContext.h"
#include "GLFramebuffer.h"
#include "GLProgram.h"
#include "GLRenderers.h"
#include "GLTexture.h"
#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "LoggingGlobals.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "VMRException.h"
#include "YpCbCr422Conversion.h"

#include <QPainter>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {
// 4:2:2 texels hold Cb Y0 Cr Y1 as r g b a; the luma pixel's own Y is picked by its column.
// Video range, BT.601 (as the CPU conversion, YpCbCr422Conversion::twoVuyToBgra).
const char* const kYuvFragment = R"(#version 120
#extension GL_ARB_texture_rectangle : enable
uniform sampler2DRect tex;
void main() {
    vec2 p = gl_TexCoord[0].xy;
    float px = floor(p.x);
    vec4 t = texture2DRect(tex, vec2(floor(px / 2.0) + 0.5, p.y));
    float y = mod(px, 2.0) < 0.5 ? t.g : t.a;
    float l = 1.1640625 * (y - 16.0 / 255.0);
    float cb = t.r - 128.0 / 255.0, cr = t.b - 128.0 / 255.0;
    gl_FragColor = vec4(l + 1.598 * cr, l - 0.391 * cb - 0.813 * cr, l + 2.016 * cb, 1.0);
}
)";

// The drawing that Automatic stands for: the environment's, else the CPU under a software renderer.
OpenGLPreviewLayer::Drawing automaticDrawing()
{
    using Drawing = OpenGLPreviewLayer::Drawing;
    // Decided once per process: a later change of the environment has no effect. An unknown value
    // is logged and then treated as if none were set.
    static const Drawing chosen = [] {
        const QByteArray asked = qgetenv("GLIMTRA_PREVIEW_DRAWING");
        if (asked == "opengl")
            return Drawing::OpenGL;
        if (asked == "processor")
            return Drawing::Processor;
        if (!asked.isEmpty())
            VMR_LOG_ERROR(Application, "GLIMTRA_PREVIEW_DRAWING is \"%@\": it takes \"opengl\" or \"processor\"",
                          QString::fromUtf8(asked));
        const std::optional<GLRendererInfo> info = GLRenderers::renderer(GLRenderers::defaultRendererID());
        // When nothing is known about the renderer, OpenGL is tried; ensureContext() still falls
        // back if that fails.
        return info && info->software ? Drawing::Processor : Drawing::OpenGL;
    }();
    return chosen;
}

// The log formats take %ld, while GLenum is an unsigned int.
long errorCode(GLenum e) { return long(e); }
} // namespace

OpenGLPreviewLayer::OpenGLPreviewLayer() = default;

OpenGLPreviewLayer::~OpenGLPreviewLayer()
{
    releaseCGLContext();
    // Gives back the read lock on the last buffer.
    setPixelBuffer(nullptr);
}

void OpenGLPreviewLayer::setPixelBuffer(std::shared_ptr<PixelBuffer> buffer)
{
    // The lock taken below is held until the next call, so the old buffer is unlocked here before
    // it is let go. This order also serves when the same buffer is set again.
    if (buffer_)
        buffer_->unlockBaseAddress(kPixelBufferLockReadOnly);
    buffer_ = std::move(buffer);
    if (buffer_ && buffer_->lockBaseAddress(kPixelBufferLockReadOnly) != kPixelBufferSuccess) {
        VMR_LOG_ERROR(Application, "Could not lock the preview pixel buffer");
        // A buffer that could not be locked is dropped, so buffer_ is either null or locked and
        // the unlock above is balanced.
        buffer_.reset();
    }
    needsDisplay_ = true;
    update();
}

void OpenGLPreviewLayer::setYuv(bool yuv)
{
    if (yuv == yuv_)
        return;
    yuv_ = yuv;
    needsDisplay_ = true;
}

bool OpenGLPreviewLayer::usesOpenGL() const
{
    // An existing context settles the matter, whatever drawing_ says. Otherwise a failed setup
    // rules OpenGL out, and only then does the chosen or automatic drawing count.
    if (context_)
        return true;
    return !glFailed_ && (drawing_ == Drawing::Automatic ? automaticDrawing() : drawing_) == Drawing::OpenGL;
}

bool OpenGLPreviewLayer::ensureContext()
{
    if (context_)
        return true;
    if (!usesOpenGL())
        return false;
    try {
        context_ = GLContext::create();
        // Compiling the program needs a current context, so this comes between the two creations.
        GLScopedCurrent current(*context_);
        yuvProgram_ = std::make_unique<GLProgram>(GLProgram::fromFragmentSource(kYuvFragment));
        return true;
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error: Could not choose pixel format!");
        VMR_LOG_INFO(Application, "The preview is converted without OpenGL: %@", e.reason());
        if (context_) {
            // Reached when the context was made but the program failed. The inner block ends
            // before context_ is reset, so the guard does not outlast its context.
            GLScopedCurrent current(*context_);
            yuvProgram_.reset();
        }
        context_.reset();
        // Remembered so that later drawings go straight to the CPU instead of failing again at
        // each frame.
        glFailed_ = true;
        return false;
    }
}

void OpenGLPreviewLayer::display()
{
    // OpenGL draws the picture at the layer's size; the CPU's is the buffer's whatever the size.
    if (!needsDisplay_ && !drawn_.isNull() && (drawnUpright_ || drawn_.size() == bounds().size().toSize()))
        return;
    // Cleared before drawing, so a failure is not repeated for the same buffer while an earlier
    // picture still fits. With drawn_ null or of another size, the next call tries again.
    needsDisplay_ = false;
    const QSize size = bounds().size().toSize();
    if (!buffer_ || size.isEmpty()) {
        // A null picture makes drawInContext() fill the bounds with black.
        drawn_ = QImage();
        return;
    }
    if (!ensureContext()) {
        drawWithCPU();
        return;
    }
    GLScopedCurrent current(*context_);
    std::lock_guard lock(context_->lock());
    try {
        if (!target_ || target_->size() != size) {
            // The framebuffer draws into the target texture, so it goes before the texture it
            // refers to is replaced.
            framebuffer_.reset();
            target_ = std::make_unique<GLTexture>(GLTexture::Texture2D, size);
            framebuffer_ = std::make_unique<GLFramebuffer>(*target_);
        }
        framebuffer_->bind();
        if (!drawInCGLContext(size))
            return;
        if (drawn_.size() != size)
            drawn_ = QImage(size, QImage::Format_RGB32);
        GLFramebuffer::readPixels(QRect(QPoint(0, 0), size), drawn_.bits(), int(drawn_.bytesPerLine()));
        // Row 0 of drawn_ is now the bottom row of the picture, which the projection made the
        // buffer's last.
        drawnUpright_ = false;
        GLFramebuffer::bindDefault();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "The preview could not be drawn: %@", e.reason());
        GLFramebuffer::bindDefault();
    }
}

// Draws the locked buffer into the bound framebuffer, filling the given size, and returns whether
// the picture may be read back. The context must be current and its lock held, as display()
// arranges.
bool OpenGLPreviewLayer::drawInCGLContext(const QSize& size)
{
    const int W = size.width(), H = size.height();
    // Discards an error left by earlier calls, so that the checks below report this drawing's own.
    GLContext::takeError();
    GLCalls::viewport(0, 0, W, H);
    GLCalls::orthographic(0, W, H, 0); // the buffer's first row at the top
    GLCalls::clear(0, 0, 0, 1);
    GLCalls::color(1, 1, 1, 1);
    if (!buffer_)
        return true;
    if (GLenum e = GLContext::takeError()) {
        VMR_LOG_ERROR(Application, "Error can't clear context, %ld", errorCode(e));
        return false;
    }
    // Rectangle textures are addressed in texels, not from 0 to 1, which is why the quad's
    // coordinates run to the buffer's width and height.
    GLCalls::enable(GL_TEXTURE_RECTANGLE);
    if (GLenum e = GLContext::takeError()) {
        VMR_LOG_ERROR(Application, "Error enable GL_TEXTURE_RECTANGLE_EXT, %ld", errorCode(e));
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(buffer_->baseAddress());
    if (!data) {
        VMR_LOG_ERROR(Application, "Coldn't get pixel buffer address - not drawing");
        GLCalls::disable(GL_TEXTURE_RECTANGLE);
        return false;
    }
    // The texture name is kept from frame to frame; 0 means there is none yet.
    if (!texture_) {
        texture_ = GLCalls::genTexture();
        if (GLenum e = GLContext::takeError()) {
            VMR_LOG_ERROR(Application, "Error generating texture, %ld", errorCode(e));
            texture_ = 0;
            GLCalls::disable(GL_TEXTURE_RECTANGLE);
            return false;
        }
    }
    const int w = buffer_->width(), h = buffer_->height();
    const bool yuv = holds422(*buffer_, yuv_);
    // Four bytes per texel in both layouts; rows may be padded past the pixels.
    const int bytesPerPixel = 4;
    // From the upload on, an error clears this flag instead of returning, so that the unbinding
    // and disabling at the end still run.
    bool uploaded = true;
    {
        // 4:2:2 rows go up as half as many RGBA texels; the fragment program splits them.
        GLPixelStoreScope store(GLPixelStoreScope::Unpack, int(buffer_->bytesPerRow()), bytesPerPixel);
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, texture_);
        if (GLenum e = GLContext::takeError()) {
            VMR_LOG_ERROR(Application, "Error binding texture, %ld", errorCode(e));
            GLCalls::disable(GL_TEXTURE_RECTANGLE);
            return false;
        }
        // 'BGRA' bytes, or the pipeline's 32-bit type ('ARGB' bytes); 4:2:2 as plain bytes.
        const int tw = yuv ? (w + 1) / 2 : w;
        // RGBA keeps the byte order the fragment program expects, with Cb in r and Cr in b; BGRA
        // would swap the two. The width above is rounded up so that an odd last pixel has its
        // texel: 5 pixels take 3 texels.
        const GLenum format = yuv ? GLenum(GL_RGBA) : GLenum(GL_BGRA);
        const GLenum type = yuv                                             ? GLenum(GL_UNSIGNED_BYTE)
                            : buffer_->pixelFormat() == kPixelFormat32BGRA ? GLenum(GL_UNSIGNED_INT_8_8_8_8_REV)
                                                                            : GLenum(LegacyOpenGLGraphics::pixelFormatType());
        // The same storage is refilled while the size stays, so that a frame allocates nothing.
        if (tw == textureSize_.width() && h == textureSize_.height()) {
            GLCalls::texSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, tw, h, format, type, data);
        } else {
            GLCalls::texImage2D(GL_TEXTURE_RECTANGLE, GL_RGBA, tw, h, format, type, data);
            textureSize_ = QSize(tw, h);
        }
        if (GLenum e = GLContext::takeError()) {
            VMR_LOG_ERROR(Application, "Error uploading texture (%dx%d ptr %ld), %ld", w, h, long(reinterpret_cast<intptr_t>(data)),
                          errorCode(e));
            // After a failed upload the storage cannot be relied on; an empty size makes the next
            // frame allocate it anew.
            textureSize_ = QSize();
            uploaded = false;
        }
    }
    if (uploaded) {
        const GLenum filter = yuv ? GL_NEAREST : GL_LINEAR; // the program picks 4:2:2 texels itself
        GLCalls::setFilter(GL_TEXTURE_RECTANGLE, filter, filter);
        if (w != lastWidth_ || h != lastHeight_ || QSizeF(size) != lastFrame_ || !displayList_)
            buildDisplayList(w, h, size);
        if (yuv) {
            // The coordinates passed are in pixels, and the program halves them: pixel column 5
            // reads texel 2 and, being odd, takes its a, the Y1. The program must be in use before
            // its uniform is set; 0 is the first texture unit.
            GLCalls::useProgram(yuvProgram_->id());
            GLCalls::uniform1i(yuvProgram_->uniformLocation("tex"), 0);
        }
        GLCalls::drawQuad(quadTexCoords_, quadVertices_);
        if (yuv)
            GLCalls::useProgram(0);
        if (GLenum e = GLContext::takeError()) {
            VMR_LOG_ERROR(Application, "Error after calling glEnd(), %ld", errorCode(e));
            uploaded = false;
        }
    }
    if (uploaded) {
        GLCalls::flush();
        if (GLenum e = GLContext::takeError()) {
            VMR_LOG_ERROR(Application, "Error after calling glFlush(), %ld", errorCode(e));
            uploaded = false;
        }
    }
    GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, 0);
    GLCalls::disable(GL_TEXTURE_RECTANGLE);
    return uploaded;
}

void OpenGLPreviewLayer::buildDisplayList(int w, int h, const QSize& size)
{
    // The quad from (0, 0) to (W, H) with texture coordinates (0, 0) to (w, h), rebuilt only
    // when the buffer size or the layer size changed.
    const float W = float(size.width()), H = float(size.height());
    const float v[8] = {0, 0, W, 0, W, H, 0, H};
    const float t[8] = {0, 0, float(w), 0, float(w), float(h), 0, float(h)};
    std::memcpy(quadVertices_, v, sizeof v);
    std::memcpy(quadTexCoords_, t, sizeof t);
    lastWidth_ = w;
    lastHeight_ = h;
    lastFrame_ = QSizeF(size);
    // Only marks the two arrays as valid; they live in ordinary memory and need no context to
    // rebuild.
    displayList_ = true;
    ++displayListBuilds_;
}

void OpenGLPreviewLayer::cleanupDisplayList()
{
    displayList_ = false;
}

void OpenGLPreviewLayer::releaseCGLContext()
{
    cleanupDisplayList();
    if (!context_)
        return;
    // The texture, framebuffer, target and program belong to the context, so they are deleted
    // while it is current, and before it. The pixel buffer stays set and locked.
    GLScopedCurrent current(*context_);
    if (texture_)
        GLCalls::deleteTexture(texture_);
    texture_ = 0;
    textureSize_ = QSize();
    framebuffer_.reset();
    target_.reset();
    yuvProgram_.reset();
    context_.reset();
}

void OpenGLPreviewLayer::drawWithCPU()
{
    // The CPU picture has the buffer's own size with its first row on top; scaling is left to the
    // painter.
    drawnUpright_ = true;
    if (!convertBuffer(*buffer_, yuv_, drawn_))
        VMR_LOG_ERROR(Application, "Coldn't get pixel buffer address - not drawing");
}

bool OpenGLPreviewLayer::holds422(const PixelBuffer& buffer, bool yuv)
{
    // Either sign is enough: the flag has a buffer read as 4:2:2 whatever its format says. Upload,
    // CPU conversion and smoothing all ask here, so they agree.
    return yuv || buffer.pixelFormat() == kPixelFormat422YpCbCr8;
}

// Converts the buffer's rows into an RGB32 image of the same size, first row on top. The caller
// must hold the buffer's lock meanwhile. Without an address it returns false and leaves the image
// as it was.
bool OpenGLPreviewLayer::convertBuffer(const PixelBuffer& buffer, bool yuvFlag, QImage& into)
{
    const auto* src = static_cast<const uint8_t*>(buffer.baseAddress());
    if (!src)
        return false;
    const int w = buffer.width(), h = buffer.height();
    // An image that already fits is reused, so a run of equal frames need not allocate a new one.
    if (into.width() != w || into.height() != h || into.format() != QImage::Format_RGB32)
        into = QImage(w, h, QImage::Format_RGB32);
    const uint32_t format = buffer.pixelFormat();
    const bool yuv = holds422(buffer, yuvFlag);
    for (int y = 0; y < h; ++y) {
        // Rows may be padded, so they are stepped by bytesPerRow, not by width times pixel size.
        const uint8_t* s = src + y * buffer.bytesPerRow();
        auto* d = reinterpret_cast<uint32_t*>(into.scanLine(y));
        if (yuv) { // Cb Y0 Cr Y1, video range BT.601
            YpCbCr422Conversion::twoVuyToBgra(s, d, w);
        } else if (format == kPixelFormat32BGRA) {
            // On a little-endian machine these bytes already lie as RGB32 keeps them, so the row
            // is copied whole, without its padding.
            std::memcpy(d, s, size_t(w) * 4);
        } else { // 'ARGB' bytes
            // Alpha is replaced by opaque: the bytes 80 10 20 30 (hex) become 0xFF102030.
            for (int x = 0; x < w; ++x)
                d[x] = 0xFF000000u | uint32_t(s[x * 4 + 1]) << 16 | uint32_t(s[x * 4 + 2]) << 8 | s[x * 4 + 3];
        }
    }
    return true;
}

void OpenGLPreviewLayer::drawInContext(QPainter& painter)
{
    // Returns at once while the last picture still holds, so a mere repaint costs no new
    // conversion.
    display();
    const QRectF r = bounds();
    // Also covers a first drawing that failed and so left no picture.
    if (!buffer_ || drawn_.isNull()) {
        painter.fillRect(r, Qt::black);
        return;
    }
    if (drawnUpright_) {
        // As OpenGL filters them: 4:2:2 pictures by the nearest pixel, 32-bit ones linearly.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, !holds422(*buffer_, yuv_));
        drawImageUpright(painter, r, drawn_);
    }
    else
        painter.drawImage(r, drawn_); // read-back rows already run bottom to top
}
