/*
 * Lays out two panes side by side and slides the right one by changing a single progress value.
 * The animation feeds eased values from 0 to 1 into calculateAndReposition, which stores them and
 * places both panes. The open flag decides whether that progress uncovers or covers the right
 * pane.
 */
#include "VMRAnimatedTwoPaneView.h"

#include <QEvent>
#include <QScopeGuard>

#include <QEasingCurve>

NSAnimationNonSucky::NSAnimationNonSucky(VMRAnimatedTwoPaneView* view) : QVariantAnimation(view), vmrView_(view)
{
    setDuration(VMRAnimatedTwoPaneView::kSlideMilliseconds);
    setEasingCurve(QEasingCurve::InOutSine);
    setStartValue(0.0f);
    setEndValue(1.0f);
}

void NSAnimationNonSucky::setCurrentProgress(float progress)
{
    if (vmrView_)
        vmrView_->calculateAndReposition(progress);
}

void NSAnimationNonSucky::updateCurrentValue(const QVariant& value) { setCurrentProgress(value.toFloat()); }

VMRAnimatedTwoPaneView::VMRAnimatedTwoPaneView(QWidget* parent) : QWidget(parent)
{
    setRhsIsOpen(false);
    progress_ = 1.0f;
}

VMRAnimatedTwoPaneView::~VMRAnimatedTwoPaneView()
{
    // The animation is a child object and is deleted only after this destructor has run, so it is
    // stopped while the view is still whole.
    if (animation_)
        animation_->stop();
}

void VMRAnimatedTwoPaneView::setPanes(QWidget* left, QWidget* right)
{
    left_ = left;
    right_ = right;
    if (left_) {
        // setParent hides a widget, so each pane has to be shown again.
        left_->setParent(this);
        left_->show();
    }
    if (right_) {
        right_->setParent(this);
        right_->show();
    }
    reposition();
}

void VMRAnimatedTwoPaneView::setAnimation(NSAnimationNonSucky* animation)
{
    if (animation == animation_)
        return;
    if (animation_) {
        animation_->stop();
        // Deletion is deferred because the old animation may be in the middle of a call that led
        // here.
        animation_->deleteLater();
    }
    animation_ = animation;
}

void VMRAnimatedTwoPaneView::calculateAndReposition(float progress)
{
    progress_ = progress;
    reposition();
}

void VMRAnimatedTwoPaneView::setRhsIsOpen(bool open, bool animated)
{
    // The window makes room before the pane slides in.
    const auto grow = qScopeGuard([this] { updateGeometry(); });
    if (!animated) {
        // Ends a running slide first, otherwise its next step would overwrite the final progress.
        setAnimation(nullptr);
        rhsIsOpen_ = open;
        calculateAndReposition(1.0f);
        return;
    }
    auto* slide = new NSAnimationNonSucky(this);
    setAnimation(slide);
    // Progress reaches the view from the event loop, after the flag is stored below.
    slide->start();
    rhsIsOpen_ = open;
}

void VMRAnimatedTwoPaneView::setRhsWidth(int width)
{
    rhsWidth_ = width;
    updateGeometry();
    reposition();
}

int VMRAnimatedTwoPaneView::visibleRightWidth() const
{
    // With a width of 200 and progress 0.25, an opening pane shows 50 and a closing one 150.
    return rhsIsOpen_ ? int(rhsWidth_ * progress_) : int(rhsWidth_ - rhsWidth_ * progress_);
}

void VMRAnimatedTwoPaneView::reposition()
{
    const int v = visibleRightWidth();
    const QRect b = rect();
    if (right_) {
        // The pane keeps its full width and the view's edge clips the rest. In a view 600 wide
        // with 50 visible, it starts at x = 550 and the left pane is 550 wide.
        right_->setGeometry(b.width() - v, b.y(), rhsWidth_, b.height());
        right_->setVisible(v > 0);
    }
    if (left_)
        left_->setGeometry(b.x(), b.y(), b.width() - v, b.height());
}

QSize VMRAnimatedTwoPaneView::minimumSizeHint() const
{
    QSize left;
    if (left_)
        left = left_->minimumSize().expandedTo(left_->minimumSizeHint());
    // Uses the flag and not the progress, so the full width is reserved from the start of a slide.
    // Without a left pane the size is -1 x -1, hence the limit at 0.
    return QSize(std::max(0, left.width()) + (rhsIsOpen_ ? rhsWidth_ : 0), std::max(0, left.height()));
}

bool VMRAnimatedTwoPaneView::event(QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QWidget::event(event);
}

void VMRAnimatedTwoPaneView::resizeEvent(QResizeEvent*) { reposition(); }
