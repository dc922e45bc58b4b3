#pragma once
// The main window controller: it assembles the main window, selects the preset at start-up and
// keeps the selection in step with the window (title, output-format and capture menus, toolbar
// lights), runs the live preview session and is the delegate of its capture pipeline, and runs
// the quit sequence. The record flow plugs in through RecordFlow and the record hooks below.
//
// Key-value observable (Observable): "recording", "paused", "prerolling", "recordButtonEnabled",
// "recordingButtonEnabled", "captureIsThrottled", "settingCaptureArea", "cameraAvailable",
// "cameraAvailableAndOn".
//
// Main thread, except the pipeline calls that say otherwise.

#include "CaptureParticipants.h"
#include "GlimtraAppDelegate.h"
#include "MainWindowSession.h"
#include "ObjectID.h"
#include "Observable.h"
#include "OutputDefaults.h"
#include "PresetsArrayController.h"
#include "SelectorTarget.h"

#include <QObject>
#include <QHash>
#include <QPointer>
#include <QSizeF>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class PresetsEditorController;
class AllAdvancedOptionsViewController;
class CVPBPreviewController;
class MediaBrowserController;
class WidthHeightController;
class CameraWatch;
class CaptureAreaSelection;
class CaptureSettingsController;
class DesktopBackground;
class GlimtraPropertiesPanelTracker;
class MainWindow;
class MainWindowPaneHost;
class MainWindowSettingsPanel;
class MediaCheckpointOperations;
class MenuModel;
class MicrophoneSettingsController;
class OutputSettingsController;
class ObjectContext;
class Preset;
class PreviewView;
class QAction;
class QMenu;
class QTimer;
class QWidget;
class RecordingImageCacheService;
class SettingsPaneHost;
class Startup;
class UploaderClientService;

// The record, stop and pause actions of the main window (the record flow implements them).
class RecordFlow {
public:
    virtual ~RecordFlow() = default;
    virtual void record() = 0;
    virtual void stop() = 0;
    // A stop the program makes of itself, and why (scripts hear it).
    virtual void stopAutomatically(const QString& why)
    {
        (void)why;
        stop();
    }
    virtual void pause() = 0;
    // The first participant of a recording session's checkpoints (its preroll is the countdown).
    virtual std::shared_ptr<MediaCheckpointOperations> checkpointParticipant() { return nullptr; }
};

