/*
 * Converts colours to RGB before giving them to the layer as its background or as a border, whose
 * width is set with it.
 */
#include "CALayer+CALayer_NSColor_Extras.h"

namespace CALayerCALayer_NSColor_Extras {

void setBackgroundNSColor(Layer& layer, const QColor& colour) { layer.setBackgroundColor(colour.toRgb()); }

void setBorderNSColor(Layer& layer, const QColor& colour, double width)
{
    layer.setBorderColor(colour.toRgb());
    layer.setBorderWidth(width);
}

} // namespace CALayerCALayer_NSColor_Extras
