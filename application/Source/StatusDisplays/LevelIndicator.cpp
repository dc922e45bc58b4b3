/*
 * Draws a framed bar whose filled share is the value over the maximum and whose colour follows two
 * thresholds; setting the value or maximum only stores it and schedules the repaint.
 */
#include "LevelIndicator.h"

#include <QPainter>

LevelIndicator::LevelIndicator(QWidget* parent) : QWidget(parent) {}

void LevelIndicator::setValue(double value)
{
    value_ = value;
    update();
}

void LevelIndicator::setMaxValue(double value)
{
    maxValue_ = value;
    update();
}

void LevelIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(palette().color(QPalette::Mid));
    p.setBrush(palette().color(QPalette::Base));
    p.drawRect(r);
    if (maxValue_ <= 0)
        return;
    QColor fill(90, 190, 70);
    if (value_ >= criticalValue_)
        fill = QColor(220, 50, 40);
    else if (value_ >= warningValue_)
        fill = QColor(235, 170, 30);
    if (!isEnabled())
        fill = fill.darker(160);
    // In a widget 120 wide the inner width is 117, so 0.85 of 1 fills 99.45 pixels; values outside
    // the range are clamped to the frame.
    const double fraction = std::clamp(value_ / maxValue_, 0.0, 1.0);
    p.fillRect(QRectF(r.left() + 1, r.top() + 1, (r.width() - 2) * fraction, r.height() - 2), fill);
}
