/*
 * Opens the colour plug-in for the running system, finds its factory function by symbol name and
 * uses it to make colour methods for the main display. VMRColourCorrection forwards load and
 * instance requests to a single process-wide ColourPlugInLoader. Asking for an instance first
 * triggers the load, then picks up the factory pointer which that load left behind under the
 * mutex. A plug-in that cannot be opened or has no factory leads to log lines and a null result.
 */
#include "VMRColourCorrection.h"

#include "Log.h"
#include "PropertyList.h"
#include "ScreenDisplays.h"
#include "Utils.h"
#include "VMRException.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

ColourPlugInLoader::ColourPlugInLoader(const QString& plugInFolder, const Version& systemVersion)
    : folder_(plugInFolder), system_(systemVersion)
{
}

QString ColourPlugInLoader::bundlePath() const
{
    const QString name = system_.isSnowLeopard() ? QStringLiteral("Colours_SnowLeopard") : QStringLiteral("Colours_Leopard");
    return folder_ + u'/' + name + QStringLiteral(".bundle");
}

bool ColourPlugInLoader::loadAttempted() const
{
    std::lock_guard lock(lock_);
    return loadAttempted_;
}

bool ColourPlugInLoader::loaded() const
{
    std::lock_guard lock(lock_);
    return loaded_;
}

QString ColourPlugInLoader::factoryName() const
{
    std::lock_guard lock(lock_);
    return factoryName_;
}

void ColourPlugInLoader::loadCorrectColoursBundle()
{
    std::lock_guard lock(lock_);
    if (loadAttempted_)
        return;
    // Set before the work starts, so a failed attempt counts too and is not repeated on the next
    // call.
    loadAttempted_ = true;

    const QString path = bundlePath();
    const QVariantMap info = PropertyList::readFile(path + QStringLiteral("/Info.plist")).toMap();
    void* handle = nullptr;
    const QString executable = info.value(QStringLiteral("CFBundleExecutable")).toString();
    // Without a name the path would be the bundle folder itself. RTLD_NOW makes unresolved symbols
    // fail here instead of at the first call into the plug-in.
    if (!executable.isEmpty())
        handle = dlopen(QFile::encodeName(path + u'/' + executable).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        VMR_LOG_ERROR(Shared, "Failed to load the colour correction bundle from %@. Won't perform gamma correction.", path);

    try {
        factoryName_ = info.value(QStringLiteral("FactoryClass")).toString();
        if (handle && !factoryName_.isEmpty())
            factory_ = reinterpret_cast<VMRColourMethodsFactory>(
                dlsym(handle, (factoryName_ + QLatin1String(kColourFactorySymbolSuffix)).toUtf8().constData()));
        if (!factory_)
            VMR_LOG_ERROR(Shared, "Unable to load correct bundle for platform. Can't find class VMRColourMethodsImpl");
        VMR_LOG_VERBOSE(Shared, "Loaded bundle... attempting to instantiate and test...");
        // Trial run: the object is destroyed at the end of this block and its gamma is only
        // logged.
        if (factory_) {
            std::unique_ptr<VMRColourMethods> methods(factory_(ScreenDisplays::mainDisplayID()));
            const float gamma = methods ? methods->gammaForMainDisplay() : 0.0f;
            VMR_LOG_VERBOSE(Shared, "Gamma of this system is %2.2f. Color bundle %@ loaded OK.", double(gamma), path);
        }
        // Also reached when no factory was found, so a null factory_ has to be tested separately.
        loaded_ = true;
    } catch (const std::exception&) {
        VMR_LOG_ERROR(Shared, "Exception while getting color information. Color bundle load failed");
    }
    // The handle stays open: objects made by the plug-in live beyond this call.
}

std::unique_ptr<VMRColourMethods> ColourPlugInLoader::defaultInstanceForMainDisplay()
{
    // Must come before the lock below: the load takes the same mutex, which is not recursive.
    loadCorrectColoursBundle();
    VMRColourMethodsFactory factory = nullptr;
    {
        std::lock_guard lock(lock_);
        if (loaded_ && !factoryName_.isEmpty())
            factory = factory_;
    }
    if (!factory) {
        VMR_LOG_ERROR(Shared, "Can't call getGraphicsColourMethods because bundle failed to load, or factory class not found");
        return nullptr;
    }
    return std::unique_ptr<VMRColourMethods>(factory(ScreenDisplays::mainDisplayID()));
}

namespace {

ColourPlugInLoader& processLoader()
{
    // Built on first use, so the plug-in folder and system version are fixed from then on.
    static ColourPlugInLoader loader(VMRColourCorrection::plugInFolder(), Utils::systemVersion());
    return loader;
}

} // namespace

QString VMRColourCorrection::plugInFolder()
{
    const QString env = qEnvironmentVariable("GLIMTRA_PLUGINS");
    if (!env.isEmpty())
        return QDir::cleanPath(env);
    // The executable's folder is known only once a QCoreApplication exists. With it at
    // /opt/app/bin this gives /opt/app/lib/glimtra-hd/plugins.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/glimtra-hd/plugins"));
}

std::unique_ptr<VMRColourMethods> VMRColourCorrection::defaultInstanceForMainDisplay()
{
    return processLoader().defaultInstanceForMainDisplay();
}

void VMRColourCorrection::loadCorrectColoursBundle() { processLoader().loadCorrectColoursBundle(); }
