#pragma once
// A light object around one registered component of the media layer (a codec, exporter or
// settings component): finds components by description, reads their description, name, info text
// and version, and opens and closes instances. Failures become ErrorException with the
// registry's status: "QTComponentInfoException", "QTComponentOpenException",
// "QTComponentCloseException". A plain value; the object neither registers nor unregisters its
// component. Thread-safe.

#include "ComponentRegistry.h"
#include "MacTypes.h"

#include <QList>
#include <QString>

#include <memory>

inline const QString QTComponentInfoException = QStringLiteral("QTComponentInfoException");
inline const QString QTComponentOpenException = QStringLiteral("QTComponentOpenException");
inline const QString QTComponentCloseException = QStringLiteral("QTComponentCloseException");

class QTComponent {
public:
    explicit QTComponent(ComponentRef component) : component_(component) {}
    static QTComponent componentWithQuickTimeComponent(ComponentRef component) { return QTComponent(component); }

    ComponentRef quickTimeComponent() const { return component_; }

    static void clearDescription(ComponentDescription* description);
    // The next matching component after `last` (none: from the start), or none.
    static std::optional<QTComponent> nextComponent(const ComponentDescription& description,
                                                    const QTComponent* last);
    static std::optional<QTComponent> findComponent(const ComponentDescription& description);
    static QList<QTComponent> findComponents(const ComponentDescription& description);
    static QList<QTComponent> allComponents();

    // "Can't get component info"; any pointer may be null.
    void getComponentInfo(ComponentDescription* description, QString* name, QString* info) const;
    OSType type() const;
    OSType subType() const;
    OSType manufacturer() const;
    QString name() const;
    QString info() const;

    // A new instance, owned by the caller; "Can't open component".
    std::unique_ptr<ComponentInstance> open() const;
    // Closes (destroys) the instance; nothing for null.
    void close(std::unique_ptr<ComponentInstance> instance) const;
    // "%hu.%hu" of the version's high and low halves, asked of a fresh instance.
    QString versionString() const;

    // "Type: %@, Subtype: %@, Manufacturer: %@, Name: %@, Version: %@\nInfo: %@" (localized key
    // "qtCompDesc"); a failed version query reads "Can't get version, error (%@)".
    QString description() const;
    // Same type, subtype and manufacturer.
    bool isEqualTo(const QTComponent& other) const;
    bool operator==(const QTComponent& other) const { return isEqualTo(other); }

    // "component.%@.%@.%@" with type, subtype and manufacturer as four-character strings (empty
    // for a code of 0): the defaults key of the component's export configuration.
    QString keyString() const;

private:
    ComponentDescription info_() const;
    ComponentRef component_;
};
