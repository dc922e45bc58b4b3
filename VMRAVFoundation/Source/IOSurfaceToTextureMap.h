#pragma once
// The textures of the capture surfaces: one texture name per surface id, made in the current
// OpenGL context on first demand and made anew when the surface's size changes, and the
// binding of a surface's pixels to a rectangle texture (one glTexImage2D of the surface).
//
// Threads: lookups, deletions and resets are serialised on the map; OpenGL calls run in the
// calling thread's current context.

#include <QSize>
#include <QString>

#include <map>
#include <mutex>

class SharedSurface;

inline const QString kIOSMTextureName = QStringLiteral("kIOSMTextureName");
inline const QString kIOSMSurfaceSize = QStringLiteral("kIOSMSurfaceSize");
inline const QString kIOSMTextureIsBound = QStringLiteral("kIOSMTextureIsBound");

class IOSurfaceToTextureMap {
public:
    struct TextureInfo {
        uint32_t textureName = 0;
        QSize surfaceSize;
        bool bound = false;
    };

    IOSurfaceToTextureMap() = default;
    ~IOSurfaceToTextureMap() { cleanUp(); }
    static IOSurfaceToTextureMap& defaultSurfaceMap();

    static QString keyForSurfaceID(uint32_t surfaceID);
    static QString keyForSurfaceRef(const SharedSurface* surface);
    void deleteInformationFor(const SharedSurface* surface);
    bool cachedInfoValid(const TextureInfo& info, const SharedSurface* surface);
    uint32_t textureForIOSurfaceRef(const SharedSurface* surface);
    // Raises "GLError" when the texture cannot be bound, "CantPuntBuffer" when the pixels are
    // refused.
    void doIOSurfaceBindingFrom(const SharedSurface* surface, uint32_t textureID);
    void bindSurface(const SharedSurface* surface, uint32_t textureID);
    void reset();
    void cleanUp() { reset(); }
    // A copy of the surface's entry, for the curious.
    bool informationFor(const SharedSurface* surface, TextureInfo* info) const;

private:
    void deleteLocked(const QString& key);
    mutable std::recursive_mutex lock_;
    std::map<QString, TextureInfo> surfaceTextureMap_;
};
