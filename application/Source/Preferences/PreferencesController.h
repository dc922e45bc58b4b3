#pragma once
// Owner of the application's user-defaults table: every setting that does not live in a preset
// is registered here once per process, before any other object reads a default, so that every
// reader sees the same factory values. An instance repairs the two folder settings when their
// folders have gone.
//
// initialize() may be called from any thread and any number of times; the first call registers
// and later ones wait until it has finished. The rest is main-thread code.

#include "VMR_PrefsController.h"

#include "Observable.h"
#include "PreferenceKeys.h"

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>

class GraphableSoundRecorder;
class SoftwareUpdateController;
class QTimer;
class SoundStatisticsController;
class Statistics;
class UserDefaults;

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
    // Any thread (the Storage pane's folder walk asks it).
    bool isShowingPreferences() const { return isShowingPreferences_; }
    VMR_PrefsController* prefsController() const { return prefsController_.get(); }
    void placePreferencesWindow(QWidget* window) override;
    void prefsWindowClosed() override;

    // ---- settings changes passed on (observed from awakeFromNib() until destruction)
    void awakeFromNib();
    // Rebinds the hot keys and menu shortcuts: after "hotkeysAreGlobal" changed and when the
    // preferences window closes, so that changed shortcuts take effect.
    void setHotKeyRebinding(std::function<void()> rebind) { rebindHotKeys_ = std::move(rebind); }
    // The main window controller's reaction to "preventSleepWhileCompressing".
    void setPreventSleepChanged(std::function<void()> changed) { preventSleepChanged_ = std::move(changed); }

    // The update check of the application (not owned; may be null).
    void setUpdateController(SoftwareUpdateController* controller) { updateController_ = controller; }
    SoftwareUpdateController* updateController() const { return updateController_; }

    // ---- the beta warning, when the user switches beta updates on
    struct BetaWarningAnswer {
        bool ok = true;
        bool suppress = false; // "Don't show this warning again" ticked
    };
    using BetaWarningPrompt =
        std::function<BetaWarningAnswer(const QString& title, const QString& informative, const QString& suppressionTitle)>;
    void checkForBetaUpdates();
    // Another way to ask (tests); empty restores the dialog.
    void setBetaWarningPrompt(BetaWarningPrompt prompt) { betaPrompt_ = std::move(prompt); }
    static BetaWarningAnswer askWithDialog(const QString& title, const QString& informative, const QString& suppressionTitle);

    // ---- the sound statistics window
    // Shows it (and collects audio statistics), or closes it (and stops collecting) when shown.
    void showSyncGraph();
    bool soundGraphIsShowing() const;
    // The 2 s refresh while the window shows.
    void updateStatistics();
    void startStatsTimer();
    void stopStatsTimer();
    bool statsTimerRunning() const;
    SoundStatisticsController* statsView() const { return statsView_.get(); }
    // The current capture session's audio recorder, null when there is none or its lock is busy.
    // The window is given it without keeping it alive: once the session lets it go, the window
    // finds no names until the next refresh gives it the next recorder.
    using RecorderSource = std::function<std::shared_ptr<GraphableSoundRecorder>()>;
    void setRecorderSource(RecorderSource source) { recorderSource_ = std::move(source); }

private:
    QPointer<QWidget> mainWindow_;
    std::function<void()> rebindHotKeys_;
    std::function<void()> preventSleepChanged_;
    QList<Observable::ObserverId> observers_;
    BetaWarningPrompt betaPrompt_;
    SoftwareUpdateController* updateController_ = nullptr;
    std::unique_ptr<SoundStatisticsController> statsView_;
    std::shared_ptr<Statistics> statsShown_; // kept alive while the window has it
    std::unique_ptr<QTimer> statsUpdateTimer_;
    RecorderSource recorderSource_;
    class WeakRecorder;
    std::unique_ptr<WeakRecorder> recorderShown_; // what the window has
    QVariantList paneList_;
    bool paneListSet_ = false;
    std::atomic<bool> isShowingPreferences_{false};
    std::unique_ptr<VMR_PrefsController> prefsController_;
};
