/*
 * Builds the list of movie exporters and keeps their user settings in step with the defaults.
 * Construction registers the factory values, then findCompressors asks the component layer for
 * exporters, merges each with its stored values, adds the iPod variation and sorts. A change of
 * "enabled" on an observed entry goes through enabledChanged, which holds the entry in pending_
 * and restarts the timer. When the timer fires, the entry is stored and the notification posted.
 * Tags are a separate lookup onto the same shared entries.
 */
#include "ComponentConfigurator.h"

#include "Log.h"
#include "NSString+MacTypes.h"
#include "NSString+Pascal.h"
#include "NotificationCenter.h"
#include "UserDefaults.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

const QString kType = QStringLiteral("type");
const QString kSubtype = QStringLiteral("subtype");
const QString kManufacturer = QStringLiteral("manufacturer");
const QString kEnabled = QStringLiteral("enabled");
const QString kUseFolder = QStringLiteral("useFolder");
const QString kName = QStringLiteral("name");
const QString kInfo = QStringLiteral("info");
const QString kTip = QStringLiteral("tip");

// Whole seconds as the timer takes them: the single-precision 0.3 s.
constexpr int kCoalesceMs = 300;

QString libraryString(const char* text)
{
    return QCoreApplication::translate("VMRLegacy", text);
}

// Four characters; a code of 0 gives "" because property lists cannot hold NUL characters.
QString osType(OSType code)
{
    return code ? NSStringMacTypes::stringWithOSType(code) : QString();
}

OSType code(const QVariant& text)
{
    return NSStringPascal::stringToOSType(text.toString());
}

// "spit", "M4V " and "appl" give "component.spit.M4V .appl", with the space kept. A manufacturer
// of 0 is an empty string, so its key ends in a dot.
QString keyFor(const QString& type, const QString& subtype, const QString& manufacturer)
{
    return stringWithFormat("component.%@.%@.%@", type, subtype, manufacturer);
}

} // namespace

void ComponentEntry::setValue(const QString& key, const QVariant& value)
{
    const QVariant old = values_.value(key);
    // The new value goes in before observers are told, so they read it from the entry. A missing
    // key reads as an invalid QVariant, so its first valid value counts as a change.
    values_.insert(key, value);
    if (old != value)
        didChangeValueForKey(key, old, value);
}

// storeDefaultsFor writes under this key while defaultsFor reads under the component's
// keyString(), so both must form the same text or stored settings are not found again.
QString ComponentEntry::qtComponentKey() const
{
    return keyFor(values_.value(kType).toString(), values_.value(kSubtype).toString(),
                  values_.value(kManufacturer).toString());
}

QString ComponentEntry::description() const
{
    return describeVariant(values_);
}

QVariantMap ComponentConfigurator::addDefault(OSType type, OSType subtype, OSType manufacturer, bool enabled,
                                              bool useFolder)
{
    return {{kType, osType(type)},      {kSubtype, osType(subtype)}, {kManufacturer, osType(manufacturer)},
            {kEnabled, enabled},        {kUseFolder, useFolder}};
}

QVariantMap ComponentConfigurator::factoryDefaults()
{
    // The table is built on the first call and shared afterwards; C++ makes the initialisation of
    // a local static thread-safe.
    static const QVariantMap table = [] {
        struct Row {
            const char* subtype;
            const char* manufacturer; // null: 0
            bool enabled;
            bool useFolder;
        };
        const Row rows[] = {
            {"3gpp", "appl", true, false}, {"AIFF", "appl", true, false}, {"ASF_", "TELE", true, false},
            {"BMPf", nullptr, false, true}, {"FLC ", "appl", true, false}, {"M4V ", "appl", true, false},
            {"M4VH", "appl", true, false}, {"M4VP", "appl", true, false}, {"Midi", "musi", false, false},
            {"OggS", "Xiph", true, false}, {"PICT", nullptr, false, false}, {"TEXT", "text", false, false},
            {"VfW ", "appl", true, false}, {"embd", nullptr, false, false}, {"grex", "appl", true, true},
        };
        QVariantMap t;
        for (const Row& r : rows) {
            const OSType manufacturer = r.manufacturer ? NSStringMacTypes::asOSType(QString::fromLatin1(r.manufacturer)) : 0;
            const QVariantMap value = addDefault(ComponentType::movieExporter,
                                                 NSStringMacTypes::asOSType(QString::fromLatin1(r.subtype)), manufacturer,
                                                 r.enabled, r.useFolder);
            // The key is made from the converted strings, so a null manufacturer in a row ends up
            // as the empty last part, as it does for an entry.
            t.insert(keyFor(value[kType].toString(), value[kSubtype].toString(), value[kManufacturer].toString()), value);
        }
        return t;
    }();
    return table;
}

