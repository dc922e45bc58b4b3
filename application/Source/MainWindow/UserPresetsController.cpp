/*
 * Builds the main window with its menus, toolbar and settings panes, and keeps them in step with
 * the selected preset and the user defaults. awakeFromNib() assembles the window once;
 * applicationStarted() then loads the presets, selects one, brings the panels to their stored
 * state and starts the capture session. The panel commands flip a default and let a matching
 * make...Visible() method read it back. Record state lives in plain members whose setters update
 * the controls and announce the keys that depend on them. Callbacks registered with longer-lived
 * objects hold a weak reference to alive_ and do nothing once it has expired.
 */
#include "UserPresetsController.h"
#include "VMRAlert.h"

#include "PresetsEditorController.h"

#include "AllAdvancedOptionsViewController.h"
#include "CVPBPreviewController.h"
#include "CameraController.h"
#include "CameraWatch.h"
#include "Cameras.h"
#include "CaptureAreaSelection.h"
#include "CaptureSettingsController.h"
#include "DesktopBackground.h"
#include "GlimtraAppDelegate.h"
#include "MainWindowSettingsPanel.h"
#include "MediaBrowserController.h"
#include "SettingsPanes.h"
#include "NSButton+VMRLayerGoodness.h"
#include "MicrophoneSettingsController.h"
#include "VMRNSViewController.h"
#include "OutputSettingsController.h"
#include "GlimtraPropertiesPanelTracker.h"
#include "MainWindowPaneHost.h"
#include "IntegerRectangles.h"
#include "NSScreen+FrameUnion.h"
#include "SelectionLayer.h"
#include "Log.h"
#include "MainWindow.h"
#include "NotificationCenter.h"
#include "Preset.h"
#include "PreviewView.h"
#include "Startup.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "VMRAnimatedTwoPaneView.h"
#include "VMRSegmentedControl.h"
#include "VMRTabView.h"
#include "VMRToolbar.h"
#include "VMRToolbarButtonCell.h"
#include "LegacyOpenGLGraphics.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "ScreenGrabber.h"
#include "SFDriverInstall.h"
#include "TitleRoom.h"
#include "UndoManager.h"
#include "VMRAlert.h"
#include "VMRUndoManager.h"
#include "WidthHeightController.h"
#include "LocalizedText.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <QWindow>

#include <algorithm>

#include <cmath>

namespace {

// Room on either side of the advanced pane's tab labels.
constexpr int kAdvancedSegmentMargin = 12;

UserDefaults& defaults() { return UserDefaults::standard(); }

// Calls back when the window is closed by its own close button (the program only hides it).
class OnClose : public QObject {
public:
    // The filter is a named child of the window, which both ties its life to the window and marks
    // the window as watched. A second call for the same window finds that child and does nothing,
    // so the first callback stays in force and a close is reported once.
    static void watch(QWidget* window, std::function<void()> closed)
    {
        if (window && !window->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly))
            window->installEventFilter(new OnClose(window, std::move(closed)));
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The callback waits for the next turn of the event loop, so that it does not hide or
        // change the window in the middle of its close event. The timer has this object as its
        // context: if the window is destroyed first, the callback is dropped.
        if (event->type() == QEvent::Close && event->isAccepted())
            QTimer::singleShot(0, this, closed_);
        return false;
    }

private:
    static constexpr const char* kName = "glimtraOnClose";
    OnClose(QWidget* window, std::function<void()> closed) : QObject(window), closed_(std::move(closed)) { setObjectName(QLatin1String(kName)); }
    std::function<void()> closed_;
};

// The controls whose texts decide the advanced pane's width.
bool isClassWeAreInterestedIn(const QWidget* w)
{
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) || qobject_cast<const QLineEdit*>(w);
}

QString applicableTextFor(const QWidget* w)
{
    if (auto* b = qobject_cast<const QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<const QLabel*>(w))
        return l->text();
    if (auto* e = qobject_cast<const QLineEdit*>(w))
        return e->text();
    return {};
}

// The control with the longest text below the view, the first found winning ties.
const QWidget* findLongestTextField(const QWidget* view, qsizetype* length)
{
    // The caller starts the length at -1, so that even a control with an empty text (length 0)
    // counts as found. Length is in characters, not in pixels, which makes the result an estimate
    // of the widest text.
    const QWidget* best = nullptr;
    for (QObject* child : view->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w)
            continue;
        const QWidget* found = nullptr;
        qsizetype len = -1;
        // A widget with child widgets is searched through and its own text is not counted; only
        // the innermost widgets compete. The recursion starts with its own length of -1, and its
        // winner is then compared with the best found so far at this level.
        if (!w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty()) {
            found = findLongestTextField(w, &len);
        } else if (isClassWeAreInterestedIn(w)) {
            found = w;
            len = applicableTextFor(w).size();
        }
        if (found && len > *length) {
            best = found;
            *length = len;
        }
    }
    return best;
}

} // namespace

