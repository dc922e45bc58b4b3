/*
 * Expresses common placements as constraints whose source is the superlayer. toSuper builds each
 * one, and the public functions choose attributes, scale and offset. Only the inset functions set
 * the whole list; the others append, so calling them repeatedly accumulates constraints.
 */
#include "CALayer+CALayer_ConstraintsHelper.h"

namespace CALayerCALayer_ConstraintsHelper {

namespace {
using A = LayerConstraint;
const QString kSuper = QStringLiteral("superlayer");
// The attribute becomes source * scale + offset; the defaults make it equal to the source.
LayerConstraint toSuper(A::Attribute a, A::Attribute source, double scale = 1.0, double offset = 0.0)
{
    return LayerConstraint::make(a, kSuper, source, scale, offset);
}
} // namespace

void constrainToSuperlayerWithInset(Layer& layer, int i)
{
    // Width and height lose twice the inset because the origin has already moved by one. Inset 10
    // in a 200 by 100 superlayer gives origin (10, 10) and size 180 by 80.
    layer.setConstraints({toSuper(A::MinY, A::MinY, 1.0, i), toSuper(A::MinX, A::MinX, 1.0, i),
                          toSuper(A::Width, A::Width, 1.0, -2.0 * i), toSuper(A::Height, A::Height, 1.0, -2.0 * i)});
}

void constrainToSuperlayer(Layer& layer) { constrainToSuperlayerWithInset(layer, 0); }

void constrainToCenter(Layer& layer)
{
    layer.addConstraint(toSuper(A::MidX, A::MidX));
    layer.addConstraint(toSuper(A::MidY, A::MidY));
}

void constrainToCenterWithOffsetInPixels(Layer& layer, int o)
{
    layer.addConstraint(toSuper(A::MidX, A::MidX));
    layer.addConstraint(toSuper(A::MidY, A::MidY, 1.0, o));
}

// The vertical offset comes first in the parameters, the horizontal one second.
void constrainToCenterWithVerticalOffset(Layer& layer, int v, int h)
{
    layer.addConstraint(toSuper(A::MidX, A::MidX, 1.0, h));
    layer.addConstraint(toSuper(A::MidY, A::MidY, 1.0, v));
}

void constrainToSuperHeightWidth(Layer& layer)
{
    layer.addConstraint(toSuper(A::Height, A::Height));
    layer.addConstraint(toSuper(A::Width, A::Width));
}

// The source is the superlayer's height whichever attribute is placed: MidY with 0.5 in a height
// of 400 puts the middle at 200.
void setYPosition(Layer& layer, A::Attribute attribute, float f)
{
    layer.addConstraint(toSuper(attribute, A::Height, double(f)));
}

void setXPosition(Layer& layer, A::Attribute attribute, float f)
{
    layer.addConstraint(toSuper(attribute, A::Width, double(f)));
}

// In a superlayer 400 high, MinY with f = 0.5 and p = 0.25 starts at 200 and is 100 high.
void setYPosition(Layer& layer, A::Attribute attribute, float f, float p)
{
    setYPosition(layer, attribute, f);
    layer.addConstraint(toSuper(A::Height, A::Height, double(p)));
}

void setXPosition(Layer& layer, A::Attribute attribute, float f, float p)
{
    setXPosition(layer, attribute, f);
    layer.addConstraint(toSuper(A::Width, A::Width, double(p)));
}

} // namespace CALayerCALayer_ConstraintsHelper
