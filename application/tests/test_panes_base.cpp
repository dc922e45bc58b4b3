// The settings-pane base and the panel tracker: the represented-object hook and its switch, the
// recording state, and the tracker keeping panes on the presets list's selection.

#include "CapturedLogLines.h"
#include "GlimtraPropertiesPanelTracker.h"
#include "LoggingGlobals.h"
#include "NSTreeController+VMR_Additions.h"
#include "NotificationCenter.h"
#include "VMRException.h"
#include "VMRNSViewController.h"

#include <QItemSelectionModel>
#include <QStandardItemModel>
#include <gtest/gtest.h>

namespace {

// Checks how a settings pane reacts to its represented object and how the panel tracker passes the
// list's selection on. A selected row's object travels from the QItemSelectionModel through the
// tracker to the added panes, whose hook records the old and new value, and to the delegate's
// setSelection. That path opens with addBindings and closes with unbindProperties; the observers
// switch mutes the hook but not the storing. The log capture is installed once and shared by its
// callers, so a test clears the lines before it counts on them.
std::shared_ptr<testsupport::CapturedLogLines> logLines()
{
    static const auto output = [] {
        auto o = testsupport::CapturedLogLines::install();
        vmr_loggingEnabled = true;
        applicationLogLevel |= LOG_FLAG_ERROR;
        return o;
    }();
    return output;
}

// Records what the base class reports. The termination list is optional and may be shared by
// several panes, which makes the order between them visible.
struct Pane : VMRNSViewController {
    QList<std::pair<QVariant, QVariant>> changes;
    QStringList* calls = nullptr;
    QString name;
    bool throws = false;
    void appTerminating() override
    {
        if (calls)
            calls->append(name);
    }

protected:
    void representedObjectChangedNewObject(const QVariant& oldObject, const QVariant& newObject) override
    {
        // Recorded before the throw, so a pane that breaks still shows that the change reached it.
        changes.append({oldObject, newObject});
        if (throws)
            throw VMRException(QStringLiteral("PaneBroke"), QStringLiteral("pane %1 broke").arg(name));
    }
};

struct Delegate : QObject, GlimtraPropertiesPanelTrackerDelegate {
    QVariantList selections;
    // With nothing selected the value recorded is an invalid QVariant.
    void setSelection(const QVariant& selected) override { selections.append(selected); }
};

// A presets list: rows carrying their object, and its selection.
struct PresetList {
    QStandardItemModel model;
    // Must stay below the model: members are built in declaration order and destroyed in reverse,
    // so the selection model never outlives the model it points to.
    QItemSelectionModel selection{&model};
    explicit PresetList(const QStringList& names)
    {
        for (const QString& n : names) {
            auto* item = new QStandardItem(n);
            // The represented-object role is what the panes receive. It holds the same string as
            // the row's text here, so a test can compare a pane's object with the name.
            item->setData(n, NSTreeControllerVMR_Additions::kRepresentedObjectRole);
            model.appendRow(item);
        }
    }
    void select(int row)
    {
        // ClearAndSelect drops the earlier row, so one row at most is selected.
        selection.select(model.index(row, 0), QItemSelectionModel::ClearAndSelect);
    }
};

TEST(SettingsPaneBase, TheHookFollowsTheSwitchAndMissedChangesAreNotReplayed)
{
    Pane pane;
    pane.setRepresentedObject(QStringLiteral("A"));
    ASSERT_EQ(pane.changes.size(), 1);
    // The first change starts from nothing, so its old value is an invalid QVariant.
    EXPECT_FALSE(pane.changes[0].first.isValid());
    EXPECT_EQ(pane.changes[0].second, QVariant(QStringLiteral("A")));

    pane.setObserversEnabled(false);
    pane.setRepresentedObject(QStringLiteral("B"));
    // The switch silences only the hook. The new object is stored all the same, and switching back
    // on does not report it: the count stays at 1.
    EXPECT_EQ(pane.representedObject(), QVariant(QStringLiteral("B")));
    pane.setObserversEnabled(true);
    EXPECT_EQ(pane.changes.size(), 1);

    pane.setRepresentedObject(QStringLiteral("C"));
    ASSERT_EQ(pane.changes.size(), 2);
    // The old value is B and not A, because B was stored while the hook was silent. A pane that
    // relies on old values to detach from an object has to allow for such a gap.
    EXPECT_EQ(pane.changes[1].first, QVariant(QStringLiteral("B")));

    // After unbinding the pane no longer follows its represented object.
    pane.unbindProperties();
    pane.setRepresentedObject(QStringLiteral("D"));
    EXPECT_EQ(pane.changes.size(), 2);
}

TEST(SettingsPaneBase, RecordingStateReachesEveryPaneTrackedOrNot)
{
    // The second pane is never added to the tracker, so it can learn of the recording state only
    // through the notification itself.
    Pane tracked, loose;
    GlimtraPropertiesPanelTracker tracker;
    tracker.addController(&tracked);
    NotificationCenter::defaultCenter().postNotification(kRecordingStateChanged, nullptr, {}, true);
    EXPECT_TRUE(tracked.recording());
    EXPECT_TRUE(loose.recording());
    NotificationCenter::defaultCenter().postNotification(kRecordingStateChanged, nullptr, {}, false);
    EXPECT_FALSE(loose.recording());
}

TEST(PanelTracker, PanesFollowTheSelectionInOrderAndNothingSelectedGivesNil)
{
    PresetList list({QStringLiteral("Web"), QStringLiteral("Demo")});
    GlimtraPropertiesPanelTracker tracker(&list.selection);
    Pane first, second;
    Delegate delegate;
    QStringList order;
    first.calls = second.calls = &order;
    first.name = QStringLiteral("first");
    second.name = QStringLiteral("second");
    tracker.addController(&first);
    // A null controller is ignored, which is why two panes are counted after three calls.
    tracker.addController(nullptr);
    tracker.addController(&second);
    EXPECT_EQ(tracker.controllers().size(), 2);
    tracker.setDelegate(&delegate);
    list.select(1);
    // Nothing reaches the panes before the bindings are made.
    EXPECT_FALSE(first.representedObject().isValid());
    // The binding brings the panes up to date at once: row 1 was selected earlier and no further
    // selection change is needed.
    tracker.addBindings();
    EXPECT_EQ(first.representedObject(), QVariant(QStringLiteral("Demo")));
    EXPECT_EQ(second.representedObject(), QVariant(QStringLiteral("Demo")));

    list.select(0);
    EXPECT_EQ(second.representedObject(), QVariant(QStringLiteral("Web")));
    // An emptied selection is passed on as an invalid value, so the panes do not keep the last
    // preset.
    list.selection.clearSelection();
    EXPECT_FALSE(first.representedObject().isValid());
    EXPECT_FALSE(second.representedObject().isValid());
    ASSERT_FALSE(delegate.selections.isEmpty());
    EXPECT_FALSE(delegate.selections.last().isValid());
    // The first value the delegate hears is the preset, so no empty selection was announced ahead
    // of it.
    EXPECT_EQ(delegate.selections.first(), QVariant(QStringLiteral("Demo")));

    tracker.sendAppTerminating();
    // The panes are told in the order in which they were added.
    EXPECT_EQ(order, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST(PanelTracker, APaneThatThrowsIsLoggedAndTheOthersAndTheDelegateAreServed)
{
    auto lines = logLines();
    lines->clear();
    PresetList list({QStringLiteral("Web")});
    GlimtraPropertiesPanelTracker tracker(&list.selection);
    Pane broken, after;
    Delegate delegate;
    broken.name = QStringLiteral("broken");
    broken.throws = true;
    // The throwing pane goes first on purpose: an exception that escaped the tracker's loop would
    // keep the selection from the pane behind it and from the delegate.
    tracker.addController(&broken);
    tracker.addController(&after);
    tracker.setDelegate(&delegate);
    tracker.addBindings();
    list.select(0);
    EXPECT_EQ(after.representedObject(), QVariant(QStringLiteral("Web")));
    EXPECT_EQ(delegate.selections.last(), QVariant(QStringLiteral("Web")));
    bool logged = false;
    // Both parts must stand in the same line: the tracker's own text and the exception's reason,
    // which names the pane.
    for (const QString& l : lines->take())
        logged = logged || (l.contains(QStringLiteral("Error setting selection, ")) && l.contains(QStringLiteral("pane broken broke")));
    EXPECT_TRUE(logged);
}

TEST(PanelTracker, ObserversSwitchReachesPanesAndUnbindingDetachesEverything)
{
    PresetList list({QStringLiteral("Web"), QStringLiteral("Demo")});
    GlimtraPropertiesPanelTracker tracker(&list.selection);
    Pane pane;
    tracker.addController(&pane);
    tracker.addBindings();
    list.select(0);
    // Measured after the first selection and compared later, so the test does not depend on how
    // many changes the binding itself caused.
    const int changes = int(pane.changes.size());

    // A bulk change: the pane takes the intermediate preset without reacting to it.
    tracker.setObserversEnabled(false);
    EXPECT_FALSE(pane.observersEnabled());
    list.select(1);
    tracker.setObserversEnabled(true);
    EXPECT_TRUE(pane.observersEnabled());
    // The pane holds the preset chosen during the bulk change, yet its hook was not called, then
    // or when the switch came back on.
    EXPECT_EQ(pane.representedObject(), QVariant(QStringLiteral("Demo")));
    EXPECT_EQ(pane.changes.size(), changes);

    tracker.unbindProperties();
    // Unbinding also empties the panes it lets go, so none keeps a preset that it no longer
    // follows.
    EXPECT_FALSE(pane.representedObject().isValid());
    EXPECT_TRUE(tracker.controllers().isEmpty());
    // A later selection has no way left to the pane, so its object stays invalid.
    list.select(0);
    EXPECT_FALSE(pane.representedObject().isValid());
}

} // namespace
