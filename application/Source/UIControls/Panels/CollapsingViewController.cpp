/*
 * Wraps another controller's view in a panel with a heading that folds it away. The factory method
 * loads the panel's own widgets, moves the wrapped view into the enclosure and forwards
 * represented-object changes to the wrapped controller. The disclosure button's checked state is
 * the only record of open or closed; heights, visibility and arrow are derived from it. A click
 * updates these and then asks the owner to lay out the stack, which calls back into
 * repositionWithTopAt() for each panel.
 */
#include "CollapsingViewController.h"

#include "CollapsibleVerticalPanelController.h"
#include "GradientView.h"
#include "Log.h"
#include "VMRException.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QToolButton>

CollapsingViewController::CollapsingViewController(CollapsibleVerticalPanelController* owner, VMRNSViewController* original)
    : VMRNSViewController(owner), owner_(owner), original_(original)
{
}

// The call resolves to this class's version here, so the link to the wrapped controller is cut
// before the members go.
CollapsingViewController::~CollapsingViewController() { unbindProperties(); }

QWidget* CollapsingViewController::loadView()
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("CollapsingView"));
    // A provisional size: collapsingView() fits the height to the wrapped view, and the stack sets
    // the width later.
    view->resize(200, kTitleHeight + 40);
    gradient_ = new GradientView(view);
    gradient_->setGeometry(0, 0, view->width(), kTitleHeight);
    gradient_->coloriseForHUDHeading();
    auto* row = new QHBoxLayout(gradient_);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(4);
    disclosure_ = new QToolButton(gradient_);
    disclosure_->setCheckable(true);
    disclosure_->setChecked(true); // on means open
    disclosure_->setArrowType(Qt::DownArrow);
    disclosure_->setAutoRaise(true);
    disclosure_->setFixedSize(14, 14);
    // A bare light triangle on the heading, as a disclosure triangle is drawn: the button's own
    // face, pressed in while the panel is open, would hide the triangle's direction.
    disclosure_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    QPalette light = disclosure_->palette();
    light.setColor(QPalette::ButtonText, Qt::white);
    light.setColor(QPalette::WindowText, Qt::white);
    disclosure_->setPalette(light);
    titleField_ = new QLabel(viewTitle_, gradient_);
    titleField_->setFixedHeight(kTitleHeight);
    QFont bold = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    bold.setBold(true);
    titleField_->setFont(bold);
    titleField_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    row->addWidget(disclosure_);
    row->addWidget(titleField_, 1);
    enclosure_ = new QWidget(view);
    enclosure_->setGeometry(0, kTitleHeight, view->width(), view->height() - kTitleHeight);
    // The clicked signal comes after the button has changed its checked state, and setChecked()
    // from code does not send it.
    QObject::connect(disclosure_, &QToolButton::clicked, this, [this] { toggleOpenClosed(); });
    return view;
}

void CollapsingViewController::setViewTitle(const QString& title)
{
    // Kept as well as shown, because loadView() fills the label from it when the title is set
    // first.
    viewTitle_ = title;
    if (titleField_)
        titleField_->setText(title);
}

void CollapsingViewController::appTerminating()
{
    if (original_)
        original_->appTerminating();
}

void CollapsingViewController::unbindProperties()
{
    VMRNSViewController::unbindProperties();
    if (binding_)
        QObject::disconnect(binding_);
    binding_ = {};
}

CollapsingViewController* CollapsingViewController::collapsingView(VMRNSViewController* original, const QString& title,
                                                                   CollapsibleVerticalPanelController* owner)
{
    auto* panel = new CollapsingViewController(owner, original);
    // Must come before the title and enclosure are used below, since loadView() creates them.
    QWidget* view = panel->view();
    panel->setViewTitle(title);
    // Both failures are thrown to the handler below, so there is one place that logs, deletes the
    // half-built panel and returns null.
    try {
        if (!original)
            throw VMRException(QStringLiteral("NoController"), QStringLiteral("No view controller to wrap"));
        QWidget* w = original->view();
        if (!w)
            throw VMRException(QStringLiteral("NoView"), QStringLiteral("The view controller has no view"));
        const int titleHeight = panel->titleField_->height();
        w->resize(panel->enclosure_->width(), w->height());
        panel->enclosure_->resize(w->size());
        // A wrapped view 150 high under a heading of 20 makes a panel 170 high.
        view->resize(view->width(), w->height() + titleHeight);
        // From here the enclosure owns the wrapped view, which is destroyed with it. It must stay
        // the first child there, as enclosedView() finds it by that position.
        w->setParent(panel->enclosure_);
        w->move(0, 0);
        w->show();
        // The wrapped view keeps its own effects (the heads-up filters put some on views): a
        // closed panel hides its contents instead of fading them through an effect of its own.
        panel->opacity_ = 1.0;
        // The preset the tracker gives the panel reaches the wrapped controller.
        panel->binding_ = QObject::connect(panel, &VMRNSViewController::representedObjectChanged, original,
                                           &VMRNSViewController::setRepresentedObject);
        // The connection carries only later changes, so the present value is handed over once by
        // hand.
        original->setRepresentedObject(panel->representedObject());
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Unable to add %@, %@. %@", original ? QString::fromLatin1(original->metaObject()->className()) : QStringLiteral("(null)"), title, e.description());
        delete panel;
        return nullptr;
    }
    return panel;
}

// Worked out from the parts and not from the panel's geometry, which may be in the middle of an
// animation. With a heading of 20 and contents of 150 this is 170 open and 20 closed.
int CollapsingViewController::currentHeight() const
{
    const int title = titleField_ ? titleField_->height() : kTitleHeight;
    if (isClosed())
        return title;
    QWidget* w = enclosedView();
    return title + (w ? w->height() : 0);
}

QWidget* CollapsingViewController::enclosedView() const
{
    if (!enclosure_)
        return nullptr;
    const auto children = enclosure_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    return children.isEmpty() ? nullptr : children.first();
}

// Counts as open until the button exists.
bool CollapsingViewController::isClosed() const { return disclosure_ && !disclosure_->isChecked(); }

double CollapsingViewController::enclosedOpacity() const { return opacity_; }

// Does not flip the state itself: it brings contents and arrow into line with the button, which
// must have changed already. The owner is called last because its layout reads the new height.
void CollapsingViewController::toggleOpenClosed()
{
    opacity_ = isClosed() ? 0.0 : 1.0;
    if (QWidget* w = enclosedView())
        w->setVisible(!isClosed());
    if (disclosure_)
        disclosure_->setArrowType(isClosed() ? Qt::RightArrow : Qt::DownArrow);
    if (owner_)
        owner_->repositionViews(true);
}

int CollapsingViewController::repositionWithTopAt(unsigned top, bool animate, int width)
{
    const int h = currentHeight();
    QWidget* v = view();
    const QRect frame(0, int(top), width, h);
    if (animate && v->isVisible()) {
        // No start value is set, so the movement begins at the geometry the panel has now. Only
        // the outer view is animated; heading and enclosure take their final sizes at once.
        auto* anim = new QPropertyAnimation(v, "geometry", v);
        anim->setDuration(250);
        anim->setEndValue(frame);
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        v->setGeometry(frame);
    }
    gradient_->resize(width, gradient_->height());
    // Closed, the height equals the heading's and the enclosure shrinks to 0; open, it gets the
    // wrapped view's height back.
    enclosure_->resize(width, int(h - titleField_->height()));
    // The wrapped view follows the enclosure's width, as it would when resizing with it.
    if (QWidget* w = enclosedView())
        w->resize(width, w->height());
    return h;
}