// The factory values must be registered before findCompressors runs, because addComp reads them
// through defaultsFor. The defaults object is held by reference and written to in the destructor,
// so it must outlive the configurator.
ComponentConfigurator::ComponentConfigurator(UserDefaults* defaults, QObject* parent)
    : QObject(parent), defaults_(defaults ? *defaults : UserDefaults::standard())
{
    defaults_.registerDefaults(factoryDefaults());
    sendNotificationComponentConfiguration_.setSingleShot(true);
    sendNotificationComponentConfiguration_.setInterval(kCoalesceMs);
    connect(&sendNotificationComponentConfiguration_, &QTimer::timeout, this, &ComponentConfigurator::sendChangeNotification);
    findCompressors();
}

ComponentConfigurator::~ComponentConfigurator()
{
    // Only the store is done here; no notification is posted for this last change.
    if (pending_)
        storeDefaultsFor(pending_);
    // The callbacks capture this, and entries are shared, so one may outlive the configurator.
    // Without the removal, a later change of its "enabled" would call into a destroyed object.
    for (const auto& [entry, id] : observations_)
        if (auto e = entry.lock())
            e->removeObserver(id);
}

void ComponentConfigurator::findCompressors()
{
    defaults_.synchronize();
    compressors_.clear();
    // Zero for subtype and manufacturer matches any. The same flag serves as value and mask, so
    // only exporters that have it set are found.
    const ComponentDescription exporters{ComponentType::movieExporter, 0, 0, ExportFlag::canMovieExportFiles,
                                         ExportFlag::canMovieExportFiles};
    for (const QTComponent& c : QTComponent::findComponents(exporters)) {
        if (c.subType() == fourCC("MooV"))
            continue;
        // When several components share all three codes, the first one found is kept.
        if (!compressorForType(c.type(), c.subType(), c.manufacturer()))
            addComp(c);
    }
    // This has to follow the loop, since it renames an entry found there, and come before the
    // sort, which compares names.
    addVariations();
    std::stable_sort(compressors_.begin(), compressors_.end(), &ComponentConfigurator::sortQTComponents);
}

ComponentEntry::Ptr ComponentConfigurator::compressorForType(OSType type, OSType subtype, OSType manufacturer) const
{
    QString line = stringWithFormat("Checking for %@/%@, %@", osType(type), osType(subtype), osType(manufacturer));
    for (const ComponentEntry::Ptr& e : compressors_) {
        // Entries hold their codes as text, so they are converted back for the comparison. All
        // three must match; a manufacturer of 0 is not a wildcard here.
        if (code(e->value(kType)) == type && code(e->value(kSubtype)) == subtype
            && code(e->value(kManufacturer)) == manufacturer) {
            VMR_LOG_VERBOSE(Legacy, "%@, found %@", line, e->description());
            return e;
        }
    }
    VMR_LOG_VERBOSE(Legacy, "%@, didn't find it", line);
    return nullptr;
}

void ComponentConfigurator::addComp(const QTComponent& component)
{
    if (compressorForType(component.type(), component.subType(), component.manufacturer())) {
        VMR_LOG_INFO(Legacy, "Compressor %@ already exists - skipped", component.name());
        return;
    }
    // Stored or factory values form the base and the component's own codes and texts are laid over
    // them. The user's "enabled" and "useFolder" thus survive, while a stored name, info or tip is
    // replaced by the current one. An exporter without a stored switch starts enabled.
    QVariantMap values = defaultsFor(component);
    if (!values.contains(kEnabled))
        values.insert(kEnabled, true);
    values.insert(kType, osType(component.type()));
    values.insert(kSubtype, osType(component.subType()));
    values.insert(kManufacturer, osType(component.manufacturer()));
    values.insert(kInfo, component.info());
    values.insert(kName, component.name());
    values.insert(kTip, component.description());
    auto entry = std::make_shared<ComponentEntry>(values);
    observe(entry);
    compressors_.append(entry);
}

void ComponentConfigurator::addVariations()
{
    // Only "enabled" is observed, so this renaming neither stores the entry nor starts the timer.
    if (auto ipod = compressorForType(ComponentType::movieExporter, fourCC("M4V "), ComponentType::apple))
        ipod->setValue(kName, libraryString("iPod - 5th gen and above"));
    const QString older = libraryString("iPod - 4th gen and below");
    // This entry has the same three codes as the iPod exporter renamed above, so the duplicate
    // check in addComp would reject it; it is appended directly. It is added even if that exporter
    // is not installed, and carries its own 320 x 240 size.
    compressors_.append(std::make_shared<ComponentEntry>(QVariantMap{
        {kType, QStringLiteral("spit")}, {kSubtype, QStringLiteral("M4V ")}, {kManufacturer, QStringLiteral("appl")},
        {kInfo, older}, {kName, older}, {kTip, older}, {kEnabled, true}, {QStringLiteral("width"), 320},
        {QStringLiteral("height"), 240}, {QStringLiteral("resizeMode"), 0}, {QStringLiteral("resize"), true}}));
}

QVariantMap ComponentConfigurator::defaultsFor(const QTComponent& component) const
{
    return defaults_.dictionaryForKey(component.keyString());
}