UserPresetsController::UserPresetsController(GlimtraAppDelegate* delegate, Startup* lifecycle)
    : delegate_(delegate), lifecycle_(lifecycle)
{
    if (delegate_)
        delegate_->setUserPresetsController(this);
    if (lifecycle_)
        lifecycle_->setUserController(this);
    // The tracker and the pane host exist from construction on, because observersEnabled() reads
    // the tracker without a null test and the panes made later are given the host.
    tracker_ = new GlimtraPropertiesPanelTracker(this);
    paneHost_ = std::make_unique<MainWindowPaneHost>(*this);
    // The undo steps of the toggle commands name these selectors, so a name registered here and
    // the one passed to registerUndoWithTarget() must stay the same, colon included.
    registerSelector(QStringLiteral("toggleAdvancedWindow:"), [this](const QVariant&) { toggleAdvancedWindow(); });
    registerSelector(QStringLiteral("togglePerformanceWindow:"), [this](const QVariant&) { togglePerformanceWindow(); });
    registerSelector(QStringLiteral("modificationItemSelected:"), [this](const QVariant& tag) { modificationItemSelected(tag.toInt()); });
    // The output pane is made later, in createSettingsPanes(), so it is looked up when the
    // selector is called and not when it is registered.
    registerSelector(QStringLiteral("changeOutputVideoOptions:"), [this](const QVariant&) {
        if (outputSettings_)
            outputSettings_->chooseVideoFormat();
    });
    registerSelector(QStringLiteral("setSpecificOutputSize:"), [this](const QVariant&) { setSpecificOutputSize(); });
    registerSelector(QStringLiteral("setSpecificCaptureSize:"), [this](const QVariant&) { setSpecificCaptureSize(); });
    registerSelector(QStringLiteral("toggleMediaBrowser:"), [this](const QVariant&) { toggleMediaBrowser(); });
}

UserPresetsController::~UserPresetsController()
{
    // The editor works on this controller's presets and lets go of it when it goes.
    presetsEditor_.reset();
    // The loaders work in the background: the delegate is cleared first so that they no longer
    // report to this controller, then they are waited for before the rest is taken apart.
    if (outputDefaults_) {
        outputDefaults_->setDelegate(nullptr);
        outputDefaults_->waitForLoaders();
    }
    presets_.removeObservers();
    if (camerasObserver_)
        Cameras::defaultCameras().removeObserver(camerasObserver_);
    // Slots that awakeFromNib() never filled hold zero and are skipped, as when the graphics check
    // failed before the observers were added.
    for (quint64 id : defaultsObservers_) {
        if (id)
            defaults().removeObserver(id);
    }
    if (willTerminateToken_)
        NotificationCenter::defaultCenter().removeObserver(willTerminateToken_);
    capture_.reset();
    delete compressionPreview_;
    // Another controller may have taken this one's place at the delegate; its registration is left
    // alone.
    if (delegate_ && delegate_->userPresetsController() == this)
        delegate_->setUserPresetsController(nullptr);
    // The panes go before the window that holds their views.
    delete settingsPanel_;
    delete captureSettings_;
    delete micSettings_;
    delete outputSettings_;
    delete window_;
}

SettingsPaneHost* UserPresetsController::paneHost() const { return paneHost_.get(); }

bool UserPresetsController::observersEnabled() const { return tracker_->observersEnabled(); }

// Tokens count up and are not handed out again, so a stale token cannot remove an observer that
// was added later.
quint64 UserPresetsController::addCaptureObserver(std::function<void()> callback)
{
    const quint64 token = nextCaptureObserver_++;
    captureObservers_.insert(token, std::move(callback));
    return token;
}

void UserPresetsController::removeCaptureObserver(quint64 token) { captureObservers_.remove(token); }

PreviewView* UserPresetsController::previewView() const { return window_ ? window_->previewView : nullptr; }

QList<QAction*> UserPresetsController::mainMenuActions() const
{
    return window_ ? window_->mainMenuActions() : QList<QAction*>();
}

void UserPresetsController::announce(const QString& key)
{
    // Call this after the member has changed: the value is read now and passed as both old and
    // new. Observers learn that the key changed and what it is now, but not what it was before.
    const QVariant v = valueForKey(key);
    didChangeValueForKey(key, v, v);
}

void UserPresetsController::whileAliveOnMainThread(std::function<void()> fn)
{
    // The lambda holds a weak pointer, which does not prolong the controller's life. It is tested
    // when the lambda runs on the main thread, where the controller is also destroyed, so it
    // cannot go away between the test and the call.
    const std::weak_ptr<int> alive = alive_;
    performOnMainThread([alive, fn = std::move(fn)] {
        if (!alive.expired())
            fn();
    }, false);
}

bool UserPresetsController::flipDefault(const QString& key)
{
    const bool now = !defaults().boolForKey(key);
    defaults().setBool(key, now);
    return now;
}

// True from the start of a recording until the capture reports its preroll as completed. Without a
// capture object it is false, even while recording_ is set.
bool UserPresetsController::prerolling() const { return recording_ && capture_ && !capture_->prerollCompleted(); }

QVariant UserPresetsController::valueForKey(const QString& key) const
{
    // These keys are answered from members or worked out on the spot; other keys go to the base
    // class. A key that is worked out has no setter to announce it, so whoever changes one of its
    // inputs must announce it too.
    if (key == QLatin1String("recording"))
        return recording_;
    if (key == QLatin1String("paused"))
        return paused_;
    if (key == QLatin1String("prerolling"))
        return prerolling();
    if (key == QLatin1String("recordButtonEnabled"))
        return recordButtonEnabled_;
    // Not the same as recordButtonEnabled: this one also turns false while a recording runs or the
    // capture area is being set. With the button enabled and recording_ true, recordButtonEnabled
    // is true and recordingButtonEnabled is false.
    if (key == QLatin1String("recordingButtonEnabled"))
        return recordButtonEnabled_ && !recording_ && !settingCaptureArea();
    if (key == QLatin1String("captureIsThrottled"))
        return captureIsThrottled_;
    if (key == QLatin1String("settingCaptureArea"))
        return settingCaptureArea();
    if (key == QLatin1String("cameraAvailable"))
        return cameraAvailable();
    if (key == QLatin1String("cameraAvailableAndOn"))
        return cameraAvailableAndOn();
    return Observable::valueForKey(key);
}

// ---------------------------------------------------------------------------------------------
// Assembly

