// The sliding two-pane view, the segmented tabs and their controller, the segment menus and
// the toolbar button look.

#include "TestSupport.h"
#include "VMRAnimatedTwoPaneView.h"
#include "VMRException.h"
#include "VMRSegmentedControl.h"
#include "VMRTabView.h"
#include "VMRToolbarButtonCell.h"
#include "test_controls_support.h"

#include <QAccessible>
#include <QMenu>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace controlstest;

namespace {

// Exercises the sliding two-pane view, the segmented tabs, the segment menus and the toolbar
// buttons through their public calls, and checks what the user or an assistive tool would find.
// Tabs joins a segmented control, a tab view and their controller, so a choice made on a segment
// has to travel through to the selected tab. Animations and menus are waited for by polling, since
// they finish or appear over time. Accessibility is tested by querying Qt's interface for a
// widget, invoking its actions and comparing the outcome with that of a real click.
TEST(TwoPaneView, OpeningSlidesTheRightPaneInAndTheLeftFillsTheRest)
{
    VMRAnimatedTwoPaneView view;
    auto* left = new QWidget;
    auto* right = new QWidget;
    view.resize(600, 300);
    view.setPanes(left, right);
    // Lets any slide that is already running end, so the geometry below is the resting state. If
    // none is running the condition holds at once.
    testsupport::waitUntil([&] { return view.animation()->state() == QAbstractAnimation::Stopped; });
    EXPECT_EQ(view.visibleRightWidth(), 0);
    EXPECT_EQ(left->geometry(), QRect(0, 0, 600, 300));

    view.setRhsIsOpen(true);
    EXPECT_TRUE(view.rhsIsOpen());
    EXPECT_EQ(view.animation()->duration(), 250);
    QList<int> widths;
    // The condition also records the width each time it is polled, which gives a sample of the
    // slide while it runs.
    testsupport::waitUntil([&] {
        widths.append(view.visibleRightWidth());
        return view.animation()->state() == QAbstractAnimation::Stopped;
    });
    EXPECT_EQ(view.visibleRightWidth(), 200);
    // Allows equal neighbours, as two polls may fall within one animation step, but no step back.
    EXPECT_TRUE(std::is_sorted(widths.begin(), widths.end()));
    EXPECT_EQ(right->geometry(), QRect(400, 0, 200, 300));
    // The left pane gives up exactly what the right one shows: 600 - 200 = 400.
    EXPECT_EQ(left->geometry(), QRect(0, 0, 400, 300));

    view.setRhsWidth(250); // at once
    EXPECT_EQ(right->geometry(), QRect(350, 0, 250, 300));
    EXPECT_EQ(left->width(), 350);

    view.setRhsIsOpen(false);
    testsupport::waitUntil([&] { return view.animation()->state() == QAbstractAnimation::Stopped; });
    EXPECT_EQ(view.visibleRightWidth(), 0);
    EXPECT_EQ(right->x(), 600); // full width, beyond the edge
}

// Groups the three objects that make up a tabbed panel. The controller is declared last and so
// destroyed first, while the segment and tab view it points at still exist.
struct Tabs {
    VMRSegmentedControl segment;
    VMRTabView tabView;
    VMRTabViewController controller;
    Tabs()
    {
        // Three segments, one for each tab the tests add; addTabItem() fills them from the left.
        segment.setSegmentCount(3);
        controller.segment = &segment;
        controller.tabView = &tabView;
        // Comes after both outlets are set, since awakeFromNib() throws when there is no tab view.
        controller.awakeFromNib();
    }
};

// Makes a parentless view with a set size, since addTabItem() refuses one of zero size. The
// refusal test keeps the result in a unique_ptr; the others hand it over and do not delete it.
QWidget* sized(int w, int h)
{
    auto* v = new QWidget;
    v->resize(w, h);
    return v;
}

TEST(TabViewController, AddingRecordsTheTabAndChoosingASegmentSelectsIt)
{
    Tabs t;
    t.controller.addTabItem(sized(300, 200), QStringLiteral("Capture"));
    QImage icon(8, 8, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    t.controller.addTabItem(sized(300, 250), QStringLiteral("Microphone and Computer audio"), icon);
    t.controller.addTabItem(sized(300, 220), QStringLiteral("Output settings"));
    EXPECT_EQ(t.tabView.numberOfTabViewItems(), 3);
    const QVariantMap audio = t.controller.tabDictionaries().value(QStringLiteral("Microphone and Computer audio")).toMap();
    // Indexes count from 0 in the order of adding, so the second tab has index 1.
    EXPECT_EQ(audio.value(QStringLiteral("index")).toInt(), 1);
    EXPECT_EQ(audio.value(QStringLiteral("size")).toSize(), QSize(300, 250));
    EXPECT_EQ(t.segment.imageForSegment(1).pixelColor(0, 0), QColor(Qt::red));

    // Choosing by name has to move both the segment and the tab view, so both are checked.
    t.controller.selectTabItem(QStringLiteral("Output settings"));
    EXPECT_EQ(t.segment.selectedSegment(), 2);
    EXPECT_EQ(t.tabView.indexOfSelectedTabViewItem(), 2);
    // An unknown name is ignored: no exception, and tab 2 stays selected.
    t.controller.selectTabItem(QStringLiteral("Never added"));
    EXPECT_EQ(t.tabView.indexOfSelectedTabViewItem(), 2);

    // A tag outside the tabs changes nothing.
    NSSegmentedControl other;
    other.setSegmentCount(5);
    // Five segments against three tabs: segment 4 has no tab, as the valid indexes are 0 to 2.
    other.setSelected(true, 4);
    t.tabView.setTabFromTag(&other);
    EXPECT_EQ(t.tabView.indexOfSelectedTabViewItem(), 2);
    other.setSelected(true, 0);
    t.tabView.setTabFromTag(&other);
    EXPECT_EQ(t.tabView.indexOfSelectedTabViewItem(), 0);

    // Removing keeps counting segments from where it was.
    t.controller.removeExistingTabs();
    EXPECT_EQ(t.tabView.numberOfTabViewItems(), 0);
    // The three adds brought the counter to 3, and removing the tabs does not set it back to 0.
    EXPECT_EQ(t.controller.lastUsedSegment(), 3);
}

TEST(TabViewController, RefusesTabsWithoutNameTabViewOrSize)
{
    // Each row breaks one condition, except the last, which breaks two to fix the order of the
    // checks: the missing name is reported before the zero size.
    struct Case {
        const char* what;
        bool name, tabView;
        QSize size;
        const char* exception;
        const char* reason;
    } cases[] = {
        {"no name", false, true, QSize(10, 10), "Tabs", "You must specify a name when adding items"},
        {"no tab view", true, false, QSize(10, 10), "Tabs", "You must have a tabItem defined (outlet) for this to work"},
        {"zero size", true, true, QSize(0, 0), "Tabsr", "View has zero size - it'll not work right"},
        {"no name before zero size", false, true, QSize(0, 0), "Tabs", "You must specify a name when adding items"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VMRTabView tabView;
        VMRTabViewController controller;
        controller.tabView = c.tabView ? &tabView : nullptr;
        // The tab is refused, so the view stays with the test and is deleted here after each case.
        std::unique_ptr<QWidget> view(sized(c.size.width(), c.size.height()));
        try {
            controller.addTabItem(view.get(), c.name ? QStringLiteral("Capture") : QString());
            ADD_FAILURE() << "no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QLatin1String(c.exception));
            EXPECT_EQ(e.reason(), QLatin1String(c.reason));
        }
        // A refusal has to leave no trace: no tab, no dictionary entry and no segment used up.
        EXPECT_EQ(tabView.numberOfTabViewItems(), 0);
        EXPECT_TRUE(controller.tabDictionaries().isEmpty());
        EXPECT_EQ(controller.lastUsedSegment(), 0);
    }
    VMRTabViewController unconnected;
    try {
        unconnected.awakeFromNib();
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("Arg"));
        EXPECT_EQ(e.reason(), QStringLiteral("No tab view supplied. Cannot control something with nothing"));
    }
}

TEST(SegmentedControl, MenuOpensBelowTheSelectedSegment)
{
    QWidget window;
    auto* control = new VMRSegmentedControl(&window);
    // Placed away from the window's corner, so the offsets 30 and 40 show up in the expected menu
    // point.
    control->setGeometry(30, 40, 200, 24);
    control->setSegmentCount(3);
    control->setWidth(50, 0);
    control->setWidth(70, 1);
    QMenu menu;
    control->setMenu(&menu, 2);
    // Selected before asking for the menu point, because the point is worked out for the selected
    // segment.
    control->setSelected(true, 2);
    // Segments 0 and 1 take 50 + 70 = 120 before segment 2, so x is 149; y is the control's bottom
    // edge at 64 plus 2, so 66.
    EXPECT_EQ(control->menuPointFor(control), QPoint(30 - 1 + 120, 40 + 24 + 2));
    EXPECT_EQ(control->menuForSegment(2), &menu);
    // x = 60 lies past the first segment's 50 and before 120, where the second one ends.
    EXPECT_EQ(control->segmentAt(QPoint(60, 5)), 1);
    // Pressed while its menu is open, no longer once it closes.
    control->showMenu(control);
    EXPECT_TRUE(testsupport::waitUntil([&] { return menu.isVisible(); }));
    EXPECT_EQ(control->selectedSegment(), 2);
    menu.hide();
    EXPECT_EQ(control->selectedSegment(), -1);
}

// What assistive tools see: the tabs' control as a tab list of named page tabs, each chosen by
// its action; a control of pop-ups as buttons.
TEST(SegmentedControl, AssistiveToolsSeeAndChooseEachSegment)
{
    // Declared before the Tabs object on purpose. The segment becomes the window's child below but
    // is a plain member, so it has to be destroyed first; otherwise the window would try to delete
    // it.
    QWidget window;
    Tabs t;
    t.segment.setParent(&window);
    t.segment.setGeometry(10, 10, 300, 24);
    const QStringList names{QStringLiteral("Capture"), QStringLiteral("Microphone and Computer audio"), QStringLiteral("Output settings")};
    for (int i = 0; i < 3; ++i) {
        t.controller.addTabItem(sized(300, 200), names[i]);
        t.segment.setLabel(names[i], i);
        // Three segments of 100 fill the 300 wide control, which makes the rectangles checked
        // further down easy to work out.
        t.segment.setWidth(100, i);
    }
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&t.segment);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::PageTabList);
    ASSERT_EQ(list->childCount(), 3);
    // Starts away from the first tab and changes the choice on every round, so an action that did
    // nothing would be noticed.
    for (const int chosen : {2, 0, 1}) {
        SCOPED_TRACE(chosen);
        QAccessibleInterface* tab = list->child(chosen);
        ASSERT_TRUE(tab && tab->actionInterface());
        tab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(t.tabView.indexOfSelectedTabViewItem(), chosen);
        // Goes over all three segments, so a former choice that stayed marked as selected would
        // fail too.
        for (int i = 0; i < 3; ++i) {
            QAccessibleInterface* each = list->child(i);
            EXPECT_EQ(each->role(), QAccessible::PageTab);
            EXPECT_EQ(each->text(QAccessible::Name), names[i]);
            EXPECT_TRUE(each->state().selectable);
            EXPECT_EQ(each->state().selected, i == chosen);
            EXPECT_EQ(list->indexOfChild(each), i);
            EXPECT_EQ(each->parent(), list);
        }
    }
    // Accessible rectangles are in screen coordinates, hence mapToGlobal(). The second segment
    // starts at 100 and has the control's full height of 24.
    EXPECT_EQ(list->child(1)->rect(), QRect(t.segment.mapToGlobal(QPoint(100, 0)), QSize(100, 24)));
    // x = 250 falls in the third segment, from 200 to 300. Comparing pointers also requires that
    // the same child is handed out both times.
    EXPECT_EQ(list->childAt(t.segment.mapToGlobal(QPoint(250, 5)).x(), t.segment.mapToGlobal(QPoint(250, 5)).y()), list->child(2));

