/*
 * Builds and registers the application's default settings, repairs the two storage folders, and
 * runs the preferences window, the beta warning and the sound statistics window. Construction
 * registers the defaults before it checks the folders, because the folder settings may exist only
 * as registered defaults. The registered table is shared by the whole process and guarded by a
 * mutex. The statistics window is given raw pointers, so the controller owns the table and the
 * recorder wrapper behind them, and a timer refreshes both while the window is visible.
 */
#include "PreferencesController.h"

#include "ArchivedValues.h"
#include "GlimtraApplication.h"
#include "KeyedArchiver.h"
#include "NSWindow+VMRAdditions.h"
#include "Log.h"
#include "StandardPaths.h"
#include "UserDefaults.h"
#include "VMRException.h"
#include "VMRAVFoundationLoader.h"

#include "MasterClock.h"
#include "SoundStatisticsController.h"
#include "VMRAlert.h"
#include "VMRAudioLogging.h"
#include "LocalizedText.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <mutex>

namespace {

// Archives a sort order in the form of Cocoa's NSSortDescriptor. The class name and the three key
// strings are part of the archived format, so renaming one changes what a reader of the data
// finds.
class ArchivedSortDescriptor : public Coding {
public:
    ArchivedSortDescriptor(QString key, bool ascending, QString selector)
        : key_(std::move(key)), ascending_(ascending), selector_(std::move(selector))
    {
    }
    QString className() const override { return QStringLiteral("NSSortDescriptor"); }
    void encodeWithCoder(KeyedArchiver& coder) const override
    {
        coder.encodeString(key_, QStringLiteral("NSKey"));
        coder.encodeBool(ascending_, QStringLiteral("NSAscending"));
        coder.encodeString(selector_, QStringLiteral("NSSelector"));
    }

private:
    QString key_;
    bool ascending_;
    QString selector_;
};

// The once flag makes initialize() do its work a single time however many controllers are built;
// the mutex guards the table, which stays empty until that work is done.
std::once_flag registered;
std::mutex tableMutex;
QVariantMap table;

QVariant yes() { return QVariant(true); }
QVariant no() { return QVariant(false); }
QVariant number(qlonglong v) { return QVariant(v); }

} // namespace

QString PreferencesController::defaultMovieDestination()
{
    return StandardPaths::moviesDirectory() + QLatin1Char('/') + GlimtraApplication::kApplicationName;
}

// Lies inside the default movie folder, so both defaults move together: a movie folder of
// /home/u/Videos/App gives /home/u/Videos/App/Temporary.
QString PreferencesController::defaultTemporaryStoragePath()
{
    return defaultMovieDestination() + QStringLiteral("/Temporary");
}