void ComponentConfigurator::storeDefaultsFor(const ComponentEntry::Ptr& entry)
{
    if (!entry)
        return;
    // The whole dictionary is written, not just the switch, because the stored value replaces the
    // former one under that key.
    defaults_.setObject(entry->qtComponentKey(), entry->dictionary());
    defaults_.synchronize();
}

bool ComponentConfigurator::outputsMovie(const QString& type, const QString& subtype, const QString& manufacturer) const
{
    const ComponentEntry::Ptr entry = compressorForType(NSStringPascal::stringToOSType(type),
                                                        NSStringPascal::stringToOSType(subtype),
                                                        NSStringPascal::stringToOSType(manufacturer));
    if (entry && entry->contains(kUseFolder)) {
        const QVariant value = entry->value(kUseFolder);
        // Only booleans and numbers are accepted. The factory value for 'grex' has useFolder true,
        // so the answer is false; a string such as "1" is logged and treated as no configuration.
        switch (value.typeId()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            return !value.toBool();
        default:
            break;
        }
        VMR_LOG_INFO(Legacy, "Got %@ (not a NSNumber) for the value - dunno what to do with it", value);
    }
    VMR_LOG_INFO(Legacy, "No configuration for %@/%@, assuming that it does output a movie", type, subtype);
    return true;
}

// Gives the primary sort rank: no manufacturer or Apple first, then 'ElGt', then 'musi' and 'soun'
// together. Any other code is its own rank, which keeps a maker's entries adjacent. A code
// starting with an ASCII character is positive and large ('Xiph' is 0x58697068), so it follows the
// fixed groups.
qint32 ComponentConfigurator::deriveManufacturerGroup(const ComponentEntry& entry)
{
    const OSType m = code(entry.value(kManufacturer));
    if (m == 0 || m == ComponentType::apple)
        return 0;
    if (m == fourCC("ElGt"))
        return 1;
    if (m == fourCC("musi") || m == fourCC("soun"))
        return 2;
    return qint32(m);
}

bool ComponentConfigurator::sortQTComponents(const ComponentEntry::Ptr& a, const ComponentEntry::Ptr& b)
{
    const qint32 ga = deriveManufacturerGroup(*a), gb = deriveManufacturerGroup(*b);
    if (ga != gb)
        return ga < gb;
    // Equal names must give false, as the sort needs a strict order; stable_sort then keeps such
    // entries in their previous order.
    return a->value(kName).toString().compare(b->value(kName).toString(), Qt::CaseInsensitive) < 0;
}

void ComponentConfigurator::associateTagWithType(int tag, const ComponentEntry::Ptr& entry)
{
    // Membership is by pointer, so an entry with equal values that is not in the current list is
    // refused. Binding a tag again replaces its entry, and one entry may have several tags.
    if (!entry || !compressors_.contains(entry)) {
        VMR_LOG_WARN(Legacy, "Couldn't associate tag %d, nothing found for %@", tag, entry ? entry->description() : QStringLiteral("(null)"));
        return;
    }
    compressorLookup_.insert(stringWithFormat("%d", tag), entry);
}

ComponentEntry::Ptr ComponentConfigurator::lookupCompressorUsingTag(int tag) const
{
    // An unknown tag gives a null pointer.
    return compressorLookup_.value(stringWithFormat("%d", tag));
}

QList<ComponentEntry::Ptr> ComponentConfigurator::unassociated() const
{
    QList<ComponentEntry::Ptr> out;
    const QList<ComponentEntry::Ptr> bound = compressorLookup_.values();
    for (const ComponentEntry::Ptr& e : compressors_)
        if (!bound.contains(e))
            out.append(e);
    // The source list may be unsorted, since setCompressors takes any order.
    std::stable_sort(out.begin(), out.end(), &ComponentConfigurator::sortQTComponents);
    return out;
}

void ComponentConfigurator::observe(const ComponentEntry::Ptr& entry)
{
    // The callback is registered with the entry itself, so a strong pointer in it would keep the
    // entry alive through its own observer.
    std::weak_ptr<ComponentEntry> weak = entry;
    const auto id = entry->addObserver(kEnabled, [this, weak](const Observable::Change&) {
        if (auto e = weak.lock())
            enabledChanged(e);
    });
    observations_.append({entry, id});
}

void ComponentConfigurator::enabledChanged(const ComponentEntry::Ptr& entry)
{
    // The strong pointer keeps the entry alive until it is stored, even if the list is rebuilt
    // meanwhile. Changes at 0 ms and 200 ms make the timer fire once, at about 500 ms.
    pending_ = entry;
    sendNotificationComponentConfiguration_.start(); // restarts a pending one
}

void ComponentConfigurator::sendChangeNotification()
{
    // pending_ is emptied first, so a change made by a receiver of the notification becomes a new
    // pending entry and is not lost. Storing comes before posting, so receivers that read the
    // defaults see the new value.
    const ComponentEntry::Ptr entry = std::exchange(pending_, nullptr);
    storeDefaultsFor(entry);
    NotificationCenter::defaultCenter().postNotification(kQTComponentConfigChanged, this);
}
