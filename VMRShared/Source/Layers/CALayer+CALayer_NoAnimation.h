#pragma once
// Changing layers without implicit animation, and finding a layer's root. Begin and end must be
// paired on one thread (the main thread).

#include "Layer.h"

namespace CALayerCALayer_NoAnimation {

// Flushes pending changes, begins a transaction and disables its implicit actions.
void beginNoAnimation();
void beginNoAnimation(Layer& layer);
// Commits the transaction.
void endNoAnimation();
void endNoAnimation(Layer& layer);
// Begins a transaction of zero duration; the caller ends it with endNoAnimation().
void noAnimationPlease(Layer& layer);
// "bounds" and "position" change without animation from now on.
void disableAnimationsForBoundsAndPosition(Layer& layer);
// A hook that callers may send; does nothing.
void forceParentViewToRedraw(Layer& layer);
Layer* rootLayer(Layer& layer);

} // namespace CALayerCALayer_NoAnimation
