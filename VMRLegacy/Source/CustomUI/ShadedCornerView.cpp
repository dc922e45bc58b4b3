/*
 * Paints a header-coloured corner with a dark line along its top and bottom, using the gradient of
 * the unsorted table header. Two notification observers share one callback that schedules a
 * repaint, and their tokens are kept so that the destructor can remove them.
 */
#include "ShadedCornerView.h"

#include "NSGradient+Additions.h"
#include "ShadedTableHeader.h"

#include <QPainter>
#include <QPointer>

ShadedCornerView::ShadedCornerView(QWidget* parent) : QWidget(parent)
{
    // The callback holds a guarded pointer, which reads as null once the view is gone, so a late
    // call does nothing.
    QPointer<ShadedCornerView> self(this);
    auto refresh = [self](const Notification&) {
        if (self)
            self->refreshView();
    };
    expanded_ = NotificationCenter::defaultCenter().addObserver(kOutlineViewItemDidExpandNotification, nullptr, refresh, true);
    collapsed_ = NotificationCenter::defaultCenter().addObserver(kOutlineViewItemDidCollapseNotification, nullptr, refresh, true);
}

ShadedCornerView::~ShadedCornerView()
{
    NotificationCenter::defaultCenter().removeObserver(expanded_);
    NotificationCenter::defaultCenter().removeObserver(collapsed_);
}

void ShadedCornerView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Not flipped: y-up, so 90 puts the lighter stop at the top as in the header cells.
    p.translate(0, height());
    p.scale(1, -1);
    const QRectF b(rect());
    NSGradientAdditions::fillRect(ShadedTableHeader::normalGradient(),
                                  QRectF(b.x(), b.y() + 1, b.width(), b.height() - 2), 90, p);
    const QColor dark = QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3);
    // After the flip this is the top row.
    p.fillRect(QRectF(0, b.height() - 1, b.width(), 1), dark);
    p.fillRect(QRectF(0, 0, b.width(), 1), dark);
}
