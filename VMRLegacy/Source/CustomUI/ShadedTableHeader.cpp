/*
 * Paints table header sections entirely by itself, without the base class drawing. For each
 * section it asks whether the table sorts on it, which picks the gradient and decides on the
 * arrow, then takes title and alignment from the model and places the text by its measured size.
 * The gradients are shared static objects that other views can borrow.
 */
#include "ShadedTableHeader.h"

#include "NSGradient+Additions.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyleOptionHeader>

namespace {
QColor grey(double v, double a = 1.0) { return QColor::fromRgbF(float(v), float(v), float(v), float(a)); }
const QColor kDarkGrey = grey(1.0 / 3);
const QColor kLightGrey = grey(2.0 / 3);
} // namespace

ShadedTableHeader::ShadedTableHeader(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent) {}

const Gradient& ShadedTableHeader::normalGradient()
{
    // Built on the first call, so users in other files do not depend on the order of static
    // initialisation.
    static const Gradient g(grey(0.75), grey(0.90));
    return g;
}

const Gradient& ShadedTableHeader::highlightGradient()
{
    static const Gradient g(QColor::fromRgbF(0.4902f, 0.5765f, 0.6980f), QColor::fromRgbF(0.7608f, 0.8118f, 0.8667f));
    return g;
}

QString ShadedTableHeader::title(int logicalIndex) const
{
    const QString t = model() ? model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString() : QString();
    return t.isEmpty() ? QStringLiteral(" ") : t;
}

// When the answer is false, ascending is left untouched, so callers should initialise it.
bool ShadedTableHeader::isThisSorted(int logicalIndex, bool* ascending) const
{
    if (!isSortIndicatorShown() || sortIndicatorSection() != logicalIndex || logicalIndex < 0)
        return false;
    if (ascending)
        *ascending = sortIndicatorOrder() == Qt::AscendingOrder;
    return true;
}

int ShadedTableHeader::xPositionForText(const QRectF& frame, const QSizeF& textSize, Qt::Alignment alignment)
{
    // The right flag is tested before the centre flag. For a frame 100 wide and text 40 wide the
    // results are 60, 30 and 5; text wider than its frame gives a negative offset for the first
    // two.
    if (alignment & Qt::AlignRight)
        return int(frame.width() - textSize.width());
    if (alignment & Qt::AlignHCenter)
        return int((frame.width() - textSize.width()) / 2);
    return 5;
}

void ShadedTableHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    drawWithFrame(*painter, rect, logicalIndex);
}

void ShadedTableHeader::drawWithFrame(QPainter& p, const QRect& frameRect, int logicalIndex) const
{
    const QRectF f(frameRect);
    bool ascending = true;
    const bool sorted = isThisSorted(logicalIndex, &ascending);
    // The painter also serves the other sections, so the pen and font set here must not leak out.
    p.save();
    // 270 in this y-down view runs upward: the lighter, last stop at the top.
    NSGradientAdditions::fillRect(sorted ? highlightGradient() : normalGradient(), f, 270, p);
    p.fillRect(QRectF(f.x(), f.y() + f.height() - 1, f.width(), 1), kDarkGrey);
    p.fillRect(QRectF(f.x(), 0, f.width(), 1), kDarkGrey);
    // Compared by visual position, so the section shown last goes without a separator even after
    // columns were reordered.
    const bool last = visualIndex(logicalIndex) == count() - 1;
    if (!last)
        p.fillRect(QRectF(f.x() + f.width() - 1, 1, 1, f.height() - 2), kLightGrey);

    const QString text = title(logicalIndex);
    QVariant align = model() ? model()->headerData(logicalIndex, orientation(), Qt::TextAlignmentRole) : QVariant();
    // A model that gives no alignment for the section leaves the choice to the header's default.
    const Qt::Alignment alignment = align.isValid() ? Qt::Alignment(align.toInt()) : defaultAlignment();
    p.setFont(font());
    const QSizeF ts = QFontMetricsF(font()).size(Qt::TextSingleLine, text);
    const int dx = xPositionForText(f, ts, alignment);
    const double ty = (f.height() - ts.height()) / 2;
    // The light copy goes first so that the black text lies over it.
    p.setPen(grey(0.85, 0.8));
    p.drawText(QRectF(f.x() + dx - 0.5, ty + 0.5, ts.width(), ts.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    p.setPen(Qt::black);
    p.drawText(QRectF(f.x() + dx, ty, ts.width(), ts.height()), Qt::AlignLeft | Qt::AlignVCenter, text);

    if (sorted) {
        QStyleOptionHeader opt;
        opt.initFrom(this);
        // The arrow is a square of half the height, 6 units from the right edge. A section at the
        // origin, 100 wide and 20 high, gets a 10 by 10 square at (84, 5).
        const int size = int(f.height() / 2);
        opt.rect = QRect(int(f.right()) - size - 6, int(f.center().y()) - size / 2, size, size);
        opt.sortIndicator = ascending ? QStyleOptionHeader::SortUp : QStyleOptionHeader::SortDown;
        style()->drawPrimitive(QStyle::PE_IndicatorHeaderArrow, &opt, &p, this);
    }
    p.restore();
}
