/*
 * Keeps a texture name for each surface id and uploads surface pixels into textures. A caller
 * first asks for the surface's texture, which is made or replaced as needed, and then binds the
 * surface to that name, which copies the pixels; asking alone uploads nothing. Each entry carries
 * the surface size it was made for, and a mismatch with the present size is what causes
 * replacement.
 */
#include "IOSurfaceToTextureMap.h"

#include "Format.h"
#include "GLCalls.h"
#include "GLContext.h"
#include "Log.h"
#include "SharedSurface.h"
#include "VMRException.h"

IOSurfaceToTextureMap& IOSurfaceToTextureMap::defaultSurfaceMap()
{
    // Lives for the process; its textures go with their contexts.
    static IOSurfaceToTextureMap* map = new IOSurfaceToTextureMap;
    return *map;
}

QString IOSurfaceToTextureMap::keyForSurfaceID(uint32_t surfaceID)
{
    return stringWithFormat("%ld", long(surfaceID));
}

QString IOSurfaceToTextureMap::keyForSurfaceRef(const SharedSurface* surface)
{
    // Null gives the key "0". Surface ids count up from 1 and no entry is made for a null surface,
    // so lookups and deletions with null find nothing.
    return keyForSurfaceID(surface ? surface->surfaceID() : 0);
}

bool IOSurfaceToTextureMap::informationFor(const SharedSurface* surface, TextureInfo* info) const
{
    std::lock_guard guard(lock_);
    auto it = surfaceTextureMap_.find(keyForSurfaceRef(surface));
    if (it == surfaceTextureMap_.end())
        return false;
    if (info)
        *info = it->second;
    return true;
}

void IOSurfaceToTextureMap::deleteLocked(const QString& key)
{
    auto it = surfaceTextureMap_.find(key);
    if (it == surfaceTextureMap_.end())
        return;
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Deleting info for surface key %@ (including texture %d)", key,
                      int(it->second.textureName));
    // The name is read from the entry, so the texture has to go before the entry is erased.
    GLCalls::deleteTexture(it->second.textureName);
    surfaceTextureMap_.erase(it);
}

void IOSurfaceToTextureMap::deleteInformationFor(const SharedSurface* surface)
{
    std::lock_guard guard(lock_);
    deleteLocked(keyForSurfaceRef(surface));
}

bool IOSurfaceToTextureMap::cachedInfoValid(const TextureInfo& info, const SharedSurface* surface)
{
    const QSize now(int(surface->width()), int(surface->height()));
    if (info.surfaceSize == now)
        return true;
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Surface changed its size from %@ to %@ - reconstructing texture",
                      stringWithFormat("{%d, %d}", info.surfaceSize.width(), info.surfaceSize.height()),
                      stringWithFormat("{%d, %d}", now.width(), now.height()));
    // Erases the map entry that info may refer to, so info must not be read after this.
    // textureForIOSurfaceRef() gets here with the lock already held, which is why the mutex has to
    // be recursive.
    deleteInformationFor(surface);
    return false;
}

uint32_t IOSurfaceToTextureMap::textureForIOSurfaceRef(const SharedSurface* surface)
{
    if (!surface)
        return 0;
    std::lock_guard guard(lock_);
    const QString key = keyForSurfaceRef(surface);
    auto it = surfaceTextureMap_.find(key);
    if (it != surfaceTextureMap_.end() && cachedInfoValid(it->second, surface))
        return it->second.textureName;
    // Reached for an unknown surface or after cachedInfoValid() has erased the old entry. The
    // iterator may be stale by now, so the new entry is stored by key.
    TextureInfo info;
    info.textureName = GLCalls::genTexture();
    info.surfaceSize = QSize(int(surface->width()), int(surface->height()));
    surfaceTextureMap_[key] = info;
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Generating a new texture %d for surface key %@", int(info.textureName), key);
    return info.textureName;
}

void IOSurfaceToTextureMap::doIOSurfaceBindingFrom(const SharedSurface* surface, uint32_t textureID)
{
    (void)GLContext::takeError();
    // Any error pending from earlier calls was taken just above, so that the check after this one
    // reports the bind itself.
    GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, textureID);
    if (const GLenum e = GLContext::takeError())
        throw VMRException(QStringLiteral("GLError"), stringWithFormat("Cannot bind texture into context: %d", int(e)));
    // The surface's pixels become the texture's storage, in the layout the screen gave them.
    GLCalls::pixelStore(GL_UNPACK_ROW_LENGTH, int(surface->bytesPerRow() / 4));
    // The row length set above is counted in pixels, hence the division by 4: 7680 bytes per row
    // are 1920 pixels.
    GLCalls::texImage2D(GL_TEXTURE_RECTANGLE, GL_RGBA, int(surface->width()), int(surface->height()), GL_BGRA,
                        GL_UNSIGNED_INT_8_8_8_8_REV, surface->data());
    // Put back before the error check, so that a throw does not leave the row length set for other
    // uploads in this context.
    GLCalls::pixelStore(GL_UNPACK_ROW_LENGTH, 0);
    if (const GLenum e = GLContext::takeError())
        throw VMRException(QStringLiteral("CantPuntBuffer"),
                           stringWithFormat("Unable to copy IOSurface to texture %d, error: %d", int(textureID), int(e)));
}

void IOSurfaceToTextureMap::bindSurface(const SharedSurface* surface, uint32_t textureID)
{
    // Runs before the lock is taken, and a throw from here leaves the entry's bound flag as it
    // was. A surface without an entry is still uploaded; there is just no flag to set.
    doIOSurfaceBindingFrom(surface, textureID);
    std::lock_guard guard(lock_);
    auto it = surfaceTextureMap_.find(keyForSurfaceRef(surface));
    if (it != surfaceTextureMap_.end())
        it->second.bound = true;
}

void IOSurfaceToTextureMap::reset()
{
    // The destructor comes through here too, so a map that still holds textures needs their
    // context current when it is destroyed.
    std::lock_guard guard(lock_);
    for (auto& [key, info] : surfaceTextureMap_)
        GLCalls::deleteTexture(info.textureName);
    surfaceTextureMap_.clear();
}
