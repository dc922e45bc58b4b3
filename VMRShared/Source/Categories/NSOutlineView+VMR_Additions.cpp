/*
 * Finds the represented object of an outline item by walking the model depth first from the view's
 * root index, descending only into expanded items. The visible rows are counted first with the
 * same traversal. That total then bounds the search, so both walks must agree on what counts as a
 * row.
 */
#include "NSOutlineView+VMR_Additions.h"

#include "NSTreeController+VMR_Additions.h"

#include <QTreeView>

namespace NSOutlineViewVMR_Additions {

namespace {

// An expanded root item with two leaf children, followed by a collapsed one, counts as 4 rows.
int countRows(const QTreeView& view, const QAbstractItemModel& model, const QModelIndex& parent)
{
    int n = 0;
    for (int i = 0; i < model.rowCount(parent); ++i) {
        const QModelIndex child = model.index(i, 0, parent);
        ++n;
        if (view.isExpanded(child))
            n += countRows(view, model, child);
    }
    return n;
}

// The row index is shared by every level: after an expanded item's children the walk goes on at
// the row after its last visible descendant.
QVariant walk(const QTreeView& view, const QAbstractItemModel& model, const QModelIndex& parent, int& row, int rows,
              const QModelIndex& item)
{
    for (int i = 0; i < model.rowCount(parent) && row < rows; ++i) {
        const QModelIndex child = model.index(i, 0, parent);
        if (child == item)
            return child.data(NSTreeControllerVMR_Additions::kRepresentedObjectRole);
        ++row;
        if (view.isExpanded(child)) {
            const QVariant found = walk(view, model, child, row, rows, item);
            // Invalid means not found below this child, so the search moves on to its next
            // sibling.
            if (found.isValid())
                return found;
        }
    }
    return {};
}

} // namespace

QAbstractItemModel* treeController(const QTreeView& view) { return view.model(); }

int numberOfRows(const QTreeView& view) { return view.model() ? countRows(view, *view.model(), view.rootIndex()) : 0; }

QVariant realItemForOpaqueItem(const QTreeView& view, const QModelIndex& item)
{
    const QAbstractItemModel* model = view.model();
    if (!model || !item.isValid())
        return {};
    int row = 0;
    return walk(view, *model, view.rootIndex(), row, numberOfRows(view), item);
}

} // namespace NSOutlineViewVMR_Additions
