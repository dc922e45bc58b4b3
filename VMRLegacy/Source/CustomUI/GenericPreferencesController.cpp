/*
 * Fills a preferences window with panes found on disk or in Qt resources. The constructor settles
 * the search folder, lists the bundle folders in it and passes them one by one to activatePane,
 * which reads the property list, loads a shared object if one is named, asks the pane class
 * registry for a factory and hands the finished pane to the base class. The default folder is
 * process-wide state, read at construction, so it has to be set before a controller is made.
 * Window building and pane switching stay in the base class; the show methods here only keep the
 * toolbar selection in step with it.
 */
#include "GenericPreferencesController.h"

#include "Format.h"
#include "PropertyList.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QWidget>

namespace {

QString& mainResources()
{
    static QString path = QStringLiteral(":/PreferencePanes");
    return path;
}

[[noreturn]] void inconsistency(const QString& message)
{
    throw VMRException(QStringLiteral("NSInternalInconsistencyException"), message);
}

} // namespace

QString GenericPreferencesController::mainBundleResourcePath() { return mainResources(); }

// An empty path restores the built-in default rather than clearing the folder. Controllers that
// already exist keep the panes they loaded.
void GenericPreferencesController::setMainBundleResourcePath(const QString& path)
{
    mainResources() = path.isEmpty() ? QStringLiteral(":/PreferencePanes") : path;
}

GenericPreferencesController::GenericPreferencesController(const QString& searchPath, const QString& bundleExtension,
                                                           QObject* controller)
{
    debug_ = false;
    alwaysShowsToolbar_ = false;
    alwaysOpensCentered_ = true;
    bundleExtension_ = bundleExtension.isEmpty() ? kDefaultBundleExtension : bundleExtension;
    searchPath_ = searchPath.isEmpty() ? mainBundleResourcePath() : searchPath;
    const QDir folder(searchPath_);
    // Sorting by folder name fixes the order of the panes, and so which one opens first. A missing
    // folder gives an empty list and a controller without panes.
    const QStringList bundles =
        folder.entryList({QStringLiteral("*.") + bundleExtension_}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // An exception from one bundle leaves the loop and the constructor; the panes added before it
    // are released with the base class.
    for (const QString& name : bundles)
        activatePane(folder.filePath(name), controller);
}

void GenericPreferencesController::activatePane(const QString& bundlePath, QObject* controller)
{
    QFile infoFile(bundlePath + QStringLiteral("/Contents/Info.plist"));
    if (!QDir(bundlePath).exists() || !infoFile.open(QIODevice::ReadOnly))
        inconsistency(stringWithFormat("Could not initialize bundle: %@", bundlePath));
    const QVariant parsed = PropertyList::fromData(infoFile.readAll());
    // Only a dictionary at the top level is accepted; an array or unparsable data ends in the same
    // error as a missing file.
    if (parsed.typeId() != QMetaType::QVariantMap)
        inconsistency(stringWithFormat("Could not initialize bundle: %@", bundlePath));
    const QVariantMap info = parsed.toMap();
    const QString className = info.value(QStringLiteral("NSPrincipalClass")).toString();
    if (className.isEmpty())
        inconsistency(stringWithFormat("Could not obtain name of Principal Class for bundle: %@", bundlePath));

    // Without an executable the class must already be registered, otherwise the factory lookup
    // below fails.
    const QString executable = info.value(QStringLiteral("NSExecutable")).toString();
    if (!executable.isEmpty()) {
        // A bundle brings its own class: one of that name already here means it was loaded
        // before (or clashes), and loading it again would replace what others use.
        if (GenericPreferencesPaneController::isPaneClassRegistered(className))
            inconsistency(stringWithFormat(
                "Bundle %@ was not loaded because its Principal Class %@ is already in use", bundlePath, className));
        QLibrary library(bundlePath + QStringLiteral("/Contents/Linux/") + executable);
        if (!library.load())
            inconsistency(stringWithFormat("Could not initialize bundle: %@", bundlePath));
        // The entry point has to run before the factory lookup, since it is what puts the bundle's
        // class into the registry. The library stays loaded when the local QLibrary goes away,
        // because its destructor does not unload, so factories that point into its code remain
        // callable.
        if (auto entry = reinterpret_cast<GlimtraRegisterPreferencePanes>(library.resolve("glimtra_registerPreferencePanes")))
            entry();
    }
    const auto factory = GenericPreferencesPaneController::factoryForClass(className);
    if (!factory)
        inconsistency(stringWithFormat(
            "Could not load bundle %@ because it Principal Class %@ is not a subclass of GenericPreferencesPaneController",
            bundlePath, className));
    const QString nib = info.value(QStringLiteral("NSMainNibFile")).toString();
    if (nib.isEmpty())
        inconsistency(stringWithFormat("Could not obtain name of nib for bundle: %@", bundlePath));
    std::unique_ptr<GenericPreferencesPaneController> pane = factory(nib, info, controller, bundlePath);
    // A factory may decline by returning null; the bundle is then skipped without an error.
    if (!pane)
        return;
    addPane(std::move(pane));
}

void GenericPreferencesController::showPreferencesWindow()
{
    PreferencesWindowController::showPreferencesWindow();
    // The base class sets the window title to the name of the pane it shows, and toolbar items are
    // identified by the same name, so the title serves as the identifier to select.
    setSelectedItemIdentifier(window()->windowTitle());
}

void GenericPreferencesController::showPreferencePane(const QString& name)
{
    buildWindow();
    // The selection moves only once the pane is really shown; an unknown name or a pane without a
    // view leaves it as it was.
    if (loadPaneNamed(name))
        setSelectedItemIdentifier(name);
}
