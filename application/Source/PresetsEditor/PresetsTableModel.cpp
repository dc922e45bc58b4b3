/*
 * Presents a PresetsArrayController's arranged list as a flat two-column table without keeping a
 * copy. Rows are positions in that list, so presetAt and rowOf are valid just until it is arranged
 * again, after which the owner must call reload.
 */
#include "PresetsTableModel.h"

#include "Preset.h"
#include "PresetsArrayController.h"

#include <QCoreApplication>

PresetsTableModel::PresetsTableModel(PresetsArrayController& presets, QObject* parent)
    : QAbstractTableModel(parent), presets_(presets)
{
}

int PresetsTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent would ask for children of a cell; a flat table has none.
    return parent.isValid() ? 0 : int(presets_.arrangedObjects().size());
}

int PresetsTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant PresetsTableModel::data(const QModelIndex& index, int role) const
{
    Preset* p = presetAt(index.row());
    if (!p)
        return {};
    if (index.column() == 0 && (role == Qt::DisplayRole || role == Qt::EditRole))
        return p->name();
    if (index.column() == 1 && role == Qt::DisplayRole)
        return p->factorySetting() ? QCoreApplication::translate("PresetsEditor", "Factory")
                                   : QCoreApplication::translate("PresetsEditor", "User");
    return {};
}

QVariant PresetsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QCoreApplication::translate("PresetsEditor", "Name")
                        : QCoreApplication::translate("PresetsEditor", "Kind");
}

Qt::ItemFlags PresetsTableModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.column() == 0)
        f |= Qt::ItemIsEditable;
    return f;
}

bool PresetsTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    Preset* p = presetAt(index.row());
    const QString name = value.toString().trimmed();
    // An empty name would leave a row nobody can find in the presets menu.
    if (!p || role != Qt::EditRole || index.column() != 0 || name.isEmpty())
        return false;
    // " Bass " is stored as "Bass". Confirming the same name leaves the preset untouched but still
    // counts as accepted.
    if (name != p->name())
        p->setName(name);
    emit dataChanged(index, index);
    return true;
}

Preset* PresetsTableModel::presetAt(int row) const
{
    // With three presets, rows 0 to 2 are valid; 3, or the -1 of an invalid index, gives null.
    const auto& list = presets_.arrangedObjects();
    return row >= 0 && row < list.size() ? list.at(row) : nullptr;
}

int PresetsTableModel::rowOf(const Preset* preset) const
{
    // The list holds non-const pointers, hence the cast; nothing is modified. A null or absent
    // preset gives -1.
    return preset ? int(presets_.arrangedObjects().indexOf(const_cast<Preset*>(preset))) : -1;
}

// Views drop their selection on a reset, so the caller has to select the row again.
void PresetsTableModel::reload()
{
    beginResetModel();
    endResetModel();
}