    // Like the tabs' segment, this is a local with the window as parent and has to be declared
    // after it.
    VMRSegmentedControl popups(&window);
    popups.setSegmentCount(2);
    QMenu menu;
    popups.setMenu(&menu, 1);
    popups.setLabel(QStringLiteral("Capture Area..."), 0);
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&popups);
    ASSERT_TRUE(group && group->childCount() == 2);
    // No tabs are attached to this control, so it is reported as a plain group of buttons rather
    // than a tab list.
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->child(0)->role(), QAccessible::Button);
    EXPECT_EQ(group->child(0)->text(QAccessible::Name), QStringLiteral("Capture Area..."));
    EXPECT_FALSE(group->child(0)->state().hasPopup);
    EXPECT_TRUE(group->child(1)->state().hasPopup);
    ASSERT_EQ(group->child(1)->childCount(), 1);
    // A segment with a menu exposes that menu as its only child; the segment without one has no
    // children.
    EXPECT_EQ(group->child(1)->child(0)->object(), &menu);
    EXPECT_EQ(group->child(0)->childCount(), 0);
    // A segment gone is no longer chosen through what a tool kept of it.
    QAccessibleInterface* gone = group->child(1);
    popups.setSegmentCount(1);
    EXPECT_EQ(group->childCount(), 1);
    // The kept pointer has to stay usable after its segment is gone: it reports itself invalid,
    // and the action below selects nothing.
    EXPECT_FALSE(gone->isValid());
    gone->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(popups.selectedSegment(), -1);
}

