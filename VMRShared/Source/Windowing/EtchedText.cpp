/*
 * Replaces QLabel's own painting by handing the label's text, font and colours to an
 * EtchedTextCell.
 */
#include "EtchedText.h"

#include <QPainter>

EtchedText::EtchedText(QWidget* parent) : EtchedText(QString(), parent) {}

EtchedText::EtchedText(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    // A new cell has no valid shadow colour and would draw plain text.
    cell_.setShadowColor(Qt::white);
}

void EtchedText::setShadowColor(const QColor& colour)
{
    cell_.setShadowColor(colour);
    update();
}

void EtchedText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    cell_.drawInteriorWithFrame(painter, contentsRect(), text(), font(), palette().color(foregroundRole()),
                                alignment());
}
