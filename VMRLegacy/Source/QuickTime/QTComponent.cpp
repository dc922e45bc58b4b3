/*
 * Looks up registered components and reports on them through ComponentRegistry. Searches turn a
 * description into objects that hold just a component reference, and each later query asks the
 * registry again, since nothing is cached. The type, name and info getters all funnel through
 * getComponentInfo(), which raises on a nonzero status. Reading the version is costlier, because
 * it opens an instance for the one question and closes it again.
 */
#include "QTComponent.h"

#include "ErrorException.h"
#include "NSString+MacTypes.h"
#include "NSString+Pascal.h"

#include <QCoreApplication>

namespace {

// Texts of this library with a default for an untranslated key.
QString libraryString(const char* key, const char* defaultValue)
{
    const QString text = QCoreApplication::translate("VMRLegacy", key);
    // translate() returns the key itself when there is no translation, so a result equal to the
    // key means the default is used.
    return text == QLatin1String(key) ? QString::fromUtf8(defaultValue) : text;
}

} // namespace

void QTComponent::clearDescription(ComponentDescription* description)
{
    if (description)
        *description = ComponentDescription{};
}

std::optional<QTComponent> QTComponent::nextComponent(const ComponentDescription& description, const QTComponent* last)
{
    // A reference of 0 starts the search from the beginning. To walk all matches, pass each result
    // as `last` until none comes back.
    const ComponentRef next = ComponentRegistry::findNext(description, last ? last->component_ : 0);
    if (!next)
        return std::nullopt;
    return QTComponent(next);
}

std::optional<QTComponent> QTComponent::findComponent(const ComponentDescription& description)
{
    return nextComponent(description, nullptr);
}

QList<QTComponent> QTComponent::findComponents(const ComponentDescription& description)
{
    QList<QTComponent> found;
    for (ComponentRef ref : ComponentRegistry::findAll(description))
        found.append(QTComponent(ref));
    return found;
}

QList<QTComponent> QTComponent::allComponents()
{
    ComponentDescription any;
    // A description with its default values serves as the one that matches every component.
    clearDescription(&any);
    return findComponents(any);
}

void QTComponent::getComponentInfo(ComponentDescription* description, QString* name, QString* info) const
{
    const int status = ComponentRegistry::getInfo(component_, description, name, info);
    if (status != 0)
        ErrorException::raiseStatus(QTComponentInfoException, status, "Can't get component info");
}

ComponentDescription QTComponent::info_() const
{
    ComponentDescription d;
    getComponentInfo(&d, nullptr, nullptr);
    return d;
}

OSType QTComponent::type() const
{
    return info_().componentType;
}

OSType QTComponent::subType() const
{
    return info_().componentSubType;
}

OSType QTComponent::manufacturer() const
{
    return info_().componentManufacturer;
}

QString QTComponent::name() const
{
    QString name;
    getComponentInfo(nullptr, &name, nullptr);
    return name;
}

QString QTComponent::info() const
{
    QString info;
    getComponentInfo(nullptr, nullptr, &info);
    return info;
}

std::unique_ptr<ComponentInstance> QTComponent::open() const
{
    std::unique_ptr<ComponentInstance> instance;
    const int status = ComponentRegistry::open(component_, &instance);
    if (status != 0)
        ErrorException::raiseStatus(QTComponentOpenException, status, "Can't open component");
    return instance;
}

void QTComponent::close(std::unique_ptr<ComponentInstance> instance) const
{
    // The instance was moved into the parameter, so the caller's pointer is already null;
    // destroying it here is what closes it.
    instance.reset();
}

QString QTComponent::versionString() const
{
    std::unique_ptr<ComponentInstance> instance = open();
    const uint32_t version = instance->version();
    close(std::move(instance));
    // The high 16 bits come before the dot and the low 16 bits after it: 0x00020005 gives "2.5".
    return stringWithFormat("%hu.%hu", uint16_t(version >> 16), uint16_t(version & 0xFFFF));
}

QString QTComponent::description() const
{
    QString version;
    try {
        // Opening the component can fail although its description is readable, so that error
        // becomes part of the text. Failures of info_(), name() or info() below still reach the
        // caller.
        version = versionString();
    } catch (const VMRException& e) {
        version = stringWithFormat("Can't get version, error (%@)", e.description());
    }
    const ComponentDescription d = info_();
    return stringWithFormat(libraryString("qtCompDesc", "Type: %@, Subtype: %@, Manufacturer: %@, Name: %@, Version: %@\nInfo: %@"),
                            NSStringPascal::osTypeToString(d.componentType),
                            NSStringPascal::osTypeToString(d.componentSubType),
                            NSStringPascal::osTypeToString(d.componentManufacturer), name(), version, info());
}

// Compares codes, not references, so two separately registered components with the same three
// codes are equal. Raises if either description can't be read.
bool QTComponent::isEqualTo(const QTComponent& other) const
{
    const ComponentDescription a = info_();
    const ComponentDescription b = other.info_();
    using NSStringPascal::osTypeToString;
    return osTypeToString(a.componentManufacturer) == osTypeToString(b.componentManufacturer)
        && osTypeToString(a.componentType) == osTypeToString(b.componentType)
        && osTypeToString(a.componentSubType) == osTypeToString(b.componentSubType);
}

QString QTComponent::keyString() const
{
    const ComponentDescription d = info_();
    // A code of 0 is left empty: defaults files cannot hold NUL characters.
    auto text = [](OSType code) { return code ? NSStringMacTypes::stringWithOSType(code) : QString(); };
    // The dots stay even when a code is empty: type 'abcd', subtype 'efgh' and manufacturer 0 give
    // "component.abcd.efgh.". Stored configurations are found by this key, so changing its form
    // would orphan them.
    return stringWithFormat("component.%@.%@.%@", text(d.componentType), text(d.componentSubType),
                            text(d.componentManufacturer));
}
