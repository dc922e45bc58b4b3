#pragma once
// The contract between an overlay and the capture pipeline's compositor registry. Once per
// grabbed frame the registry asks each registered compositor to bring its composited image up
// to date (preRenderCallbackFrom), on the capture thread; registration and removal come from
// the session's thread.

#include <QSizeF>
#include <QString>

#include <cstdint>

class CompositedImage;
class CompositionManagement;

// Notices the registry sends when a compositor implements them (all do nothing by default).
class CompositorCallbacks {
public:
    virtual ~CompositorCallbacks() = default;
    // The registry made the compositor's image.
    virtual void resourcesAreAllocatedToYou(CompositionManagement& registry) { (void)registry; }
    virtual void noLongerManagedBy(CompositionManagement& registry) { (void)registry; }
    virtual void managedByController(CompositionManagement& registry) { (void)registry; }
};

class Compositor : public CompositorCallbacks {
public:
    // Unique among the compositors of one pipeline: the registry's key.
    virtual QString name() const = 0;
    // The overlay picture's size in pixels.
    virtual QSizeF size() const = 0;
    virtual bool enabled() const = 0;
    // The overlay's picture must be drawn again.
    virtual bool changed() const = 0;
    // Drawn on the output plane (output pixels) rather than the capture plane (screen coordinates).
    virtual bool onOutput() const = 0;
    // Larger is drawn later, on top.
    virtual int32_t order() const = 0;
    virtual void forceChanged() = 0;
    // The per-frame drawing call, capture thread.
    virtual void preRenderCallbackFrom(CompositedImage& image) = 0;
};
