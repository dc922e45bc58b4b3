#pragma once
// Additions to layers: snapshots of sublayers, visible corners, the shadow in polar form
// (length and angle in degrees), the anchor position, lookup by name and text attributes that
// fit a layer. Main thread.

#include "CGCorners.h"
#include "Layer.h"

#include <QColor>
#include <QFont>
#include <QSizeF>
#include <QVariant>

namespace CALayerAdditions {

QList<std::shared_ptr<Layer>> safeSublayers(const Layer& layer);
// The layer's bounds as corners in other's coordinates, or in its root layer's.
CGCorners visibleCornersInCoordSystemOfLayer(const Layer& layer, const Layer& other);
CGCorners visibleCorners(Layer& layer);

// Length of the shadow offset.
float vmrShadowAbsolute(const Layer& layer);
// Keeps the angle; lengths below 0.05 become 0.05, so a shadow always has a direction (+x for
// a layer without offset). Logs the new offset (Application module, debug area).
void setVmrShadowAbsolute(Layer& layer, float length);
// Direction of the shadow offset in degrees, counter-clockwise from +x; 0 for no offset.
float vmrShadowAngle(const Layer& layer);
// Keeps the length.
void setVmrShadowAngle(Layer& layer, float degrees);
QColor vmrShadowColor(const Layer& layer);
void setVmrShadowColor(Layer& layer, const QColor& colour);

// ((bounds x + width) * anchor x, (bounds y + height) * anchor y), through float.
QPointF anchorPosition(const Layer& layer);
// The first sublayer (in snapshot order) with that name; null when none.
std::shared_ptr<Layer> sublayerWithName(const Layer& layer, const QString& name);

// The first whole point size, going up in steps of 1 from 5, at which the text (system font)
// reaches 80 % of the layer's bounds in height or width (truncated), and the text's size at it;
// 5 for an empty box.
struct FontSizing {
    int fontHeight = 0;
    QSizeF textSize;
};
FontSizing fontSizingInfoFor(const Layer& layer, const QString& text);

// The system font at that size in white; with shadow, a white shadow of blur 10 at (0, -10).
struct TextAttributes {
    QFont font;
    QColor foregroundColor;
    bool hasShadow = false;
    double shadowBlurRadius = 0;
    QColor shadowColor;
    QSizeF shadowOffset;
};
TextAttributes fontAttributesToFit(const Layer& layer, const QString& text, bool shadow = false);

void setOpacityAsNSNumber(Layer& layer, const QVariant& number);

} // namespace CALayerAdditions
