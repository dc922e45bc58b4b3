/*
 * Builds the window as a column, with the stretching preview on top and the fixed status bar below
 * it, and passes requests on to the objects set from outside. A pointer movement enters through
 * mouseMoveEvent, and mouseMoved sends it to the preview and then to the recordings bar, with a
 * flag to stop it circling back. The panel source, the recordings controller and the toolbar are
 * plain pointers that may be null, so the code checks them or passes null on.
 */
#include "PreviewWindow.h"

#include "EtchedText.h"
#include "GradientView.h"
#include "PreviewPanel.h"
#include "PreviewView.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPalette>
#include <QToolBar>
#include <QVBoxLayout>

namespace {
const QString kToggleSmallIcons = QStringLiteral("toggleUsingSmallToolbarIcons");

void sendMove(QWidget* target, QWidget* from, const QPointF& point)
{
    if (!target || !target->isVisible())
        return;
    // Through the screen: the bar need not lie inside the window that saw the movement.
    const QPointF local = target->mapFromGlobal(from->mapToGlobal(point));
    QMouseEvent move(QEvent::MouseMove, local, target->mapToGlobal(local), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
}
} // namespace

PreviewWindow::PreviewWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("PreviewWindow"));
    setMouseTracking(true); // pointer movements without a button
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    previewView_ = new PreviewView(this);
    previewView_->setMouseTracking(true);
    // The stretch of 1 gives the preview the spare height, while the gradient bar stays at 24.
    layout_->addWidget(previewView_, 1);

    middleGradient_ = new GradientView(this);
    middleGradient_->setObjectName(QStringLiteral("middleGradient"));
    middleGradient_->coloriseUnified();
    middleGradient_->setFixedHeight(24);
    auto* bar = new QHBoxLayout(middleGradient_);
    bar->setContentsMargins(8, 0, 8, 0);
    statusText_ = new EtchedText(middleGradient_);
    statusText_->setObjectName(QStringLiteral("statusText"));
    QColor shadow = QApplication::palette().color(QPalette::Highlight);
    shadow.setAlphaF(0.5);
    statusText_->setShadowColor(shadow);
    bar->addWidget(statusText_, 1);
    layout_->addWidget(middleGradient_);
}

void PreviewWindow::setDoneBarView(QWidget* doneBar, QVBoxLayout* placeIn)
{
    if (doneBarView_ == doneBar)
        return;
    if (doneBarView_)
        if (QLayout* old = doneBarView_->parentWidget() ? doneBarView_->parentWidget()->layout() : nullptr)
            old->removeWidget(doneBarView_);
    doneBarView_ = doneBar;
    if (doneBar) {
        QVBoxLayout* host = placeIn ? placeIn : layout_;
        doneBar->setParent(host->parentWidget() ? host->parentWidget() : this);
        // Without tracking, Qt withholds movements made with no button held, and those from
        // sendMove carry none.
        doneBar->setMouseTracking(true);
        host->addWidget(doneBar);
        doneBar->show();
    }
}

void PreviewWindow::mouseMoved(const QPointF& windowPoint)
{
    if (forwarding_) // a child that ignored the movement hands it back up
        return;
    // sendEvent returns after delivery is finished, so the flag covers any movement that an
    // ignoring child passes up to this window in the meantime.
    forwarding_ = true;
    sendMove(previewView_, this, windowPoint);
    sendMove(doneBarView_, this, windowPoint);
    forwarding_ = false;
}

void PreviewWindow::mouseMoveEvent(QMouseEvent* event)
{
    mouseMoved(event->position());
    QWidget::mouseMoveEvent(event);
}

void PreviewWindow::beginPreviewPanelControl(PreviewPanel* panel)
{
    // The source is read at this moment; one set later reaches the panel at the next begin.
    if (panel)
        panel->setDataSource(ql_);
}

void PreviewWindow::endPreviewPanelControl(PreviewPanel* panel)
{
    if (panel)
        panel->setDataSource(nullptr);
}

void PreviewWindow::copyLinkToClipboard()
{
    if (recordingsController_)
        recordingsController_->copyLinkToClipboard();
}

bool PreviewWindow::validateUserInterfaceItem(QAction* item)
{
    if (!item)
        return false;
    if (item->objectName() == kToggleSmallIcons && toolbar_) {
        item->setCheckable(true);
        // An icon height of 24 is below 32 and checks the item; exactly 32 leaves it unchecked.
        item->setChecked(toolbar_->iconSize().height() < kRegularToolbarIconSize);
    }
    // The condition tests whether there is an answer, not what it is: a false from the controller
    // disables the item, while no answer falls through to the item's own state.
    if (recordingsController_)
        if (const std::optional<bool> enabled = recordingsController_->validateUserInterfaceItem(item))
            return *enabled;
    return item->isEnabled();
}
