/*
 * Builds the main window's widgets, menus and actions and leaves them in public pointers for the
 * controller to wire up; no action or button is connected here. The constructor runs the build
 * steps in a fixed order, because the centre hands the finished toolbar to the preview window.
 * Afterwards the class only turns window events into handler calls: closing asks the close handler
 * first, minimising and closing report hidden, and showing, activating or other state changes
 * report shown. Unset handlers are skipped.
 */
#include "MainWindow.h"

#include "PreviewView.h"
#include "PreviewWindow.h"
#include "TransparentTrackingWindow.h"
#include "VMRAnimatedTwoPaneView.h"
#include "VMRSegmentedControl.h"
#include "VMRTabView.h"
#include "VMRToolbar.h"
#include "VMRToolbarButtonCell.h"
#include "LocalizedText.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {


// The toggles' pictures: a microphone, a loudspeaker, a keyboard and a camera, in the toolbar's
// dark grey.
QIcon toggleIcon(int kind)
{
    // The pictures are laid out around the point (32, 20) of a 64 by 40 canvas. The toolbar's 32
    // by 32 icon size shrinks them with their proportions kept, to 32 by 20 on an ordinary screen,
    // so the 3-pixel pen ends up about 1.5 pixels wide.
    QPixmap pm(64, 40);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 3));
    p.setBrush(QColor(60, 60, 60));
    switch (kind) {
    case 0: // microphone
        p.drawRoundedRect(QRectF(26, 4, 12, 20), 6, 6);
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // Starting at 180 degrees and spanning 180 gives the lower half of the ellipse, whose
        // lowest point (32, 30) is where the stem begins.
        p.drawArc(QRectF(20, 10, 24, 20), 180 * 16, 180 * 16);
        p.drawLine(32, 30, 32, 36);
        break;
    case 1: // loudspeaker
        p.drawPolygon(QPolygonF({QPointF(20, 15), QPointF(26, 15), QPointF(34, 8), QPointF(34, 32), QPointF(26, 25), QPointF(20, 25)}));
        p.setBrush(Qt::NoBrush);
        // Both waves run from -60 to +60 degrees, so they open to the right of the cone; their
        // right edges lie at x = 42 and x = 50.
        p.drawArc(QRectF(30, 10, 12, 20), -60 * 16, 120 * 16);
        p.drawArc(QRectF(30, 5, 20, 30), -60 * 16, 120 * 16);
        break;
    case 2: // keyboard
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(12, 10, 40, 20), 3, 3);
        // Five keys, at x = 17, 24, 31, 38 and 45; the next step, 52, would fall on the outline's
        // right edge.
        for (int x = 17; x < 50; x += 7)
            p.drawPoint(x, 16);
        p.drawLine(22, 24, 42, 24);
        break;
    default: // camera
        p.drawRoundedRect(QRectF(14, 11, 26, 18), 3, 3);
        p.drawPolygon(QPolygonF({QPointF(40, 20), QPointF(50, 12), QPointF(50, 28)}));
        break;
    }
    return QIcon(pm);
}

// The button is made without a parent; the toolbar takes it over in addWidget(). `kind` is the
// picture number of toggleIcon(), where anything but 0, 1 or 2 gives the camera.
VMRToolbarButton* toggle(const QString& name, const QString& tip, int kind)
{
    auto* b = new VMRToolbarButton;
    b->setIcon(toggleIcon(kind));
    b->setObjectName(name);
    b->setCheckable(true);
    b->setToolTip(tip);
    b->setText(tip);
    return b;
}

} // namespace

// buildToolbar() must come before buildCentre(), which passes `toolbar` on to the preview window.
// The tracking window is made without a parent, so Qt's child clean-up does not reach it and the
// destructor has to delete it.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    resize(900, 620);
    buildToolbar();
    buildCentre();
    buildMenus();
    transparentTrackingWindow = new TransparentTrackingWindow;
    transparentTrackingWindow->setWindowTitle(QStringLiteral("Glimtra HD Preview Tracking"));
}

MainWindow::~MainWindow() { delete transparentTrackingWindow; }