// More than a table builder: each call also makes sure the default temporary folder exists. A
// failure is only logged and the path is entered all the same; repairFolders() then checks the
// folder setting in force.
QVariantMap PreferencesController::buildDefaults()
{
    const QString movies = defaultMovieDestination();
    const QString temporary = defaultTemporaryStoragePath();
    // Half-written recordings wait here: only this user may look into the folder.
    const QString problem = StandardPaths::ensurePrivateFolder(temporary);
    if (!problem.isEmpty())
        VMR_LOG_ERROR(Application, "Unable to create directory %@ due to %@", temporary, problem);

    QVariantMap d;
    // Folders, naming and storage
    d.insert(kMovieDestination, movies);
    d.insert(kTemporaryStoragePath, temporary);
    d.insert(kRecordingPrefix, QStringLiteral("GLMHD"));
    d.insert(kRecordingNamingMethod, number(1));
    d.insert(QStringLiteral("privateStorageWorkaround"), no());
    d.insert(QStringLiteral("stopRecordingWhenLowSpace"), yes());
    d.insert(QStringLiteral("lowSpaceThresholdInMb"), number(1000));
    d.insert(QStringLiteral("movieToTrash"), yes());
    d.insert(QStringLiteral("askMovieToTrashQuestion"), yes());
    // Recording behaviour and countdown
    d.insert(QStringLiteral("enableCountdown"), yes());
    d.insert(QStringLiteral("countdownTimer"), number(3));
    d.insert(QStringLiteral("countdownUsingSeconds"), yes());
    d.insert(QStringLiteral("playCountdownSounds"), yes());
    d.insert(QStringLiteral("showCountdownOnCapturedDisplays"), yes());
    d.insert(QStringLiteral("hideWindowBeforeRecording"), yes());
    d.insert(QStringLiteral("tellMeAboutDefaultWatermark"), yes());
    d.insert(QStringLiteral("playSoundWhenRecordingDone"), yes());
    d.insert(QStringLiteral("preventSleepWhileCompressing"), no());
    // Asked of the loader while the table is built, so this default can differ from one system to
    // another.
    d.insert(QStringLiteral("snapToSingleScreen"), QVariant(VMRAVFoundationLoader::availableOnThisOS()));
    // Preview and capture guide
    d.insert(QStringLiteral("capturePreview"), yes());
    d.insert(QStringLiteral("showCapturePreview"), yes());
    d.insert(QStringLiteral("maxFpsDuringPreview"), number(12));
    d.insert(QStringLiteral("showCaptureGuideInPreview"), no());
    d.insert(QStringLiteral("showCaptureGuideInRecording"), no());
    d.insert(kCaptureGuideColor,
             KeyedArchiver::archivedDataWithRootObject(std::make_shared<ArchivedColor>(0.0, 0.0, 0.0, 0.6)));
    // Overlays and capture engine
    d.insert(QStringLiteral("alwaysShowAllModifiers"), no());
    d.insert(QStringLiteral("describeClicksInKeyboardOverlay"), no());
    d.insert(QStringLiteral("vmr.correct.colour"), no());
    d.insert(QStringLiteral("useRec709"), no());
    d.insert(QStringLiteral("colourCorrection"), no());
    d.insert(QStringLiteral("gammaCorrection"), no());
    d.insert(QStringLiteral("collectStatistics"), no());
    d.insert(QStringLiteral("autoRefreshStatsView"), yes());
    d.insert(QStringLiteral("unregisterPerianComponents"), yes());
    // Hot keys: modifier masks (0x100000 Command, 0x20000 Shift) and US-layout key codes.
    d.insert(QStringLiteral("hotkeysAreGlobal"), yes());
    // Each row becomes two settings. The first gives shortcutStartRecordingFlags = 0x120000, which
    // is Command 0x100000 plus Shift 0x20000, and shortcutStartRecordingComboCode = 18. The action
    // name is therefore part of the stored keys, and renaming it would orphan what users have
    // saved.
    struct HotKey {
        const char* action;
        qlonglong flags;
        qlonglong code;
    };
    static const HotKey hotKeys[] = {
        {"shortcutStartRecording", 0x120000, 18}, {"shortcutStopRecording", 0x120000, 19},
        {"shortcutPauseResume", 0x100000, 47},    {"shortcutRetakeRecording", 0x120000, 42},
        {"shortcutAbortRecording", 0x120000, 27}, {"shortcutToggleCamera", 0x120000, 8},
        {"shortcutPushToTalk", 0, -1},
    };
    for (const HotKey& k : hotKeys) {
        d.insert(QString::fromLatin1(k.action) + QStringLiteral("Flags"), number(k.flags));
        d.insert(QString::fromLatin1(k.action) + QStringLiteral("ComboCode"), number(k.code));
    }
    // Recordings bar and hosting
    d.insert(QStringLiteral("synchronizeRecordingsWithTandrel"), yes());
    d.insert(QStringLiteral("allowQuickEdit"), yes());
    d.insert(QStringLiteral("allowControlDraggingOfLinks"), yes());
    d.insert(QStringLiteral("encodeOriginalToiPhone"), yes());
    d.insert(QStringLiteral("encodeOriginalToiPad"), yes());
    d.insert(QStringLiteral("encodeOriginalToH264"), no());
    // Warnings, windows, updates and start
    d.insert(QStringLiteral("showAudioMuxingWarning"), yes());
    d.insert(QStringLiteral("hideAssistiveDevicesWarning"), no());
    d.insert(QStringLiteral("showBetaWarning"), yes());
    d.insert(QStringLiteral("showX3100Warning"), yes());
    d.insert(QStringLiteral("checkForBetaUpdates"), yes());
    // The update feed and the maker's pages (settings, so that a moved site needs no new build).
    d.insert(QStringLiteral("SUFeedURL"), QStringLiteral("https://www.velmarook.com/updates/glimtrahd-linux.xml"));
    // Nothing goes out to the network until the user asks for automatic checks (Update pane).
    d.insert(QStringLiteral("SUEnableAutomaticChecks"), no());
    d.insert(QStringLiteral("downloadPageURL"), QStringLiteral("https://www.velmarook.com/glimtra-hd/download"));
    d.insert(QStringLiteral("documentationURL"), QStringLiteral("https://download.velmarook.com/manuals/Glimtra%20HD%20Plus%20Manual.pdf"));
    d.insert(QStringLiteral("videoTutorialsURL"), QStringLiteral("https://help.velmarook.com/glimtra-hd/tutorials"));
    d.insert(QStringLiteral("forumsURL"), QStringLiteral("https://forums.velmarook.com/"));
    d.insert(QStringLiteral("helpSiteURL"), QStringLiteral("https://help.velmarook.com/"));
    d.insert(QStringLiteral("websiteURL"), QStringLiteral("https://www.velmarook.com/"));
    d.insert(QStringLiteral("supportRequestURL"), QStringLiteral("https://www.velmarook.com/support/request"));
    d.insert(QStringLiteral("kLearnAboutHostingURL"), QStringLiteral("https://help.velmarook.com/hosting"));
    d.insert(QStringLiteral("showIconInDock"), yes());
    d.insert(QStringLiteral("showStatusInMenuBar"), yes());
    d.insert(QStringLiteral("timerWindowOpen"), yes());
    d.insert(QStringLiteral("firstTimeStarted"), yes());
    d.insert(QStringLiteral("promptToSaveChanges"), no());
    // Where crash reports go (only ever HTTPS; see VMRCrashReporter).
    d.insert(QStringLiteral("CRASH_REPORT_CGI_URL"), QStringLiteral("https://www.velmarook.com/crashreport/submit.cgi"));
    d.insert(kLoggingEnabledDefault, no());
    QVariantList sort;
    // A list of one descriptor: by name, ascending, compared without regard to case. The list
    // itself is the root of the archive, so a reader has to expect a list and not a single
    // descriptor.
    sort.append(QVariant::fromValue<CodingPtr>(
        std::make_shared<ArchivedSortDescriptor>(QStringLiteral("name"), true, QStringLiteral("caseInsensitiveCompare:"))));
    d.insert(kPresetSortDescriptors, KeyedArchiver::archivedDataWithRootValue(sort));
    return d;
}

