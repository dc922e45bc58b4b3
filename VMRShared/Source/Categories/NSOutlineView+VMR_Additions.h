#pragma once
// The model object shown in a row of an outline (tree) view, found by walking the tree and the
// view's visible rows side by side, so that items under collapsed rows never match. Main thread.

#include <QModelIndex>
#include <QVariant>

class QAbstractItemModel;
class QTreeView;

namespace NSOutlineViewVMR_Additions {

// The model (the tree controller) whose content the view shows.
QAbstractItemModel* treeController(const QTreeView& view);
// The object (kRepresentedObjectRole) of the row whose item is `item`; invalid when no visible
// row has it.
QVariant realItemForOpaqueItem(const QTreeView& view, const QModelIndex& item);
// The number of visible rows.
int numberOfRows(const QTreeView& view);

} // namespace NSOutlineViewVMR_Additions
