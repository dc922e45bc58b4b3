#pragma once
// OpenGL textures (2D and rectangle) and their pixel uploads, on the calling thread's current
// context (or another of its share group). Every GL step is checked: failures raise
// VMRException "OpenGL" (see GLContext.h).
//
// Threads: a texture is used where a context of its share group is current. The destructor
// deletes the texture and needs such a context current; without one the name is leaked, not
// freed on a wrong context (release() gives the name up on purpose).

#include "GLTypes.h"

#include <QRect>
#include <QSize>

class GLTexture {
public:
    enum Target : GLenum { Texture2D = GL_TEXTURE_2D, Rectangle = GL_TEXTURE_RECTANGLE };

    // Storage for the size; with data, its pixels (rows of bytesPerRow bytes; 0 = packed).
    // The defaults hold 'BGRA' pixels (bytes B, G, R, A in memory).
    GLTexture(Target target, QSize size, GLenum internalFormat = GL_RGBA8, GLenum format = GL_BGRA,
              GLenum type = GL_UNSIGNED_INT_8_8_8_8_REV, const void* data = nullptr, int bytesPerRow = 0);
    ~GLTexture();
    GLTexture(GLTexture&& other) noexcept;
    GLTexture& operator=(GLTexture&& other) noexcept;
    GLTexture(const GLTexture&) = delete;
    GLTexture& operator=(const GLTexture&) = delete;

    GLuint id() const { return id_; }
    Target target() const { return target_; }
    QSize size() const { return size_; }

    // Binds to a texture unit (and leaves that unit active).
    void bind(int unit = 0) const;
    void unbind(int unit = 0) const;
    void setFilter(GLenum minifying, GLenum magnifying);
    void setWrap(GLenum wrap);

    // Replaces a region with pixels from memory: rows of bytesPerRow bytes (0 = packed),
    // bytesPerRow a multiple of the pixel size.
    void upload(const QRect& region, const void* data, int bytesPerRow, GLenum format = GL_BGRA,
                GLenum type = GL_UNSIGNED_INT_8_8_8_8_REV);
    // Copies a rectangle of the bound read framebuffer into the texture at destination.
    void copyFromReadBuffer(const QPoint& destination, const QRect& source);
    // Reads the whole texture back into memory (rows of bytesPerRow bytes; 0 = packed).
    void read(void* data, int bytesPerRow, GLenum format = GL_BGRA, GLenum type = GL_UNSIGNED_INT_8_8_8_8_REV) const;

    // Gives up the name without deleting it; the caller deletes it.
    GLuint release();
    // Binds a texture name that no GLTexture owns (one given up with release()) to the target of
    // the current texture unit; 0 unbinds.
    static void bindName(Target target, GLuint name);
    // The size of level 0 of a texture name; the target's binding is kept.
    static QSize levelSize(Target target, GLuint name);

    // Bytes per pixel of a format and type pair that this library uploads (4 for the 8-bit
    // four-component ones, 2 for the 4:2:2 packed ones); 0 when unknown.
    static int bytesPerPixel(GLenum format, GLenum type);

private:
    GLuint id_ = 0;
    Target target_ = Texture2D;
    QSize size_;
};

// Sets GL_UNPACK_ROW_LENGTH (or GL_PACK_ROW_LENGTH) and GL_*_ALIGNMENT for a row stride for a
// scope, then puts back what was there.
class GLPixelStoreScope {
public:
    enum Direction { Unpack, Pack };
    GLPixelStoreScope(Direction direction, int bytesPerRow, int bytesPerPixel);
    ~GLPixelStoreScope();
    GLPixelStoreScope(const GLPixelStoreScope&) = delete;
    GLPixelStoreScope& operator=(const GLPixelStoreScope&) = delete;

private:
    Direction direction_;
    GLint rowLength_ = 0;
    GLint alignment_ = 4;
};
