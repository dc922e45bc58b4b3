// Layer buttons tracked with real mouse and key events through a hosting view, and the caption
// layer.

#include "ButtonLayer.h"
#include "LayerHostView.h"
#include "TextLayer.h"
#include "VMRTextLayer.h"
#include "test_controls_support.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Stands in for a button's target. The action is found by name at run time, so it has to be
// Q_INVOKABLE in a Q_OBJECT class, which is also why the .moc file is included at the end.
class Receiver : public QObject {
    Q_OBJECT
public:
    int presses = 0;
    bool raise = false;
    Q_INVOKABLE void pressed(ButtonLayer*)
    {
        // Counted before the throw, so a failing action still shows up as one press.
        ++presses;
        if (raise)
            throw std::runtime_error("action failed");
    }
};

// Adds nothing of its own; it only gives the factory a distinct type to create.
class SubButton : public ButtonLayer {};

// A host view 100 x 100 with the button at (20, 20, 40, 40) in y-up layer coordinates, that is
// widget x 20..60, y 40..80.
struct Fixture {
    QWidget window;
    // Created as a child of the window, which deletes it; the pointer here does not own it.
    LayerHostView* host;
    std::shared_ptr<CALayerWithEvents> root = CALayerWithEvents::layer();
    std::shared_ptr<ButtonLayer> button;
    Receiver receiver;

    Fixture()
    {
        window.resize(100, 100);
        host = new LayerHostView(&window);
        host->setGeometry(0, 0, 100, 100);
        host->setRootLayer(root);
        button = ButtonLayer::layerWithSelector(QByteArrayLiteral("pressed"), &receiver);
        button->setFrame(QRectF(20, 20, 40, 40));
        root->addSublayer(button);
        window.show();
    }
    // Events the button's tracking loop takes, sent once it runs.
    void thenSend(std::function<void()> events) { QTimer::singleShot(0, host, std::move(events)); }
};

// The widget point (40, 60) is (40, 40) in y-up layer coordinates, the centre of the button. The
// other point lies outside it in both directions.
const QPoint kInside(40, 60), kOutside(90, 10);

TEST(ButtonLayer, ReleaseInsidePerformsTheActionAndEndsNormal)
{
    Fixture f;
    // No valid state has this value in the checks below, so it would remain visible if the queued
    // events never ran.
    int stateDuringTracking = -1;
    f.thenSend([&] {
        stateDuringTracking = f.button->state();
        QTest::mouseRelease(f.host, Qt::LeftButton, {}, kInside);
    });
    // The press returns only after the button's own tracking loop has ended. The release therefore
    // has to be queued beforehand with thenSend(); written after this line it would come too late
    // to end the loop.
    QTest::mousePress(f.host, Qt::LeftButton, {}, kInside);
    EXPECT_EQ(stateDuringTracking, ButtonLayer::Pressed);
    EXPECT_EQ(f.receiver.presses, 1);
    EXPECT_EQ(f.button->state(), ButtonLayer::Normal);
}

TEST(ButtonLayer, DraggedOutDoesNothingDraggedBackInActsEscapeCancels)
{
    Fixture f;
    int outState = -1, backState = -1;
    f.thenSend([&] {
        QTest::mouseMove(f.host, kOutside);
        outState = f.button->state();
        QTest::mouseRelease(f.host, Qt::LeftButton, {}, kOutside);
    });
    QTest::mousePress(f.host, Qt::LeftButton, {}, kInside);
    // Leaving the button shows it as normal although the mouse is still down, and the release out
    // there performs nothing.
    EXPECT_EQ(outState, ButtonLayer::Normal);
    EXPECT_EQ(f.receiver.presses, 0);

    // The second round leaves and returns before releasing, so the button must follow the pointer
    // through the whole drag and not give up at the first exit.
    f.thenSend([&] {
        QTest::mouseMove(f.host, kOutside);
        QTest::mouseMove(f.host, kInside);
        backState = f.button->state();
        QTest::mouseRelease(f.host, Qt::LeftButton, {}, kInside);
    });
    QTest::mousePress(f.host, Qt::LeftButton, {}, kInside);
    EXPECT_EQ(backState, ButtonLayer::Pressed);
    EXPECT_EQ(f.receiver.presses, 1);

    f.thenSend([&] {
        QTest::keyClick(f.host, Qt::Key_A); // other keys are ignored
        QTest::keyClick(f.host, Qt::Key_Escape);
    });
    QTest::mousePress(f.host, Qt::LeftButton, {}, kInside);
    QTest::mouseRelease(f.host, Qt::LeftButton, {}, kInside); // after the tracking: not the button's
    // Still the one press of the second round: Escape ended the third without the action, and the
    // late release did not add one.
    EXPECT_EQ(f.receiver.presses, 1);
}

