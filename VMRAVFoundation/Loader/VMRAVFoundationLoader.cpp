/*
 * Opens the capture plug-in once and hands out the objects its registered factories make. The
 * static calls forward to one process-wide load object, which opens the shared object, runs its
 * registration function and then looks the classes up by name in the entry point table. A load
 * that cannot be made is told through the error pointer and a null answer, whereas a plug-in that
 * loads without the expected class or factory raises an exception. Whether a session should be
 * used at all is decided separately, without loading anything.
 */
#include "VMRAVFoundationLoader.h"

#include "NSError+Additions.h"
#include "Log.h"
#include "ScreenCastPortal.h"
#include "UserDefaults.h"
#include "Utils.h"
#include "VMRAVFoundationEntryPoints.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace {
QString executableFolder()
{
    // applicationDirPath() needs an application object; without one, the link /proc/self/exe is
    // resolved to the real executable instead.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}
} // namespace

QString VMRAVFoundationLoader::privateFrameworksPath()
{
    // A set variable is used as it stands, without path cleaning; one set to nothing counts as
    // unset.
    const QByteArray env = qgetenv("GLIMTRA_PRIVATE_FRAMEWORKS");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    const QString exe = executableFolder();
    if (exe.isEmpty())
        return QString();
    // From /opt/app/bin this gives /opt/app/lib/glimtra-hd/PrivateFrameworks, as cleanPath() folds
    // the ".." away.
    return QDir::cleanPath(exe + QStringLiteral("/../lib/glimtra-hd/PrivateFrameworks"));
}

VMRAVFoundationLoader::FrameworkLoad& VMRAVFoundationLoader::processLoad()
{
    // Built on the first static call that needs it, even one that only asks for the state, so a
    // change to the environment variable after that has no effect.
    static FrameworkLoad load(privateFrameworksPath());
    return load;
}

bool VMRAVFoundationLoader::attemptedFrameworkLoad() { return processLoad().attempted(); }
bool VMRAVFoundationLoader::attemptedFrameworkLoaded() { return processLoad().loaded(); }

std::shared_ptr<FrameDifferenceCalculator> VMRAVFoundationLoader::frameDifferenceCalculator(VMRError* error)
{
    return processLoad().frameDifferenceCalculator(error);
}

std::shared_ptr<VMRAVFoundation> VMRAVFoundationLoader::createVMRAVFoundationInstance(VMRError* error)
{
    return processLoad().createVMRAVFoundationInstance(error);
}

void VMRAVFoundationLoader::createError(const QString& message, VMRError* error)
{
    if (error)
        *error = NSErrorVMR_Additions::errorWithException(nullptr, message, 3, kVMRAVFoundationDomain);
}

bool VMRAVFoundationLoader::availableOnThisOS()
{
    return availableOnThisOS(Utils::systemVersion());
}

bool VMRAVFoundationLoader::availableOnThisOS(const Version& system)
{
    if (!system.isLionOrAbove())
        return false;
    // On Wayland an X grabber sees only XWayland's windows: the session is the only way to the
    // screen there. Without a portal its start says so, rather than recording black.
    if (ScreenCastPortal::waylandSession())
        return true;
    // On X11 the damage-driven copy grabber, with its pointer overlay, is the better default.
    UserDefaults& defaults = UserDefaults::standard();
    static std::once_flag registered;
    // Registration comes before the read below, and happens once however many threads ask. Wayland
    // sessions have returned by now, so the setting does not affect them.
    std::call_once(registered, [&] { defaults.registerDefaults({{kUseScreenCaptureSession, false}}); });
    return defaults.boolForKey(kUseScreenCaptureSession);
}

QString VMRAVFoundationLoader::inputNoticeOnThisSession()
{
    if (!ScreenCastPortal::waylandSession())
        return QString();
    return QCoreApplication::translate("VMRAVFoundationLoader",
                                       "On Wayland, Glimtra HD cannot see the keys and clicks made in other programs' windows: keystroke "
                                       "captions and click animations are not recorded, and hot keys work only in Glimtra HD's own windows.");
}

VMRAVFoundationLoader::FrameworkLoad::FrameworkLoad(QString privateFrameworksPath) : folder_(std::move(privateFrameworksPath)) {}

