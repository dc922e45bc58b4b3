#pragma once
// Class-level graphics facts: the name of the card that drives a display (its GL_RENDERER), a
// new context on a display's renderer, and the pixel type and colour-correction answers that
// texture uploads use. LegacyOpenGLGraphics (VMRLegacy) hides pixelFormatType() and
// requiresColorCorrection() with answers read from the card; callers that want those call it.
//
// The cache of facts is process-wide and locked, so any thread may ask. cardDescription(id)
// changes the calling thread's current context only while it runs.

#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>

class GLContext;

inline const QString kGCardDescription = QStringLiteral("kGCardDescription");

class OpenGLGraphics {
public:
    // Forgets every cached fact; each is computed again on its next use.
    static void reset();
    static QVariant cacheValueForKey(const QString& key);
    // An invalid value is refused (the cache holds no nil).
    static void setCacheValue(const QVariant& value, const QString& key);

    // The main display's card, read once and then answered from the cache.
    static QString cardDescription();
    // The renderer string of the display's card, read from a context made for the purpose.
    // Raises "NoAcceleratedRenderer" (from setupOpenGLContext) or "OpenGL".
    static QString cardDescription(uint32_t displayID);

    // A new context on the renderer that drives the display (not shared, not current). Raises
    // "NoAcceleratedRenderer" with the display's metadata when no renderer drives it.
    static std::unique_ptr<GLContext> setupOpenGLContext(uint32_t displayID);

    // GL_UNSIGNED_INT_8_8_8_8, whatever the card.
    static uint32_t pixelFormatType() { return 0x8035; }
    static bool requiresColorCorrection() { return false; }

    // Contexts made by setupOpenGLContext so far in this process (diagnostics).
    static int contextCreationCount();
};
