#pragma once
// What the mouse overlay tells its owner (the capture session): a click animation was made and
// is to be added to the pipeline, or it is over and is to be removed. Both do nothing by default.
//
// animationFinished comes from the animation's own per-frame call on the capture thread (or
// from cleanUpResources on the caller's thread): the pipeline must not be asked to remove the
// animation from inside that call; post the removal (to the main thread) instead.

#include <memory>

class MouseClickAnimation;

class MouseCompositorDelegate {
public:
    virtual ~MouseCompositorDelegate() = default;
    virtual void animationCreated(const std::shared_ptr<MouseClickAnimation>& animation) { (void)animation; }
    virtual void animationFinished(const std::shared_ptr<MouseClickAnimation>& animation) { (void)animation; }
};
