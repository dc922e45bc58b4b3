#include "MainWindowSettingsPanel.h"

#include "CaptureSettingsController.h"
#include "CollapsibleVerticalPanelController.h"
#include "DesktopCover.h"
#include "GlimtraPropertiesPanelTracker.h"
#include "MicrophoneSettingsController.h"
#include "NSTransparentWindow.h"
#include "OutputSettingsController.h"
#include "VMRAutoFilters.h"
#include "VMRNoAnimationPanel.h"
#include "LocalizedText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QCoreApplication>
#include <QEvent>
#include <QGroupBox>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>

namespace {


// The panel's dark face and its light text.
const QColor kPanelFace(20, 20, 20);
const QColor kPanelText(235, 235, 235);
// What the style darkens into a check box's outline, before the heads-up inversion.
const QColor kIndicatorFace(40, 40, 40);

// Puts the pane's view into a box with the standard light look, whatever the panel's dark
// colours; the heads-up filters then invert the box as a whole, so that its controls read light
// on the dark panel. The box sits in a plain holder, the view that the panel shows and hides.
int fittingHeight(QWidget* holder, int width)
{
    const int height = holder->hasHeightForWidth() ? holder->heightForWidth(width) : holder->sizeHint().height();
    return std::max(height, holder->sizeHint().height());
}

void boxPane(VMRNSViewController* pane, int width)
{
    QWidget* inner = pane->view();
    auto* holder = new QWidget;
    holder->setObjectName(inner->objectName() + QStringLiteral("Holder"));
    auto* box = new QGroupBox(holder);
    box->setObjectName(inner->objectName() + QStringLiteral("Box"));
    // Set role by role, so that the panel's dark colours are not inherited.
    QPalette light = box->palette();
    const QPalette standard = QApplication::palette(box);
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::WindowText})
        light.setColor(role, standard.color(role));
    box->setPalette(light);
    box->setAutoFillBackground(true);
    auto* inside = new QVBoxLayout(box);
    inside->setContentsMargins(4, 4, 4, 4);
    inside->addWidget(inner);
    auto* outside = new QVBoxLayout(holder);
    outside->setContentsMargins(0, 0, 0, 0);
    outside->addWidget(box);
    pane->setView(holder);
    holder->resize(width, fittingHeight(holder, width));
}

} // namespace

QString MainWindowSettingsPanel::title() { return text("Settings"); }

MainWindowSettingsPanel::MainWindowSettingsPanel(SettingsPaneHost* host, std::shared_ptr<DesktopCover> desktop,
                                                 QWidget* dockAgainst, QObject* parent)
    : QObject(parent), dockAgainst_(dockAgainst)
{
    window_ = new VMRNoAnimationPanel(dockAgainst);
    window_->setObjectName(QStringLiteral("settingsPanel"));
    window_->setWindowTitle(title());
    setStyleMaskOf(window_, NSTitledWindowMask | NSClosableWindowMask | NSResizableWindowMask | NSHUDWindowMask);
    QPalette dark = window_->palette();
    dark.setColor(QPalette::Window, kPanelFace);
    dark.setColor(QPalette::WindowText, kPanelText);
    window_->setPalette(dark);
    window_->setAutoFillBackground(true);
    window_->setMinimumWidth(kMinimumWidth);
    window_->resize(kMinimumWidth, 400);
    window_->installEventFilter(this);

    scrollView_ = new QScrollArea(window_);
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->viewport()->setBackgroundRole(QPalette::Window);
    scrollView_->viewport()->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scrollView_);

    tracker_ = new GlimtraPropertiesPanelTracker(this);
    stack_ = new CollapsibleVerticalPanelController(this);
    stack_->settingsPanel = window_;
    stack_->windowToDockAgainst = dockAgainst;
    stack_->scrollView = scrollView_;
    stack_->tracker = tracker_;
    stack_->awakeFromNib();

    captureSettings_ = new CaptureSettingsController(std::move(desktop), this);
    micSettings_ = new MicrophoneSettingsController(host, this);
    outputSettings_ = new OutputSettingsController(this);
    const QList<QPair<VMRNSViewController*, QString>> panes{{captureSettings_, text("Capture")},
                                                            {micSettings_, text("Microphone and Computer audio")},
                                                            {outputSettings_, text("Output settings")}};
    for (const auto& [pane, name] : panes) {
        QWidget* inner = pane->view();
        boxPane(pane, kMinimumWidth);
        // A pane's rows come and go with its preset (the microphone's levels and sliders).
        for (QWidget* w : {inner, pane->view()}) {
            holders_.insert(w, pane->view());
            w->installEventFilter(this);
        }
        stack_->add(pane, name);
    }
    // The heads-up look, once every pane is in its box. The boxes are drawn inverted and darkened:
    // a check box's outline drawn dark comes out light, so that an unticked box is seen.
    for (QAbstractButton* b : window_->findChildren<QAbstractButton*>())
        if (qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b)) {
            QPalette p = b->palette();
            p.setColor(QPalette::Window, kIndicatorFace);
            b->setPalette(p);
        }
    NSViewVMRAutoFilters::hudSubviews(window_);
}

