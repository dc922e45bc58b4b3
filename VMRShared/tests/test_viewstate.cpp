// Saved view state (split positions, sort orders, selections) through the user defaults, and
// finding model objects in trees, outlines, lists and menus.

#include "NSArrayController+GetSingleObject.h"
#include "NSMenu+VMRAdditions.h"
#include "NSOutlineView+VMR_Additions.h"
#include "NSSplitView+Defaults.h"
#include "NSTableView+VMR_Additions.h"
#include "NSTreeController+VMR_Additions.h"
#include "PropertyList.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

namespace {

using NSTreeControllerVMR_Additions::kRepresentedObjectRole;
using namespace NSTableViewVMR_Additions;

// What the standard defaults' file holds once written.
QVariantMap storedDefaults()
{
    // Values set so far may still be held in memory, so they are written out before the file is
    // read by its path. If the content is not a map, toMap gives an empty one and lookups return
    // invalid variants.
    UserDefaults::standard().synchronize();
    return PropertyList::readFile(UserDefaults::standard().filePath()).toMap();
}

TEST(SavedSplitView, PaneFramesRoundTrip)
{
    QSplitter split(Qt::Horizontal);
    split.addWidget(new QLabel(QStringLiteral("a")));
    split.addWidget(new QLabel(QStringLiteral("b")));
    split.resize(300, 100);
    split.show();
    // The sizes add up to 296, which leaves 4 of the 300 pixels for the handle. If they did not
    // fit, QSplitter would share out the difference and the exact numbers below would not hold.
    split.setSizes({100, 196});
    NSSplitViewDefaults::saveDefault(split, QStringLiteral("mainSplit"));
    const QString stored = storedDefaults().value(QStringLiteral("mainSplit")).toString();
    // Each of the two panes contributes four numbers: x, y, width and height. The first pane
    // starts at 0, 0 and is 100 wide and 100 high.
    EXPECT_EQ(stored.split(QLatin1Char(' ')).size(), 8);
    EXPECT_TRUE(stored.startsWith(QStringLiteral("0.000000 0.000000 100.000000 100.000000 "))) << stored.toStdString();

    // Moves the split away from the saved position, again with a sum of 296, so that the restore
    // has something to change.
    split.setSizes({250, 46});
    NSSplitViewDefaults::restoreDefault(split, QStringLiteral("mainSplit"));
    EXPECT_EQ(split.sizes(), (QList<int>{100, 196}));

    // Seven numbers, or text, restore nothing.
    UserDefaults::standard().setObject(QStringLiteral("broken"), QStringLiteral("1 2 3 4 5 6 7"));
    NSSplitViewDefaults::restoreDefault(split, QStringLiteral("broken"));
    UserDefaults::standard().setObject(QStringLiteral("broken"), QStringLiteral("1 2 3 4 5 6 7 x"));
    NSSplitViewDefaults::restoreDefault(split, QStringLiteral("broken"));
    NSSplitViewDefaults::restoreDefault(split, QStringLiteral("missing"));
    // One check covers the three calls above, the last with a key that was not stored: a change
    // made by any of them would show here.
    EXPECT_EQ(split.sizes(), (QList<int>{100, 196}));
}

// Rows of (status, name, size) with bound columns as a table of the application has them.
std::unique_ptr<QStandardItemModel> recordingsModel()
{
    // The caller owns the model. A view does not take ownership in setModel, so the model has to
    // outlive the tables that use it.
    auto model = std::make_unique<QStandardItemModel>(3, 3);
    const char* ids[] = {"statusIcon", "name", "size"};
    // The first two paths begin with "arrangedObjects.", which is cut off to make a sort key. In
    // the third it stands further in, so that path stays as it is.
    const char* paths[] = {"arrangedObjects.status", "arrangedObjects.name", "selection.arrangedObjects.size"};
    for (int c = 0; c < 3; ++c) {
        model->setHeaderData(c, Qt::Horizontal, QString::fromLatin1(ids[c]), kColumnIdentifierRole);
        model->setHeaderData(c, Qt::Horizontal, QString::fromLatin1(paths[c]), kValueKeyPathRole);
    }
    const char* names[] = {"b", "c", "a"};
    // The rows become (b, 10), (c, 20) and (a, 30). Sorting by name gives a, b, c with sizes 30,
    // 10, 20, an order unlike both the inserted one and size descending. Sizes are stored as
    // numbers, so they sort by value.
    for (int r = 0; r < 3; ++r) {
        model->setData(model->index(r, 1), QString::fromLatin1(names[r]));
        model->setData(model->index(r, 2), 10 * (r + 1));
    }
    return model;
}

TEST(SavedTableView, DefaultSortSkipsTheStatusColumnAndCutsThePrefix)
{
    auto model = recordingsModel();
    QTableView table;
    table.setModel(model.get());
    table.setSortingEnabled(true);
    // Enabling sorting sorts by whatever column the header indicates. Section -1 clears that, so
    // the table starts with no sort order of its own.
    table.horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // The name comes first because both keys below are built from it by adding a suffix.
    setAutosaveName(table, QStringLiteral("Recordings"));
    EXPECT_EQ(selectionKey(table), QStringLiteral("RecordingsLastSelection"));
    EXPECT_EQ(sortingDescriptorsKey(table), QStringLiteral("RecordingsSortingDescriptors"));
    EXPECT_EQ(sortKeyForColumn(table, 2), QStringLiteral("selection.arrangedObjects.size")); // used whole

    // Column 0 is passed over, and column 1 turns "arrangedObjects.name" into the key "name",
    // ascending. The call also sorts the model, which brings "a" from the last row to the first,
    // and selects that row.
    setupDefaultSortDescriptor(table);
    EXPECT_EQ(sortDescriptors(table), (QList<SortDescriptor>{{QStringLiteral("name"), true}}));
    EXPECT_EQ(model->index(0, 1).data().toString(), QStringLiteral("a"));
    const auto selected = table.selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().row(), 0);
}

