/*
 * Stores an overlay picture's path with links to its preset and layer options, and converts the
 * record to a nested map and back. image() expands the path, loads the picture on first use and
 * caches it under a mutex.
 */
#include "Watermark.h"

#include "BundleResources.h"
#include "LayerProperties.h"
#include "ObjectContext.h"
#include "Preset.h"

#include <QImageReader>

Watermark* Watermark::watermarkForURL(const QString& url, ObjectContext* context)
{
    ObjectContext::Locker lock(context);
    auto* watermark = context->insertNewObject<Watermark>(QStringLiteral("Watermark"));
    watermark->setUrl(url);
    return watermark;
}

QStringList Watermark::keysThatMatter() { return {kBorderColor, kBorderWidth}; }

Preset* Watermark::preset() const { return dynamic_cast<Preset*>(object(QStringLiteral("preset"))); }

LayerProperties* Watermark::properties() const
{
    return dynamic_cast<LayerProperties*>(object(QStringLiteral("properties")));
}

void Watermark::setProperties(LayerProperties* properties) { setObject(QStringLiteral("properties"), properties); }

// With the resource folder "/app/res", "%RESOURCE%/logo.png" becomes "/app/res/logo.png". An empty
// path stays empty, which makes image() skip the read.
QString Watermark::expandedURL() const
{
    const QString u = url();
    if (u.isEmpty())
        return QString();
    // Plain text replacement: a resource folder whose path holds "$" or "\\" stays as it is.
    return QString(u).replace(QStringLiteral("%RESOURCE%"), BundleResources::mainBundleResourcePath());
}

QImage Watermark::image() const
{
    std::lock_guard lock(imageMutex_);
    // A failed read leaves the cache null, so the next call tries again. Passing a null picture to
    // setCgImage() likewise brings back loading from the file.
    if (image_.isNull()) {
        const QString path = expandedURL();
        if (!path.isEmpty()) {
            QImageReader reader(path);
            reader.setAutoTransform(true);
            image_ = reader.read();
        }
    }
    return image_;
}

void Watermark::setCgImage(const QImage& image)
{
    std::lock_guard lock(imageMutex_);
    image_ = image;
}

QVariantMap Watermark::createMomento() const
{
    QVariantMap momento;
    for (const QString& key : entity().attributeNames())
        momento.insert(key, value(key));
    if (const LayerProperties* p = properties()) {
        QVariantMap layer;
        for (const QString& key : p->entity().attributeNames())
            layer.insert(key, p->value(key));
        momento.insert(QStringLiteral("layerproperties"), layer);
    }
    return momento;
}

void Watermark::reconstructSelfFromMomento(const QVariantMap& momento, Preset* preset)
{
    // Works on a copy, so the caller's map keeps its entries. The nested options and the preset
    // link must come out before the loop, which writes plain attributes only.
    QVariantMap values = momento;
    const QVariant layer = values.take(QStringLiteral("layerproperties"));
    values.remove(QStringLiteral("preset"));
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        setValue(it.key(), it.value());
    if (layer.isValid()) {
        LayerProperties* p = properties();
        // Existing options are updated in place; a map without the nested entry leaves them
        // untouched.
        if (!p) {
            p = LayerProperties::insertInto(managedObjectContext(), {});
            setProperties(p);
        }
        const QVariantMap layerValues = layer.toMap();
        for (auto it = layerValues.constBegin(); it != layerValues.constEnd(); ++it)
            p->setValue(it.key(), it.value());
    }
    setObject(QStringLiteral("preset"), preset);
}

// Carries over the path and the options, not the preset link or the cached picture, so the caller
// must attach the copy to a preset. A source without options still yields a copy with an options
// object, built from an empty map.
Watermark* Watermark::deepCopy(ObjectContext* context) const
{
    Watermark* copy = watermarkForURL(url(), context);
    const LayerProperties* mine = properties();
    copy->setProperties(LayerProperties::insertInto(context, mine ? mine->options() : QVariantMap()));
    return copy;
}
