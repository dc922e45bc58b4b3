// Collapsible settings panels: the document view's size, closing a panel, docking the window
// and the pop-up selection by represented object.

#include "CollapsibleVerticalPanelController.h"
#include "CollapsingViewController.h"
#include "GlimtraPropertiesPanelTracker.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "VMRNoAnimationPanel.h"

#include <QComboBox>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// Checks how a stack of collapsible panels is laid out, closed and docked by building one around
// ordinary widgets and reading back their geometry. Stack wires the controller to a window, a dock
// window, a scroll area and a tracker. Its add() wraps a fixed-height SettingsController as a
// panel and fetches that panel from the tracker. Most tests add panels first, then trigger a
// layout by a direct call, a click or a notification, and compare against title height plus
// content height. The last test stands apart and covers choosing a combo box item by its data.
class SettingsController : public VMRNSViewController {
public:
    explicit SettingsController(int height, QObject* parent = nullptr) : VMRNSViewController(parent), height_(height) {}
    int terminations = 0;
    // Counts calls rather than setting a flag, so a test can tell one delivery from two.
    void appTerminating() override { ++terminations; }

protected:
    QWidget* loadView() override
    {
        auto* w = new QLabel(QStringLiteral("settings"));
        // The height is the part the layout has to keep: a panel around this view is expected to
        // be title height plus height_.
        w->resize(150, height_);
        return w;
    }

private:
    int height_;
};

// Members are destroyed in reverse order, so the controller goes before the tracker, dock and
// window it was pointed at. Keep those three declared above it.
struct Stack {
    QWidget window;
    QWidget dock;
    QScrollArea* scroll;
    GlimtraPropertiesPanelTracker tracker;
    CollapsibleVerticalPanelController controller;
    std::vector<std::unique_ptr<SettingsController>> settings;

    Stack()
    {
        window.setGeometry(400, 100, 250, 300);
        // Smaller than the 250 set above, so the docking test can tell that the window was brought
        // to its minimum width of 240.
        window.setMinimumWidth(240);
        scroll = new QScrollArea(&window);
        scroll->setGeometry(0, 0, 250, 300);
        dock.setGeometry(50, 120, 300, 400);
        controller.settingsPanel = &window;
        controller.windowToDockAgainst = &dock;
        controller.scrollView = scroll;
        controller.tracker = &tracker;
        // Called only after all four outlets are set. The test that swaps settingsPanel calls it
        // again for the new panel to take effect.
        controller.awakeFromNib();
    }
    // Returns the panel the tracker lists last, or null if the list is empty or the cast fails, so
    // callers check the result before using it.
    CollapsingViewController* add(int height, const QString& title)
    {
        settings.push_back(std::make_unique<SettingsController>(height));
        // The controller gets a plain pointer while the vector keeps ownership. Growing the vector
        // moves the unique_ptrs but not the objects they point to.
        controller.add(settings.back().get(), title);
        return tracker.controllers().isEmpty() ? nullptr : qobject_cast<CollapsingViewController*>(tracker.controllers().last());
    }
    // The maximum viewport size leaves scroll bars out of account, so it stays the same whether or
    // not one is showing.
    int viewportHeight() const { return scroll->maximumViewportSize().height(); }
};

TEST(CollapsiblePanels, WithoutPanelsTheDocumentIsAsHighAsTheScrollView)
{
    Stack s;
    s.controller.repositionViews(false);
    EXPECT_EQ(s.controller.documentView()->height(), s.viewportHeight());
    EXPECT_EQ(s.controller.documentView()->width(), s.scroll->maximumViewportSize().width());
    EXPECT_FALSE(s.controller.isRefitting());
}

