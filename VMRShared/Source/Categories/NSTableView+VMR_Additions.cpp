/*
 * Stores a table's sort order and selected rows in the standard user defaults, and picks a sort
 * order from the columns. The header's sort indicator is the only place the current order lives,
 * so the descriptor functions translate between a key and a column number. Both defaults keys are
 * built from the autosave name, which must therefore be the same at saving and at restoring.
 * Restoring needs the model to be set. Rows are saved by number, so they mean the same items only
 * under the same sort order.
 */
#include "NSTableView+VMR_Additions.h"

#include "Format.h"
#include "Log.h"
#include "UserDefaults.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

namespace NSTableViewVMR_Additions {

namespace {
const char* const kAutosaveProperty = "autosaveName";
const QString kArrangedObjects = QStringLiteral("arrangedObjects.");
} // namespace

QString SortDescriptor::description() const
{
    return stringWithFormat("(%@, %@, %@)", key, ascending ? QStringLiteral("ascending") : QStringLiteral("descending"),
                            selector);
}

QVariantMap SortDescriptor::toDictionary() const
{
    return {{QStringLiteral("key"), key}, {QStringLiteral("ascending"), ascending}, {QStringLiteral("selector"), selector}};
}

SortDescriptor SortDescriptor::fromDictionary(const QVariantMap& d)
{
    // A missing direction reads as ascending and a missing selector as "compare:", so a dictionary
    // with a key alone is enough.
    SortDescriptor s;
    s.key = d.value(QStringLiteral("key")).toString();
    s.ascending = d.value(QStringLiteral("ascending"), true).toBool();
    s.selector = d.value(QStringLiteral("selector"), QStringLiteral("compare:")).toString();
    return s;
}

QString autosaveName(const QTableView& table)
{
    // An invalid variant means that no name was ever set; only then does the object name serve. A
    // name set to empty text stays empty.
    const QVariant v = table.property(kAutosaveProperty);
    return v.isValid() ? v.toString() : table.objectName();
}

void setAutosaveName(QTableView& table, const QString& name) { table.setProperty(kAutosaveProperty, name); }

QString selectionKey(const QTableView& table) { return autosaveName(table) + QStringLiteral("LastSelection"); }

QString sortingDescriptorsKey(const QTableView& table)
{
    return autosaveName(table) + QStringLiteral("SortingDescriptors");
}

QVariant sortingDescriptorValueFromUserDefaults(const QTableView& table)
{
    return UserDefaults::standard().objectForKey(sortingDescriptorsKey(table));
}

QString sortKeyForColumn(const QTableView& table, int column)
{
    if (!table.model())
        return {};
    QString path = table.model()->headerData(column, Qt::Horizontal, kValueKeyPathRole).toString();
    // Only the leading prefix is cut: "arrangedObjects.name" gives "name", and a path without it
    // is returned whole.
    if (path.startsWith(kArrangedObjects))
        path = path.mid(kArrangedObjects.size());
    return path;
}

QList<SortDescriptor> sortDescriptors(const QTableView& table)
{
    const QHeaderView* header = table.horizontalHeader();
    if (!table.model() || !header->isSortIndicatorShown() || header->sortIndicatorSection() < 0)
        return {};
    const QString key = sortKeyForColumn(table, header->sortIndicatorSection());
    if (key.isEmpty())
        return {};
    // The list holds at most one descriptor, as the header has one indicator. The selector is the
    // default one, because the header has no place to keep another.
    return {SortDescriptor{key, header->sortIndicatorOrder() == Qt::AscendingOrder}};
}

void setSortDescriptors(QTableView& table, const QList<SortDescriptor>& descriptors)
{
    QHeaderView* header = table.horizontalHeader();
    if (!table.model())
        return;
    // Only the first descriptor counts, and the first model column with its key wins.
    if (!descriptors.isEmpty()) {
        for (int c = 0; c < table.model()->columnCount(); ++c) {
            if (sortKeyForColumn(table, c) == descriptors.first().key) {
                // sortDescriptors() takes a hidden indicator for no sort order, so it must be
                // shown for the order to be read back and saved.
                header->setSortIndicatorShown(true);
                table.sortByColumn(c, descriptors.first().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
                return;
            }
        }
    }
    // With section -1, sortDescriptors() reports no order.
    header->setSortIndicator(-1, Qt::AscendingOrder);
}

void setupDefaultSortDescriptor(QTableView& table)
{
    const QAbstractItemModel* model = table.model();
    if (!model)
        return;
    const QHeaderView* header = table.horizontalHeader();
    for (int visual = 0; visual < header->count(); ++visual) {
        // The user may have moved columns, so the visible position is mapped to the model's column
        // before header data is read.
        const int column = header->logicalIndex(visual);
        const QVariant identifier = model->headerData(column, Qt::Horizontal, kColumnIdentifierRole);
        if (!identifier.isValid() || identifier.toString() == QLatin1String("statusIcon"))
            continue;
        const QString key = sortKeyForColumn(table, column);
        if (key.isEmpty())
            continue;
        VMR_LOG_INFO(Shared, "Have observed key: %@ at %@", key, QStringLiteral("value"));
        const SortDescriptor descriptor{key, true};
        VMR_LOG_INFO(Shared, "Setting descriptor to be: %@", descriptor.description());
        setSortDescriptors(table, {descriptor});
        // This follows the sorting so that row 0 is the row now on top; the Rows flag widens the
        // one index to its whole row.
        if (table.selectionModel() && model->rowCount() > 0)
            table.selectionModel()->select(model->index(0, 0),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return;
    }
}

void saveSortingDescriptors(const QTableView& table)
{
    // Without a sort order an empty list is stored over the old one, and
    // restoreSortingDescriptors() answers that with false.
    QVariantList list;
    for (const SortDescriptor& d : sortDescriptors(table))
        list.append(d.toDictionary());
    UserDefaults::standard().setObject(sortingDescriptorsKey(table), list);
}

bool restoreSortingDescriptors(QTableView& table)
{
    const QVariant stored = sortingDescriptorValueFromUserDefaults(table);
    if (stored.typeId() != QMetaType::QVariantList)
        return false;
    QList<SortDescriptor> descriptors;
    // Entries that are not dictionaries are passed over, so one bad entry does not lose the
    // others.
    for (const QVariant& v : stored.toList())
        if (v.typeId() == QMetaType::QVariantMap)
            descriptors.append(SortDescriptor::fromDictionary(v.toMap()));
    if (descriptors.isEmpty())
        return false;
    setSortDescriptors(table, descriptors);
    // True means that descriptors were stored; setSortDescriptors() may still have found no column
    // with the key and cleared the indicator.
    return true;
}

void saveSelection(const QTableView& table)
{
    QVariantList rows;
    // selectedRows() lists only rows selected across all columns. Without a selection model the
    // empty list replaces what was stored.
    if (table.selectionModel())
        for (const QModelIndex& i : table.selectionModel()->selectedRows())
            rows.append(i.row());
    UserDefaults::standard().setObject(selectionKey(table), rows);
}

void restoreSelection(QTableView& table)
{
    const QVariant stored = UserDefaults::standard().objectForKey(selectionKey(table));
    // When nothing was stored the present selection stays, whereas a stored empty list clears it
    // below.
    if (!table.model() || !table.selectionModel() || stored.typeId() != QMetaType::QVariantList)
        return;
    QItemSelection selection;
    for (const QVariant& v : stored.toList()) {
        const int row = v.toInt();
        // The model may have fewer rows than when the selection was saved; numbers beyond its end
        // are dropped.
        if (row >= 0 && row < table.model()->rowCount())
            selection.select(table.model()->index(row, 0), table.model()->index(row, 0));
    }
    table.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

} // namespace NSTableViewVMR_Additions
