/*
 * Connects a layer tree to a Qt widget: it sizes the root, paints the tree and forwards input to
 * it. Painting flips the y axis, lays the tree out and then renders it. Changes come back through
 * layerChanged(), which relies on the root's host pointer being kept in step with root_.
 */
#include "LayerHostView.h"

#include "CALayerWithEvents.h"
#include "Layer.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

LayerHostView::LayerHostView(QWidget* parent) : QWidget(parent) { setMouseTracking(true); }

LayerHostView::~LayerHostView()
{
    // Other owners may keep the root alive after the view, and its updates must not reach a
    // deleted widget.
    if (root_)
        root_->host_ = nullptr;
}

void LayerHostView::setRootLayer(std::shared_ptr<Layer> root)
{
    if (root_)
        root_->host_ = nullptr;
    root_ = std::move(root);
    if (root_) {
        // Updates look for the host at the top of the superlayer chain, so the hosted layer must
        // not have a superlayer.
        root_->removeFromSuperlayer();
        root_->host_ = this;
        fitRoot();
    }
    update();
}

void LayerHostView::fitRoot()
{
    if (!root_)
        return;
    // Anchor and position at zero make the root's coordinates match the flipped view when it has
    // no transform.
    root_->setAnchorPoint(QPointF(0, 0));
    root_->setBounds(QRectF(0, 0, width(), height()));
    root_->setPosition(QPointF(0, 0));
}

QPointF LayerHostView::viewToLayerPoint(const QPointF& p) const { return QPointF(p.x(), height() - p.y()); }

void LayerHostView::paintEvent(QPaintEvent*)
{
    if (!root_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(0, height());
    painter.scale(1, -1);
    // Frames set during layout would otherwise request another paint from within this one.
    layingOut_ = true;
    root_->layoutSublayers();
    layingOut_ = false;
    root_->render(painter);
}

void LayerHostView::layerChanged()
{
    if (!layingOut_)
        update();
}

void LayerHostView::resizeEvent(QResizeEvent*) { fitRoot(); }

void LayerHostView::mousePressEvent(QMouseEvent* event)
{
    // The cast gives null without a root or for a plain layer; the event then takes QWidget's
    // default path.
    if (auto* aware = dynamic_cast<EventAwareLayer*>(root_.get()); aware && aware->mouseDown(*event))
        return;
    QWidget::mousePressEvent(event);
}

void LayerHostView::mouseReleaseEvent(QMouseEvent* event)
{
    if (auto* aware = dynamic_cast<EventAwareLayer*>(root_.get()); aware && aware->mouseUp(*event))
        return;
    QWidget::mouseReleaseEvent(event);
}

void LayerHostView::mouseMoveEvent(QMouseEvent* event)
{
    if (auto* aware = dynamic_cast<EventAwareLayer*>(root_.get())) {
        // For move events Qt reports held buttons in buttons(), while button() is NoButton. Moves
        // without a button arrive because the constructor turns on mouse tracking.
        const bool handled = event->buttons() != Qt::NoButton ? aware->mouseDragged(*event) : aware->mouseMoved(*event);
        if (handled)
            return;
    }
    QWidget::mouseMoveEvent(event);
}

bool LayerHostView::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (auto* withEvents = dynamic_cast<CALayerWithEvents*>(root_.get())) {
            const QString tip = withEvents->toolTipForPoint(viewToLayerPoint(help->pos()));
            if (tip.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(help->globalPos(), tip, this);
            return true;
        }
    }
    return QWidget::event(event);
}