TEST(CollapsiblePanels, PanelsStackFromTheTopAndClosingOneMovesTheRestUp)
{
    Stack s;
    auto* first = s.add(60, QStringLiteral("Capture"));
    auto* second = s.add(40, QStringLiteral("Audio"));
    ASSERT_TRUE(first && second);
    s.controller.repositionViews(false);
    // Read from the panel itself, so the expected positions follow the real title height.
    const int title = first->titleField()->height();
    EXPECT_EQ(first->currentHeight(), title + 60);
    EXPECT_EQ(first->view()->geometry(), QRect(0, 0, s.controller.documentView()->width(), title + 60));
    EXPECT_EQ(second->view()->y(), title + 60);
    EXPECT_EQ(first->enclosedView()->height(), 60);

    first->disclosure()->click(); // close: the view of a hidden window is placed at once
    EXPECT_TRUE(first->isClosed());
    EXPECT_EQ(first->enclosedOpacity(), 0.0);
    EXPECT_EQ(first->currentHeight(), title);
    EXPECT_EQ(second->view()->y(), title);
    EXPECT_EQ(first->enclosure()->height(), 0);

    first->disclosure()->click();
    EXPECT_EQ(first->enclosedOpacity(), 1.0);
    // Back at title + 60, so the content height of 60 survived the enclosure being shrunk to 0.
    EXPECT_EQ(second->view()->y(), title + 60);
}

TEST(CollapsiblePanels, ATallStackUsesTheNarrowerWidthBesideTheScroller)
{
    Stack s;
    s.add(200, QStringLiteral("One"));
    s.add(200, QStringLiteral("Two"));
    s.controller.repositionViews(false);
    const int full = s.scroll->maximumViewportSize().width();
    // Asks the style for the bar's extent, because it differs between platforms and styles.
    const int scroller = s.scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, s.scroll->verticalScrollBar());
    const int title = CollapsingViewController::kTitleHeight;
    // Two contents of 200 already make 400, more than the 300 high scroll area, so the document
    // outgrows it and loses the scroller's width.
    EXPECT_EQ(s.controller.documentView()->height(), 2 * (200 + title));
    EXPECT_EQ(s.controller.documentView()->width(), full - scroller);
    for (auto* p : s.tracker.controllers())
        EXPECT_EQ(p->view()->width(), full - scroller);
}

TEST(CollapsiblePanels, StretchingDocksTheWindowBesideTheOtherTopAligned)
{
    Stack s;
    s.add(60, QStringLiteral("Capture"));
    s.add(40, QStringLiteral("Audio"));
    const int stack = 2 * CollapsingViewController::kTitleHeight + 100;
    s.controller.setStretchHeightToFit(true);
    // The setter acts as a trigger: the property reads false again straight after being set to
    // true.
    EXPECT_FALSE(s.controller.stretchHeightToFit());
    // The x is the dock's right edge plus a gap of 5, so 355, and the y is the dock's top. The
    // height is both titles, the contents of 60 and 40, and 19 more.
    EXPECT_EQ(s.window.geometry(), QRect(50 + 300 + 5, 120, 240, stack + 19));
    s.controller.setStretchHeightToFit(false);
    EXPECT_EQ(s.window.geometry(), QRect(50 + 300 + 5, 120, 240, stack + 19));
}

// A stack taller than the screen below the dock window's top: the window ends at the screen's
// bottom and the stack scrolls.
TEST(CollapsiblePanels, StretchingNeverMakesTheWindowTallerThanTheScreenBelowTheDock)
{
    Stack s;
    s.add(700, QStringLiteral("Capture"));
    s.add(500, QStringLiteral("Audio"));
    const QRect screen = s.dock.screen()->availableGeometry();
    // The case needs a stack that cannot fit. On a screen tall enough for 1200 plus two titles the
    // test stops here instead of checking the wrong thing.
    ASSERT_LT(screen.height(), 1200 + 2 * CollapsingViewController::kTitleHeight) << "the stack fits this screen";
    s.controller.setStretchHeightToFit(true);
    EXPECT_EQ(s.window.geometry().top(), 120);
    EXPECT_EQ(s.window.geometry().bottom(), screen.bottom());
    EXPECT_EQ(s.window.x(), 50 + 300 + 5);
}