// Returns the very map it registered, so that initialize() can keep it without building the table,
// and touching the disk, a second time.
QVariantMap PreferencesController::registerDefaultsWith(UserDefaults& userDefaults)
{
    const QVariantMap d = buildDefaults();
    userDefaults.registerDefaults(d);
    return d;
}

void PreferencesController::initialize()
{
    std::call_once(registered, [] {
        const QVariantMap d = registerDefaultsWith(UserDefaults::standard());
        // Taken only after the table is built and registered, so a concurrent defaults() does not
        // wait for the folder work; it finds the table empty and builds its own.
        std::lock_guard lock(tableMutex);
        table = d;
    });
}

// Returns a copy of the registered table. Before initialize() has filled it, a fresh table is
// built for the caller but neither registered nor kept. The inner block releases the mutex before
// that, as building touches the disk.
QVariantMap PreferencesController::defaults()
{
    {
        std::lock_guard lock(tableMutex);
        if (!table.isEmpty())
            return table;
    }
    return buildDefaults();
}

PreferencesController::PreferencesController()
{
    initialize();
    repairFolders(UserDefaults::standard());
}

// The two folders are held to different standards: the temporary one must pass isOwnFolder(),
// while the movie folder only has to be an existing directory, and a link to a directory counts
// because QFileInfo follows links. Each replacement is synchronized at once.
void PreferencesController::repairFolders(UserDefaults& userDefaults)
{
    // A folder that belongs to someone else (a link planted where ours was, a shared folder) is
    // as good as missing: recordings must never be written where another user can read or swap
    // them, so the fallback is this user's private temporary folder, never the shared one.
    if (!StandardPaths::isOwnFolder(userDefaults.stringForKey(kTemporaryStoragePath))) {
        VMR_LOG_WARN(Application, "Resetting temporaryStoragePath because it doesn't exist");
        try {
            // If temporaryDirectory() throws, setObject() is never reached and the old setting
            // stays in place.
            userDefaults.setObject(kTemporaryStoragePath, StandardPaths::temporaryDirectory());
            userDefaults.synchronize();
        } catch (const VMRException& e) {
            // Start-up goes on; a recording then fails with this reason instead of writing
            // somewhere unsafe.
            VMR_LOG_ERROR(Application, "No private temporary folder: %@", e.description());
        }
    }
    if (!QFileInfo(userDefaults.stringForKey(kMovieDestination)).isDir()) {
        VMR_LOG_WARN(Application, "Resetting movieDestination because it doesn't exist");
        // The default temporary folder lies directly inside this one, so where buildDefaults()
        // managed to create that, this folder exists too.
        userDefaults.setObject(kMovieDestination, defaultMovieDestination());
        userDefaults.synchronize();
    }
}

