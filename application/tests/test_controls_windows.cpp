// Window helpers: borderless transparent windows, the tracking window's attachment, the
// announcing panel, the toolbar's delegate call and the heads-up filters of a view tree.

#include "CIFilter.h"
#include "GradientView.h"
#include "NSTransparentWindow.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "TransparentTrackingWindow.h"
#include "VMRAutoFilters.h"
#include "VMRNoAnimationPanel.h"
#include "VMRToolbar.h"
#include "test_controls_support.h"

#include <QFrame>
#include <QGroupBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Both classes are given a titled style on purpose: the style passed in must not survive
// construction, so the same checks run on each through a QWidget pointer.
TEST(TransparentWindows, TitledStyleStillGivesABorderlessClearWindow)
{
    const int titled = NSTitledWindowMask | NSClosableWindowMask | NSResizableWindowMask;
    NSTransparentWindow plain(QRect(10, 10, 100, 80), titled);
    TransparentTrackingWindow tracking(QRect(10, 10, 100, 80), titled);
    for (QWidget* w : {static_cast<QWidget*>(&plain), static_cast<QWidget*>(&tracking)}) {
        EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
        EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
        // The stored mask is compared for equality, so a single title, close or resize bit left
        // over from the constructor argument fails the test.
        EXPECT_EQ(styleMaskOf(w), int(NSBorderlessWindowMask));
        EXPECT_TRUE(w->hasMouseTracking());
    }
    EXPECT_TRUE(tracking.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
    EXPECT_EQ(plain.geometry(), QRect(10, 10, 100, 80));
    EXPECT_TRUE(plain.isMovableByWindowBackground());
}

// The tracker is a top-level window of its own, so it has to copy the view's place in screen
// coordinates and hang itself on whichever window the view belongs to.
TEST(TransparentTrackingWindow, AttachesOnceTheViewsWindowShowsAndFollowsTheView)
{
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    auto* view = new QWidget(&window);
    view->setGeometry(20, 30, 120, 80);
    TransparentTrackingWindow tracker;
    tracker.setTrackedView(view);
    EXPECT_EQ(tracker.attachedWindow(), nullptr); // not shown yet: it checks again shortly
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Nothing calls the tracker again after show(), so it has to notice the window by itself; the
    // wait keeps events running for up to 2000 ms meanwhile.
    ASSERT_TRUE(testsupport::waitUntil([&] { return tracker.attachedWindow() == &window; }, 2000));
    // The expected place comes from mapToGlobal() and not from 100 + 20 and 100 + 30, because a
    // window manager may put the window elsewhere than asked.
    EXPECT_EQ(tracker.geometry(), QRect(view->mapToGlobal(QPoint(0, 0)), view->size()));

    // The view moves and shrinks inside its parent while the window stays put, so following the
    // window's own moves would not be enough.
    view->setGeometry(40, 50, 100, 60);
    ASSERT_TRUE(testsupport::waitUntil([&] { return tracker.geometry() == QRect(view->mapToGlobal(QPoint(0, 0)), QSize(100, 60)); }, 2000));

    // A view of another window: detached from the first, attached to the second.
    QWidget other;
    other.setGeometry(500, 100, 200, 200);
    auto* otherView = new QWidget(&other);
    otherView->setGeometry(10, 10, 50, 50);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    tracker.setTrackedView(otherView);
    // This window is already exposed, so the attachment is expected before setTrackedView()
    // returns, without a wait. As a later local, the window is also destroyed before the tracker,
    // which therefore outlives the view it tracks.
    EXPECT_EQ(tracker.attachedWindow(), &other);
    EXPECT_EQ(tracker.windowHandle()->transientParent(), other.windowHandle());
    EXPECT_EQ(tracker.geometry(), QRect(otherView->mapToGlobal(QPoint(0, 0)), QSize(50, 50)));
}

TEST(VMRNoAnimationPanel, AnnouncesItselfBeforeShowing)
{
    VMRNoAnimationPanel panel;
    // Both start values are the wrong answers: if no notification arrives, true and null stay and
    // the checks below fail.
    bool visibleWhenPosted = true;
    const void* sender = nullptr;
    // The lambda holds references to locals, so the observer is removed by its token before they
    // go out of scope. The post must come from inside orderFront(), as the observer is gone right
    // after it.
    const auto token = NotificationCenter::defaultCenter().addObserver(kWindowAboutToShow, &panel, [&](const Notification& n) {
        visibleWhenPosted = panel.isVisible();
        sender = n.sender;
    });
    panel.orderFront();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(visibleWhenPosted);
    EXPECT_EQ(sender, &panel);
    EXPECT_TRUE(panel.isVisible());
}

// The toolbar takes a plain QObject as delegate, so the slot is found by name at run time;
// Q_INVOKABLE makes that possible. Q_OBJECT in a .cpp file also needs the .moc include at the end.
class ToolbarDelegate : public QObject {
    Q_OBJECT
public:
    int calls = 0;
    Q_INVOKABLE void toolbarSizeChanged() { ++calls; }
};

TEST(VMRToolbar, ModeChangesTellADelegateThatListens)
{
    VMRToolbar toolbar;
    ToolbarDelegate delegate;
    toolbar.setDelegate(&delegate);
    toolbar.setDisplayMode(Qt::ToolButtonTextUnderIcon);
    toolbar.setSizeMode(QSize(16, 16));
    // One call from each of the two setters.
    EXPECT_EQ(delegate.calls, 2);
    EXPECT_EQ(toolbar.toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    // A QObject without toolbarSizeChanged() must be tolerated, and the new mode must still take
    // effect.
    QObject deaf;
    toolbar.setDelegate(&deaf);
    EXPECT_NO_THROW(toolbar.setDisplayMode(Qt::ToolButtonIconOnly));
    EXPECT_EQ(toolbar.toolButtonStyle(), Qt::ToolButtonIconOnly);
}

// Keeps the order of the filters, which the comparisons below depend on.
QStringList names(const QWidget* w)
{
    QStringList out;
    for (const auto& f : NSViewVMRAutoFilters::filtersOf(w))
        out.append(f.name);
    return out;
}

TEST(HUDFilters, ButtonsUnderAnInvertedTabViewGetNoFiltersOfTheirOwn)
{
    using namespace NSViewVMRAutoFilters;
    QWidget root;
    auto* tabs = new QTabWidget(&root);
    auto* page = new QWidget;
    tabs->addTab(page, QStringLiteral("Capture"));
    auto* inTab = new QPushButton(QStringLiteral("In"), page);
    auto* outside = new QPushButton(QStringLiteral("Out"), &root);
    auto* separator = new QFrame(&root);
    separator->setFrameShape(QFrame::HLine);
    auto* group = new QGroupBox(&root);
    auto* custom = new QFrame(&root);
    custom->setFrameShape(QFrame::Box);
    auto* heading = new GradientView(&root);
    // Runs once the tree is complete and the frame shapes are set, because the shape decides: the
    // HLine frame gets filters, the Box frame gets none.
    hudSubviews(&root);

    const QStringList invertMonoGamma{QStringLiteral("CIColorInvert"), QStringLiteral("CIColorMonochrome"),
                                      QStringLiteral("CIGammaAdjust")};
    EXPECT_EQ(names(tabs), invertMonoGamma);
    EXPECT_NEAR(filtersOf(tabs).last().inputs.value(QStringLiteral("inputPower")).toDouble(), 1.4, 1e-6);
    // The lookup also counts filters of enclosing views: the button's own list is empty, yet the
    // answer is true because the tab view inverts it. A second inversion would cancel the first.
    EXPECT_TRUE(alreadyHasFilter(inTab, QStringLiteral("CIColorInvert")));
    EXPECT_TRUE(names(inTab).isEmpty());
    EXPECT_EQ(names(outside), (QStringList{QStringLiteral("CIColorMonochrome"), QStringLiteral("CIGammaAdjust")}));
    EXPECT_NEAR(filtersOf(outside).last().inputs.value(QStringLiteral("inputPower")).toDouble(), 1.8, 1e-6);
    // Invert appears twice here, four entries in all. Two inversions cancel out, 64 to 191 and
    // back to 64, so the order and the count both matter.
    EXPECT_EQ(names(separator), (QStringList{QStringLiteral("CIColorInvert")} + invertMonoGamma));
    EXPECT_EQ(names(group), invertMonoGamma);
    EXPECT_TRUE(names(custom).isEmpty());
    EXPECT_FALSE(alreadyHasFilter(outside, QStringLiteral("CIColorInvert")));
    EXPECT_EQ(heading->edgeColor(), QColor::fromRgbF(0.9f, 0.9f, 0.9f)); // the heading look
    EXPECT_NE(outside->graphicsEffect(), nullptr);
}

TEST(HUDFilters, WindowStyleBitAndPixelEffects)
{
    QWidget w;
    EXPECT_FALSE(NSWindowVMRAutoFilters::isHUDWindow(&w));
    setStyleMaskOf(&w, NSTitledWindowMask | NSHUDWindowMask);
    EXPECT_TRUE(NSWindowVMRAutoFilters::isHUDWindow(&w));

    QImage img(2, 1, QImage::Format_ARGB32);
    img.setPixelColor(0, 0, QColor(255, 255, 255));
    img.setPixelColor(1, 0, QColor(64, 128, 0));
    applyFilters(img, {NSViewVMRAutoFilters::inversionFilter()});
    EXPECT_EQ(img.pixelColor(0, 0), QColor(0, 0, 0));
    // Each channel becomes 255 minus itself: 64 gives 191, 128 gives 127, 0 gives 255.
    EXPECT_EQ(img.pixelColor(1, 0), QColor(191, 127, 255));
    applyFilters(img, {NSViewVMRAutoFilters::monochromeFilter()});
    // The second pixel enters this step as 191, 127, 255, so equal channels afterwards show that
    // the filter worked; the first is black already and would prove nothing.
    const QColor m = img.pixelColor(1, 0);
    EXPECT_EQ(m.red(), m.green()); // grey with a white tint
    EXPECT_EQ(m.green(), m.blue());
}

} // namespace

#include "test_controls_windows.moc"
