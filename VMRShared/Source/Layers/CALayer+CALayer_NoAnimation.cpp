/*
 * Brackets layer changes in a LayerTransaction that suppresses animation. Each begin call,
 * noAnimationPlease included, opens one transaction that needs one endNoAnimation; the Layer
 * overloads ignore their argument.
 */
#include "CALayer+CALayer_NoAnimation.h"

namespace CALayerCALayer_NoAnimation {

void beginNoAnimation()
{
    // Flushing first keeps changes that are already pending out of the transaction with disabled
    // actions.
    LayerTransaction::flush();
    LayerTransaction::begin();
    LayerTransaction::setDisableActions(true);
}

void beginNoAnimation(Layer&) { beginNoAnimation(); }

void endNoAnimation() { LayerTransaction::commit(); }

void endNoAnimation(Layer&) { endNoAnimation(); }

void noAnimationPlease(Layer&)
{
    LayerTransaction::begin();
    LayerTransaction::setAnimationDuration(0);
}

void disableAnimationsForBoundsAndPosition(Layer& layer)
{
    layer.setActions({{QStringLiteral("bounds"), QVariant()}, {QStringLiteral("position"), QVariant()}});
}

void forceParentViewToRedraw(Layer&) {}

Layer* rootLayer(Layer& layer) { return layer.rootLayer(); }

} // namespace CALayerCALayer_NoAnimation
