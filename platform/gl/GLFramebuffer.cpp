/*
 * Renders into textures and moves pixels between the GPU and memory, directly or through a pixel
 * buffer that is filled first and mapped later. A framebuffer gets its texture in attach(), and
 * bind() then selects it with a viewport of the size stored there. Constructors raise when the
 * thread has no current context, while destructors then skip the deletion.
 */
#include "GLFramebuffer.h"

#include "Format.h"
#include "GLContext.h"
#include "GLTexture.h"
#include "VMRException.h"

GLFramebuffer::GLFramebuffer()
{
    if (!GLContext::current())
        throw VMRException(QStringLiteral("OpenGL"), QStringLiteral("Creating a framebuffer: no OpenGL context is current"));
    glGenFramebuffers(1, &id_);
    GLContext::checkError("glGenFramebuffers");
}

GLFramebuffer::GLFramebuffer(GLTexture& colour) : GLFramebuffer()
{
    try {
        attach(colour);
    } catch (...) {
        glDeleteFramebuffers(1, &id_);
        // The delegated constructor has already finished, so the destructor still runs once this
        // exception leaves. Zero keeps it from deleting the same name twice.
        id_ = 0;
        throw;
    }
}

GLFramebuffer::~GLFramebuffer()
{
    if (id_ && GLContext::current())
        glDeleteFramebuffers(1, &id_);
}

// Leaves the framebuffer bound, since checkComplete() restores the binding it finds. Only the
// texture's size is kept, so a resized texture must be attached again.
void GLFramebuffer::attach(GLTexture& colour)
{
    glBindFramebuffer(GL_FRAMEBUFFER, id_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, colour.target(), colour.id(), 0);
    GLContext::checkError("glFramebufferTexture2D");
    size_ = colour.size();
    checkComplete();
}

void GLFramebuffer::bind()
{
    glBindFramebuffer(GL_FRAMEBUFFER, id_);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    if (!size_.isEmpty())
        glViewport(0, 0, size_.width(), size_.height());
    GLContext::checkError("glBindFramebuffer");
}

void GLFramebuffer::bindDefault()
{
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GLContext::checkError("glBindFramebuffer(0)");
}

void GLFramebuffer::checkComplete()
{
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_FRAMEBUFFER, id_);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // Restored before the throw below, so a failed check leaves the caller's draw framebuffer
    // bound too. The read binding is set to the same one.
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    GLContext::checkError("glCheckFramebufferStatus");
    if (status != GL_FRAMEBUFFER_COMPLETE)
        throw VMRException(QStringLiteral("OpenGL"), stringWithFormat("The framebuffer is not complete (status 0x%04x)", status),
                           {{QStringLiteral("glError"), int(status)}});
}

void GLFramebuffer::readPixels(const QRect& r, void* data, int bytesPerRow, GLenum format, GLenum type)
{
    const int bpp = GLTexture::bytesPerPixel(format, type);
    GLPixelStoreScope store(GLPixelStoreScope::Pack, bytesPerRow > 0 ? bytesPerRow : r.width() * bpp, bpp);
    // No buffer may be bound to the pack target, or GL takes data as an offset into it.
    glReadPixels(r.x(), r.y(), r.width(), r.height(), format, type, data);
    GLContext::checkError("glReadPixels");
}

namespace {
GLenum targetOf(GLPixelBufferObject::Purpose p) { return p == GLPixelBufferObject::Pack ? GL_PIXEL_PACK_BUFFER : GL_PIXEL_UNPACK_BUFFER; }
} // namespace

GLPixelBufferObject::GLPixelBufferObject(Purpose purpose, qsizetype bytes) : purpose_(purpose), size_(bytes)
{
    if (!GLContext::current())
        throw VMRException(QStringLiteral("OpenGL"), QStringLiteral("Creating a pixel buffer object: no OpenGL context is current"));
    glGenBuffers(1, &id_);
    glBindBuffer(targetOf(purpose_), id_);
    glBufferData(targetOf(purpose_), GLsizeiptr(bytes), nullptr, purpose_ == Pack ? GL_STREAM_READ : GL_STREAM_DRAW);
    // With a buffer left bound, GL would take the pointers of later pixel transfers as offsets
    // into it.
    glBindBuffer(targetOf(purpose_), 0);
    GLContext::checkError("glBufferData");
}

GLPixelBufferObject::~GLPixelBufferObject()
{
    if (id_ && GLContext::current())
        glDeleteBuffers(1, &id_);
}

void GLPixelBufferObject::bind()
{
    glBindBuffer(targetOf(purpose_), id_);
    GLContext::checkError("glBindBuffer");
}

void GLPixelBufferObject::unbind()
{
    glBindBuffer(targetOf(purpose_), 0);
    GLContext::checkError("glBindBuffer(0)");
}

void GLPixelBufferObject::readPixels(const QRect& r, int bytesPerRow, GLenum format, GLenum type)
{
    const int bpp = GLTexture::bytesPerPixel(format, type);
    const int stride = bytesPerRow > 0 ? bytesPerRow : r.width() * bpp;
    // Computed in qsizetype so that a large stride times the height does not overflow int. 1920 x
    // 1080 pixels of 4 bytes need 7680 * 1080 = 8294400 bytes.
    if (qsizetype(stride) * r.height() > size_)
        throw VMRException(QStringLiteral("OpenGL"), stringWithFormat("%d rows of %d bytes do not fit a pixel buffer object of %ld bytes",
                                                                      r.height(), stride, (long)size_));
    // Needs a Pack buffer: glReadPixels writes to the pack target, and bind() uses the target of
    // the purpose. The null pointer below means offset 0.
    bind();
    GLPixelStoreScope store(GLPixelStoreScope::Pack, stride, bpp);
    glReadPixels(r.x(), r.y(), r.width(), r.height(), format, type, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    GLContext::checkError("glReadPixels into a pixel buffer object");
}

void* GLPixelBufferObject::map()
{
    bind();
    void* p = glMapBuffer(targetOf(purpose_), purpose_ == Pack ? GL_READ_ONLY : GL_WRITE_ONLY);
    GLContext::checkError("glMapBuffer");
    return p;
}

void GLPixelBufferObject::unmap()
{
    // Another buffer may have been bound since map(), and glUnmapBuffer acts on whichever one is
    // bound.
    glBindBuffer(targetOf(purpose_), id_);
    const GLboolean ok = glUnmapBuffer(targetOf(purpose_));
    glBindBuffer(targetOf(purpose_), 0);
    GLContext::checkError("glUnmapBuffer");
    if (!ok)
        throw VMRException(QStringLiteral("OpenGL"), QStringLiteral("The pixel buffer object's contents were lost while mapped"));
}