TEST(ButtonLayer, DisabledButtonIgnoresPressesAndNeverHovers)
{
    Fixture f;
    // Movements sent straight to the view, once the window is on the screen and the events of
    // its mapping are through: on a real X server the pointer itself may be anywhere, and its own
    // movements must not count here.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
    QCoreApplication::processEvents();
    auto moveTo = [&](const QPoint& at) {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), f.host->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // sendEvent() delivers before it returns, so the state read on the next line already
        // reflects this movement.
        QApplication::sendEvent(f.host, &move);
        return f.button->state();
    };
    EXPECT_EQ(moveTo(kInside), ButtonLayer::Hover);
    EXPECT_EQ(moveTo(kOutside), ButtonLayer::Normal);

    f.button->setEnabled(false);
    // The pointer was moved out before the button was disabled, so Normal here means that entering
    // caused no hover, not that an old one was cleared.
    EXPECT_EQ(moveTo(kInside), ButtonLayer::Normal);
    // No release is queued for this press on purpose: if a disabled button began tracking, nothing
    // would end its loop and the test would hang.
    QTest::mousePress(f.host, Qt::LeftButton, {}, kInside); // returns at once: no tracking
    QTest::mouseRelease(f.host, Qt::LeftButton, {}, kInside);
    EXPECT_EQ(f.receiver.presses, 0);
}

TEST(ButtonLayer, MissingActionIsLoggedAndAThrowingActionStillEndsNormal)
{
    Receiver receiver;
    ButtonLayer button;
    button.setSelectorAndTarget(QByteArrayLiteral("noSuchAction"), &receiver);
    // A name the target does not have must not reach the caller as an exception, and the button
    // must be usable afterwards.
    EXPECT_NO_THROW(button.performAction());
    EXPECT_EQ(button.state(), ButtonLayer::Normal);

    // Replaces only the action's name; the target set above stays, as the count at the end shows.
    button.setSelector(QByteArrayLiteral("pressed"));
    receiver.raise = true;
    // The exception does pass through to the caller, but the state has to be reset on the way out,
    // or the button would stay drawn as pressed.
    EXPECT_THROW(button.performAction(), std::runtime_error);
    EXPECT_EQ(button.state(), ButtonLayer::Normal);
    EXPECT_EQ(receiver.presses, 1);
}

TEST(ButtonLayer, FactoryMakesTheAskedKindAndStandardSizes)
{
    Receiver receiver;
    auto sub = ButtonLayer::layerWithSelector<SubButton>(QByteArrayLiteral("pressed"), &receiver);
    // The cast checks the object really created, since a plain ButtonLayer would lack the
    // subclass's behaviour.
    EXPECT_NE(dynamic_cast<SubButton*>(sub.get()), nullptr);
    EXPECT_EQ(sub->target(), &receiver);
    EXPECT_TRUE(sub->enabled());
    sub->makeUsSizeOfMediumButton();
    EXPECT_EQ(sub->frame(), QRectF(0, 0, 20, 20));
    sub->makeUsSizeOfSmallButton();
    EXPECT_EQ(sub->frame(), QRectF(0, 0, 15, 15));
}

TEST(VMRTextLayer, StartsHiddenShowsWithItsTextAndSitsBelowTheTop)
{
    auto super = Layer::layer();
    super->setFrame(QRectF(0, 0, 400, 300));
    auto caption = std::make_shared<VMRTextLayer>();
    // Only the height of 50 matters from here on; the width of 10 is replaced when the text is
    // set.
    caption->setFrame(QRectF(0, 0, 10, 50));
    super->addSublayer(caption);
    EXPECT_FLOAT_EQ(caption->opacity(), 0.0f);
    EXPECT_EQ(caption->fontSize(), 18);
    EXPECT_EQ(caption->cornerRadius(), 5.0);
    EXPECT_EQ(caption->backgroundColor(), QColor::fromRgbF(0, 0, 0, 0.5f));

    caption->setTextAndWidth(QStringLiteral("Recording paused"));
    EXPECT_FLOAT_EQ(caption->opacity(), 1.0f);
    const double width = caption->frame().width();
    EXPECT_GT(width, 60);
    // The caption is positioned by its superlayer's layout, so this has to run before the position
    // is checked.
    super->layoutSublayers();
    EXPECT_EQ(caption->frame().center().x(), 200);
    // QRectF::bottom() is y plus height, which in y-up coordinates is the upper edge: 300 - 20 =
    // 280, so the caption spans 230 to 280.
    EXPECT_EQ(caption->frame().bottom(), 280); // maximum y 20 below the superlayer's
    // The text is inset by 15 on all four sides, which leaves 50 - 30 = 20 for its height.
    EXPECT_EQ(caption->textLayer()->frame(), QRectF(15, 15, width - 30, 50 - 30));

    caption->hide();
    // Setting the text the caption already has returns without showing it, so a hidden caption
    // stays hidden until a different text arrives.
    caption->setTextAndWidth(QStringLiteral("Recording paused"));
    EXPECT_FLOAT_EQ(caption->opacity(), 0.0f); // the same text: nothing changes
    EXPECT_EQ(caption->frame().width(), width);
}

} // namespace

#include "test_controls_layerbuttons.moc"