// The recorder as the sound statistics window sees it: its names while the recorder lives, none
// once it has gone.
class PreferencesController::WeakRecorder : public GraphableSoundRecorder {
public:
    explicit WeakRecorder(const std::shared_ptr<GraphableSoundRecorder>& recorder) : recorder_(recorder) {}
    // Compares live recorders and not remembered addresses. Once the wrapped recorder has gone,
    // lock() gives null, which matches no living recorder, so a new one placed at the same address
    // still gets a new wrapper.
    bool isFor(const std::shared_ptr<GraphableSoundRecorder>& recorder) const { return recorder_.lock() == recorder; }

    QString microphoneDeviceName() const override { return ask(&GraphableSoundRecorder::microphoneDeviceName); }
    QStringList micSampleChartNames() const override { return ask(&GraphableSoundRecorder::micSampleChartNames); }
    QStringList micQueueChartNames() const override { return ask(&GraphableSoundRecorder::micQueueChartNames); }
    QStringList systemSampleChartNames() const override { return ask(&GraphableSoundRecorder::systemSampleChartNames); }
    QStringList systemQueueChartNames() const override { return ask(&GraphableSoundRecorder::systemQueueChartNames); }

private:
    // Holds a shared_ptr for the length of the question, so the recorder cannot be destroyed
    // halfway through its answer. Once it has gone the answer is T(), an empty string or an empty
    // list.
    template <typename T>
    T ask(T (GraphableSoundRecorder::*question)() const) const
    {
        const std::shared_ptr<GraphableSoundRecorder> recorder = recorder_.lock();
        return recorder ? (recorder.get()->*question)() : T();
    }

    std::weak_ptr<GraphableSoundRecorder> recorder_;
};

// The order matters. The observers capture this and go first, then the timer that updates the
// window, then the window, and only then the recorder wrapper it has a raw pointer to. The
// statistics table is a member and is released after this body has run.
PreferencesController::~PreferencesController()
{
    for (Observable::ObserverId id : observers_)
        UserDefaults::standard().removeObserver(id);
    stopStatsTimer();
    statsView_.reset();
    recorderShown_.reset();
}

