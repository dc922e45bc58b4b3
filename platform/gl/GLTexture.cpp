/*
 * Creates, fills, reads back and binds OpenGL textures, keeping size and target beside the name.
 * Work on a texture that should not disturb the caller runs inside two scopes: one binds it and
 * later restores the previous binding, the other does the same for row length and alignment. bind,
 * unbind and bindName change the binding for the caller on purpose. Ownership rests in id_, where
 * 0 means there is nothing to delete; moves, release() and a failed constructor rely on that.
 */
#include "GLTexture.h"

#include "Format.h"
#include "GLContext.h"
#include "VMRException.h"

#include <utility>

namespace {

GLenum bindingOf(GLenum target)
{
    return target == GL_TEXTURE_RECTANGLE ? GL_TEXTURE_BINDING_RECTANGLE : GL_TEXTURE_BINDING_2D;
}

// Keeps the caller's binding of the target while a texture is worked on.
class BindingScope {
public:
    // The old name has to be read before the bind replaces it. A binding belongs to the active
    // texture unit, so the unit must not change while the scope lives.
    BindingScope(GLenum target, GLuint id) : target_(target)
    {
        glGetIntegerv(bindingOf(target), &previous_);
        glBindTexture(target, id);
    }
    ~BindingScope() { glBindTexture(target_, GLuint(previous_)); }

private:
    GLenum target_;
    GLint previous_ = 0;
};

// Zero or a negative stride means packed rows: 16 pixels of 4 bytes give 64.
int rowStride(int bytesPerRow, int width, int bpp) { return bytesPerRow > 0 ? bytesPerRow : width * bpp; }

} // namespace

int GLTexture::bytesPerPixel(GLenum format, GLenum type)
{
    // These types pack a whole pixel into one 32-bit integer, so the format does not affect the
    // size.
    if (type == GL_UNSIGNED_INT_8_8_8_8 || type == GL_UNSIGNED_INT_8_8_8_8_REV)
        return 4;
    if (type == GL_UNSIGNED_BYTE) {
        switch (format) {
        case GL_BGRA:
        case GL_RGBA:
            return 4;
        case GL_RGB:
        case GL_BGR:
            return 3;
        case GL_RG:
            return 2;
        case GL_RED:
        case GL_ALPHA:
        case GL_LUMINANCE:
            return 1;
        default:
            return 0;
        }
    }
    if (type == GL_UNSIGNED_SHORT_8_8_APPLE || type == GL_UNSIGNED_SHORT_8_8_REV_APPLE)
        return 2;
    return 0;
}

GLPixelStoreScope::GLPixelStoreScope(Direction direction, int bytesPerRow, int bpp) : direction_(direction)
{
    const GLenum rowName = direction == Unpack ? GL_UNPACK_ROW_LENGTH : GL_PACK_ROW_LENGTH;
    const GLenum alignName = direction == Unpack ? GL_UNPACK_ALIGNMENT : GL_PACK_ALIGNMENT;
    glGetIntegerv(rowName, &rowLength_);
    glGetIntegerv(alignName, &alignment_);
    // An unknown format and type pair arrives here as 0 bytes per pixel and is refused. A throwing
    // constructor skips its destructor, so this test comes before either setting is changed.
    if (bpp <= 0 || bytesPerRow % bpp != 0)
        throw VMRException(QStringLiteral("OpenGL"),
                           stringWithFormat("A row of %d bytes is no whole number of %d-byte pixels", bytesPerRow, bpp));
    // GL counts the row length in pixels: 128 bytes at 4 bytes per pixel become 32.
    glPixelStorei(rowName, bytesPerRow / bpp);
    // GL rounds rows up to the alignment, so it must divide the stride or later rows would shift.
    // A stride of 128 gives 8, 20 gives 4 and 9 gives 1.
    glPixelStorei(alignName, (bytesPerRow % 8 == 0) ? 8 : (bytesPerRow % 4 == 0) ? 4 : 1);
    GLContext::checkError("glPixelStorei");
}

GLPixelStoreScope::~GLPixelStoreScope()
{
    glPixelStorei(direction_ == Unpack ? GL_UNPACK_ROW_LENGTH : GL_PACK_ROW_LENGTH, rowLength_);
    glPixelStorei(direction_ == Unpack ? GL_UNPACK_ALIGNMENT : GL_PACK_ALIGNMENT, alignment_);
}

