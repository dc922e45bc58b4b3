/*
 * Moves a view with animation suspended on its hosted layer, if it has one.
 */
#include "PlainViews.h"

#include "CALayer+CALayer_NoAnimation.h"

void VMRNoAnimationView::setFrame(const QRect& frame)
{
    if (layer_)
        CALayerCALayer_NoAnimation::beginNoAnimation(*layer_);
    setGeometry(frame);
    if (layer_)
        CALayerCALayer_NoAnimation::endNoAnimation(*layer_);
}
