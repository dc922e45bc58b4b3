/*
 * Describes the running application through one map, with Qt's application values as defaults and
 * the stored overrides laid on top. The accessors rebuild that map at each call and pick one key,
 * so a later override shows at the next call. The support folder is named after the bundle name,
 * while the system version is packed separately from the numbers in Utils.
 */
#include "NSApplication+Identification.h"

#include <algorithm>

#include "StandardPaths.h"
#include "Utils.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <mutex>

namespace NSApplicationIdentification {

namespace {

std::mutex infoMutex;
QVariantMap overrides;

QString executableName()
{
    if (QCoreApplication::instance())
        return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // applicationFilePath() needs an application object; without one, the last path component of
    // the link's target is used.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section(QLatin1Char('/'), -1);
}

} // namespace

void setMainBundleInfo(const QVariantMap& info)
{
    std::lock_guard lock(infoMutex);
    // Merged key by key, so keys from earlier calls stay until they are named again.
    for (auto it = info.begin(); it != info.end(); ++it)
        overrides.insert(it.key(), it.value());
}

QVariantMap mainBundleInfo()
{
    const QString name = QCoreApplication::applicationName();
    QVariantMap info{
        {QStringLiteral("CFBundleExecutable"), executableName()},
        {QStringLiteral("CFBundleName"), name},
        {QStringLiteral("CFBundleIdentifier"), name.isEmpty() ? QString() : QStringLiteral("com.velmarook.") + name},
        {QStringLiteral("CFBundleVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("CFBundleShortVersionString"), QCoreApplication::applicationVersion()},
    };
    // The defaults are gathered before locking; the lock guards only the walk over the overrides.
    std::lock_guard lock(infoMutex);
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        info.insert(it.key(), it.value());
    return info;
}

QString applicationVersion() { return mainBundleInfo().value(QStringLiteral("CFBundleVersion")).toString(); }
QString applicationVersionShort() { return mainBundleInfo().value(QStringLiteral("CFBundleShortVersionString")).toString(); }
QString applicationIdentifier() { return mainBundleInfo().value(QStringLiteral("CFBundleIdentifier")).toString(); }
QString applicationName() { return mainBundleInfo().value(QStringLiteral("CFBundleExecutable")).toString(); }
QString appNameByBundle() { return mainBundleInfo().value(QStringLiteral("CFBundleName")).toString(); }

QString applicationSupportFolder()
{
    QString base = StandardPaths::applicationSupportDirectory();
    if (base.isEmpty())
        base = StandardPaths::temporaryDirectory();
    return base + QLatin1Char('/') + appNameByBundle();
}

} // namespace NSApplicationIdentification

namespace NSApplicationVersioning {

int32_t systemVersion()
{
    // Binary-coded decimal, as the version query packs it: 10.7.0 -> 0x1070.
    const int major = Utils::kSystemMajor, minor = Utils::kSystemMinor, build = Utils::kSystemBuild;
    // Minor and build are capped at 9 so that each fits one decimal digit: 10.12.3 gives 0x1000 |
    // 0x90 | 3 = 0x1093.
    return int32_t(((major / 10) << 12) | ((major % 10) << 8) | (std::min(minor, 9) << 4) | std::min(build, 9));
}

} // namespace NSApplicationVersioning
