#include "VMRToolbarButtonCell.h"

#include "VMRGradient.h"

#include <QAccessibleWidget>
#include <QPainter>
#include <QToolBar>

namespace {

// A toolbar's button as assistive tools see it. A button that stays on is a check box (as the
// toolkit shows it), but its press and its toggle both act as a click does: the application
// listens for clicks, and the toolkit's toggle would only flip the look.
class ToolbarButtonAccessible : public QAccessibleWidget {
public:
    explicit ToolbarButtonAccessible(QToolButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    QAccessible::Role role() const override { return button()->isCheckable() ? QAccessible::CheckBox : QAccessible::Button; }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.pressed = button()->isDown();
        if (button()->isCheckable()) {
            s.checkable = true;
            s.checked = button()->isChecked();
        }
        return s;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        QString name = button()->accessibleName();
        if (name.isEmpty())
            name = QString(button()->text()).remove(QLatin1Char('&'));
        if (name.isEmpty())
            name = button()->toolTip();
        return name;
    }
    QStringList actionNames() const override
    {
        QStringList names;
        if (button()->isEnabled()) {
            names << pressAction();
            if (button()->isCheckable())
                names << toggleAction();
        }
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override
    {
        if (action == pressAction() || action == toggleAction()) {
            if (button()->isEnabled())
                button()->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    QToolButton* button() const { return static_cast<QToolButton*>(widget()); }
};

// Toolbar buttons, and the buttons a toolbar makes for its items, without a menu of their own;
// those with one keep the toolkit's.
QAccessibleInterface* toolbarButtonAccessible(const QString& className, QObject* object)
{
    const bool ours = className == QLatin1String("VMRToolbarButton");
    if (!ours && className != QLatin1String("QToolButton"))
        return nullptr;
    auto* button = qobject_cast<QToolButton*>(object);
    if (!button || button->menu() || (!ours && !qobject_cast<QToolBar*>(button->parentWidget())))
        return nullptr;
    return new ToolbarButtonAccessible(button);
}

} // namespace

void installToolbarButtonAccessibility()
{
    // The toolkit asks the factory installed last first: installed after the application's
    // own, this one answers for the toolbar buttons.
    static const bool installed = [] {
        QAccessible::installFactory(&toolbarButtonAccessible);
        return true;
    }();
    (void)installed;
}

VMRToolbarButtonCell::VMRToolbarButtonCell()
{
    VMRGradient g;
    g.coloriseAsToolbar();
    normalGradient_ = g.gradient();
    g.coloriseAsPreferencesShadow();
    selectedGradient_ = g.gradient();
}

namespace {
QColor white(double w) { return QColor::fromRgbF(float(w), float(w), float(w)); }
} // namespace

void VMRToolbarButtonCell::drawWithFrame(QPainter& p, const QRectF& frame, int state, const QIcon& image, bool enabled) const
{
    QRectF f = frame;
    if (state != Off) {
        Gradient({white(0.73), white(0.46), white(0.73)}, {0, 0.5, 1}).drawInRect(p, f, 90);
        f.adjust(1, 0, -1, 0);
        Gradient({white(0.73), white(0.5), white(0.73)}, {0, 0.5, 1}).drawInRect(p, f, 90);
        f.adjust(1, 0, -1, 0);
    }
    (state == On ? selectedGradient_ : normalGradient_).drawInRect(p, f, 90);
    drawImage(p, f, image, enabled);
}

void VMRToolbarButtonCell::drawImage(QPainter& p, const QRectF& frame, const QIcon& image, bool enabled)
{
    if (image.isNull())
        return;
    const QRectF r = frame.adjusted(4, 4, -4, -4);
    image.paint(&p, r.toRect(), Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
}

VMRToolbarButton::VMRToolbarButton(QWidget* parent) : QToolButton(parent)
{
    installToolbarButtonAccessibility();
    setCheckable(true);
}

void VMRToolbarButton::setMixed(bool mixed)
{
    mixed_ = mixed;
    update();
}

void VMRToolbarButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int state = mixed_ ? VMRToolbarButtonCell::Mixed : (isChecked() || isDown()) ? VMRToolbarButtonCell::On : VMRToolbarButtonCell::Off;
    cell_.drawWithFrame(p, QRectF(rect()), state, icon(), isEnabled());
}