// Adds the observers once; a second call finds the list filled and returns. Each callback is
// tested when its notice arrives and not here, so it may be set after this call. The ids are kept
// because the destructor has to remove observers that capture this.
void PreferencesController::awakeFromNib()
{
    if (!observers_.isEmpty())
        return;
    UserDefaults& d = UserDefaults::standard();
    observers_.append(d.addObserver(
        QStringLiteral("hotkeysAreGlobal"), [this](const Observable::Change&) {
            if (rebindHotKeys_)
                rebindHotKeys_();
        },
        Observable::ObserveOnMainThread));
    observers_.append(d.addObserver(
        QStringLiteral("preventSleepWhileCompressing"), [this](const Observable::Change&) {
            if (preventSleepChanged_)
                preventSleepChanged_();
        },
        Observable::ObserveOnMainThread));
}

namespace {
} // namespace

PreferencesController::BetaWarningAnswer PreferencesController::askWithDialog(const QString& title, const QString& informative,
                                                                              const QString& suppressionTitle)
{
    // Without a screen to show a dialog on (tests, headless runs) the alert's script answers.
    const QString platform = QGuiApplication::platformName();
    if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal")) {
        const int answer = VMRAlert::alertWithMessageText(title, text("OK"), text("Cancel"), QString(), informative)->runModal();
        // The scripted alert has no suppression box, so this path reports it as not ticked and the
        // warning stays enabled.
        return {answer == VMRAlert::kAlertDefaultReturn, false};
    }
    QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::Ok | QMessageBox::Cancel, VMRAlert::parentForAlerts());
    box.setInformativeText(informative);
    box.setDefaultButton(QMessageBox::Ok);
    // Made on the heap because setCheckBox() hands it to the message box, which deletes it; its
    // state must be read before box goes out of scope.
    auto* suppress = new QCheckBox(suppressionTitle);
    box.setCheckBox(suppress);
    const bool ok = box.exec() == QMessageBox::Ok;
    return {ok, suppress->isChecked()};
}

// Asks through betaPrompt_ when one is set, otherwise through the dialog. The two answers are
// stored independently: Cancel switches beta checks off, and the ticked box silences the warning
// whichever button was used. OK with the box ticked leaves checkForBetaUpdates alone and sets
// showBetaWarning to false, so the next call returns at once; Cancel without it switches the
// checks off and asks again next time.
void PreferencesController::checkForBetaUpdates()
{
    UserDefaults& d = UserDefaults::standard();
    if (!d.boolForKey(QStringLiteral("showBetaWarning")))
        return;
    const QString informative = text(
        "Betas are not for everyone. Please only enable with this in mind:\r\n\r\n1) It may upgrade your existing Glimtra HD settings and "
        "prevent you from running a previous version.\r\n2) It may not work at all on your system\r\n\r\nWe do try our best to make "
        "them usable, but their very nature is that they are not as widely tested.\r\n\r\nPlease click Cancel if this isn't your cup of tea");
    const BetaWarningAnswer answer = (betaPrompt_ ? betaPrompt_ : askWithDialog)(text("Living on the edge!"), informative,
                                                                                text("Don't show this warning again"));
    if (!answer.ok)
        d.setBool(QStringLiteral("checkForBetaUpdates"), false);
    d.setBool(QStringLiteral("showBetaWarning"), !answer.suppress);
}

// The order of the tests matters: the view must exist before it is asked anything, and window() is
// used only once the window is loaded.
bool PreferencesController::soundGraphIsShowing() const
{
    return statsView_ && statsView_->isWindowLoaded() && statsView_->window()->isVisible();
}

