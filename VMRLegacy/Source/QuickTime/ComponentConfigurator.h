#pragma once
// The movie exporters of the media layer as editable entries, each with an "enabled" switch and a
// "useFolder" flag (the exporter writes a folder of files instead of a movie). An entry's values
// persist in the user defaults under "component.<type>.<subtype>.<manufacturer>"; factory values
// for well-known exporters are registered with the defaults. Changes of "enabled" are written back
// and announced with kQTComponentConfigChanged (object: the configurator), coalesced over 0.3 s:
// only the entry of the last change in a window is written then.
//
// Entries can be bound to integer tags (menu items) and looked up by tag. A configurator and its
// entries belong to the thread that made it, whose event loop runs the coalescing timer.

#include "Observable.h"
#include "QTComponent.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <memory>

class UserDefaults;

inline const QString kQTComponentConfigChanged = QStringLiteral("kQTComponentConfigChanged");

// One exporter's entry: a dictionary whose changes are observable.
class ComponentEntry : public Observable {
public:
    using Ptr = std::shared_ptr<ComponentEntry>;
    explicit ComponentEntry(const QVariantMap& values = {}) : values_(values) {}

    QVariant value(const QString& key) const { return values_.value(key); }
    bool contains(const QString& key) const { return values_.contains(key); }
    // Observers of the key are told when the value differs from the old one.
    void setValue(const QString& key, const QVariant& value);
    QVariantMap dictionary() const { return values_; }
    QVariant valueForKey(const QString& key) const override { return values_.value(key); }

    // The defaults key from "type", "subtype" and "manufacturer".
    QString qtComponentKey() const;
    QString description() const;

private:
    QVariantMap values_;
};

class ComponentConfigurator : public QObject {
    Q_OBJECT
public:
    // Registers the factory values with the defaults (once per defaults object) and lists the
    // exporters.
    explicit ComponentConfigurator(UserDefaults* defaults = nullptr, QObject* parent = nullptr);
    // A change still waiting for its timer is written now.
    ~ComponentConfigurator() override;

    // The stored value of the factory table for one exporter.
    static QVariantMap addDefault(OSType type, OSType subtype, OSType manufacturer, bool enabled, bool useFolder);
    // Every factory value, by defaults key.
    static QVariantMap factoryDefaults();

    // Lists the file exporters again (all but 'MooV'), adds the iPod variation and sorts.
    void findCompressors();
    QList<ComponentEntry::Ptr> compressors() const { return compressors_; }
    void setCompressors(const QList<ComponentEntry::Ptr>& entries) { compressors_ = entries; }
    ComponentEntry::Ptr compressorForType(OSType type, OSType subtype, OSType manufacturer) const;
    void addComp(const QTComponent& component);
    void addVariations();
    QVariantMap defaultsFor(const QTComponent& component) const;
    void storeDefaultsFor(const ComponentEntry::Ptr& entry);
    // Whether the exporter writes a movie (not a folder); yes when nothing is configured.
    bool outputsMovie(const QString& type, const QString& subtype, const QString& manufacturer) const;
    static qint32 deriveManufacturerGroup(const ComponentEntry& entry);
    // Manufacturer group first, then the name regardless of case.
    static bool sortQTComponents(const ComponentEntry::Ptr& a, const ComponentEntry::Ptr& b);

    void associateTagWithType(int tag, const ComponentEntry::Ptr& entry);
    ComponentEntry::Ptr lookupCompressorUsingTag(int tag) const;
    QList<ComponentEntry::Ptr> unassociated() const;
    void clearAssociations() { compressorLookup_.clear(); }

private:
    void observe(const ComponentEntry::Ptr& entry);
    void enabledChanged(const ComponentEntry::Ptr& entry);
    void sendChangeNotification();

    UserDefaults& defaults_;
    QList<ComponentEntry::Ptr> compressors_;
    QHash<QString, ComponentEntry::Ptr> compressorLookup_;
    QList<std::pair<std::weak_ptr<ComponentEntry>, Observable::ObserverId>> observations_;
    QTimer sendNotificationComponentConfiguration_;
    ComponentEntry::Ptr pending_;
};