void UserPresetsController::awakeFromNib()
{
    if (assembled_)
        return;
    // Set before the work begins, so that a call made from within the assembly, or a later one,
    // returns at once and no second window is made.
    assembled_ = true;
    window_ = new MainWindow;
    MainWindow& w = *window_;
    w.setWindowTitle(Startup::applicationName());
    w.toolbar->setDelegate(this);

    // Only the button that leads to the other state is shown: with the preview on, the button that
    // turns it on is hidden, and the other way round.
    if (showPreview()) {
        w.previewOnButton->hide();
        changeFromAdvancedControlsToPreview();
    } else {
        w.previewOffButton->hide();
        changeFromPreviewToAdvancedControls();
    }
    // Part of the program's start: a window made without the start-up object skips it.
    if (lifecycle_ && !checkColourCorrection())
        return;

    w.uploadMenu->addAction(text("Looking for upload services..."))->setEnabled(false);
    capturePipelineShutdownCompleted_ = true;
    outputDefaults_ = std::make_unique<OutputDefaults>();
    outputDefaults_->setDelegate(this);

    createSettingsPanes();

    willTerminateToken_ = NotificationCenter::defaultCenter().addObserver(
        kApplicationWillTerminate, nullptr, [this](const Notification&) { aboutToQuit(); });

    // The handler also receives the defaults and the camera list, so the key paths tell the
    // sources apart: "selection..." comes from the presets, "defaults.<key>" from the defaults
    // below, and "camerasLoaded" from the cameras.
    presets_.addObserver(observablePaths(), [this](const QString& keyPath) { observeValueForKeyPath(keyPath); });

    const std::weak_ptr<int> alive = alive_;
    // The weak pointer guards against a change that was already queued for the main thread when
    // the controller was destroyed; removing the observer in the destructor does not need to catch
    // that one.
    auto onDefault = [this, alive](const QString& key) {
        return defaults().addObserver(key, [this, alive, key](const Observable::Change&) {
            if (!alive.expired())
                observeValueForKeyPath(QStringLiteral("defaults.") + key);
        }, Observable::ObserveOnMainThread);
    };
    defaultsObservers_[0] = onDefault(QStringLiteral("activeGrabberRenderer"));
    defaultsObservers_[1] = onDefault(QStringLiteral("capturePreview"));
    defaultsObservers_[2] = onDefault(QStringLiteral("hideAssistiveDevicesWarning"));
    // The windows' own close boxes turn these off too: the View menu follows, whatever the panes
    // are doing.
    auto retitle = [alive](const QString& key, std::function<void()> follow) {
        return defaults().addObserver(key, [alive, follow](const Observable::Change&) {
            if (!alive.expired())
                follow();
        }, Observable::ObserveOnMainThread);
    };
    defaultsObservers_[3] = retitle(QStringLiteral("showPerformancePanel"), [this] { makePerformancePanelVisible(); });
    defaultsObservers_[4] = retitle(QStringLiteral("timerPanelVisible"), [this] { makeTimerPanelVisible(); });

    // The window is centred on the first start only, since the default is cleared right after.
    // With 1920 x 1040 available at the origin, the centre is (959, 519), and a window of 800 x
    // 600 is moved to (559, 219).
    if (defaults().boolForKey(QStringLiteral("firstTimeStarted"))) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect avail = screen->availableGeometry();
            w.move(avail.center() - QPoint(w.width() / 2, w.height() / 2));
        }
        defaults().setBool(QStringLiteral("firstTimeStarted"), false);
    }

    // The setting counts as given when it holds any value at all, so even a stored false keeps the
    // items in the menu.
    if (!defaults().objectForKey(QStringLiteral("killMenu")).isValid()) {
        // The stress-test items sit after the separator; without the setting they are not offered.
        const QList<QAction*> items = w.debugMenu->actions();
        // The flag is raised before the removal test, so the separator itself goes together with
        // the items after it. The loop runs over a copy of the action list and is not disturbed by
        // the removals.
        bool after = false;
        for (QAction* a : items) {
            if (a == w.killMenuSeparator)
                after = true;
            if (after)
                w.debugMenu->removeAction(a);
        }
    }

    // Closing the main window asks the whole application to quit. The handler answers whether the
    // delegate is then terminating, so a quit that was turned down is reported as false; without a
    // delegate the answer is true.
    w.setCloseHandler([this] {
        if (delegate_) {
            delegate_->terminate();
            return delegate_->terminating();
        }
        return true;
    });
    w.setVisibilityHandlers([this] { windowBeingHidden(); }, [this] { windowBeingShown(); });
    w.setResizeHandler([this] {
        if (recording_ || !capture_)
            return;
        // Starting a running single-shot timer begins its interval again, so a drag that sends
        // many resizes leads to one rebuild, a second after the last of them. The timer is created
        // below the handler and looked up only when a resize comes in with a capture present.
        resizeRebuildTimer_->start();
    });
    resizeRebuildTimer_ = new QTimer(this);
    resizeRebuildTimer_->setSingleShot(true);
    resizeRebuildTimer_->setInterval(1000);
    connect(resizeRebuildTimer_, &QTimer::timeout, this, [this] {
        // Tested again, because a recording can start or the capture can go away during the second
        // of waiting; the pipeline is not rebuilt under a running recording.
        if (capture_ && !recording_)
            capture_->schedulePipelineRebuildInFuture();
    });

    connectActions();
    toolbarSizeChanged();
}

