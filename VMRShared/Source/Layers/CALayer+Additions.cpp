/*
 * Reads and changes layer properties through small free functions that keep no state of their own.
 * The shadow's length and angle are not stored: they are computed from the layer's shadow offset,
 * and each polar setter reads the other part back before it writes a new offset. Text attributes
 * are built on the font measurement made for the layer's bounds.
 */
#include "CALayer+Additions.h"

#include "CALayer+CALayer_NoAnimation.h"
#include "FontSizingInfo.h"
#include "LayerGeometry.h"
#include "Log.h"

#include <QFontDatabase>
#include <QFontMetricsF>

#include <cmath>

namespace CALayerAdditions {

namespace {
QString sizeString(const QSizeF& s) { return stringWithFormat("{%g, %g}", s.width(), s.height()); }
} // namespace

QList<std::shared_ptr<Layer>> safeSublayers(const Layer& layer) { return layer.safeSublayers(); }

CGCorners visibleCornersInCoordSystemOfLayer(const Layer& layer, const Layer& other)
{
    CGCorners corners(layer.bounds());
    corners.convertFromLayer(&layer, &other);
    return corners;
}

CGCorners visibleCorners(Layer& layer)
{
    CGCorners corners(layer.bounds());
    corners.convertToSuperlayCoords(&layer);
    return corners;
}

float vmrShadowAbsolute(const Layer& layer)
{
    const QSizeF o = layer.shadowOffset();
    return float(std::sqrt(o.width() * o.width() + o.height() * o.height()));
}

float vmrShadowAngle(const Layer& layer)
{
    const QSizeF o = layer.shadowOffset();
    return float(degrees_from_radians(std::atan2(o.height(), o.width())));
}

// The current angle is read before the offset is replaced. An offset of (3, 4) has length 5 and an
// angle of about 53.13 degrees, so length 10 gives (6, 8).
void setVmrShadowAbsolute(Layer& layer, float length)
{
    CALayerCALayer_NoAnimation::beginNoAnimation();
    const float theta = float(radians_from_degrees(vmrShadowAngle(layer)));
    // At length 0 the offset would be (0, 0), whose atan2 is 0, and the angle would be lost for
    // later calls.
    if (length < 0.05f)
        length = 0.05f;
    const QSizeF offset(double(length) * std::cos(double(theta)), double(length) * std::sin(double(theta)));
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "setVmrShadowAbsolute: new offset is: %@", sizeString(offset));
    layer.setShadowOffset(offset);
    CALayerCALayer_NoAnimation::endNoAnimation(layer);
}

// Length 5 turned to 90 degrees gives about (0, 5). The length is taken from the offset as it is,
// without the 0.05 minimum, so a layer with offset (0, 0) keeps it whatever angle is given.
void setVmrShadowAngle(Layer& layer, float degrees)
{
    CALayerCALayer_NoAnimation::beginNoAnimation();
    const float length = vmrShadowAbsolute(layer);
    const float theta = float(radians_from_degrees(degrees));
    const QSizeF offset(double(length) * std::cos(double(theta)), double(length) * std::sin(double(theta)));
    layer.setShadowOffset(offset);
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "setVmrShadowAngle: new offset is: %@", sizeString(offset));
    CALayerCALayer_NoAnimation::endNoAnimation();
}

QColor vmrShadowColor(const Layer& layer) { return layer.shadowColor(); }

void setVmrShadowColor(Layer& layer, const QColor& colour) { layer.setShadowColor(colour.toRgb()); }

QPointF anchorPosition(const Layer& layer)
{
    const QRectF b = layer.bounds();
    const QPointF a = layer.anchorPoint();
    return QPointF(double(float((b.x() + b.width()) * a.x())), double(float((b.y() + b.height()) * a.y())));
}

std::shared_ptr<Layer> sublayerWithName(const Layer& layer, const QString& name)
{
    // Qt treats a null string as equal to an empty one, so the null check keeps unnamed sublayers
    // from matching an empty name.
    for (const auto& s : layer.safeSublayers())
        if (!s->name().isNull() && s->name() == name)
            return s;
    return nullptr;
}

FontSizing fontSizingInfoFor(const Layer& layer, const QString& text)
{
    FontSizingInfo info(text);
    info.setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    // The casts drop fractions: bounds of 100.9 by 20.5 are measured as 100 by 20.
    info.sizeUsingWidthHeight(qint64(layer.bounds().width()), qint64(layer.bounds().height()), 1);
    return FontSizing{info.fontHeight(), info.textSize()};
}

TextAttributes fontAttributesToFit(const Layer& layer, const QString& text, bool shadow)
{
    TextAttributes a;
    a.font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // QFont accepts only point sizes above 0, hence the lower limit of 1.
    a.font.setPointSize(std::max(1, fontSizingInfoFor(layer, text).fontHeight)); // the size it was measured at
    a.foregroundColor = Qt::white;
    if (shadow) {
        a.hasShadow = true;
        a.shadowBlurRadius = 10;
        a.shadowColor = Qt::white;
        a.shadowOffset = QSizeF(0, -10);
    }
    return a;
}

// A variant that can't be converted to a number gives 0, which makes the layer fully transparent.
void setOpacityAsNSNumber(Layer& layer, const QVariant& number) { layer.setOpacity(number.toFloat()); }

} // namespace CALayerAdditions
