#pragma once
// Selecting model objects in a tree: a tree is an item model whose items carry their model
// object under kRepresentedObjectRole (objects compare by value); its selection model plays the
// tree controller. Index paths are the rows from the top down. Main thread.

#include <QItemSelectionModel>
#include <QList>
#include <QVariant>

#include <optional>

class QAbstractItemModel;
struct QMetaObject;

namespace NSTreeControllerVMR_Additions {

inline constexpr int kRepresentedObjectRole = Qt::UserRole;

// The selected object when exactly one is selected; invalid for none or several.
QVariant selectedObject(const QItemSelectionModel& selection);
// The first selected object (in selection order) that is a QObject of that class or a subclass.
QObject* firstSelectedObjectOfClass(const QItemSelectionModel& selection, const QMetaObject& type);
// Selects the objects that the tree holds; none found clears the selection.
void setSelectedObjects(QItemSelectionModel& selection, const QVariantList& objects);
// Depth first in content order; the first match wins.
std::optional<QList<int>> indexPathToObject(const QAbstractItemModel& model, const QVariant& object);
QModelIndex indexForPath(const QAbstractItemModel& model, const QList<int>& path);

} // namespace NSTreeControllerVMR_Additions
