#pragma once
// Table views that name their own user-defaults keys from their autosave name, pick a default
// sort order from their columns, and keep their sort order and selection in the standard user
// defaults. A column says what it shows through its horizontal header data: an identifier
// (kColumnIdentifierRole) and the key path its values come from (kValueKeyPathRole, for example
// "arrangedObjects.name"). The sort order is the header's sort indicator. Main thread.

#include <QList>
#include <QtCore/qnamespace.h>
#include <QString>
#include <QVariant>

class QTableView;

namespace NSTableViewVMR_Additions {

inline constexpr int kColumnIdentifierRole = Qt::UserRole + 0x100;
inline constexpr int kValueKeyPathRole = Qt::UserRole + 0x101;

struct SortDescriptor {
    QString key;
    bool ascending = true;
    QString selector = QStringLiteral("compare:");
    // "(key, ascending, compare:)"
    QString description() const;
    QVariantMap toDictionary() const;
    static SortDescriptor fromDictionary(const QVariantMap& dictionary);
    bool operator==(const SortDescriptor&) const = default;
};

QString autosaveName(const QTableView& table);
void setAutosaveName(QTableView& table, const QString& name);
// autosave name + "LastSelection" / + "SortingDescriptors".
QString selectionKey(const QTableView& table);
QString sortingDescriptorsKey(const QTableView& table);
// What the standard user defaults hold under sortingDescriptorsKey, as stored.
QVariant sortingDescriptorValueFromUserDefaults(const QTableView& table);

// The key a column sorts on: its value key path without a leading "arrangedObjects."; empty for
// columns without a key path.
QString sortKeyForColumn(const QTableView& table, int column);
QList<SortDescriptor> sortDescriptors(const QTableView& table);
// Sorts on the first descriptor's column; a key that no column has clears the sort indicator.
void setSortDescriptors(QTableView& table, const QList<SortDescriptor>& descriptors);
// Sorts ascending on the first column (in visible order) with a key, skipping columns without an
// identifier and the "statusIcon" column, and selects row 0 alone.
void setupDefaultSortDescriptor(QTableView& table);

// The saved view state: sort order under sortingDescriptorsKey (a list of dictionaries with
// "key", "ascending" and "selector") and the selected rows under selectionKey.
void saveSortingDescriptors(const QTableView& table);
bool restoreSortingDescriptors(QTableView& table); // false when nothing usable is stored
void saveSelection(const QTableView& table);
void restoreSelection(QTableView& table);

} // namespace NSTableViewVMR_Additions