void UserPresetsController::createSettingsPanes()
{
    MainWindow& w = *window_;
    // One desktop cover is shared by the capture pane here, the page with all settings and the
    // separate settings panel, so that they act on the same cover.
    desktopCover_ = std::make_shared<DesktopBackground>();
    captureSettings_ = new CaptureSettingsController(desktopCover_, this);
    outputSettings_ = new OutputSettingsController(this);
    micSettings_ = new MicrophoneSettingsController(paneHost_.get(), this);
    w.previewAndProperties->setRhsWidth(calculateWidthForAdvanced(w.advancedTabView));
    VMRTabViewController& tabs = *w.advancedTabViewController;
    // The tab view is emptied before the panes go in. From then on, tab and segment of a pane have
    // the same index, so the order of the list below sets both.
    tabs.awakeFromNib();
    tabs.removeExistingTabs();
    const QList<QPair<VMRNSViewController*, QString>> panes{{captureSettings_, text("Capture")},
                                                            {micSettings_, text("Microphone and Computer audio")},
                                                            {outputSettings_, text("Output settings")}};
    w.advancedSegment->setSegmentCount(int(panes.size()));
    for (int i = 0; i < int(panes.size()); ++i) {
        tabs.addTabItem(panes[i].first->view(), panes[i].second);
        w.advancedSegment->setLabel(panes[i].second, i);
        // The label's own width plus 16 for the space around it. These widths are added up below
        // to find how wide the pane has to be.
        w.advancedSegment->setWidth(QFontMetricsF(w.advancedSegment->font()).horizontalAdvance(panes[i].second) + 16, i);
    }
    tabs.selectTabItem(text("Capture"));
    // Wide enough for the longest text, the tab labels side by side and the widest pane's own
    // layout, so that no label or description is cut.
    int width = calculateWidthForAdvanced(w.advancedTabView);
    double labels = 0;
    for (int i = 0; i < w.advancedSegment->segmentCount(); ++i)
        labels += w.advancedSegment->widthForSegment(i);
    // The sum is rounded up before the margin is added: segments of 70.4, 230.2 and 110.1 make
    // 410.7, so 411 and 12 ask for a pane of at least 423. Here the 800 limit of
    // clampAdvancedWidth() does not apply.
    width = std::max(width, int(std::ceil(labels)) + kAdvancedSegmentMargin);
    for (const auto& pane : panes)
        width = std::max(width, pane.first->view()->sizeHint().width());
    w.previewAndProperties->setRhsWidth(width);
    VMR_LOG_VERBOSE(Application, "View is %@, Selected %ld, Items %ld", w.advancedTabView->objectName(),
                    long(w.advancedTabView->indexOfSelectedTabViewItem()), long(w.advancedTabView->numberOfTabViewItems()));
    tracker_->addController(captureSettings_);
    tracker_->addController(micSettings_);
    tracker_->addController(outputSettings_);
    // The advanced controls' page shows the same settings side by side, on the same preset.
    allPropertiesView_ = new AllAdvancedOptionsViewController(paneHost_.get(), desktopCover_, nullptr, w.propertiesView);
    allPropertiesView_->setObjectName(QStringLiteral("allPropertiesView"));
    allPropertiesView_->awakeFromNib();
    auto* page = new QVBoxLayout(w.propertiesView);
    page->setContentsMargins(0, 0, 0, 0);
    page->addWidget(allPropertiesView_);
    tracker_->addController(allPropertiesView_->captureSettings());
    tracker_->addController(allPropertiesView_->micSettings());
    tracker_->addController(allPropertiesView_->outputSettings());
    // The bindings are added once both sets of three pane controllers are registered, so that the
    // tabs and the page with all settings follow the same preset.
    tracker_->addBindings();

    const std::weak_ptr<int> alive = alive_;
    camerasObserver_ = Cameras::defaultCameras().addObserver(QStringLiteral("cameras"), [this, alive](const Observable::Change&) {
        if (!alive.expired())
            observeValueForKeyPath(QStringLiteral("camerasLoaded"));
    }, Observable::ObserveOnMainThread);
    cameraWatch_ = new CameraWatch(this);
    // Watching is a convenience: if it cannot start, the program goes on with a warning.
    if (!cameraWatch_->start([this](bool, const QString&) { captureSystemChanged(); }))
        VMR_LOG_WARN(Application, "Cameras that are plugged in or out are not seen: udev cannot be reached");
}

