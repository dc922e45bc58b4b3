#pragma once
// What the capture pipeline offers the overlays: the output size to size their pictures from,
// and the registry they are added to and removed from.

#include <QSizeF>
#include <memory>

class Compositor;

class CompositionManagement {
public:
    virtual ~CompositionManagement() = default;
    // The movie's output size, and that size rounded as the encoder needs it.
    virtual QSizeF outputSize() const = 0;
    virtual QSizeF roundedOutputSize() const = 0;
    virtual void addCompositor(const std::shared_ptr<Compositor>& compositor) = 0;
    virtual void removeCompositor(const std::shared_ptr<Compositor>& compositor) = 0;
};
