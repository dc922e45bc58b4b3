// The capture-area selection on the X server, driven with XTest like a user would: a drawn
// area lands in the preset, Escape keeps the old one, a picked window gives its frame (also
// behind a window manager's frame), Command over the desktop takes every screen, Shift unites
// the windows hovered, and two monitors get a window each.
#include "CaptureAreaSelection.h"
#include "DrawSelectionController.h"
#include "DrawSelectionWindow.h"
#include "OverlayWindows.h"
#include "ScreenDisplays.h"
#include "ScreenShmGrabber.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "support/PresetFixture.h"
#include "support/XTestClient.h"

#include <QCoreApplication>
#include <QWindow>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
// Xlib last: its macros would break the headers above.
#include <X11/keysym.h>

using namespace preset_test;

namespace {

// Runs the event loop for about rounds × 10 ms (some 150 ms by default). The sleeps give the X
// server time to answer between passes. It waits for a time, not a condition, so a check after it
// relies on the window having reacted by then.
void settle(int rounds = 15)
{
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Fixture that plays the user. start() opens a selection on the preset, the input helpers drive
// it, and the callback leaves the outcome in answer. The tests think in X rectangles and turn them
// with model() into what the preset stores.
class AreaSelectionTest : public PresetStoreTest {
protected:
    void SetUp() override
    {
        if (!ScreenDisplays::available())
            GTEST_SKIP() << "needs an X server (run under scripts/with-session)";
        PresetStoreTest::SetUp();
        // Without snapping, an area may lie anywhere on the screens. A test that turns the setting
        // on has to turn it off again.
        UserDefaults::standard().setBool(QStringLiteral("snapToSingleScreen"), false);
        H = ScreenDisplays::mainDisplayBounds().height();
        preset = newPreset();
        // A known starting area that no test draws or picks, so a changed preset can be told from
        // an untouched one.
        preset->setCaptureArea(model(QRect(600, 400, 120, 90)));
    }
    // X (top-left) rectangles to the preset's y-up ones.
    QRectF model(const QRect& x) const { return QRectF(x.x(), H - x.y() - x.height(), x.width(), x.height()); }
    // emplace() destroys a previous selection before building the new one, but answer keeps its
    // old value, so a second start in one test needs answer.reset() first. The ASSERT leaves only
    // this helper; the test body goes on.
    void start(int method)
    {
        selection.emplace(preset, method, [this](bool saved) { answer = saved; });
        selection->start();
        settle();
        ASSERT_TRUE(selection->isSelecting());
    }
    // Presses at one corner, passes through the midpoint and releases at the other: (100,100) to
    // (300,250) goes by way of (200,175). Settling after each step lets the selection handle
    // press, motion and release one by one.
    void drag(QPoint from, QPoint to)
    {
        input.moveTo(from.x(), from.y());
        settle(3);
        input.button(1, true);
        settle(3);
        input.moveTo((from.x() + to.x()) / 2, (from.y() + to.y()) / 2);
        settle(3);
        input.moveTo(to.x(), to.y());
        settle(3);
        input.button(1, false);
        settle(5);
    }
    // Ends the selection from the keyboard: Return or keypad Enter saves, Escape cancels. An
    // answer left from an earlier selection would satisfy the ASSERT without this one having
    // ended.
    void finish(unsigned long keysym)
    {
        input.tap(keysym);
        settle();
        ASSERT_TRUE(answer.has_value()) << "the selection ended";
        EXPECT_FALSE(selection->isSelecting());
    }

    // Declared first and so destroyed last: the X session stays locked until the selection and the
    // input device are gone.
    XSessionLock lock;
    XFakeInput input;
    // Height used to flip y. With H = 1000, the X rectangle (100,100,200,150) gets y = 1000 - 100
    // - 150 = 750.
    double H = 0;
    Preset* preset = nullptr;
    std::optional<CaptureAreaSelection> selection;
    // Empty while a selection runs, then true for saved or false for cancelled.
    std::optional<bool> answer;
};

} // namespace

TEST_F(AreaSelectionTest, DrawnAreaReachesThePresetAndEscapeKeepsTheOldOne)
{
    start(DrawSelectionController::Draw);
    drag(QPoint(100, 100), QPoint(300, 250));
    finish(XK_Return);
    EXPECT_TRUE(*answer);
    EXPECT_EQ(preset->captureArea(), model(QRect(100, 100, 200, 150)));

    answer.reset();
    start(DrawSelectionController::Draw);
    drag(QPoint(400, 300), QPoint(350, 250)); // up and to the left: the minimum area at the press
    // Read before Escape, since a cancelled area never reaches the preset.
    EXPECT_EQ(selection->drawController()->windows().first()->selectionArea(), model(QRect(400, 300, 32, 32)));
    finish(XK_Escape);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(preset->captureArea(), model(QRect(100, 100, 200, 150))) << "a cancelled selection changes nothing";
    settle();
    // The pointer still rests where the drag ended, a spot a leftover selection window would
    // cover.
    EXPECT_EQ(OverlayWindows::windowUnderPointer(), 0u) << "the selection windows are gone";
}

TEST_F(AreaSelectionTest, PickedWindowGivesItsFrameAndSpaceSwitchesModes)
{
    XTestClientWindow client(QRect(150, 120, 300, 200), QStringLiteral("pick me"));
    XFakeWindowManager wm;
    // Borders of 3 left, 3 right, 24 above and 3 below turn the client (150,120,300,200) into the
    // frame (147,96,306,227) expected further down.
    wm.manage(client, 3, 3, 24, 3);
    wm.setStacking({client.windowID()});
    start(DrawSelectionController::Draw);
    input.tap(XK_space);
    settle();
    EXPECT_EQ(selection->drawController()->selectionMethod(), DrawSelectionController::WindowPick);
    input.moveTo(300, 200);
    settle();
    // In window mode the click itself ends the selection, so finish() is not used and answer is
    // checked directly.
    input.click(1);
    settle();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
    EXPECT_EQ(preset->captureArea(), model(QRect(147, 96, 306, 227))) << "the frame with its decorations";
    EXPECT_EQ(selection->capturedWindowName(), QStringLiteral("pick me"));
    // The preset keeps the window with its area, and its program.
    EXPECT_EQ(preset->value(QStringLiteral("captureWindowName")).toString(), QStringLiteral("pick me"));
    EXPECT_EQ(preset->value(QStringLiteral("captureApplicationName")).toString(), selection->capturedApplicationName());
    // Keeps the comparison above from passing on two empty names.
    EXPECT_FALSE(selection->capturedApplicationName().isEmpty());

    // A drawn area afterwards names no window.
    settle();
    selection.reset();
    answer.reset();
    start(DrawSelectionController::Draw);
    drag(QPoint(500, 400), QPoint(700, 550));
    finish(XK_Return);
    ASSERT_TRUE(*answer);
    // An invalid value means the key is gone from the preset, not merely set to an empty string.
    EXPECT_FALSE(preset->value(QStringLiteral("captureWindowName")).isValid());
    EXPECT_FALSE(preset->value(QStringLiteral("captureApplicationName")).isValid());
}

TEST_F(AreaSelectionTest, CommandOverTheDesktopTakesAllScreensAndShiftUnitesWindows)
{
    const QSize screen = ScreenDisplays::screenSize();
    XTestClientWindow desktop(QRect(0, 0, screen.width(), screen.height()), QStringLiteral("Desktop"));
    OverlayWindows::setDesktopWindowType(desktop.windowID());
    // At the bottom of the stack it fills the screen without hiding the two windows created next.
    OverlayWindows::lowerToBottom(desktop.windowID());
    XTestClientWindow left(QRect(50, 50, 200, 100), QStringLiteral("left"));
    XTestClientWindow right(QRect(400, 300, 100, 150), QStringLiteral("right"));

    start(DrawSelectionController::WindowPick);
    // A point outside both small windows, so the desktop window is the one hovered.
    input.moveTo(300, 600);
    settle();
    DrawSelectionWindow* window = selection->drawController()->windows().first();
    EXPECT_EQ(window->selectionArea(), model(QRect(0, 0, screen.width(), screen.height())))
        << "without Command the desktop window's own frame";
    input.key(XK_Super_L, true);
    settle();
    // The small move gives the selection a motion event with the key already held.
    input.moveTo(310, 610);
    settle();
    EXPECT_EQ(window->selectionArea(), DrawSelectionController::allScreensFrame());
    input.key(XK_Super_L, false);
    settle();

    input.moveTo(100, 80);
    settle();
    input.key(XK_Shift_L, true);
    settle();
    input.moveTo(450, 350);
    settle();
    // Left spans x 50 to 250 and y 50 to 150, right x 400 to 500 and y 300 to 450; together x 50
    // to 500 and y 50 to 450.
    EXPECT_EQ(window->selectionArea(), model(QRect(50, 50, 450, 400))) << "the union of both windows";
    input.key(XK_Shift_L, false);
    settle();
    EXPECT_TRUE(window->unionRect().isEmpty());
    EXPECT_EQ(window->selectionArea(), model(QRect(400, 300, 100, 150))) << "releasing Shift starts a new union";
    // The second union begins at the right window, still under the pointer, and gains the left
    // one. The click comes with Shift down, and the name saved is that of the window clicked last.
    input.key(XK_Shift_L, true);
    settle();
    input.moveTo(60, 60);
    settle();
    input.click(1);
    settle();
    // Released before the ASSERT, which could otherwise return with Shift still held on the
    // server.
    input.key(XK_Shift_L, false);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(preset->captureArea(), model(QRect(50, 50, 450, 400)));
    EXPECT_EQ(selection->capturedWindowName(), QStringLiteral("left"));
}

TEST_F(AreaSelectionTest, TwoMonitorsGetOneWindowEachShowingTheArea)
{
    const QSize screen = ScreenDisplays::screenSize();
    XMonitors::splitScreenInTwo(screen.width(), screen.height());
    // Removes the split on an early return from an ASSERT too, while the fixture still holds the
    // session lock.
    struct Unsplit { ~Unsplit() { XMonitors::removeSplit(); } } unsplit;
    ASSERT_EQ(ScreenDisplays::activeDisplays().size(), 2);
    start(DrawSelectionController::Draw);
    const QList<DrawSelectionWindow*> windows = selection->drawController()->windows();
    ASSERT_EQ(windows.size(), 2);
    QList<QRect> frames;
    for (const DisplayDescription& d : ScreenDisplays::activeDisplays())
        frames.append(d.bounds);
    for (DrawSelectionWindow* w : windows) {
        EXPECT_TRUE(frames.contains(w->geometry())) << w->name().toStdString();
        EXPECT_EQ(w->selectionArea(), preset->captureArea()) << "every window shows the area";
        EXPECT_TRUE(w->isVisible());
    }
    EXPECT_EQ(windows[1]->name(), QStringLiteral("Screen 2"));

    // Moved areas stay on the screens; snapping to one screen keeps them on that of the last press.
    DrawSelectionController* c = selection->drawController();
    const QRectF leftScreen = model(frames[0]), rightScreen = model(frames[1]);
    const double W = screen.width();
    // Sets the press point directly, in y-up coordinates; with snapping on it decides which screen
    // confines the area.
    c->setPointOfMouseDown(leftScreen.center());
    // The right edge would lie at W + 150, so the area shifts left by 150 and keeps its size.
    EXPECT_EQ(c->constrainFrameWithinAll(QRectF(W - 50, 10, 200, 100)), QRectF(W - 200, 10, 200, 100));
    EXPECT_EQ(c->constrainFrameWithinAll(QRectF(-30, -20, 200, 100)), QRectF(0, 0, 200, 100));
    UserDefaults::standard().setBool(QStringLiteral("snapToSingleScreen"), true);
    EXPECT_EQ(c->constrainFrameWithinAll(QRectF(leftScreen.right() - 50, 10, 200, 100)),
              QRectF(leftScreen.right() - 200, 10, 200, 100)) << "cannot cross onto the right screen";
    // An area 100 wider than the screen cannot fit: its right edge is aligned and its left edge
    // hangs out by 100.
    EXPECT_EQ(c->constrainFrameWithinAll(QRectF(10, 10, leftScreen.width() + 100, 100)).x(),
              leftScreen.right() - leftScreen.width() - 100) << "the right edge wins when larger";
    c->setPointOfMouseDown(rightScreen.center());
    EXPECT_EQ(c->constrainFrameWithinAll(QRectF(10, 10, 200, 100)).x(), rightScreen.x());
    UserDefaults::standard().setBool(QStringLiteral("snapToSingleScreen"), false);
    // A drag on the right monitor moves the area there on both windows, each in its own place.
    const int half = screen.width() / 2;
    drag(QPoint(half + 100, 100), QPoint(half + 260, 220));
    EXPECT_EQ(windows[0]->selectionArea(), model(QRect(half + 100, 100, 160, 120)));
    EXPECT_EQ(windows[1]->selectionArea(), windows[0]->selectionArea());
    finish(XK_KP_Enter);
    EXPECT_TRUE(*answer);
    settle();
    EXPECT_EQ(OverlayWindows::windowUnderPointer(), 0u) << "no selection window is left on the screen";
}

// Without a compositing manager (as on this server) a translucent window would paint black:
// the selection shows the screen as it was under its outline, and still takes the clicks there.
TEST_F(AreaSelectionTest, WithoutACompositorTheScreenStaysVisibleUnderTheSelection)
{
    if (OverlayWindows::compositingManagerRunning())
        GTEST_SKIP() << "a compositing manager runs here";
    // The point sampled below is this window's centre, well away from the preset's area, so it
    // lies under the part of the selection outside the outline.
    XTestClientWindow below(QRect(1300, 250, 300, 200), QStringLiteral("below the selection"), 0x20C020);
    start(DrawSelectionController::Draw);
    DrawSelectionWindow* window = selection->drawController()->windows().first();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 10000));
    const QPoint inside(1450, 350);
    ScreenShmGrabber grabber;
    QRgb seen = 0;
    // Once the window has painted over the client (its own pixels are darker than the client's).
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const GrabbedPixels px = grabber.grab(QRect(inside, QSize(1, 1)));
        seen = *reinterpret_cast<const QRgb*>(px.data);
        // Uncovered, the client shows a green of exactly 0xC0; a lower value means the selection
        // has been painted over it.
        return OverlayWindows::windowUnderPointer() != below.windowID() && qGreen(seen) < 0xC0;
    }, 10000));
    // Black has equal channels and would fail here, while a darkened green keeps its lead over red
    // and blue.
    EXPECT_GT(qGreen(seen), qRed(seen) + 20) << std::hex << seen << ": not the green window below";
    EXPECT_GT(qGreen(seen), qBlue(seen) + 20) << std::hex << seen;
    input.moveTo(inside.x(), inside.y());
    settle(3);
    EXPECT_EQ(OverlayWindows::windowUnderPointer(), uint32_t(window->winId())) << "the clicks there are the selection's";
    finish(XK_Escape);
}