MainWindowSettingsPanel::~MainWindowSettingsPanel()
{
    // The panes before the panels that hold their views, and those before the window.
    delete captureSettings_;
    delete micSettings_;
    delete outputSettings_;
    delete stack_;
    delete tracker_;
    delete window_.data();
}

void MainWindowSettingsPanel::show()
{
    if (!window_)
        return;
    stack_->setStretchHeightToFit(true);
    window_->orderFront();
    // A window manager that frames the window as it comes up may give it a size and place of
    // its own over the ones asked for: fitted again once it shows.
    if (QWindow* handle = window_->windowHandle(); handle && !handle->isExposed()) {
        handle->removeEventFilter(this);
        handle->installEventFilter(this);
    }
}

void MainWindowSettingsPanel::hide()
{
    if (!window_)
        return;
    hiding_ = true;
    window_->hide();
    hiding_ = false;
}

bool MainWindowSettingsPanel::isVisible() const { return window_ && window_->isVisible(); }

void MainWindowSettingsPanel::setSelectedPreset(const QVariant& preset) { tracker_->setSelectedPreset(preset); }

void MainWindowSettingsPanel::setObserversEnabled(bool enabled)
{
    tracker_->setObserversEnabled(enabled);
    for (VMRNSViewController* pane : {static_cast<VMRNSViewController*>(captureSettings_),
                                      static_cast<VMRNSViewController*>(micSettings_),
                                      static_cast<VMRNSViewController*>(outputSettings_)})
        pane->setObserversEnabled(enabled);
}

void MainWindowSettingsPanel::appTerminating()
{
    tracker_->sendAppTerminating();
    tracker_->unbindProperties();
}

bool MainWindowSettingsPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && window_ && watched == window_->windowHandle() && window_->windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        QPointer<MainWindowSettingsPanel> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self && self->isVisible())
                self->stack_->setStretchHeightToFit(true);
        });
    }
    if (watched == window_ && event->type() == QEvent::Close && !hiding_ && closedByUser_)
        closedByUser_();
    if (event->type() == QEvent::LayoutRequest && holders_.contains(watched)) {
        // After the layouts have taken the request.
        QPointer<QWidget> holder = holders_.value(watched);
        QPointer<MainWindowSettingsPanel> self(this);
        QTimer::singleShot(0, this, [self, holder] {
            if (!self || !holder)
                return;
            const int height = fittingHeight(holder, holder->width());
            if (height == holder->height())
                return;
            holder->resize(holder->width(), height);
            // The window grows with the stack while it shows, as it was fitted when shown.
            if (self->isVisible())
                self->stack_->setStretchHeightToFit(true);
            else
                self->stack_->repositionViews(false);
        });
    }
    return false;
}