bool VMRAVFoundationLoader::FrameworkLoad::load(VMRError* error)
{
    // Held for the whole load: a second caller waits here and then gets the outcome of the first
    // attempt rather than opening the library again.
    std::lock_guard guard(lock_);
    if (attempted_.load())
        return loaded_.load();
    // Set before any step that can fail, so a failure below is final: later calls answer false
    // above and leave *error untouched.
    attempted_.store(true);
    // The table is not tied to one load object, so the plug-in may already be registered; then
    // neither the folder nor the file is looked at.
    if (VMRAVFoundationEntryPoints::bundleWithIdentifierIsKnown(kVMRAVFoundationBundleIdentifier)) {
        loaded_.store(true);
        return true;
    }
    if (folder_.isEmpty()) {
        createError(QStringLiteral("Can't get the privateFrameworksPath"), error);
        return false;
    }
    const QString path = QDir(folder_).filePath(kPluginFileName);
    if (path.isEmpty()) {
        createError(QStringLiteral("Can't find the VMRAVFoundation.framework within private frameworks folder"), error);
        return false;
    }
    if (!QFileInfo(path).isFile()) {
        createError(stringWithFormat("No bundle with path %@", path), error);
        return false;
    }
    // Kept for the life of the process: the sessions' code lives in it.
    static QLibrary* library = nullptr;
    library = new QLibrary(path);
    // Has to be set before resolve(), which loads the library on demand. Symbols are then bound at
    // load time, so an unresolved one makes the load fail here instead of at some later call.
    library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
    auto registerClasses = reinterpret_cast<VMRAVFoundationRegisterFunction>(library->resolve(kVMRAVFoundationRegisterSymbol));
    // Null both when the library could not be opened and when it lacks the symbol; the logged
    // errorString() tells which.
    if (!registerClasses) {
        VMR_LOG_INFO(Application, "%@", library->errorString());
        createError(stringWithFormat("Unable to load the VMRAVFramework from %@. The bundle instantiated, but it didn't load.", path),
                    error);
        return false;
    }
    registerClasses();
    // Stored only after registration, because loaded() is read without the lock: whoever sees true
    // can count on registration having finished.
    loaded_.store(true);
    VMR_LOG_INFO(Application, "Loaded the VMR AV Framework.");
    return true;
}

std::shared_ptr<VMRAVFoundation> VMRAVFoundationLoader::FrameworkLoad::createVMRAVFoundationInstance(VMRError* error)
{
    if (!load(error))
        return nullptr;
    const auto entry = VMRAVFoundationEntryPoints::classNamed(QStringLiteral("VMRAVFoundationSession"));
    if (!entry)
        throw VMRException(QStringLiteral("ClassLoadError"),
                           QStringLiteral("Error - unable to find class VMRAVFoundationSession in the framework. Corrupted framework?"));
    if (!entry->createSession)
        throw VMRException(QStringLiteral("ClassLoadError"),
                           QStringLiteral("Error - Loaded the framework and found the class VMRAVFoundationSession, but this class "
                                          "doesn't respond to createSession. Corrupted framework?"));
    return entry->createSession();
}

std::shared_ptr<FrameDifferenceCalculator> VMRAVFoundationLoader::FrameworkLoad::frameDifferenceCalculator(VMRError* error)
{
    VMRError local;
    // The failure test below compares error values, so a caller that passes null gets a local one.
    VMRError* e = error ? error : &local;
    const VMRError before = *e;
    (void)createVMRAVFoundationInstance(e);
    // The session made above is dropped at once; it was asked for only to force the load and check
    // the session class. A changed error means that this call's attempt failed. After an earlier
    // failed attempt the error stays as it was, and only loaded() reveals the failure.
    if (!(*e == before) || !loaded())
        return nullptr;
    const auto entry = VMRAVFoundationEntryPoints::classNamed(QStringLiteral("SimpleDifferenceCalculator"));
    if (!entry || !entry->createCalculator)
        throw VMRException(QStringLiteral("ClassLoadError"),
                           QStringLiteral("Error - unable to find class SimpleDifferenceCalculator in the framework. Corrupted framework?"));
    return entry->createCalculator();
}