GLTexture::GLTexture(Target target, QSize size, GLenum internalFormat, GLenum format, GLenum type, const void* data,
                     int bytesPerRow)
    : target_(target), size_(size)
{
    if (!GLContext::current())
        throw VMRException(QStringLiteral("OpenGL"), QStringLiteral("Creating a texture: no OpenGL context is current"));
    glGenTextures(1, &id_);
    GLContext::checkError("glGenTextures");
    // The destructor does not run for an object whose constructor threw, so the name is deleted by
    // hand. The binding scope has already unwound by then and the caller's texture is bound again.
    try {
        BindingScope bind(target_, id_);
        // Rectangle textures allow only these; for 2D they keep a texture without mipmaps complete.
        glTexParameteri(target_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(target_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(target_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(target_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        if (data) {
            const int bpp = bytesPerPixel(format, type);
            GLPixelStoreScope store(GLPixelStoreScope::Unpack, rowStride(bytesPerRow, size.width(), bpp), bpp);
            glTexImage2D(target_, 0, GLint(internalFormat), size.width(), size.height(), 0, format, type, data);
        } else {
            // This only reserves storage; the contents are undefined until something is drawn or
            // uploaded. Format and type must still be a valid pair.
            glTexImage2D(target_, 0, GLint(internalFormat), size.width(), size.height(), 0, format, type, nullptr);
        }
        GLContext::checkError("glTexImage2D");
    } catch (...) {
        glDeleteTextures(1, &id_);
        id_ = 0;
        throw;
    }
}

GLTexture::~GLTexture()
{
    if (id_ && GLContext::current())
        glDeleteTextures(1, &id_);
}

// Taking the name leaves 0 behind, so just one of the two objects deletes the texture.
GLTexture::GLTexture(GLTexture&& o) noexcept
    : id_(std::exchange(o.id_, 0)), target_(o.target_), size_(o.size_)
{
}

GLTexture& GLTexture::operator=(GLTexture&& o) noexcept
{
    // Without this test a self-move would delete the texture and keep its dead name.
    if (this != &o) {
        if (id_ && GLContext::current())
            glDeleteTextures(1, &id_);
        id_ = std::exchange(o.id_, 0);
        target_ = o.target_;
        size_ = o.size_;
    }
    return *this;
}

void GLTexture::bind(int unit) const
{
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(target_, id_);
    GLContext::checkError("glBindTexture");
}

QSize GLTexture::levelSize(Target target, GLuint name)
{
    BindingScope bind(target, name);
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &height);
    GLContext::checkError("glGetTexLevelParameteriv");
    return QSize(width, height);
}

void GLTexture::unbind(int unit) const
{
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(target_, 0);
    GLContext::checkError("glBindTexture");
}

// Filters are stored in the texture itself, so they outlast the temporary binding. Rectangle
// textures have no mipmaps and refuse minifying filters that need them.
void GLTexture::setFilter(GLenum minifying, GLenum magnifying)
{
    BindingScope bind(target_, id_);
    glTexParameteri(target_, GL_TEXTURE_MIN_FILTER, GLint(minifying));
    glTexParameteri(target_, GL_TEXTURE_MAG_FILTER, GLint(magnifying));
    GLContext::checkError("glTexParameteri(GL_TEXTURE_MIN_FILTER)");
}

void GLTexture::setWrap(GLenum wrap)
{
    BindingScope bind(target_, id_);
    glTexParameteri(target_, GL_TEXTURE_WRAP_S, GLint(wrap));
    glTexParameteri(target_, GL_TEXTURE_WRAP_T, GLint(wrap));
    GLContext::checkError("glTexParameteri(GL_TEXTURE_WRAP_S)");
}

void GLTexture::upload(const QRect& region, const void* data, int bytesPerRow, GLenum format, GLenum type)
{
    const int bpp = bytesPerPixel(format, type);
    BindingScope bind(target_, id_);
    // A packed stride follows the region's width, not the texture's.
    GLPixelStoreScope store(GLPixelStoreScope::Unpack, rowStride(bytesPerRow, region.width(), bpp), bpp);
    glTexSubImage2D(target_, 0, region.x(), region.y(), region.width(), region.height(), format, type, data);
    GLContext::checkError("glTexSubImage2D");
}

// Copies without scaling. Framebuffer coordinates start at the lower left, and the destination
// area must lie inside the texture or GL reports an error.
void GLTexture::copyFromReadBuffer(const QPoint& d, const QRect& s)
{
    BindingScope bind(target_, id_);
    glCopyTexSubImage2D(target_, 0, d.x(), d.y(), s.x(), s.y(), s.width(), s.height());
    GLContext::checkError("glCopyTexSubImage2D");
}

void GLTexture::read(void* data, int bytesPerRow, GLenum format, GLenum type) const
{
    const int bpp = bytesPerPixel(format, type);
    BindingScope bind(target_, id_);
    GLPixelStoreScope store(GLPixelStoreScope::Pack, rowStride(bytesPerRow, size_.width(), bpp), bpp);
    // GL does not know how large the memory is: it must hold the stride times the texture's
    // height.
    glGetTexImage(target_, 0, format, type, data);
    GLContext::checkError("glGetTexImage");
}

// With id_ at 0 the destructor and move assignment have nothing to delete, while target and size
// stay readable.
GLuint GLTexture::release() { return std::exchange(id_, 0); }

void GLTexture::bindName(Target target, GLuint name)
{
    glBindTexture(target, name);
    GLContext::checkError("glBindTexture");
}
