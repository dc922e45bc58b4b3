/*
 * Keeps one set of compression settings as the raw bytes of an atom container and moves them
 * between three forms: the bytes in atoms_, a keyed archive and a parsed container. The decoding
 * constructor and encodeWithCoder are the two ends of the archive form, and copy and
 * loadFromBundle both go through it, which relies on the class name having been registered.
 * atomContainer parses the bytes anew on each call, so nothing is checked when bytes are stored;
 * codec builds on it and turns failures into 0.
 */
#include "SavedSettings.h"

#include "ErrorException.h"
#include "Log.h"
#include "QTCocoaAtomContainer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace {

const QString kAtomContainerKey = QStringLiteral("atomContainer");

// Stored presets and shipped files are decoded by class name, so it is registered at load.
const bool registered = [] {
    KeyedArchiver::registerClass<SavedSettings>(QStringLiteral("SavedSettings"));
    return true;
}();

} // namespace

SavedSettings::SavedSettings(KeyedUnarchiver& coder)
{
    if (coder.containsValueForKey(kAtomContainerKey))
        atoms_ = coder.decodeBytes(kAtomContainerKey);
}

void SavedSettings::encodeWithCoder(KeyedArchiver& coder) const
{
    // An empty record writes no key at all; the decoding constructor finds none and leaves atoms_
    // empty, so emptiness survives the round trip.
    if (!atoms_.isEmpty())
        coder.encodeBytes(atoms_, kAtomContainerKey);
}

SavedSettings::Ptr SavedSettings::copy() const
{
    (void)registered;
    const QByteArray archive = KeyedArchiver::archivedDataWithRootObject(std::make_shared<SavedSettings>(*this));
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<SavedSettings>(archive, {className()});
    // A null result from the unarchiver becomes an empty record, so callers need no null check.
    return back ? back : create();
}

bool SavedSettings::isEqual(const Coding* other) const
{
    if (!other)
        return false;
    // Needed besides the byte comparison, which answers false for an empty record even against
    // itself.
    if (other == this)
        return true;
    const auto* settings = dynamic_cast<const SavedSettings*>(other);
    return settings && isEqualToSettings(settings);
}

bool SavedSettings::isEqualToSettings(const SavedSettings* other) const
{
    return other && !other->atoms_.isEmpty() && other->atoms_.size() == atoms_.size() && other->atoms_ == atoms_;
}

std::unique_ptr<AtomContainer> SavedSettings::atomContainer() const
{
    if (atoms_.isEmpty())
        return nullptr;
    auto container = std::make_unique<AtomContainer>();
    // The status is only known here, at parse time, since setSettingsData accepts any bytes.
    const int status = AtomContainer::fromData(atoms_, container.get());
    if (status != 0)
        ErrorException::raiseStatus(QTAtomException, status, "Stored settings are not an atom container");
    return container;
}

void SavedSettings::setAtomContainer(const AtomContainer& container)
{
    atoms_ = container.data();
}

OSType SavedSettings::codec() const
{
    try {
        std::unique_ptr<AtomContainer> container = atomContainer();
        if (!container)
            return 0;
        auto wrapper = QTCocoaAtomContainer::initWithAtomContainer(container.get(), false);
        auto sptl = wrapper->root().findDescendantOfType(fourCC("sptl"), false);
        // A container without the atom, or with fewer than four bytes in it, gives the same 0 as
        // an empty record.
        if (!sptl)
            return 0;
        const QByteArray data = sptl->getData();
        if (data.size() < 4)
            return 0;
        const auto* p = reinterpret_cast<const uint8_t*>(data.constData());
        // Going through unsigned bytes avoids sign extension: 61 76 63 31 becomes 0x61766331,
        // 'avc1'.
        return (OSType(p[0]) << 24) | (OSType(p[1]) << 16) | (OSType(p[2]) << 8) | OSType(p[3]);
    } catch (const VMRException&) {
        return 0;
    }
}

SavedSettings::Ptr SavedSettings::loadFromBundle(const QString& resourcePath, const QString& name, bool video)
{
    (void)registered;
    if (name.isEmpty())
        return nullptr;
    const QString path = stringWithFormat("%@/%@.%@-settings", resourcePath, name,
                                          video ? QStringLiteral("video") : QStringLiteral("audio"));
    VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Attempting to load %@", path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw VMRException(QStringLiteral("Server"), stringWithFormat("Unable to locate %@", path));
    const QByteArray data = file.readAll();
    return KeyedUnarchiver::unarchivedObjectOfClass<SavedSettings>(data, {QStringLiteral("SavedSettings")});
}

QString SavedSettings::libraryResourcePath()
{
    Dl_info info{};
    // The function's own address makes dladdr report the binary that contains this code, wherever
    // it was installed.
    if (!dladdr(reinterpret_cast<const void*>(&SavedSettings::libraryResourcePath), &info) || !info.dli_fname)
        return QString();
    const QDir libDir = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absoluteDir();
    // Two levels up from the library's folder: /opt/x/lib/y leads to /opt/x/share. cleanPath
    // resolves the ".." in the text alone, so the folder need not exist.
    return QDir::cleanPath(libDir.absoluteFilePath(QStringLiteral("../../share/glimtra-hd/VMRLegacy/Resources")));
}

QString SavedSettings::description() const
{
    return stringWithFormat("<SavedSettings: %u bytes>", atomContainerSize());
}
