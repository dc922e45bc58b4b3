#pragma once
// One watermark overlay of a preset (entity "Watermark"): an image file and its layer options.
// A picture that ships with the application is stored as "%RESOURCE%" and its path below the
// resource folder, so that presets survive a move of the installation. The image is read on
// first use and kept; a failed read is tried again on the next call.
//
// Main thread, except image(), which the compositors call while they draw (it has its own lock).

#include "ManagedObject.h"

#include <QImage>
#include <QStringList>
#include <QVariantMap>

#include <mutex>

class LayerProperties;
class Preset;

class Watermark : public ManagedObject {
public:
    Watermark(const EntityDescription& entity, ObjectContext* context) : ManagedObject(entity, context) {}

    static Watermark* watermarkForURL(const QString& url, ObjectContext* context);
    // The option keys whose change needs the overlay to be drawn anew.
    static QStringList keysThatMatter();

    QString url() const { return value(QStringLiteral("url")).toString(); }
    void setUrl(const QString& url) { setValue(QStringLiteral("url"), url); }
    Preset* preset() const;
    LayerProperties* properties() const;
    void setProperties(LayerProperties* properties);

    // Null for a nil or empty url; "%RESOURCE%" replaced by the application's resource folder.
    QString expandedURL() const;
    // The picture (cached; null when the file cannot be read). cgImage and nsImage of the
    // drawing layers are both this one picture.
    QImage image() const;
    QImage cgImage() const { return image(); }
    QImage nsImage() const { return image(); }
    void setCgImage(const QImage& image);
    void setNsImage(const QImage& image) { setCgImage(image); }

    // The url, and under "layerproperties" the layer options' attributes.
    QVariantMap createMomento() const;
    void reconstructSelfFromMomento(const QVariantMap& momento, Preset* preset);
    // A new watermark of the same file with a copy of the options, in another context.
    Watermark* deepCopy(ObjectContext* context) const;

protected:
    void awakeFromInsert() override { commonAwake(); }
    void awakeFromFetch() override { commonAwake(); }

private:
    void commonAwake() { setCgImage(QImage()); }

    mutable std::mutex imageMutex_;
    mutable QImage image_;
};
