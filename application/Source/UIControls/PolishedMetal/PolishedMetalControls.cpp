/*
 * Feeds the live state of Qt widgets to the polished cells. A paintEvent gathers pressed, enabled
 * and the device pixel into a PolishedMetalCellState, lets the cell draw into the widget's
 * rectangle and then adds the text or icon. The slider does more: the knob, the tick marks and the
 * mapping from a mouse point back to a value share one knob thickness, so they must change
 * together. A left press starts a drag that pressed_ marks until the release; the release and a
 * turn of the wheel emit action().
 */
#include "PolishedMetalControls.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QWheelEvent>

#include <cmath>

namespace {

PolishedMetalCellState stateOf(const QAbstractButton* b)
{
    PolishedMetalCellState s;
    s.highlighted = b->isDown();
    s.enabled = b->isEnabled();
    s.showsState = b->isCheckable();
    // At a ratio of 2 one device pixel is 0.5 points; the floor of 1.0 keeps the result from
    // exceeding one point.
    s.devicePixel = 1.0 / std::max(1.0, b->devicePixelRatioF());
    return s;
}

void drawLabel(QPainter& p, const QWidget* w, const QRect& r, const QString& text, int flags)
{
    p.save();
    p.setPen(QColor::fromRgbF(0, 0, 0, w->isEnabled() ? 0.85f : 0.4f));
    p.setFont(w->font());
    p.drawText(r, flags, text);
    p.restore();
}

} // namespace

void PolishedMetalButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    PolishedMetalButtonCell::drawBezelWithFrame(p, QRectF(rect()), stateOf(this));
    drawLabel(p, this, rect(), text(), Qt::AlignCenter);
}

// Centred vertically with whole-number division: a height of 22 puts the 18-point box at y = 2, a
// height of 23 as well.
QRect PolishedMetalCheckBox::boxRect() const { return QRect(0, (height() - 18) / 2, 18, 18); }

void PolishedMetalCheckBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect box = boxRect();
    const QRectF imageFrame(box);
    PolishedMetalCellState s = stateOf(this);
    // A check box is checkable, so stateOf() has set this flag, which stands for a button without
    // a bezel.
    s.showsState = false;
    const int value = checkState() == Qt::Checked ? PolishedMetalCheckBoxCell::On
                      : checkState() == Qt::PartiallyChecked ? PolishedMetalCheckBoxCell::Mixed
                                                             : PolishedMetalCheckBoxCell::Off;
    PolishedMetalCheckBoxCell::drawImageWithFrame(p, imageFrame, QRectF(imageFrame.x(), imageFrame.y(), 16, imageFrame.height()),
                                                  value, s);
    // The text starts at 22: the box's 18 points and a gap of 4.
    drawLabel(p, this, rect().adjusted(box.width() + 4, 0, 0, 0), text(), Qt::AlignVCenter | Qt::AlignLeft);
}

void PolishedMetalPopUpButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    PolishedMetalCellState s;
    s.enabled = isEnabled();
    // A combo box has no isDown() of its own; it counts as pressed while its list is open.
    s.highlighted = view() && view()->isVisible();
    s.devicePixel = 1.0 / std::max(1.0, devicePixelRatioF());
    PolishedMetalPopUpButtonCell::drawBezelWithFrame(p, QRectF(rect()), s);
    PolishedMetalPopUpButtonCell::drawIndicatorWithFrame(p, QRectF(rect()), pullsDown_);
    drawLabel(p, this, rect().adjusted(10, 0, -18, 0), currentText(), Qt::AlignVCenter | Qt::AlignLeft);
}

void PolishedMetalRoundButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    PolishedMetalCellState s = stateOf(this);
    s.showsState = false; // a round button always has its bezel
    PolishedMetalRoundButtonCell::drawBezelWithFrame(p, QRectF(rect()), s);
    if (!icon().isNull()) {
        const QRectF r = PolishedMetalRoundButtonCell::imageRect(QRectF(rect()), QSizeF(iconSize()));
        icon().paint(&p, r.toRect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
}

PolishedMetalSlider::PolishedMetalSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {}

void PolishedMetalSlider::setHasColoredDot(bool flag)
{
    cell_.setHasColoredDot(flag);
    update();
}

void PolishedMetalSlider::setKnobDotColor(const QColor& colour)
{
    cell_.setKnobDotColor(colour);
    update();
}

PolishedMetalSliderCell::Geometry PolishedMetalSlider::geometryForCell() const
{
    PolishedMetalSliderCell::Geometry g;
    g.vertical = orientation() == Qt::Vertical;
    if (tickPosition() != QSlider::NoTicks) {
        // Without a tick interval the page step serves, and at least 1, so that the division below
        // cannot be by zero.
        const int interval = tickInterval() > 0 ? tickInterval() : std::max(1, pageStep());
        // Both ends count: a range of 0 to 100 at an interval of 25 gives 5 marks. Qt gives
        // TicksLeft the value of TicksAbove, so the one test below serves both orientations; marks
        // on both sides come out as 0.
        g.numberOfTickMarks = (maximum() - minimum()) / interval + 1;
        // Above a horizontal slider, left of a vertical one.
        g.tickMarkPosition = tickPosition() == QSlider::TicksAbove ? 1 : 0;
    }
    return g;
}

namespace {
double fraction(const QSlider* s)
{
    const int range = s->maximum() - s->minimum();
    // An empty range has no position to divide out, so the knob rests at the start.
    return range > 0 ? double(s->value() - s->minimum()) / range : 0.0;
}
} // namespace

QRectF PolishedMetalSlider::knobRect() const
{
    const double t = knobThickness();
    // The knob travels the length less its own thickness and so stays inside: at a width of 112
    // and a thickness of 12, the middle value puts its left edge at 50.
    const double f = fraction(this);
    if (orientation() == Qt::Horizontal)
        return QRectF(std::round(f * (width() - t)), 0, t, height());
    return QRectF(0, std::round((1 - f) * (height() - t)), width(), t); // the maximum at the top
}

QList<QRectF> PolishedMetalSlider::tickMarkRects() const
{
    const auto g = geometryForCell();
    QList<QRectF> rects;
    if (g.numberOfTickMarks <= 0)
        return rects;
    const double t = knobThickness();
    const QRectF bar = PolishedMetalSliderCell::barRect(QRectF(rect()), g);
    for (int i = 0; i < g.numberOfTickMarks; ++i) {
        // A single mark has no spacing to divide by and sits in the middle.
        const double f = g.numberOfTickMarks > 1 ? double(i) / (g.numberOfTickMarks - 1) : 0.5;
        if (!g.vertical) {
            // This is where the knob's centre stands at that fraction, so a mark lines up with the
            // knob. With width 115, thickness 15 and f = 0.5: 7.5 + 50 = 57.5, rounded to 58.
            const double x = std::round(t / 2 + f * (width() - t));
            // A mark is 5 points long, so starting 9 above the bar leaves the same gap of 4 as
            // below it.
            const double y = g.tickMarkPosition == 1 ? bar.top() - 9 : bar.bottom() + 4;
            rects.append(QRectF(x, y, 1, 5));
        } else {
            const double y = std::round(t / 2 + (1 - f) * (height() - t));
            const double x = g.tickMarkPosition == 1 ? bar.left() - 9 : bar.right() + 4;
            rects.append(QRectF(x, y, 5, 1));
        }
    }
    return rects;
}

void PolishedMetalSlider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    PolishedMetalCellState s;
    s.enabled = isEnabled();
    s.highlighted = pressed_;
    s.devicePixel = 1.0 / std::max(1.0, devicePixelRatioF());
    const auto g = geometryForCell();
    cell_.drawBarInside(p, QRectF(rect()), g, s, tickMarkRects());
    cell_.drawKnob(p, knobRect(), g, s);
}

void PolishedMetalSlider::performClick() { emit action(); }

void PolishedMetalSlider::wheelEvent(QWheelEvent* event)
{
    if (!isEnabled()) {
        // An ignored wheel event goes on to the parent, so a scroll area around a disabled slider
        // still scrolls.
        event->ignore();
        return;
    }
    performClick();
    // One notch is one unit of wheel movement; a more horizontal than vertical movement uses
    // the horizontal delta, negated.
    const double dx = -event->angleDelta().x() / 120.0;
    const double dy = event->angleDelta().y() / 120.0;
    const double d = std::fabs(dy) >= std::fabs(dx) ? dy : dx;
    // A notch moves the value by a hundredth of the range: 2 for a range of 0 to 200. setValue()
    // keeps the result within the range.
    setValue(int(std::lround(value() + d * (maximum() - minimum()) * 0.01)));
    event->accept();
}

void PolishedMetalSlider::setValueFromPoint(const QPoint& pt)
{
    // The inverse of knobRect(): the point is taken as the knob's centre. At width 112 and
    // thickness 12, x = 56 gives (56 - 6) / 100 = 0.5. The divisor is at least 1 for a slider no
    // longer than its knob.
    const double t = knobThickness();
    double f;
    if (orientation() == Qt::Horizontal)
        f = (pt.x() - t / 2) / std::max(1.0, width() - t);
    else
        f = ((height() - pt.y()) - t / 2) / std::max(1.0, height() - t);
    // A drag may leave the widget; beyond either end it holds the end value.
    f = std::clamp(f, 0.0, 1.0);
    setValue(minimum() + int(std::lround(f * (maximum() - minimum()))));
}

void PolishedMetalSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !isEnabled())
        return QSlider::mousePressEvent(event);
    // The base class does not see this press, so the value jumps to the point instead of moving by
    // a page.
    pressed_ = true;
    setSliderDown(true);
    setValueFromPoint(event->position().toPoint());
    update();
}

void PolishedMetalSlider::mouseMoveEvent(QMouseEvent* event)
{
    if (pressed_)
        setValueFromPoint(event->position().toPoint());
}

void PolishedMetalSlider::mouseReleaseEvent(QMouseEvent* event)
{
    if (!pressed_)
        return QSlider::mouseReleaseEvent(event);
    pressed_ = false;
    setSliderDown(false);
    // The release sets no value itself: the press or the last move already has, so action() finds
    // the final one.
    performClick();
    update();
}