void UserPresetsController::connectActions()
{
    MainWindow& w = *window_;
    connect(w.quitAction, &QAction::triggered, this, [this] {
        if (delegate_)
            delegate_->terminate();
    });
    connect(w.aboutAction, &QAction::triggered, this, [this] {
        const QString name = Startup::applicationName();
        QMessageBox about(QMessageBox::NoIcon, name, stringWithFormat("%@ %@", name, QCoreApplication::applicationVersion()),
                          QMessageBox::Ok, window_);
        about.setIconPixmap((window_ ? window_->windowIcon() : QApplication::windowIcon()).pixmap(64, 64));
        // The box sizes itself to its text: a row across its grid keeps room for the whole title
        // in the window manager's title bar.
        if (auto* grid = qobject_cast<QGridLayout*>(about.layout()))
            grid->addItem(new QSpacerItem(TitleRoom::widthFor(about, name), 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0,
                          1, grid->columnCount());
        about.exec();
    });
    // The edit menu undoes through the application's one history.
    auto history = [] { return GlimtraAppDelegate::historyFromDelegate(); };
    // The history is asked for at each use and tested for null and for something to undo, because
    // the action's key works even while the menu's item has not been brought up to date.
    connect(w.undoAction, &QAction::triggered, this, [history] {
        if (UndoManager* u = history(); u && u->canUndo())
            u->undo();
    });
    connect(w.redoAction, &QAction::triggered, this, [history] {
        if (UndoManager* u = history(); u && u->canRedo())
            u->redo();
    });
    connect(w.editMenu, &QMenu::aboutToShow, this, [this, history] {
        UndoManager* u = history();
        window_->undoAction->setEnabled(u && u->canUndo());
        window_->redoAction->setEnabled(u && u->canRedo());
    });
    // Shown closed, the items keep their keys: the history may have grown since.
    connect(w.editMenu, &QMenu::aboutToHide, this, [this] {
        window_->undoAction->setEnabled(true);
        window_->redoAction->setEnabled(true);
    });
    connect(w.advancedMenu, &QAction::triggered, this, [this] { toggleAdvancedWindow(); });
    connect(w.performanceMenu, &QAction::triggered, this, [this] { togglePerformanceWindow(); });
    connect(w.timerMenu, &QAction::triggered, this, [this] { toggleTimerWindow(); });
    connect(w.settingsPanelMenu, &QAction::triggered, this, [this] { toggleSettingsPanel(); });
    connect(w.compressionPreviewMenu, &QAction::triggered, this, [this] { toggleCompressionPreview(); });
    connect(w.mediaBrowserMenu, &QAction::triggered, this, [this] { toggleMediaBrowser(); });
    connect(w.forceRebuildAction, &QAction::triggered, this, [this] { forceAPipelineRebuild(); });
    connect(w.tearDownAction, &QAction::triggered, this, [this] { tearDownPipeline(); });
    connect(w.previewOnButton, &QToolButton::clicked, this, [this] { setShowPreview(true); });
    connect(w.previewOffButton, &QToolButton::clicked, this, [this] { setShowPreview(false); });
    // Turns a method of RecordFlow into a slot. The flow object is looked up at each trigger, so
    // the actions can be connected before there is one and do nothing until then.
    auto recordHook = [this](void (RecordFlow::*action)()) {
        return [this, action] {
            if (recordFlow_)
                (recordFlow_->*action)();
        };
    };
    connect(w.recordAction, &QAction::triggered, this, recordHook(&RecordFlow::record));
    connect(w.stopAction, &QAction::triggered, this, recordHook(&RecordFlow::stop));
    connect(w.pauseAction, &QAction::triggered, this, recordHook(&RecordFlow::pause));
    updateCaptureMenu();
    // One button both starts and stops; recording_ decides which, as it also decides the button's
    // text in setRecording().
    connect(w.recordButton, &QToolButton::clicked, this, [this] {
        if (recordFlow_)
            recording_ ? recordFlow_->stop() : recordFlow_->record();
    });
    connect(w.pauseButton, &QToolButton::clicked, this, recordHook(&RecordFlow::pause));
    // Takes the preset's toggle method as a member pointer and applies it to the preset selected
    // at the time of the click, so a change of preset needs no new connection.
    auto toggleOn = [this](QToolButton* b, auto fn) {
        connect(b, &QToolButton::clicked, this, [this, fn] {
            if (Preset* p = currentPreset())
                (p->*fn)();
            // The lights are read back from the preset, so that a button shows the stored setting
            // and not merely that it was clicked.
            setLightsOnToolbarButtons();
        });
    };
    toggleOn(w.micButton, &Preset::toggleMicEnabled);
    toggleOn(w.sysAudioButton, &Preset::toggleSystemAudioEnabled);
    toggleOn(w.keyboardButton, &Preset::toggleKeyboardEnabled);
    toggleOn(w.cameraButton, &Preset::toggleCameraEnabled);
    connect(w.outputSegment, &NSSegmentedControl::action, this, [this](NSSegmentedControl* s) {
        window_->outputSegment->showMenu(s);
    });
    connect(w.captureSegment, &NSSegmentedControl::action, this, [this](NSSegmentedControl* s) {
        // Segment 0 is the command to draw an area; a higher index opens the segment's menu.
        if (s->selectedSegment() > 0) {
            window_->captureSegment->showMenu(s);
        } else {
            s->setSelected(false, 0); // a button, not a state
            selectCaptureArea();
        }
    });
    connect(w.selectCaptureAreaAction, &QAction::triggered, this, [this] { selectCaptureArea(); });
    connect(w.editPresetsAction, &QAction::triggered, this, [this] { showPresetsEditor(); });
}

PresetsEditorController* UserPresetsController::editorController()
{
    // Made at first use and kept, so the sheet and other callers share one editor. The destructor
    // drops it before anything else, as it works on this controller's presets.
    if (!presetsEditor_)
        presetsEditor_ = std::make_unique<PresetsEditorController>(this);
    return presetsEditor_.get();
}

void UserPresetsController::showPresetsEditor() { editorController()->showWindowAsSheet(); }

void UserPresetsController::showMainWindow()
{
    if (!window_)
        return;
    // Only the minimized flag is cleared, so a window that was maximized before it was minimized
    // comes back maximized.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // Last, because raising the main window may have put it over alerts that are still waiting for
    // an answer.
    VMRAlert::raiseOpenAlerts();
}

bool UserPresetsController::checkColourCorrection()
{
    try {
        VMR_LOG_VERBOSE(Application, "This rig has %ld ALU instructions", long(LegacyOpenGLGraphics::maximumNumberOfALUInstructions()));
        defaults().setBool(QStringLiteral("vmr.can.do.colour.correction"), ScreenGrabber::systemCapableOfRunningColourCorrection());
        return true;
    } catch (const VMRException& e) {
        // Remembered because the exception ends here: awakeFromNib() stops on the false result,
        // and applicationStarted() checks this flag so that it does not go on with a
        // half-assembled window.
        graphicsCheckFailed_ = true;
        VMR_LOG_ERROR(Application, "Unable to start: %@", e);
        // The known case gets a readable, translated reason; any other exception shows its own.
        const QString reason = e.name() == QLatin1String("NoAcceleratedRenderer")
                                   ? text("Unable to find an accelerated screen to capture from")
                                   : e.reason();
        VMRAlert::alertWithMessageText(
            text("Unable to start"), text("Close"), QString(), QString(),
            stringWithFormat(text("Sorry - HD could not find a compatible display to capture from. You need an accelerated display "
                                  "connected to the machine for HD to work correctly.\r\n\r\nThe underlying error was: %@"),
                             reason))
            ->runModal();
        // The alert is modal, so the program ends only after the user has closed it. The false
        // result is still needed, as the caller goes on running until it returns.
        NSApplicationAdditions::terminate(this);
        return false;
    }
}

void UserPresetsController::applicationStarted()
{
    if (!window_)
        awakeFromNib();
    if (graphicsCheckFailed_)
        return;
    loadPresetsController();
    Preset* last = getLastUsedPreset();
    switchToPreset(nullptr);
    // The choice falls through three steps: the preset used last, the one with the default name,
    // then the first in the sorted list. With no presets at all nothing is selected, and the
    // methods that need a preset return early.
    if (!last) {
        for (Preset* p : presets_.arrangedObjects()) {
            if (p->name() == Preset::defaultPresetName()) {
                switchToPreset(p);
                break;
            }
        }
    } else {
        switchToPreset(last);
    }
    if (!currentPreset() && !presets_.arrangedObjects().isEmpty())
        switchToPreset(presets_.arrangedObjects().first());

    // The panels are brought up before startupCompleted_ is set, because
    // makeAdvancedPanelVisible() passes that flag on as the wish for a sliding pane. Set earlier,
    // it would make the pane slide open at launch.
    makeAdvancedPanelVisible();
    makeSettingsPanelVisible();
    makeTimerPanelVisible();
    makeCompressionPreviewVisible();
    makePerformancePanelVisible();
    startupCompleted_ = true;
    // An exception here skips the remaining steps of this block but leaves the program running,
    // and the camera search and the driver check below still take place.
    try {
        reloadOutputMenu();
        reloadPresetsMenu();
        selectionChanged();
        startOrReinitializeCaptureSession();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error during application startup: %@", e);
    }
    if (captureSettings_) {
        // The controller is told that the interface is loaded before the search starts, so that
        // the search runs with that already known.
        captureSettings_->cameraController()->setUiIsLoaded(true);
        captureSettings_->cameraController()->searchForCameras();
    }
    // The driver that an update took away (or that the user asked for) is set up again.
    if (micSettings_) {
        if (SFDriverInstall* installer = micSettings_->installer(); installer && installer->shouldInstallDriverAsPartOfReinstall())
            installer->installOrUninstall();
        micSettings_->checkForSFUpgrade();
    }
}

// ---------------------------------------------------------------------------------------------
// Toolbar

void UserPresetsController::toolbarSizeChanged()
{
    if (!window_)
        return;
    MainWindow& w = *window_;
    // Icons below 24 pixels count as small: 16 takes the first set of sizes, 24 already the
    // second. The widths differ from button to button, so each one is given by hand.
    const bool small = w.toolbar->iconSize().height() < 24;
    if (small) {
        setItemWithFor(w.micButton, 36, 19);
        setItemWithFor(w.sysAudioButton, 37, 19);
        setItemWithFor(w.keyboardButton, 39, 19);
        setItemWithFor(w.cameraButton, 38, 19);
    } else {
        setItemWithFor(w.micButton, 40, 25);
        setItemWithFor(w.sysAudioButton, 42, 25);
        setItemWithFor(w.keyboardButton, 44, 25);
        setItemWithFor(w.cameraButton, 44, 25);
    }
    // Done after the sizes are fixed, so that the images are set up for buttons of their new size.
    setLightsOnToolbarButtons();
}

void UserPresetsController::setItemWithFor(QWidget* view, int width, int height)
{
    if (!window_ || !view)
        return;
    // Only a widget that sits in the toolbar is resized; one that is not found among its actions
    // is left as it is.
    for (QAction* a : window_->toolbar->actions()) {
        if (window_->toolbar->widgetForAction(a) == view) {
            view->setFixedSize(width, height);
            view->update();
            return;
        }
    }
}

void UserPresetsController::setLightsOnToolbarButtons()
{
    Preset* p = currentPreset();
    if (!p || !window_)
        return;
    const std::pair<QAbstractButton*, bool> lights[] = {
        {window_->micButton, p->captureMicEnabled()},
        {window_->sysAudioButton, p->recordSystemAudio()},
        {window_->keyboardButton, p->boolFor(QStringLiteral("showKeyboardInRecording"))},
        {window_->cameraButton, p->captureCameraEnabled()},
    };
    for (const auto& [button, on] : lights) {
        // setChecked() does not emit clicked(), which is what the toggles are connected to, so
        // showing the state does not change the preset again.
        button->setChecked(on);
        NSButtonVMRLayerGoodness::setupIsEnabledImaging(button, on);
    }
}

int UserPresetsController::clampAdvancedWidth(double textWidth)
{
    // Adds 90 for what surrounds the text, keeps the result between 280 and 800 and cuts off the
    // fraction. A text of 233.7 gives 323, one of 150 gives 280 instead of 240, and one of 1000
    // gives 800.
    return int(std::trunc(std::clamp(textWidth + 90.0, 280.0, 800.0)));
}

int UserPresetsController::calculateWidthForAdvanced(QWidget* view)
{
    // Finds the longest text by its number of characters and then measures that one in the label
    // font. Without a view or a suitable control the width is 0, which the clamp turns into 280.
    qsizetype length = -1;
    const QWidget* longest = view ? findLongestTextField(view, &length) : nullptr;
    const double width = longest ? QFontMetricsF(QApplication::font("QLabel")).horizontalAdvance(applicableTextFor(longest)) : 0;
    return clampAdvancedWidth(width);
}

// ---------------------------------------------------------------------------------------------
// Panels

void UserPresetsController::toggleAdvancedWindow()
{
    // The toggle is its own inverse: undoing calls the same selector, which flips the default back
    // and registers a further step in turn.
    if (VMRUndoManager* undo = GlimtraAppDelegate::undoManagerFromDelegate())
        undo->registerUndoWithTarget(this, QStringLiteral("toggleAdvancedWindow:"), QVariant());
    flipDefault(QStringLiteral("showAdvancedPanel"));
    makeAdvancedPanelVisible();
}

void UserPresetsController::makeAdvancedPanelVisible()
{
    if (!window_)
        return;
    const bool open = defaults().boolForKey(QStringLiteral("showAdvancedPanel"));
    // At start the window opens as it was left; later the pane slides.
    window_->previewAndProperties->setRhsIsOpen(open, startupCompleted_);
    window_->advancedMenu->setText(open ? text("Hide Advanced Settings...") : text("Show Advanced Settings..."));
}

void UserPresetsController::toggleSettingsPanel()
{
    // Unlike the advanced pane and the performance monitor, this toggle leaves no step in the undo
    // history.
    flipDefault(QStringLiteral("showSettingsPanel"));
    makeSettingsPanelVisible();
}

void UserPresetsController::makeSettingsPanelVisible()
{
    if (!window_)
        return;
    const bool show = defaults().boolForKey(QStringLiteral("showSettingsPanel"));
    window_->settingsPanelMenu->setText(show ? text("Hide Settings Panel...") : text("Show Settings Panel..."));
    // The panel is made when it is first wanted and then kept, hidden or shown. As long as it has
    // never been shown, a wish to hide it changes only the menu text.
    if (!settingsPanel_) {
        if (!show)
            return;
        settingsPanel_ = new MainWindowSettingsPanel(paneHost_.get(), desktopCover_, window_, this);
        // A panel made late has missed the selections before it, so it is given the current preset
        // by hand.
        settingsPanel_->setSelectedPreset(SettingsPanes::objectFor(currentPreset()));
        // The user's close is written to the default, then this method runs again to hide the
        // panel and retitle the menu. The panel's own hide() does not report a close, so this does
        // not go round in circles.
        settingsPanel_->setClosedByUser([this] {
            defaults().setBool(QStringLiteral("showSettingsPanel"), false);
            makeSettingsPanelVisible();
        });
    }
    if (show)
        settingsPanel_->show();
    else
        settingsPanel_->hide();
}

void UserPresetsController::togglePerformanceWindow()
{
    // The observer added in awakeFromNib() also reacts to this change, so the menu may be retitled
    // twice; that is harmless, as the text is worked out from the default each time.
    flipDefault(QStringLiteral("showPerformancePanel"));
    if (VMRUndoManager* undo = GlimtraAppDelegate::undoManagerFromDelegate())
        undo->registerUndoWithTarget(this, QStringLiteral("togglePerformanceWindow:"), QVariant());
    makePerformancePanelVisible();
}

void UserPresetsController::makePerformancePanelVisible()
{
    if (!window_)
        return;
    // The performance monitor comes with its own window; the menu follows the setting meanwhile.
    const bool show = defaults().boolForKey(QStringLiteral("showPerformancePanel"));
    window_->performanceMenu->setText(show ? text("Hide Performance Monitor...") : text("Show Performance Monitor..."));
}

void UserPresetsController::toggleTimerWindow()
{
    flipDefault(QStringLiteral("timerPanelVisible"));
    makeTimerPanelVisible();
}

void UserPresetsController::makeTimerPanelVisible()
{
    if (!window_)
        return;
    const bool show = defaults().boolForKey(QStringLiteral("timerPanelVisible"));
    window_->timerMenu->setText(show ? text("Hide Recording Timer...") : text("Show Recording Timer..."));
}

void UserPresetsController::toggleCompressionPreview()
{
    flipDefault(QStringLiteral("showCompressionPreview"));
    makeCompressionPreviewVisible();
}

void UserPresetsController::makeCompressionPreviewVisible()
{
    if (!window_)
        return;
    const bool show = defaults().boolForKey(QStringLiteral("showCompressionPreview"));
    window_->compressionPreviewMenu->setText(show ? text("Hide Compression Preview...") : text("Show Compression Preview..."));
    if (!compressionPreview_) {
        if (!show)
            return;
        // A window of its own, not a child widget of the main window: a child window with an
        // OpenGL view stops the main window's own drawing. It stays over the main window.
        compressionPreview_ = new CVPBPreviewController(nullptr);
        compressionPreview_->setWindowFlag(Qt::Tool);
        compressionPreview_->setWindowTitle(text("Compression Preview"));
        // Asking for the id creates the native window. Before that windowHandle() is null, and the
        // transient parent, which keeps the preview over the main window, could not be set ahead
        // of the first show.
        compressionPreview_->winId();
        if (QWindow* handle = compressionPreview_->windowHandle())
            handle->setTransientParent(window_->windowHandle());
        // Closed by its own button: the View menu offers to show it again.
        OnClose::watch(compressionPreview_, [this] {
            // The default has to follow the close button, or the next toggle would flip it to
            // false and the user would have to choose the menu item twice.
            defaults().setBool(QStringLiteral("showCompressionPreview"), false);
            makeCompressionPreviewVisible();
        });
    }
    if (!show)
        compressionPreview_->hide();
    else {
        compressionPreview_->show();
        compressionPreview_->raise();
    }
}

void UserPresetsController::toggleMediaBrowser()
{
    if (!window_)
        return;
    if (VMRUndoManager* undo = GlimtraAppDelegate::undoManagerFromDelegate())
        undo->registerUndoWithTarget(this, QStringLiteral("toggleMediaBrowser:"), QVariant());
    if (!mediaController_)
        mediaController_ = new MediaBrowserController(this);
    // The state is asked of the window itself and not of a default, so the browser's visibility is
    // not stored for the next start. A window that was never loaded counts as closed.
    const bool open = !(mediaController_->isWindowLoaded() && mediaController_->window()->isVisible());
    if (open) {
        mediaController_->showWindow();
        // Watched after showWindow(), when the window has been loaded. This runs at each opening,
        // but a window that is already watched gets no second filter.
        OnClose::watch(mediaController_->window(), [this] {
            if (window_)
                window_->mediaBrowserMenu->setText(text("Show Media Browser..."));
        });
    } else {
        mediaController_->hideWindow();
    }
    window_->mediaBrowserMenu->setText(open ? text("Hide Media Browser...") : text("Show Media Browser..."));
}

WidthHeightController* UserPresetsController::sizeDialog()
{
    // Both size commands share one dialog, so each sets the title, the starting numbers and the
    // callback anew before it is used.
    if (!sizeDialog_)
        sizeDialog_ = new WidthHeightController(this);
    return sizeDialog_;
}

void UserPresetsController::setSpecificOutputSize()
{
    Preset* preset = currentPreset();
    if (!preset)
        return;
    // The dialog is filled from the preset selected now, with fractions cut off.
    WidthHeightController* dialog = sizeDialog();
    dialog->setTitle(text("Set output size"));
    const QSizeF size = preset->videoSize();
    // The preset selected when OK is pressed takes the size.
    dialog->showWindowWith(int(size.width()), int(size.height()), [this, dialog] {
        if (Preset* p = currentPreset())
            p->setVideoSize(QSizeF(dialog->width(), dialog->height()));
    });
}

void UserPresetsController::setSpecificCaptureSize()
{
    Preset* preset = currentPreset();
    if (!preset)
        return;
    WidthHeightController* dialog = sizeDialog();
    dialog->setTitle(text("Set capture size"));
    const QSizeF size = preset->captureSize();
    dialog->showWindowWith(int(size.width()), int(size.height()), [this, dialog] {
        Preset* p = currentPreset();
        if (!p)
            return;
        // An area the screens cannot give would leave nothing to record: it is kept as large as
        // a drawn selection at least and no larger than the screens, and inside them.
        const QRectF screens = NSScreenFrameUnion::allScreensFrame();
        // Each side is raised to the minimum on its own, so a width that is too small leaves the
        // height as typed. The area keeps the present top left corner as its starting point, and
        // constrainRect() may then move or shrink it.
        QSizeF size(std::max<double>(dialog->width(), SelectionLayer::kMinimumSide),
                    std::max<double>(dialog->height(), SelectionLayer::kMinimumSide));
        // With no screens reported there is nothing to fit into, so only the minimum applies.
        const QRectF area = screens.isEmpty() ? QRectF(p->captureArea().topLeft(), size)
                                              : NSScreenFrameUnion::constrainRect(QRectF(p->captureArea().topLeft(), size), screens);
        // Logged only when the size that is kept differs from the one typed in.
        if (area.size() != QSizeF(dialog->width(), dialog->height()))
            VMR_LOG_INFO(Application, "Capture size %d x %d kept within the screens: %@", dialog->width(), dialog->height(),
                         RectText::stringFromRect(area));
        p->setCaptureArea(area);
        // A running capture has to be told to work out its area again after the preset has the new
        // one; without a capture, storing it is enough.
        if (capture_)
            capture_->forceCaptureAreaRecalculation();
    });
}

// ---------------------------------------------------------------------------------------------
// Record hooks

void UserPresetsController::setRecording(bool recording)
{
    // Nothing is announced when the value stays the same, so observers may set it in turn without
    // starting a loop.
    if (recording_ == recording)
        return;
    recording_ = recording;
    // A second copy with an atomic store, kept in step here so that it can be read outside the
    // main thread. Changing recording_ anywhere else would leave the two apart.
    recordingForPipeline_.store(recording);
    if (window_) {
        window_->previewView->setRecording(recording);
        window_->recordButton->setText(recording ? text("Stop") : text("Record"));
    }
    updateCaptureMenu();
    // Announced last, when members and controls agree. The other two keys are worked out from
    // recording_ and have no setter of their own, so they are announced along with it.
    announce(QStringLiteral("recording"));
    announce(QStringLiteral("prerolling"));
    announce(QStringLiteral("recordingButtonEnabled"));
}

void UserPresetsController::updateCaptureMenu()
{
    if (!window_)
        return;
    // Stop, pause and abort act on a running recording only; record only while there is none.
    window_->recordAction->setEnabled(!recording_);
    // Called from connectActions() as well, so that the items start out right before the first
    // recording changes them.
    for (QAction* a : {window_->stopAction, window_->pauseAction, window_->abortAction})
        a->setEnabled(recording_);
}

void UserPresetsController::setPaused(bool paused)
{
    if (paused_ == paused)
        return;
    paused_ = paused;
    announce(QStringLiteral("paused"));
}

void UserPresetsController::setRecordButtonEnabled(bool enabled)
{
    if (recordButtonEnabled_ == enabled)
        return;
    recordButtonEnabled_ = enabled;
    if (window_)
        window_->recordButton->setEnabled(enabled);
    // recordingButtonEnabled is worked out from this member too, so both keys are announced, even
    // if a running recording keeps the second one false.
    announce(QStringLiteral("recordButtonEnabled"));
    announce(QStringLiteral("recordingButtonEnabled"));
}

void UserPresetsController::setCaptureIsThrottled(bool throttled)
{
    if (captureIsThrottled_ == throttled)
        return;
    captureIsThrottled_ = throttled;
    announce(QStringLiteral("captureIsThrottled"));
}