TEST(SavedTableView, SortOrderAndSelectionRoundTrip)
{
    // The model lives outside the inner block, so the first table is gone before the second one
    // takes over the same rows.
    auto model = recordingsModel();
    {
        QTableView table;
        table.setModel(model.get());
        table.setSortingEnabled(true);
        table.setSelectionBehavior(QAbstractItemView::SelectRows);
        table.setSelectionMode(QAbstractItemView::ExtendedSelection);
        setAutosaveName(table, QStringLiteral("Presets"));
        setSortDescriptors(table, {{QStringLiteral("selection.arrangedObjects.size"), false}});
        // Size descending has already put the rows in the order 30, 20, 10, so rows 1 and 2 are
        // the recordings of size 20 and 10.
        table.selectionModel()->select(model->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        table.selectionModel()->select(model->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        saveSortingDescriptors(table);
        saveSelection(table);
    }
    // The selection is stored as plain row numbers, which have a meaning only together with the
    // saved sort order.
    const QVariantMap stored = storedDefaults();
    const QVariantList descriptors = stored.value(QStringLiteral("PresetsSortingDescriptors")).toList();
    ASSERT_EQ(descriptors.size(), 1);
    EXPECT_EQ(descriptors.first().toMap().value(QStringLiteral("ascending")), QVariant(false));
    EXPECT_EQ(stored.value(QStringLiteral("PresetsLastSelection")), QVariant(QVariantList{1, 2}));

    model->sort(1, Qt::AscendingOrder); // another order meanwhile
    // This table has a new selection model and keeps the default of selecting single cells.
    // selectedRows reports a row only when all its columns are selected, so restoreSelection has
    // to select whole rows itself.
    QTableView again;
    again.setModel(model.get());
    again.setSortingEnabled(true);
    setAutosaveName(again, QStringLiteral("Presets"));
    // The sort order is restored before the selection. The other way round, rows 1 and 2 would be
    // picked from whatever order the model had at that moment.
    ASSERT_TRUE(restoreSortingDescriptors(again));
    restoreSelection(again);
    EXPECT_EQ(sortDescriptors(again),
              (QList<SortDescriptor>{{QStringLiteral("selection.arrangedObjects.size"), false}}));
    EXPECT_EQ(model->index(0, 2).data().toInt(), 30);
    QList<int> rows;
    for (const QModelIndex& i : again.selectionModel()->selectedRows())
        rows << i.row();
    // selectedRows promises no particular order, so the rows are sorted before they are compared.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (QList<int>{1, 2}));
}

// A tree of named objects: "A" with children "A1", "A2"; "B" with "B1".
struct Tree {
    // The model owns its items but not the objects they point to. Those are members of this
    // struct, so the pointers hold as long as the Tree does.
    QStandardItemModel model;
    QObject a, a1, a2, b, b1;
    QTimer special; // another class, for class lookups
    Tree()
    {
        // The parameter type makes each variant hold a QObject*, even for the timer. Variants
        // built by v() therefore compare equal by pointer, and a class lookup has to ask the
        // object itself, not the variant's type.
        auto item = [](QObject* o, const char* name) {
            o->setObjectName(QLatin1String(name));
            auto* i = new QStandardItem(QLatin1String(name));
            i->setData(QVariant::fromValue(o), kRepresentedObjectRole);
            return i;
        };
        QStandardItem* ia = item(&a, "A");
        ia->appendRow(item(&a1, "A1"));
        ia->appendRow(item(&a2, "A2"));
        QStandardItem* ib = item(&b, "B");
        ib->appendRow(item(&b1, "B1"));
        // The timer becomes the second child of B, at index path 1, 1.
        ib->appendRow(item(&special, "T"));
        model.appendRow(ia);
        model.appendRow(ib);
    }
    static QVariant v(QObject* o) { return QVariant::fromValue(o); }
};

TEST(TreeSelection, IndexPathsAndSelectedObjects)
{
    Tree t;
    using namespace NSTreeControllerVMR_Additions;
    // Each number is a row within its parent: row 0 at the top is A, and row 1 below it is A2.
    EXPECT_EQ(indexPathToObject(t.model, Tree::v(&t.a2)), (QList<int>{0, 1}));
    QObject stranger;
    EXPECT_FALSE(indexPathToObject(t.model, Tree::v(&stranger)).has_value());

    QItemSelectionModel selection(&t.model);
    // The stranger is skipped and the other two are selected in the order given, so B1 comes first
    // although A1 stands higher in the tree.
    setSelectedObjects(selection, {Tree::v(&t.b1), Tree::v(&stranger), Tree::v(&t.a1)});
    EXPECT_FALSE(selectedObject(selection).isValid()); // two selected
    EXPECT_EQ(NSArrayControllerGetSingleObject::selectedObject(selection).value<QObject*>()->objectName(),
              QStringLiteral("B1")); // a list answers the first
    // Each call replaces the earlier selection. A is a plain QObject and does not match QTimer, so
    // only the timer can be the answer.
    setSelectedObjects(selection, {Tree::v(&t.special), Tree::v(&t.a)});
    EXPECT_EQ(firstSelectedObjectOfClass(selection, QTimer::staticMetaObject), &t.special);
    setSelectedObjects(selection, {Tree::v(&t.a2)});
    EXPECT_EQ(selectedObject(selection).value<QObject*>(), &t.a2);
    setSelectedObjects(selection, {Tree::v(&stranger)});
    EXPECT_FALSE(selection.hasSelection()); // none found clears
}

TEST(TreeSelection, OutlineRowsMapToTheirObjectsOnlyWhenShown)
{
    Tree t;
    QTreeView view;
    view.setModel(&t.model);
    // These indexes stay valid throughout, because expanding and collapsing change the view and
    // leave the model alone.
    const QModelIndex a = t.model.index(0, 0), a1 = t.model.index(0, 0, a), b1 = t.model.index(0, 0, t.model.index(1, 0));
    view.expand(a);
    // The shown rows are A, A1, A2 and B; the children of collapsed B do not count.
    EXPECT_EQ(NSOutlineViewVMR_Additions::numberOfRows(view), 4);
    EXPECT_EQ(NSOutlineViewVMR_Additions::realItemForOpaqueItem(view, a1).value<QObject*>(), &t.a1);
    EXPECT_FALSE(NSOutlineViewVMR_Additions::realItemForOpaqueItem(view, b1).isValid()); // under collapsed B
    // The index a1 still points at the same item, but its row is no longer shown, so the lookup
    // that succeeded above now gives nothing.
    view.collapse(a);
    EXPECT_FALSE(NSOutlineViewVMR_Additions::realItemForOpaqueItem(view, a1).isValid());
    EXPECT_EQ(NSOutlineViewVMR_Additions::realItemForOpaqueItem(view, t.model.index(1, 0)).value<QObject*>(), &t.b);
}

TEST(Menus, CopiedMenuKeepsTitlesAndDataOnly)
{
    QMenu source;
    // The shortcut and the check state are set only so that the copy can be seen to drop them; the
    // title and the data value 7 have to survive.
    QAction* one = source.addAction(QStringLiteral("One"));
    one->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
    one->setCheckable(true);
    one->setChecked(true);
    one->setData(7);
    source.addSeparator();
    QMenu* nested = source.addMenu(QStringLiteral("Nested"));
    nested->addAction(QStringLiteral("Deep"));

    QMenu receiver;
    // With an action already present, the checks can tell that the copied menu is put in front and
    // not appended.
    receiver.addAction(QStringLiteral("Existing"));
    QMenu* copy = NSMenuVMRAdditions::copyMenu(receiver, source, QStringLiteral("Copies"));
    // This has to be fatal, since first() must not be called on an empty list. The same holds for
    // the item count before the indexing further down.
    ASSERT_EQ(receiver.actions().size(), 2);
    EXPECT_EQ(receiver.actions().first()->text(), QStringLiteral("Copies"));
    EXPECT_EQ(receiver.actions().first()->menu(), copy);
    EXPECT_EQ(receiver.actions().first()->font().pointSizeF(), 10.0);
    const QList<QAction*> items = copy->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), QStringLiteral("One"));
    EXPECT_EQ(items[0]->data(), QVariant(7));
    EXPECT_TRUE(items[0]->shortcut().isEmpty());
    EXPECT_FALSE(items[0]->isCheckable());
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), QStringLiteral("Nested"));
    // The entry itself is kept with its title, so the copy still has three items: One, the
    // separator and Nested.
    EXPECT_EQ(items[2]->menu(), nullptr); // submenus are not copied

    // This works on the menu in place and goes down into submenus, so the action inside Nested
    // gets the 10-point font as well.
    NSMenuVMRAdditions::copyTitlesToAttributesTitlesSmall(source);
    EXPECT_EQ(nested->actions().first()->font().pointSizeF(), 10.0);
    EXPECT_EQ(one->font().pointSizeF(), 10.0);
}

} // namespace