TEST(ToolbarButtonCell, OnAndMixedShowEdgeLinesAndTheMatchingGradient)
{
    VMRToolbarButtonCell cell;
    // Draws the cell onto a transparent image without an icon, so the pixels compared below come
    // from the background and edge lines alone.
    auto draw = [&](int state) {
        QImage img(30, 30, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        cell.drawWithFrame(p, QRectF(0, 0, 30, 30), state, QIcon(), true);
        return img;
    };
    const QImage off = draw(VMRToolbarButtonCell::Off), on = draw(VMRToolbarButtonCell::On),
                 mixed = draw(VMRToolbarButtonCell::Mixed);
    // Off: the toolbar gradient edge to edge, lighter at the top.
    EXPECT_EQ(off.pixelColor(0, 15), off.pixelColor(15, 15));
    EXPECT_GT(off.pixelColor(15, 1).red(), off.pixelColor(15, 28).red());
    // On and mixed: two darker lines in the middle of each side.
    for (const QImage* img : {&on, &mixed}) {
        EXPECT_LT(img->pixelColor(0, 15).red(), off.pixelColor(0, 15).red());
        EXPECT_LT(img->pixelColor(29, 15).red(), off.pixelColor(29, 15).red());
        // The same column near the top is lighter, so the line covers the middle of the side and
        // not its whole height.
        EXPECT_LT(img->pixelColor(0, 15).red(), img->pixelColor(0, 1).red());
    }
    // Sampled at the centre, away from the edge lines, where only the gradient can differ.
    EXPECT_EQ(mixed.pixelColor(15, 15), off.pixelColor(15, 15)); // mixed: the normal gradient
    EXPECT_NE(on.pixelColor(15, 15), off.pixelColor(15, 15));
}

} // namespace

