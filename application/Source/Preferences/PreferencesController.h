#pragma once
// Owner of the application's user-defaults table: every setting that does not live in a preset
// is registered here once per process, before any other object reads a default, so that every
// reader sees the same factory values. An instance repairs the two folder settings when their
// folders have gone.
//
// initialize() may be called from any thread and any number of times; the first call registers
// and later ones wait until it has finished. The rest is main-thread code.

#include "VMR_PrefsController.h"

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <memory>

class UserDefaults;

// Keys that other parts of the application read by name.
inline const QString kMovieDestination = QStringLiteral("movieDestination");
inline const QString kTemporaryStoragePath = QStringLiteral("temporaryStoragePath");
inline const QString kRecordingPrefix = QStringLiteral("recordingPrefix");
inline const QString kRecordingNamingMethod = QStringLiteral("recordingNamingMethod");
inline const QString kLoggingEnabledDefault = QStringLiteral("loggingEnabled");
inline const QString kCaptureGuideColor = QStringLiteral("captureGuideColor");
inline const QString kPresetSortDescriptors = QStringLiteral("presetSortDescriptors");

class PreferencesController : public VMR_PrefsControllerDelegate {
public:
    // Registers the table with the standard user defaults, once per process.
    static void initialize();
    // The registered table (built by the first initialize(); built on demand before that).
    static QVariantMap defaults();

    // "<movies folder>/Glimtra HD": the XDG videos folder stands where the design has ~/Movies.
    static QString defaultMovieDestination();
    // "<movies folder>/Glimtra HD/Temporary".
    static QString defaultTemporaryStoragePath();

    // Builds the table: first makes the temporary folder (and so the movies folder) private to
    // this user when it is missing. A folder that cannot be made is logged; the instance's
    // repair moves the setting elsewhere later.
    static QVariantMap buildDefaults();
    // buildDefaults() registered with one user-defaults object (tools and tests use their own).
    static QVariantMap registerDefaultsWith(UserDefaults& userDefaults);

    // Repairs the folder settings of the standard user defaults.
    PreferencesController();
    // Folder repair on one user-defaults object: a temporary folder that is missing, or is not
    // this user's, is replaced by the user's private temporary folder; a missing movies folder
    // by the default one. Both are written at once.
    static void repairFolders(UserDefaults& userDefaults);
    ~PreferencesController() override;

    // ---- the preferences window (made on first show from the application's pane list)
    // The main window, over which the preferences window opens (optional).
    void setMainWindow(QWidget* window);
    // Another pane list than the application's (tools and tests); before the first show.
    void setPaneList(const QVariantList& panes) { paneList_ = panes; paneListSet_ = true; }
    void showPreferences();
    bool isShowingPreferences() const { return isShowingPreferences_; }
    VMR_PrefsController* prefsController() const { return prefsController_.get(); }
    void placePreferencesWindow(QWidget* window) override;
    void prefsWindowClosed() override;

private:
    QPointer<QWidget> mainWindow_;
    QVariantList paneList_;
    bool paneListSet_ = false;
    bool isShowingPreferences_ = false;
    std::unique_ptr<VMR_PrefsController> prefsController_;
};
