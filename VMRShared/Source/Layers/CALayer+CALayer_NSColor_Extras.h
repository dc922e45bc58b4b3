#pragma once
// Layer colours from interface colours (converted to RGB first). Main thread.

#include "Layer.h"

#include <QColor>

namespace CALayerCALayer_NSColor_Extras {

void setBackgroundNSColor(Layer& layer, const QColor& colour);
void setBorderNSColor(Layer& layer, const QColor& colour, double width);

} // namespace CALayerCALayer_NSColor_Extras
