#pragma once
// The OpenGL renderers of this machine: one per EGL device (a GPU, or Mesa's software
// rasteriser llvmpipe), found by making a context on each once per process.
//
// On X11 the renderer of the first device drives every display (the X server's screen); the
// others render off screen only. Mesa's software renderer counts as accelerated: it is a
// complete OpenGL implementation, and the one the capture engine uses where there is no GPU;
// `software` tells it apart.
//
// Threads: all functions are thread-safe; the first call does the discovery (tens of ms).

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

struct GLRendererInfo {
    uint32_t rendererID = 0;   // stable across runs for the same device and driver; never 0
    QString name;              // GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
    QString vendor;            // GL_VENDOR
    QString version;           // GL_VERSION
    QString devicePath;        // the DRM node, when the device has one
    bool accelerated = true;   // can render OpenGL here (see above)
    bool software = false;     // the CPU does the work
    bool fullscreenCapable = true;
    int64_t videoMemoryMB = 0; // as the driver reports it; system memory for software; 0 when unknown
    int64_t textureMemoryMB = 0;
    uint32_t displayMask = 0;  // displays (1 << position) it drives: all for the first, none for others
    QString description() const;
};

class GLRenderers {
public:
    static QList<GLRendererInfo> all();
    static std::optional<GLRendererInfo> renderer(uint32_t rendererID);
    // Renderers that drive any of the displays of the mask.
    static QList<GLRendererInfo> renderersForDisplayMask(uint32_t displayMask);
    // The renderer that drives the displays; 0 when there is none.
    static uint32_t defaultRendererID();
    // Whether OpenGL through EGL works at all.
    static bool available();
};
