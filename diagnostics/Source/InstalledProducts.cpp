/*
 * Scans the share folder for product folders with an Info.plist and turns each usable list into an
 * InstalledProduct. withIdentifier() and withName() repeat the whole scan through all() and return
 * the first match in folder-name order; nothing is cached, so a newly installed product is found
 * on the next call. The folder setting is the one piece of changeable shared state, and
 * settingMutex guards it.
 */
#include "InstalledProducts.h"

#include "Log.h"
#include "PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <mutex>

namespace {

std::mutex settingMutex;
QString shareFolderSetting;

QString infoText(const QVariantMap& info, const char* key) { return info.value(QString::fromLatin1(key)).toString(); }

} // namespace

void InstalledProducts::setShareFolder(const QString& folder)
{
    std::lock_guard lock(settingMutex);
    shareFolderSetting = folder;
}

QString InstalledProducts::shareFolder()
{
    {
        std::lock_guard lock(settingMutex);
        if (!shareFolderSetting.isEmpty())
            return shareFolderSetting;
    }
    // A program in "/opt/tools/bin" gives "/opt/tools/share"; cleanPath() resolves the ".." in the
    // text alone, without following links.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share"));
}

QList<InstalledProduct> InstalledProducts::all()
{
    QList<InstalledProduct> products;
    const QDir share(shareFolder());
    for (const QString& folder : share.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = share.filePath(folder + QStringLiteral("/Info.plist"));
        if (!QFileInfo(path).isFile())
            continue;
        QString error;
        const QVariant plist = PropertyList::readFile(path, &error);
        // One unreadable list costs only its own product; the scan goes on.
        if (plist.metaType().id() != QMetaType::QVariantMap) {
            VMR_LOG_WARN(Application, "Ignoring the product information %@: %@", path, error);
            continue;
        }
        const QVariantMap info = plist.toMap();
        InstalledProduct p{infoText(info, "CFBundleIdentifier"), infoText(info, "CFBundleName"), infoText(info, "CFBundleExecutable"),
                           infoText(info, "CFBundleVersion"), infoText(info, "CFBundleShortVersionString"),
                           infoText(info, "VMRPreferencesDomain"), path};
        if (p.preferencesDomain.isEmpty())
            p.preferencesDomain = p.identifier;
        if (p.identifier.isEmpty() || p.name.isEmpty()) {
            VMR_LOG_WARN(Application, "Ignoring the product information %@: no identifier or name", path);
            continue;
        }
        products << p;
    }
    return products;
}

std::optional<InstalledProduct> InstalledProducts::withIdentifier(const QString& identifier)
{
    for (const InstalledProduct& p : all()) {
        if (p.identifier == identifier)
            return p;
    }
    return std::nullopt;
}

std::optional<InstalledProduct> InstalledProducts::withName(const QString& name)
{
    for (const InstalledProduct& p : all()) {
        if (p.name == name)
            return p;
    }
    return std::nullopt;
}

bool InstalledProducts::isPlainName(const QString& name)
{
    // The first character class has no dot or blank, and neither class has a slash: "Glimtra HD"
    // passes, ".config" and "a/b" do not. "a..b" fits the pattern, which is why ".." is tested
    // separately.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9 ._-]*$"));
    return plain.match(name).hasMatch() && !name.contains(QStringLiteral(".."));
}