// Assistive tools press a toolbar's on/off buttons as a click does: the application hears the
// click (or the item's trigger), whichever of the button's actions the tool invokes.
TEST(ToolbarButtons, AssistiveToolsPressAndToggleThemAsAClickDoes)
{
    QToolBar bar;
    auto* own = new VMRToolbarButton;
    own->setText(QStringLiteral("Computer audio"));
    bar.addWidget(own);
    QAction* item = bar.addAction(QStringLiteral("Shortcuts"));
    item->setCheckable(true);
    // The tool bar makes this button itself for the action, so it has to be asked for it; the
    // assertion below stops the test if it is not a QToolButton.
    QToolButton* itemButton = qobject_cast<QToolButton*>(bar.widgetForAction(item));
    ASSERT_TRUE(itemButton);
    bar.show();
    // Setting the checked state from code emits neither clicked nor triggered, so these counters
    // tell a real click from a mere change of state.
    int clicks = 0, triggers = 0;
    QObject::connect(own, &QToolButton::clicked, [&] { ++clicks; });
    QObject::connect(item, &QAction::triggered, [&] { ++triggers; });

    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(own);
    QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(itemButton);
    ASSERT_TRUE(button && button->actionInterface() && tab && tab->actionInterface());
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Computer audio"));
    EXPECT_EQ(tab->text(QAccessible::Name), QStringLiteral("Shortcuts"));
    // The test does not make this button checkable itself, yet it has to be reported as a check
    // box.
    EXPECT_EQ(button->role(), QAccessible::CheckBox);
    // The first action is what a tool's "press" invokes.
    for (QAccessibleInterface* each : {button, tab})
        each->actionInterface()->doAction(each->actionInterface()->actionNames().value(0));
    // If a button offered no actions, value(0) would give an empty name and the counts would stay
    // at 0.
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(triggers, 1);
    EXPECT_TRUE(own->isChecked());
    EXPECT_TRUE(button->state().checked);
    for (QAccessibleInterface* each : {button, tab})
        each->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    // Toggling counts as a click as well: both counters go from 1 to 2, and the button is off
    // again.
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(triggers, 2);
    EXPECT_FALSE(own->isChecked());
}
