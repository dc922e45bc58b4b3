#include "VMRToolbarButtonCell.h"

#include "VMRGradient.h"

#include <QPainter>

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

VMRToolbarButton::VMRToolbarButton(QWidget* parent) : QToolButton(parent) { setCheckable(true); }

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