// Either handler may be empty, which turns that report off. The shown handler can be called
// several times in a row with no hidden call between, so it must bear repetition.
void MainWindow::setVisibilityHandlers(std::function<void()> hidden, std::function<void()> shown)
{
    hiddenHandler_ = std::move(hidden);
    shownHandler_ = std::move(shown);
}

void MainWindow::buildToolbar()
{
    toolbar = new VMRToolbar(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(32, 32));
    micButton = toggle(QStringLiteral("micButton"), text("Microphone"), 0);
    sysAudioButton = toggle(QStringLiteral("sysAudioButton"), text("Computer audio"), 1);
    keyboardButton = toggle(QStringLiteral("keyboardButton"), text("Keyboard"), 2);
    cameraButton = toggle(QStringLiteral("cameraButton"), text("Camera"), 3);
    for (QWidget* w : {static_cast<QWidget*>(micButton), static_cast<QWidget*>(sysAudioButton),
                       static_cast<QWidget*>(keyboardButton), static_cast<QWidget*>(cameraButton)})
        toolbar->addWidget(w);
    toolbar->addSeparator();
    recordButton = new QToolButton;
    recordButton->setObjectName(QStringLiteral("recordButton"));
    recordButton->setText(text("Record"));
    toolbar->addWidget(recordButton);
    pauseButton = new QToolButton;
    pauseButton->setObjectName(QStringLiteral("pauseButton"));
    pauseButton->setText(text("Pause"));
    toolbar->addWidget(pauseButton);
    addToolBar(Qt::TopToolBarArea, toolbar);
}

void MainWindow::buildCentre()
{
    // Widgets here are made without parents and adopted by the layout, pane or stack they are
    // added to; setCentralWidget() at the end gives the whole tree to the window.
    auto* centre = new QWidget;
    auto* column = new QVBoxLayout(centre);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Output format and capture size, and the switch between preview and advanced controls.
    auto* controls = new QWidget;
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(6, 4, 6, 4);
    // Both segmented controls pair a wide segment 0 with a narrow arrow in segment 1. The minimum
    // widths leave 6 pixels over the segments: 220 + 24 = 244 within 250, and 140 + 24 = 164
    // within 170.
    outputSegment = new VMRSegmentedControl;
    outputSegment->setObjectName(QStringLiteral("outputSegment"));
    outputSegment->setSegmentCount(2);
    outputSegment->setWidth(220, 0);
    outputSegment->setWidth(24, 1);
    outputSegment->setLabel(QStringLiteral("\u25be"), 1);
    outputSegment->setMinimumSize(250, 24);
    captureSegment = new VMRSegmentedControl;
    captureSegment->setObjectName(QStringLiteral("captureSegment"));
    captureSegment->setSegmentCount(2);
    captureSegment->setWidth(140, 0);
    captureSegment->setWidth(24, 1);
    captureSegment->setLabel(text("Capture Area..."), 0);
    captureSegment->setLabel(QStringLiteral("\u25be"), 1);
    captureSegment->setMinimumSize(170, 24);
    previewOnButton = new QToolButton;
    previewOnButton->setObjectName(QStringLiteral("previewOnButton"));
    previewOnButton->setText(text("Show Preview"));
    previewOffButton = new QToolButton;
    previewOffButton->setObjectName(QStringLiteral("previewOffButton"));
    previewOffButton->setText(text("Show Advanced Controls"));
    row->addWidget(outputSegment);
    row->addWidget(captureSegment);
    // The stretch takes up the spare width, keeping the two preview switches at the right edge.
    row->addStretch(1);
    row->addWidget(previewOnButton);
    row->addWidget(previewOffButton);
    column->addWidget(controls);

    // Left: the live preview or the advanced controls; right: the settings panes.
    mainTabView = new QStackedWidget;
    mainTabView->setObjectName(QStringLiteral("mainTabView"));
    previewWindow = new PreviewWindow;
    previewWindow->setToolbar(toolbar);
    // Belongs to the preview window; the pointer is a shortcut and must not be used once that
    // window is gone.
    previewView = previewWindow->previewView();
    previewView->setObjectName(QStringLiteral("previewView"));
    propertiesView = new QWidget;
    propertiesView->setObjectName(QStringLiteral("properties"));
    // The order of these two calls fixes the page numbers, 0 for the preview and 1 for the
    // properties. A stacked widget shows the first page added, so the window starts on the
    // preview.
    mainTabView->addWidget(previewWindow);
    mainTabView->addWidget(propertiesView);

    auto* right = new QWidget;
    right->setObjectName(QStringLiteral("advancedPane"));
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 0, 0, 0);
    advancedSegment = new NSSegmentedControl;
    advancedSegment->setMinimumHeight(24);
    advancedTabView = new VMRTabView;
    advancedTabView->setObjectName(QStringLiteral("advancedTabView"));
    rightColumn->addWidget(advancedSegment);
    rightColumn->addWidget(advancedTabView, 1);
    advancedTabViewController = new VMRTabViewController(this);
    // The controller is given the segment and the tab view that were laid out above, so both must
    // exist by now.
    advancedTabViewController->segment = advancedSegment;
    advancedTabViewController->tabView = advancedTabView;

    previewAndProperties = new VMRAnimatedTwoPaneView;
    previewAndProperties->setObjectName(QStringLiteral("previewAndProperties"));
    previewAndProperties->setPanes(mainTabView, right);
    // The stretch factor gives the panes the height left over; the controls row keeps its own.
    column->addWidget(previewAndProperties, 1);
    centreColumn = column;

    setCentralWidget(centre);
}

