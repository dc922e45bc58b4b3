#pragma once
// The main window, built in code: the toolbar (microphone, computer audio, keyboard and camera
// toggles, record and pause), the output-format and capture-size controls, the preview tab and
// the advanced-settings tab, the right-hand pane of the settings panes, the place of the
// recordings bar, and the menus. It holds widgets only; the main window controller
// (UserPresetsController) gives them their behaviour.
//
// Main thread.

#include <QMainWindow>
#include <QPointer>

#include <functional>

class NSSegmentedControl;
class PreviewView;
class PreviewWindow;
class QAction;
class QLabel;
class QMenu;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class TransparentTrackingWindow;
class VMRAnimatedTwoPaneView;
class VMRSegmentedControl;
class VMRTabView;
class VMRTabViewController;
class VMRToolbar;
class VMRToolbarButton;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Asked when the user closes the window; true lets it close. Unset: it closes.
    void setCloseHandler(std::function<bool()> handler) { closeHandler_ = std::move(handler); }
    // Told when the window is minimised, hidden or shown again.
    void setVisibilityHandlers(std::function<void()> hidden, std::function<void()> shown);
    // Told when the window's size changed.
    void setResizeHandler(std::function<void()> handler) { resizeHandler_ = std::move(handler); }

    // Toolbar.
    VMRToolbar* toolbar = nullptr;
    VMRToolbarButton* micButton = nullptr;
    VMRToolbarButton* sysAudioButton = nullptr;
    VMRToolbarButton* keyboardButton = nullptr;
    VMRToolbarButton* cameraButton = nullptr;
    QToolButton* recordButton = nullptr;
    QToolButton* pauseButton = nullptr;

    // Controls above the preview.
    VMRSegmentedControl* outputSegment = nullptr;
    VMRSegmentedControl* captureSegment = nullptr;
    QToolButton* previewOnButton = nullptr;
    QToolButton* previewOffButton = nullptr;

    // The two panes: left the preview / advanced-controls tabs, right the settings panes.
    VMRAnimatedTwoPaneView* previewAndProperties = nullptr;
    // The window's column below its toolbar: the recordings bar goes at its foot, the width of
    // the window whether the settings pane is open or not.
    QVBoxLayout* centreColumn = nullptr;
    QStackedWidget* mainTabView = nullptr; // pages "preview" (0) and "properties" (1)
    PreviewWindow* previewWindow = nullptr; // the preview, its status bar and the recordings bar
    PreviewView* previewView = nullptr;
    QWidget* propertiesView = nullptr;
    // Kept over whichever of the two tabs shows (a window of its own, owned here).
    TransparentTrackingWindow* transparentTrackingWindow = nullptr;
    VMRTabView* advancedTabView = nullptr;
    NSSegmentedControl* advancedSegment = nullptr;
    VMRTabViewController* advancedTabViewController = nullptr;

    // Menus.
    QMenu* applicationMenu = nullptr;
    QMenu* editMenu = nullptr;
    QMenu* presetsMenu = nullptr;
    QMenu* captureMenu = nullptr;
    QMenu* viewMenu = nullptr;
    QMenu* uploadMenu = nullptr;
    // The selected recordings' links and work (wired once the recordings bar exists).
    QMenu* recordingsMenu = nullptr;
    QAction* showOnWebAction = nullptr;
    QAction* copyLinkAction = nullptr;
    QAction* abortWorkAction = nullptr;
    QMenu* debugMenu = nullptr;
    QAction* saveAction = nullptr;
    QAction* quitAction = nullptr;
    QAction* aboutAction = nullptr;
    QAction* undoAction = nullptr;
    QAction* redoAction = nullptr;
    QAction* recordAction = nullptr;
    QAction* stopAction = nullptr;
    QAction* pauseAction = nullptr;
    QAction* abortAction = nullptr;
    QAction* cameraAction = nullptr;
    QAction* selectCaptureAreaAction = nullptr;
    QAction* advancedMenu = nullptr;
    QAction* settingsPanelMenu = nullptr;
    QAction* performanceMenu = nullptr;
    QAction* timerMenu = nullptr;
    QAction* compressionPreviewMenu = nullptr;
    QAction* mediaBrowserMenu = nullptr;
    QAction* forceRebuildAction = nullptr;
    QAction* tearDownAction = nullptr;
    QAction* startGraphicsTestAction = nullptr;
    QAction* stopGraphicsTestAction = nullptr;
    QAction* sendCompressorInfoAction = nullptr;
    QAction* killMenuSeparator = nullptr;
    QAction* killPipelineAction = nullptr;
    QAction* stopThePainAction = nullptr;
    QAction* killViaRecordingAction = nullptr;
    QAction* stopContinuousRecordingAction = nullptr;
    QAction* countdownTestAction = nullptr;
    // Kept by the window: the presets menu is rebuilt around it.
    QAction* editPresetsAction = nullptr;
    QAction* preferencesAction = nullptr;
    QAction* checkForUpdatesAction = nullptr;
    QMenu* helpMenu = nullptr;

    // Every top-level menu, in menu-bar order.
    QList<QAction*> mainMenuActions() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildToolbar();
    void buildCentre();
    void buildMenus();

    std::function<bool()> closeHandler_;
    std::function<void()> hiddenHandler_;
    std::function<void()> shownHandler_;
    std::function<void()> resizeHandler_;
};
