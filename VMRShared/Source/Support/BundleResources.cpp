/*
 * Works out the folders of the shipped resources and helper programs. An override set by the
 * application comes first, then, for resources only, the environment, then a place relative to the
 * executable. The other resource paths derive from mainBundleResourcePath, so they follow its
 * override.
 */
#include "BundleResources.h"

#include <QCoreApplication>
#include <QDir>

#include <mutex>

namespace BundleResources {

namespace {
// Guards both overrides, where an empty string means none is set.
std::mutex mutex;
QString resourceOverride;
QString auxiliaryOverride;
} // namespace

QString mainBundleResourcePath()
{
    {
        std::lock_guard lock(mutex);
        if (!resourceOverride.isEmpty())
            return resourceOverride;
    }
    const QString env = qEnvironmentVariable("GLIMTRA_RESOURCES");
    if (!env.isEmpty())
        return QDir::cleanPath(env);
    // An executable in /opt/x/bin gives /opt/x/share/glimtra-hd, as cleanPath resolves the "..".
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/glimtra-hd"));
}

void setMainBundleResourcePath(const QString& path)
{
    std::lock_guard lock(mutex);
    resourceOverride = path.isEmpty() ? QString() : QDir::cleanPath(path);
}

QString sharedFrameworkResourcePath() { return mainBundleResourcePath() + QStringLiteral("/VMRShared"); }

QString iconThemePath() { return QDir::cleanPath(mainBundleResourcePath() + QStringLiteral("/../icons/hicolor")); }

QString auxiliaryExecutablePath(const QString& name)
{
    QString folder;
    {
        std::lock_guard lock(mutex);
        folder = auxiliaryOverride;
    }
    if (folder.isEmpty())
        folder = QCoreApplication::applicationDirPath();
    return folder + u'/' + name;
}

void setAuxiliaryExecutableFolder(const QString& path)
{
    std::lock_guard lock(mutex);
    auxiliaryOverride = path.isEmpty() ? QString() : QDir::cleanPath(path);
}

} // namespace BundleResources
