/*
 * Keeps an overlay's options in one map attribute and stores its frame there as rectangle text.
 */
#include "LayerProperties.h"

#include "ArchivedValues.h"
#include "ObjectContext.h"

LayerProperties* LayerProperties::insertInto(ObjectContext* context, const QVariantMap& options)
{
    ObjectContext::Locker lock(context);
    auto* properties = context->insertNewObject<LayerProperties>(QStringLiteral("LayerProperties"));
    properties->setOptions(options);
    return properties;
}

QRectF LayerProperties::framePosition() const
{
    const QVariantMap o = options();
    if (!o.contains(kLayerPosition))
        return QRectF();
    return GeometryText::rectFromString(o.value(kLayerPosition).toString());
}

void LayerProperties::setFramePosition(const QRectF& frame)
{
    // This is a copy: the other options are carried over unchanged, and the edit counts only once
    // the whole map is set back.
    QVariantMap o = options();
    o.insert(kLayerPosition, GeometryText::stringFromRect(frame));
    setOptions(o);
}
