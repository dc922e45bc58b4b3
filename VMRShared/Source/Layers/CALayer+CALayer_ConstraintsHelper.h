#pragma once
// Constraints that place a layer relative to its superlayer (the source named "superlayer").
// "Replaces" drops the layer's earlier constraints; the others add to them. Main thread.

#include "Layer.h"

namespace CALayerCALayer_ConstraintsHelper {

// min y, min x inset by i; width and height reduced by 2i. Replaces.
void constrainToSuperlayerWithInset(Layer& layer, int inset);
void constrainToSuperlayer(Layer& layer);
void constrainToCenter(Layer& layer);
void constrainToCenterWithOffsetInPixels(Layer& layer, int offset); // mid y moved by offset
void constrainToCenterWithVerticalOffset(Layer& layer, int vertical, int horizontal);
void constrainToSuperHeightWidth(Layer& layer);
// attribute = superlayer height (width) * fraction.
void setYPosition(Layer& layer, LayerConstraint::Attribute attribute, float percentOfHeight);
void setXPosition(Layer& layer, LayerConstraint::Attribute attribute, float percentOfWidth);
// The same, then height (width) = superlayer height (width) * sizeFraction.
void setYPosition(Layer& layer, LayerConstraint::Attribute attribute, float percentOfHeight, float withHeightInPct);
void setXPosition(Layer& layer, LayerConstraint::Attribute attribute, float percentOfWidth, float withWidthInPct);

} // namespace CALayerCALayer_ConstraintsHelper
