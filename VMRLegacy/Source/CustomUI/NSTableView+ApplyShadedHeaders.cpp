/*
 * Replaces a table's horizontal header with a shaded one that behaves like the old, and puts a
 * corner piece of the same height above the vertical scroll bar. The table should already have its
 * model, because the corner's height is measured once. Each call adds another corner, so it is
 * meant to run once per table.
 */
#include "NSTableView+ApplyShadedHeaders.h"

#include "Log.h"
#include "ShadedCornerView.h"
#include "ShadedTableHeader.h"

#include <QScrollBar>
#include <QStyle>
#include <QTableView>

namespace NSTableViewApplyShadedHeaders {

void applyShadedHeaders(QTableView& table)
{
    QHeaderView* old = table.horizontalHeader();
    auto* header = new ShadedTableHeader(Qt::Horizontal, &table);
    header->setSectionsClickable(old->sectionsClickable());
    header->setSortIndicatorShown(old->isSortIndicatorShown());
    header->setStretchLastSection(old->stretchLastSection());
    header->setDefaultAlignment(old->defaultAlignment());
    // setHorizontalHeader deletes the old header: everything wanted from it is read first.
    const bool sorted = old->isSortIndicatorShown();
    const int sortSection = old->sortIndicatorSection();
    const Qt::SortOrder sortOrder = old->sortIndicatorOrder();
    table.setHorizontalHeader(header);
    old = nullptr;
    // Restored after installation, when the header has the table's model and therefore its
    // sections.
    if (sorted)
        header->setSortIndicator(sortSection, sortOrder);
    const bool hasColumns = table.model() && table.model()->columnCount() > 0;
    // Without a model or columns there is no header to match, so the corner gets height 0.
    const int height = hasColumns ? int(header->sizeHint().height()) : 0;
    VMR_LOG_VERBOSE(Legacy, "Adding corner view with height %d", height);
    auto* corner = new ShadedCornerView;
    corner->setFixedSize(table.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table.verticalScrollBar()),
                         height);
    // The table's scroll area reparents the corner and so takes over its deletion.
    table.addScrollBarWidget(corner, Qt::AlignTop);
}

} // namespace NSTableViewApplyShadedHeaders