// Toggles by the window's actual visibility and not by a flag, so a window closed in some other
// way is shown again by the next call. The view is created on first use and kept afterwards;
// hiding only closes its window.
void PreferencesController::showSyncGraph()
{
    if (!statsView_) {
        // The view receives a bare pointer, so the shared pointer is stored in the member first to
        // keep the table alive.
        statsShown_ = MasterClock::defaultClock().stats();
        statsView_ = std::make_unique<SoundStatisticsController>(statsShown_.get());
    }
    if (soundGraphIsShowing()) {
        VMRAudioLogging::setCollectStatistics(false);
        statsView_->close();
        stopStatsTimer();
    } else {
        // Switched on before the window appears, so collecting is already under way when it is
        // first seen.
        VMRAudioLogging::setCollectStatistics(true);
        statsView_->showWindow();
        startStatsTimer();
    }
}

// Drops a running timer first, so repeated starts never leave two. The first refresh comes 2000 ms
// after the start and not immediately.
void PreferencesController::startStatsTimer()
{
    stopStatsTimer();
    statsUpdateTimer_ = std::make_unique<QTimer>();
    statsUpdateTimer_->setInterval(2000);
    // The lambda captures this without a context object; the connection ends with the timer, which
    // this object owns and the destructor resets.
    QObject::connect(statsUpdateTimer_.get(), &QTimer::timeout, [this] { updateStatistics(); });
    statsUpdateTimer_->start();
}

void PreferencesController::stopStatsTimer() { statsUpdateTimer_.reset(); }

bool PreferencesController::statsTimerRunning() const { return statsUpdateTimer_ && statsUpdateTimer_->isActive(); }

// One refresh of the visible window, run by the timer. The visibility test also guarantees that
// statsView_ is set for the rest of the method. The recorder is asked for anew each time, so a
// recorder that starts, ends or is replaced is picked up at the next tick.
void PreferencesController::updateStatistics()
{
    if (!soundGraphIsShowing())
        return;
    MasterClock& clock = MasterClock::defaultClock();
    clock.asTable();
    const std::shared_ptr<GraphableSoundRecorder> recorder = recorderSource_ ? recorderSource_() : nullptr;
    if (!recorder) {
        // The view lets go of the wrapper before the wrapper is destroyed; the other way round it
        // would hold a dangling pointer.
        statsView_->setRecorder(nullptr);
        recorderShown_.reset();
    } else if (!recorderShown_ || !recorderShown_->isFor(recorder)) {
        // Built only when the recorder has changed, so the view keeps the same wrapper from tick
        // to tick. The new one is handed to the view before the move assignment deletes the old
        // one, so the view never points to a freed wrapper.
        auto shown = std::make_unique<WeakRecorder>(recorder);
        statsView_->setRecorder(shown.get());
        recorderShown_ = std::move(shown);
    }
    // A reset of the clock starts a new table; the window moves to it, the old one stays alive
    // until then.
    statsShown_ = clock.stats();
    statsView_->setStats(statsShown_.get());
}

void PreferencesController::showPreferences()
{
    // The window controller is created on the first call and reused, so the pane list is settled
    // then and a later change of it has no effect here. The separate flag lets a deliberately
    // empty list count as set.
    if (!prefsController_) {
        prefsController_ = std::make_unique<VMR_PrefsController>(
            paneListSet_ ? paneList_ : VMR_PrefsController::applicationPaneList(), this);
        prefsController_->setDelegate(this);
        prefsController_->setUsesTexturedWindow(false);
        prefsController_->setAlwaysOpensCentered(false);
    }
    // Set before the window is shown, so code that runs during the showing already sees it;
    // prefsWindowClosed() clears it.
    isShowingPreferences_ = true;
    prefsController_->showPreferencesWindow();
}

// Without a main window there is nothing to centre over, and the window stays where it is.
void PreferencesController::placePreferencesWindow(QWidget* window)
{
    if (mainWindow_)
        NSWindowVMRAdditions::centerOverWindow(window, mainWindow_);
}

void PreferencesController::prefsWindowClosed()
{
    // Cleared before the rebinding, so a callback that asks whether the preferences are showing
    // gets false.
    isShowingPreferences_ = false;
    // Shortcuts changed in the window take effect now.
    if (rebindHotKeys_)
        rebindHotKeys_();
}

void PreferencesController::setMainWindow(QWidget* window) { mainWindow_ = window; }
