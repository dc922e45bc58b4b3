/*
 * Clears the fill of the scroll area and of its viewport, a separate widget that would otherwise
 * paint its own.
 */
#include "TransparentScrollView.h"

TransparentScrollView::TransparentScrollView(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
}