void MainWindow::buildMenus()
{
    QMenuBar* bar = menuBar();
    // The order of the addMenu() calls is the order in the menu bar, and so the order
    // mainMenuActions() returns.
    applicationMenu = bar->addMenu(QStringLiteral("Glimtra HD"));
    aboutAction = applicationMenu->addAction(text("About Glimtra HD"));
    checkForUpdatesAction = applicationMenu->addAction(text("Check for Updates..."));
    applicationMenu->addSeparator();
    preferencesAction = applicationMenu->addAction(text("Preferences..."));
    // Standard keys are resolved by Qt for the platform; where it defines none for an action, the
    // item simply has no shortcut.
    preferencesAction->setShortcut(QKeySequence::Preferences);
    // Menu roles matter on macOS, where Qt moves such items to the system's application menu;
    // elsewhere the item stays where it was added.
    preferencesAction->setMenuRole(QAction::PreferencesRole);
    applicationMenu->addSeparator();
    saveAction = applicationMenu->addAction(text("Save"));
    saveAction->setShortcut(QKeySequence::Save);
    applicationMenu->addSeparator();
    quitAction = applicationMenu->addAction(text("Quit Glimtra HD"));
    quitAction->setShortcut(QKeySequence::Quit);
    quitAction->setMenuRole(QAction::QuitRole);

    editMenu = bar->addMenu(text("Edit"));
    undoAction = editMenu->addAction(text("Undo"));
    undoAction->setShortcut(QKeySequence::Undo);
    redoAction = editMenu->addAction(text("Redo"));
    redoAction->setShortcut(QKeySequence::Redo);

    presetsMenu = bar->addMenu(text("Presets"));
    presetsMenu->setObjectName(QStringLiteral("presetsMenu"));
    // Owned by the window, unlike the items made by the menu's own addAction(text). QMenu::clear()
    // deletes actions the menu owns, so this one survives a rebuild of the menu and can be added
    // again.
    editPresetsAction = new QAction(text("Edit Presets..."), this);
    editPresetsAction->setObjectName(QStringLiteral("editPresets"));
    presetsMenu->addAction(editPresetsAction);

    captureMenu = bar->addMenu(text("Capture"));
    recordAction = captureMenu->addAction(text("Record"));
    stopAction = captureMenu->addAction(text("Stop"));
    pauseAction = captureMenu->addAction(text("Pause"));
    abortAction = captureMenu->addAction(text("Abort Recording"));
    cameraAction = captureMenu->addAction(text("Camera On or Off"));
    captureMenu->addSeparator();
    selectCaptureAreaAction = captureMenu->addAction(text("Select Capture Area..."));

    viewMenu = bar->addMenu(text("View"));
    // Despite their names, advancedMenu and the five members set after it are single items, not
    // submenus.
    advancedMenu = viewMenu->addAction(text("Show Advanced Settings..."));
    settingsPanelMenu = viewMenu->addAction(text("Show Settings Panel..."));
    performanceMenu = viewMenu->addAction(text("Show Performance Monitor..."));
    timerMenu = viewMenu->addAction(text("Show Recording Timer..."));
    compressionPreviewMenu = viewMenu->addAction(text("Show Compression Preview..."));
    mediaBrowserMenu = viewMenu->addAction(text("Show Media Browser..."));

    uploadMenu = bar->addMenu(text("Upload"));

    recordingsMenu = bar->addMenu(text("Recordings"));
    recordingsMenu->setObjectName(QStringLiteral("recordingsMenu"));
    showOnWebAction = recordingsMenu->addAction(text("Open in browser"));
    copyLinkAction = recordingsMenu->addAction(text("Copy Link"));
    recordingsMenu->addSeparator();
    abortWorkAction = recordingsMenu->addAction(text("Abort Work in Progress"));

    debugMenu = bar->addMenu(text("Debug"));
    forceRebuildAction = debugMenu->addAction(text("Rebuild Capture Pipeline"));
    tearDownAction = debugMenu->addAction(text("Tear Down Capture Pipeline"));
    debugMenu->addSeparator();
    startGraphicsTestAction = debugMenu->addAction(text("Start Graphics Benchmark"));
    stopGraphicsTestAction = debugMenu->addAction(text("Stop Graphics Benchmark"));
    // Nothing is running at the start, so there is no benchmark to stop yet.
    stopGraphicsTestAction->setEnabled(false);
    sendCompressorInfoAction = debugMenu->addAction(text("Send Compressor Information..."));
    // The stress tests follow the separator; they are offered only with the "killMenu" setting.
    killMenuSeparator = debugMenu->addSeparator();
    killPipelineAction = debugMenu->addAction(text("Restart Capture Pipeline Repeatedly"));
    stopThePainAction = debugMenu->addAction(text("Stop Restarting Capture Pipeline"));
    killViaRecordingAction = debugMenu->addAction(text("Record Repeatedly"));
    stopContinuousRecordingAction = debugMenu->addAction(text("Stop Recording Repeatedly"));
    countdownTestAction = debugMenu->addAction(text("Show Countdown"));

    // Filled by the help controller.
    helpMenu = bar->addMenu(text("Help"));
    helpMenu->setObjectName(QStringLiteral("helpMenu"));
}

