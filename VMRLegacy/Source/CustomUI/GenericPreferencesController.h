#pragma once
// A preferences window whose panes come from pane bundles: every "<name>.<extension>" folder
// directly in the search folder is opened, its principal class made from its information
// dictionary ("Contents/Info.plist") and added as a pane. A bundle either names a built-in pane
// class or carries a shared object ("Contents/Linux/<NSExecutable>") that registers its class.
// A faulty bundle ends the construction with VMRException "NSInternalInconsistencyException".
// Main thread.

#include "GenericPreferencesPaneController.h"
#include "PreferencesWindowController.h"

#include <QString>

class GenericPreferencesController : public PreferencesWindowController {
    Q_OBJECT
public:
    inline static const QString kDefaultBundleExtension = QStringLiteral("preferencePane");

    // Null or empty arguments: "preferencePane" bundles in the main bundle's resources. The
    // owning controller is handed to every pane (not owned).
    GenericPreferencesController(const QString& searchPath, const QString& bundleExtension, QObject* controller);

    // Where bundles are looked for by default: the application's Qt resources ":/PreferencePanes"
    // unless set.
    static QString mainBundleResourcePath();
    static void setMainBundleResourcePath(const QString& path);

    void activatePane(const QString& bundlePath, QObject* controller);

    QStringList toolbarSelectableItemIdentifiers() const override { return panesOrder(); }
    void showPreferencesWindow() override;
    void showPreferencePane(const QString& name);
};
