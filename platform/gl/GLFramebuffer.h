#pragma once
// Framebuffer objects: render into a texture, read pixels back. On the calling thread's current
// context; framebuffers are not shared between contexts, so one belongs to the context that
// made it. Failures raise VMRException "OpenGL".

#include "GLTypes.h"

#include <QRect>

class GLTexture;

class GLFramebuffer {
public:
    GLFramebuffer();
    // With the texture (level 0) as colour attachment 0; raises when it is not complete.
    explicit GLFramebuffer(GLTexture& colour);
    ~GLFramebuffer();
    GLFramebuffer(const GLFramebuffer&) = delete;
    GLFramebuffer& operator=(const GLFramebuffer&) = delete;

    GLuint id() const { return id_; }
    void attach(GLTexture& colour);
    // Binds for drawing and reading, with the viewport set to the attachment's size.
    void bind();
    static void bindDefault();
    // Raises "OpenGL" with the status when the framebuffer is not complete.
    void checkComplete();

    // Reads a rectangle of the bound read framebuffer into memory: rows of bytesPerRow bytes
    // (0 = packed).
    static void readPixels(const QRect& rect, void* data, int bytesPerRow, GLenum format = GL_BGRA,
                           GLenum type = GL_UNSIGNED_INT_8_8_8_8_REV);

private:
    GLuint id_ = 0;
    QSize size_;
};

// A pixel-buffer object for uploads (Unpack) or asynchronous read-back (Pack): read pixels into
// it now, map it a frame later without waiting for the GPU.
class GLPixelBufferObject {
public:
    enum Purpose { Unpack, Pack };
    GLPixelBufferObject(Purpose purpose, qsizetype bytes);
    ~GLPixelBufferObject();
    GLPixelBufferObject(const GLPixelBufferObject&) = delete;
    GLPixelBufferObject& operator=(const GLPixelBufferObject&) = delete;

    GLuint id() const { return id_; }
    qsizetype size() const { return size_; }
    void bind();
    void unbind();
    // Reads a rectangle of the bound read framebuffer into the buffer at offset 0.
    void readPixels(const QRect& rect, int bytesPerRow, GLenum format = GL_BGRA, GLenum type = GL_UNSIGNED_INT_8_8_8_8_REV);
    // Maps the buffer (read-only for Pack, write-only for Unpack); unmap before the next GL use.
    void* map();
    void unmap();

private:
    Purpose purpose_;
    GLuint id_ = 0;
    qsizetype size_ = 0;
};
