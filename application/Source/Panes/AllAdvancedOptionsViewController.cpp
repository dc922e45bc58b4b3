/*
 * Builds three settings panes inside one view, lays them out in equal columns and hands all of
 * them the same preset. awakeFromNib() has to follow construction, since it creates the panes and
 * connects the selection signal. From then on a selection change is stored and passed on through
 * changeRepresentedObject(), which also runs when the view is shown. Columns are recomputed on
 * show, on resize and once more a second after building.
 */
#include "AllAdvancedOptionsViewController.h"

#include "CaptureSettingsController.h"
#include "DesktopCover.h"
#include "Log.h"
#include "MicrophoneSettingsController.h"
#include "NSArrayController+GetSingleObject.h"
#include "OutputSettingsController.h"

#include <QItemSelectionModel>
#include <QTimer>

AllAdvancedOptionsViewController::AllAdvancedOptionsViewController(SettingsPaneHost* userPresetsController,
                                                                   std::shared_ptr<DesktopCover> desktop,
                                                                   QItemSelectionModel* presetsController, QWidget* parent)
    : GradientView(parent), userPresetsController_(userPresetsController), desktop_(std::move(desktop)),
      presetsController_(presetsController)
{
    setAttribute(Qt::WA_StyledBackground, false);
}

AllAdvancedOptionsViewController::~AllAdvancedOptionsViewController()
{
    // The panes' views are subviews of this view and go with it; the panes themselves after.
    delete captureSettings_;
    delete micSettings_;
    delete outputSettings_;
}

void AllAdvancedOptionsViewController::awakeFromNib()
{
    observersEnabled_ = true;
    coloriseForPanel();
    setDrawSideEdges(false);
    captureSettings_ = new CaptureSettingsController(desktop_);
    outputSettings_ = new OutputSettingsController;
    micSettings_ = new MicrophoneSettingsController(userPresetsController_);
    for (VMRNSViewController* pane : {static_cast<VMRNSViewController*>(captureSettings_),
                                      static_cast<VMRNSViewController*>(micSettings_),
                                      static_cast<VMRNSViewController*>(outputSettings_)}) {
        // The order of reparenting becomes the column order, because doLayout() places direct
        // children in the order they were added: capture, microphone, output from left to right.
        pane->view()->setParent(this);
        // setParent() hides a widget, so each view has to be shown again explicitly.
        pane->view()->show();
    }
    if (presetsController_)
        connect(presetsController_, &QItemSelectionModel::selectionChanged, this,
                &AllAdvancedOptionsViewController::selectionDidChange);
    doLayout();
    QPointer<AllAdvancedOptionsViewController> self(this);
    QTimer::singleShot(1000, this, [self] {
        if (self)
            self->doLayout();
    });
}

void AllAdvancedOptionsViewController::selectionDidChange()
{
    // While observers are off, a selection change alters neither selection_ nor the panes, and
    // switching them on again does not replay it.
    if (!observersEnabled_)
        return;
    selection_ = presetsController_ ? NSArrayControllerGetSingleObject::selectedObject(*presetsController_) : QVariant();
    changeRepresentedObject();
}

void AllAdvancedOptionsViewController::changeRepresentedObject()
{
    // Without a presets list the owner keeps the panes on its selection.
    if (!captureSettings_ || !presetsController_)
        return;
    // selection_ only decides whether there is a preset at all; the object handed on is read from
    // the list at this moment. An invalid selection_ gives the panes an empty value.
    const QVariant preset = selection_.isValid() && presetsController_
                                ? NSArrayControllerGetSingleObject::selectedObject(*presetsController_)
                                : QVariant();
    // The capture pane answers for all three, which holds as long as they receive their preset
    // together, as below.
    if (preset == captureSettings_->representedObject())
        return;
    captureSettings_->setRepresentedObject(preset);
    outputSettings_->setRepresentedObject(preset);
    micSettings_->setRepresentedObject(preset);
}

void AllAdvancedOptionsViewController::doLayout()
{
    const QList<QWidget*> subviews = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    if (subviews.isEmpty())
        return;
    // With three subviews and a width of 1000 each column gets 333, at x 0, 333 and 666, and the
    // last pixel stays uncovered.
    const int w = width() / int(subviews.size());
    for (int i = 0; i < subviews.size(); ++i) {
        subviews[i]->setGeometry(i * w, 0, w, height());
        subviews[i]->update();
    }
    setNeedsDisplay();
}

QSize AllAdvancedOptionsViewController::minimumSizeHint() const
{
    const QList<QWidget*> subviews = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QSize column(0, 0);
    for (const QWidget* v : subviews)
        column = column.expandedTo(v->minimumSizeHint());
    // Columns are equally wide, so the widest pane sets the width of all: minimum widths of 200,
    // 260 and 240 need 3 * 260 = 780, not 700.
    return QSize(column.width() * int(subviews.size()), column.height());
}

void AllAdvancedOptionsViewController::resizeEvent(QResizeEvent* event)
{
    GradientView::resizeEvent(event);
    doLayout();
}

void AllAdvancedOptionsViewController::showEvent(QShowEvent* event)
{
    GradientView::showEvent(event);
    VMR_LOG_VERBOSE(Application, "%@ is listening to window size messages on %@", objectName(), window()->windowTitle());
    changeRepresentedObject();
    doLayout();
}