// These are the menus' own actions, so hiding or disabling one affects the whole menu in the bar.
QList<QAction*> MainWindow::mainMenuActions() const { return menuBar()->actions(); }

// The close handler is asked first: if it answers false the event is ignored, the window stays
// open and the hidden handler is not called. Otherwise the hidden handler runs before the event is
// accepted, while the window is still on screen, since Qt hides it only after this returns.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (closeHandler_ && !closeHandler_()) {
        event->ignore();
        return;
    }
    if (hiddenHandler_)
        hiddenHandler_();
    event->accept();
}

// The base class handles the event first. A state change means more than minimising: maximising a
// visible window also lands here, is not minimised, and so calls the shown handler again.
void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        if (isMinimized()) {
            if (hiddenHandler_)
                hiddenHandler_();
        } else if (shownHandler_) {
            shownHandler_();
        }
    } else if (event->type() == QEvent::ActivationChange && isActiveWindow() && shownHandler_) {
        // Only gaining activation counts; when the window loses it, isActiveWindow() is false and
        // nothing is reported.
        shownHandler_();
    }
}

// Also runs at the first show, so a shown handler set before then hears of the window's first
// appearance.
void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (shownHandler_)
        shownHandler_();
}

// Qt holds back the resize event of a window not yet visible until just before it is shown. The
// constructor's 900 by 620 therefore reaches a handler set in the meantime.
void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (resizeHandler_)
        resizeHandler_();
}
