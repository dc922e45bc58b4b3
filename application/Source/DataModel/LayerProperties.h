#pragma once
// The drawing options of one overlay (entity "LayerProperties"): opacity in percent, border
// colour and width, and for watermarks the overlay's frame relative to the output frame
// ("position", in the textual rectangle form). Main thread; the compositors read the options
// while they draw.

#include "ManagedObject.h"

#include <QRectF>
#include <QVariantMap>

inline const QString kOpacity = QStringLiteral("opacity");
inline const QString kBorderColor = QStringLiteral("borderColor");
inline const QString kBorderWidth = QStringLiteral("borderWidth");
inline const QString kLayerPosition = QStringLiteral("position");

class LayerProperties : public ManagedObject {
public:
    LayerProperties(const EntityDescription& entity, ObjectContext* context) : ManagedObject(entity, context) {}

    static LayerProperties* insertInto(ObjectContext* context, const QVariantMap& options);

    QVariantMap options() const { return value(QStringLiteral("options")).toMap(); }
    void setOptions(const QVariantMap& options) { setValue(QStringLiteral("options"), options); }
    // The zero rectangle without "position".
    QRectF framePosition() const;
    // Writes "position"; the options are set anew, so that the change reaches the store.
    void setFramePosition(const QRectF& frame);
};