class UserPresetsController : public QObject,
                              public Observable,
                              public SelectorTarget,
                              public CapturePresetSource,
                              public CaptureViewDelegate,
                              public OutputDefaultsDelegate {
    Q_OBJECT
public:
    // Makes a capture session for the preset source (this controller): the live preview
    // (previewMode) or a recording into finalName. Null when none can be made.
    using SessionFactory = std::function<std::unique_ptr<MainWindowSession>(UserPresetsController& controller,
                                                                            bool previewMode, const QString& finalName)>;

    UserPresetsController(GlimtraAppDelegate* delegate, Startup* lifecycle);
    ~UserPresetsController() override;

    // ---- assembly and start-up
    // Builds the main window (once).
    void awakeFromNib();
    // Whether the grabber can correct colours on this machine, stored for the sessions; false
    // (after the "Unable to start" alert, with the application asked to end) when no display
    // can be captured at all.
    bool checkColourCorrection();
    void applicationStarted();
    bool startupCompleted() const { return startupCompleted_; }
    // The window's graphics check failed: the user was told and the application is ending.
    bool graphicsCheckFailed() const { return graphicsCheckFailed_; }
    MainWindow* mainWindow() const { return window_; }
    PreviewView* previewView() const;
    QList<QAction*> mainMenuActions() const;
    void showMainWindow();

    // ---- toolbar
    Q_INVOKABLE void toolbarSizeChanged();
    void setItemWithFor(QWidget* view, int width, int height);
    void setLightsOnToolbarButtons();
    // 90 points more than the longest text of the view's buttons and text fields, 280 to 800.
    static int calculateWidthForAdvanced(QWidget* view);
    static int clampAdvancedWidth(double textWidth);

    // ---- panels
    void toggleAdvancedWindow();
    void makeAdvancedPanelVisible();
    void togglePerformanceWindow();
    void makePerformancePanelVisible();
    void toggleTimerWindow();
    void makeTimerPanelVisible();
    // The settings panel beside the main window ("showSettingsPanel"), made when first shown.
    void toggleSettingsPanel();
    void makeSettingsPanelVisible();
    MainWindowSettingsPanel* settingsPanel() const { return settingsPanel_; }
    void toggleCompressionPreview();
    void makeCompressionPreviewVisible();
    // Made on first use; then shown or hidden in turn. Undoable.
    void toggleMediaBrowser();
    MediaBrowserController* mediaController() const { return mediaController_; }
    CVPBPreviewController* compressionPreview() const { return compressionPreview_; }
    // The advanced controls' page: every settings pane side by side.
    AllAdvancedOptionsViewController* allPropertiesView() const { return allPropertiesView_; }
    // The width and height dialog of the "Set size..." items: the output size, or the capture
    // area's size (its origin kept).
    void setSpecificOutputSize();
    void setSpecificCaptureSize();
    WidthHeightController* sizeDialog();

    // ---- presets
    PresetsArrayController& presetsController() { return presets_; }
    // Any thread.
    Preset* currentPreset() override;
    void switchToPreset(Preset* preset);
    void loadPresetsController();
    Preset* getLastUsedPreset();
    void saveLastUsedPresetObjectID(Preset* preset);
    void saveLastUsedPresetObjectID() { saveLastUsedPresetObjectID(currentPreset()); }
    void selectionChanged();
    void observeValueForKeyPath(const QString& keyPath);
    static QStringList observablePaths();
    bool save();
    bool saveObjectsInContext(ObjectContext* context, VMRError* error);
    void beginBulkOperation();
    void endBulkOperation();
    bool observersEnabled() const;
    // The settings panes' tracker; the panes are added to it and to the advanced tabs.
    GlimtraPropertiesPanelTracker* tracker() const { return tracker_; }
    // What the settings panes ask of this controller.
    SettingsPaneHost* paneHost() const;
    CaptureSettingsController* captureSettingsController() const { return captureSettings_; }
    OutputSettingsController* outputSettings() const { return outputSettings_; }
    MicrophoneSettingsController* micSettings() const { return micSettings_; }
    // Told whenever the capture session is replaced; a token for removeCaptureObserver.
    quint64 addCaptureObserver(std::function<void()> callback);
    void removeCaptureObserver(quint64 token);
    void synchronizeOutputMenuWithPreset();
    void reloadOutputMenu();
    void reloadCaptureMenu();
    void modificationItemSelected(int tag);
    void reloadPresetsMenu();
    // Lets the user pick the capture area on screen with the main window out of the way; the
    // follow and slide modes point at a window, the others draw the area. Ignored while one runs.
    void selectCaptureArea();
    bool settingCaptureArea() const { return areaSelection_ != nullptr; }
    CaptureAreaSelection* areaSelection() const { return areaSelection_.get(); }
    // The windows that cover the desktop while recording (shared with the capture pane).
    const std::shared_ptr<DesktopBackground>& desktopCover() const { return desktopCover_; }
    OutputDefaults* outputDefaults() const { return outputDefaults_.get(); }
    // OutputDefaultsDelegate (loader threads)
    void outputsLoaded(OutputDefaults* defaults, const QVariantList& tree) override;
    void modifiersLoaded(OutputDefaults* defaults, const QVariantList& modifiers) override;
    void captureModifiersLoaded(OutputDefaults* defaults, const QVariantList& modifiers) override;
    void toggleCameraEnabled();
    bool cameraAvailable() const;
    bool cameraAvailableAndOn() const;
    // A camera arrived or went (the camera layer's watch).
    void captureSystemChanged();

    // ---- preview session
    void setSessionFactory(SessionFactory factory) { sessionFactory_ = std::move(factory); }
    MainWindowSession* capture() const { return capture_.get(); }
    void setCapture(std::unique_ptr<MainWindowSession> session);
    bool startOrReinitializeCaptureSession();
    void stopCapturePreviewSession() { stopCapturePreviewSession({}, {}); }
    // Told after the session has gone, or when its stop failed (the session stays).
    void stopCapturePreviewSession(std::function<void()> stopped, std::function<void(const VMRError&)> failed);
    void restartCapturePreviewSesssion();
    void continueStopCapturePreviewSessionAndScheduleRestart();
    void forceAPipelineRebuild();
    void tearDownPipeline();
    bool capturePipelineShutdownCompleted() const { return capturePipelineShutdownCompleted_.load(); }
    double previewFrameRate() const { return previewFrameRate_; }
    bool showPreview() override;
    // Keys the sessions' keystroke caption must hide (the hot keys); unset: none.
    void setIgnoredKeys(std::function<bool(const TapEvent*)> ignored) { ignoredKeys_ = std::move(ignored); }
    bool shouldIgnoreEvent(const TapEvent* event) override { return ignoredKeys_ && ignoredKeys_(event); }
    void setShowPreview(bool show);
    bool previewingEnabled() const;
    void windowBeingHidden();
    void windowBeingShown();
    void userFeedback(const QString& text, double seconds = 2.0);
    QSizeF limitPreviewOutputSize(const QSizeF& size) override;
    // The preview in global screen coordinates while the window is visible (any thread).
    QRectF getPreviewLocationInScreenCoords() override;
    // The delay between tries of a preview start that has to wait (seconds; tests shorten it).
    void setPreviewRetryDelay(double seconds) { previewRetryDelay_ = seconds; }
    // CapturePipelineDelegate
    void previewFrame(const std::shared_ptr<RawFrame>& frame) override;
    // Not while recording: the dimmed picture stands still, and the view places it itself.
    bool wantsPreviewFrames() override { return !recordingForPipeline_.load(); }
    void timingInformation(CapturePipelineController& controller) override;
    void grabberIsBeingThrottled(CapturePipelineController& controller) override;
    void pipelineStopped(CapturePipelineController& controller) override;
    // A recording's video could not be written: the user is told at once (the recording goes
    // on, losing its frames, until it is stopped); its tile shows the final account.
    void recordingFailed(CapturePipelineController& controller, const QString& message) override;
    void screenSourceFailed(CapturePipelineController& controller, const QString& message) override;
    void pipelineIsBeingDeallocated(CapturePipelineController& controller) override;
    // The frame as the pipeline hands it on; draws it unless a recording runs.
    void showPreviewFrame(const std::shared_ptr<RawFrame>& frame);

    // ---- record hooks (the record flow)
    void setRecordFlow(RecordFlow* flow) { recordFlow_ = flow; }
    RecordFlow* recordFlow() const { return recordFlow_; }
    const SessionFactory& sessionFactory() const { return sessionFactory_; }
    std::shared_ptr<MediaCheckpointOperations> checkpointParticipant() override
    {
        return recordFlow_ ? recordFlow_->checkpointParticipant() : nullptr;
    }
    bool recording() const { return recording_; }
    void setRecording(bool recording);
    bool paused() const { return paused_; }
    void setPaused(bool paused);
    bool recordButtonEnabled() const { return recordButtonEnabled_; }
    void setRecordButtonEnabled(bool enabled);
    bool captureIsThrottled() const { return captureIsThrottled_; }
    void setCaptureIsThrottled(bool throttled);
    // A recording whose session has not yet finished its preroll (the countdown runs).
    bool prerolling() const;
    // Switched off by the graphics benchmark while it runs: a preview hidden behind the advanced
    // controls then captures at the rate a shown one has, not at 1 frame a second.
    bool limitPreviewRate() const override { return limitPreviewRate_; }
    void setLimitPreviewRate(bool limit);

    // ---- quit
    // What else may keep the quit waiting: recordings being compressed or uploaded, the hosting
    // library, the presets editor, the thumbnail cache (each unset: nothing of that kind runs).
    void setUploaderClient(UploaderClientService* client) { uploaderClient_ = client; }
    void setThumbnailCache(RecordingImageCacheService* cache) { thumbnailCache_ = cache; }
    void setRecordingsWorkGoingOn(std::function<bool()> check) { recordingsWorkGoingOn_ = std::move(check); }
    void setSaveRecordings(std::function<void()> save) { saveRecordings_ = std::move(save); }
    // Asked when quitting whether every edit of the presets editor is saved; false keeps editing.
    void setPresetsEditorSavedAll(std::function<bool()> savedAll) { presetsEditorSavedAll_ = std::move(savedAll); }
    // The presets editor, made on first use, brought to the front.
    void showPresetsEditor();
    PresetsEditorController* editorController();
    TerminateReply initiateApplicationTermination();
    void continueTermination(const VMRError* error);
    // The take the quit stopped is finished now when its picture has all reached the movie
    // (the sound then put in step with it and cut where it ends, the movie moved to its name);
    // one still being compressed, kept by the disk stage, or still to be mixed down, is
    // completed at the next start.
    void completeTakeStoppedByTheQuit(Recording* recording);
    void aboutToQuit();

    QVariant valueForKey(const QString& key) const override;

signals:
    // After each synchronisation of the window title and output control with the preset.
    void outputMenuSynchronized();
    // A new preview session was made.
    void previewSessionStarted();

private:
    void updateCaptureMenu();
    void announce(const QString& key);
    // Runs fn later on the main thread unless this controller has gone by then.
    void whileAliveOnMainThread(std::function<void()> fn);
    static bool flipDefault(const QString& key);
    void connectActions();
    void setupOutputMenu(const std::shared_ptr<MenuModel>& menu);
    void setupOutputModifyMenu(const std::shared_ptr<MenuModel>& menu);
    void setupCaptureModifyMenu(const std::shared_ptr<MenuModel>& menu);
    void scheduleOutputMenuSync();
    void continueStopCapturePreviewSession();
    void startSessionRetryLater();
    bool askReallyQuit(const QString& informative);
    void turnOffThrottleFlag();
    void changeFromAdvancedControlsToPreview();
    void changeFromPreviewToAdvancedControls();
    void createSettingsPanes();
    void endDrawCaptureArea(bool saved);

    GlimtraAppDelegate* delegate_;
    Startup* lifecycle_;
    MainWindow* window_ = nullptr; // owned
    PresetsArrayController presets_;
    GlimtraPropertiesPanelTracker* tracker_ = nullptr;
    CaptureSettingsController* captureSettings_ = nullptr;
    OutputSettingsController* outputSettings_ = nullptr;
    MicrophoneSettingsController* micSettings_ = nullptr;
    AllAdvancedOptionsViewController* allPropertiesView_ = nullptr; // owned by the window
    MainWindowSettingsPanel* settingsPanel_ = nullptr;
    MediaBrowserController* mediaController_ = nullptr;             // children of this controller
    CVPBPreviewController* compressionPreview_ = nullptr;
    WidthHeightController* sizeDialog_ = nullptr;
    CameraWatch* cameraWatch_ = nullptr;
    quint64 camerasObserver_ = 0;
    std::unique_ptr<MainWindowPaneHost> paneHost_;
    std::shared_ptr<DesktopBackground> desktopCover_;
    std::unique_ptr<CaptureAreaSelection> areaSelection_;
    QHash<quint64, std::function<void()>> captureObservers_;
    quint64 nextCaptureObserver_ = 1;
    std::unique_ptr<OutputDefaults> outputDefaults_;
    std::unique_ptr<MainWindowSession> capture_;
    // Stopped sessions whose tick is still under way, destroyed once it has returned: the main
    // loop does not wait on a server that a tick waits on.
    std::vector<std::unique_ptr<MainWindowSession>> sessionsLeaving_;
    void letSessionGo(std::unique_ptr<MainWindowSession> session);
    SessionFactory sessionFactory_;
    std::function<bool(const TapEvent*)> ignoredKeys_;
    RecordFlow* recordFlow_ = nullptr;
    UploaderClientService* uploaderClient_ = nullptr;
    RecordingImageCacheService* thumbnailCache_ = nullptr;
    std::function<bool()> recordingsWorkGoingOn_;
    std::function<void()> saveRecordings_;
    std::function<bool()> presetsEditorSavedAll_;
    std::unique_ptr<PresetsEditorController> presetsEditor_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    ObjectID lastSelectedPresetID_;
    QTimer* outputSyncTimer_ = nullptr;
    QTimer* throttleCheckTimer_ = nullptr;
    QTimer* previewRetryTimer_ = nullptr;
    QTimer* resizeRebuildTimer_ = nullptr;
    double previewRetryDelay_ = 0.5;
    quint64 defaultsObservers_[5] = {0, 0, 0, 0, 0};
    quint64 willTerminateToken_ = 0;

    std::atomic<bool> capturePipelineShutdownCompleted_{true};
    // The quit waits for the final stop; a stop that was already running when it asked counts too.
    bool quitWaitsForStop_ = false;
    std::atomic<bool> windowVisible_{false};
    // recording_, for the pipeline's threads.
    std::atomic<bool> recordingForPipeline_{false};
    bool startupCompleted_ = false;
    double previewFrameRate_ = 25.0;
    bool limitPreviewRate_ = true;
    bool recording_ = false;
    bool paused_ = false;
    bool recordButtonEnabled_ = true;
    bool captureIsThrottled_ = false;
    bool assembled_ = false;
    bool graphicsCheckFailed_ = false;
    bool aboutToQuitDone_ = false;
};