TEST(CollapsiblePanels, SizeNotificationsAndTheAboutToShowPanelRelayout)
{
    Stack s;
    // Taken after the stack is wired up, so the one extra observer expected below is what the
    // three add() calls cause together.
    const int observers = NotificationCenter::defaultCenter().observerCount();
    auto* panel = s.add(60, QStringLiteral("Capture"));
    s.add(20, QStringLiteral("Audio"));
    s.add(20, QStringLiteral("Output"));
    // One registration for the stack, so each post lays it out once.
    EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(), observers + 1);
    s.controller.repositionViews(false);
    panel->enclosedView()->resize(150, 90);
    NotificationCenter::defaultCenter().postNotification(kSubviewSizeChanged);
    EXPECT_EQ(panel->view()->height(), CollapsingViewController::kTitleHeight + 90);

    // The panel window announcing itself lays the stack out as well.
    VMRNoAnimationPanel announcing;
    s.controller.settingsPanel = &announcing;
    s.controller.awakeFromNib();
    // The panel was last laid out for 90, so a height for 30 shows that orderFront() caused a new
    // layout.
    panel->enclosedView()->resize(150, 30);
    announcing.orderFront();
    EXPECT_EQ(panel->view()->height(), CollapsingViewController::kTitleHeight + 30);
}

TEST(CollapsiblePanels, PresetReachesTheWrappedControllerAndQuittingIsPassedOn)
{
    Stack s;
    auto* panel = s.add(60, QStringLiteral("Capture"));
    // Bindings come first; the preset set on the next line then travels through the tracker to the
    // wrapped controller.
    s.tracker.addBindings();
    s.tracker.setSelectedPreset(QStringLiteral("Default preset"));
    EXPECT_EQ(s.settings[0]->representedObject(), QVariant(QStringLiteral("Default preset")));
    EXPECT_EQ(panel->viewTitle(), QStringLiteral("Capture"));
    // Does two things: it passes the call on to the wrapped controller and ends the bindings, as
    // the later preset shows.
    s.tracker.appTerminating();
    EXPECT_EQ(s.settings[0]->terminations, 1);
    // After unbinding the wrapped controller keeps what it had.
    s.tracker.setSelectedPreset(QStringLiteral("Other"));
    EXPECT_EQ(s.settings[0]->representedObject(), QVariant(QStringLiteral("Default preset")));
}

TEST(CollapsiblePanels, AControllerWithoutAViewIsLeftOut)
{
    Stack s;
    // A null controller is dropped without an exception and leaves no entry in the tracker.
    s.controller.add(nullptr, QStringLiteral("Broken"));
    EXPECT_TRUE(s.tracker.controllers().isEmpty());
}

TEST(PopUpSelection, SelectsTheFirstItemRepresentingTheObjectOrNone)
{
    QComboBox popUp;
    popUp.addItem(QStringLiteral("Low"), 1);
    popUp.addItem(QStringLiteral("High"), 2);
    popUp.addItem(QStringLiteral("Also high"), 2);
    NSPopUpButtonVMR_Additions::selectItemWithObject(&popUp, 2);
    // Items 1 and 2 both hold the value 2, and the lower index wins.
    EXPECT_EQ(popUp.currentIndex(), 1);
    NSPopUpButtonVMR_Additions::selectItemWithObject(&popUp, 7);
    EXPECT_EQ(popUp.currentIndex(), -1);
    // Selects item 0 first, so the -1 below comes from the invalid QVariant and is not left over
    // from the failed search for 7.
    NSPopUpButtonVMR_Additions::selectItemWithObject(&popUp, 1);
    NSPopUpButtonVMR_Additions::selectItemWithObject(&popUp, QVariant());
    EXPECT_EQ(popUp.currentIndex(), -1);
}

} // namespace
