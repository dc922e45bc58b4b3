/*
 * Translates between the objects a tree's items carry and the selection of those items. Reading
 * goes from the selection ranges to the first-column index of each row and on to its object.
 * Setting goes the other way: a search yields an index path, the path an index, and the indexes
 * one new selection.
 */
#include "NSTreeController+VMR_Additions.h"

#include <QAbstractItemModel>
#include <QMetaObject>

namespace NSTreeControllerVMR_Additions {

namespace {

QModelIndexList selectedRows(const QItemSelectionModel& selection)
{
    QModelIndexList rows;
    for (const QItemSelectionRange& range : selection.selection())
        for (int r = range.top(); r <= range.bottom(); ++r)
            rows.append(range.model()->index(r, 0, range.parent()));
    return rows;
}

// Each item is compared before its children are searched. The path is copied for each child, so
// siblings do not see each other's rows; the second child of the third top row gives {2, 1}.
std::optional<QList<int>> search(const QAbstractItemModel& model, const QModelIndex& parent, const QList<int>& path,
                                 const QVariant& target)
{
    const int count = model.rowCount(parent);
    for (int i = 0; i < count; ++i) {
        const QModelIndex child = model.index(i, 0, parent);
        QList<int> childPath = path;
        childPath.append(i);
        if (child.data(kRepresentedObjectRole) == target)
            return childPath;
        if (model.hasChildren(child))
            if (auto found = search(model, child, childPath, target))
                return found;
    }
    return std::nullopt;
}

} // namespace

QVariant selectedObject(const QItemSelectionModel& selection)
{
    const QModelIndexList rows = selectedRows(selection);
    return rows.size() == 1 ? rows.first().data(kRepresentedObjectRole) : QVariant();
}

QObject* firstSelectedObjectOfClass(const QItemSelectionModel& selection, const QMetaObject& type)
{
    for (const QModelIndex& i : selectedRows(selection)) {
        // Data that holds no QObject converts to null and is passed over.
        QObject* o = i.data(kRepresentedObjectRole).value<QObject*>();
        if (o && o->metaObject()->inherits(&type))
            return o;
    }
    return nullptr;
}

std::optional<QList<int>> indexPathToObject(const QAbstractItemModel& model, const QVariant& object)
{
    return search(model, QModelIndex(), {}, object);
}

QModelIndex indexForPath(const QAbstractItemModel& model, const QList<int>& path)
{
    // The invalid index stands for the root, so an empty path returns it. The path must exist in
    // the model, as a failed step would make the next one start from the root.
    QModelIndex index;
    for (int row : path)
        index = model.index(row, 0, index);
    return index;
}

void setSelectedObjects(QItemSelectionModel& selection, const QVariantList& objects)
{
    const QAbstractItemModel* model = selection.model();
    QItemSelection found;
    if (model)
        for (const QVariant& o : objects)
            if (auto path = indexPathToObject(*model, o)) {
                const QModelIndex i = indexForPath(*model, *path);
                // The indexes are gathered first and set in one call; ClearAndSelect for each
                // object would leave only the last one selected.
                found.select(i, i);
            }
    if (found.isEmpty())
        selection.clearSelection();
    else
        selection.select(found, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

} // namespace NSTreeControllerVMR_Additions
