/*
 * Drives pointer and key input through a live X server and checks what the event tap and the
 * window finder report about it. Input from XFakeInput comes back as TapEvents on the main thread,
 * where recorder delegates store them while the test spins that thread. The window finder goes one
 * step further and passes on the element and frame of the window under the pointer. The tests of
 * the trust alert, the result messages and the tree scanner use injected callbacks or hand-built
 * data instead, so they stand outside the fixture that skips when no tap is possible.
 */
#include "AXUIElement.h"
#include "AXUIScanner.h"
#include "EventTapController.h"
#include "HandlerGeneric.h"
#include "SimpleEventTap.h"
#include "TestSupport.h"
#include "Threads.h"
#include "TrustController.h"
#include "support/XTestClient.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Stores events without a lock, which is sound only because callbacks are expected on the main
// thread, the one that reads them; each call checks that. The type passed separately must agree
// with the one inside the event.
class TapRecorder : public SimpleEventTapDelegate {
public:
    void eventTapController(SimpleEventTap*, const TapEvent& event, uint32_t type) override
    {
        EXPECT_EQ(type, uint32_t(event.type));
        EXPECT_TRUE(isMainThread());
        events.push_back(event);
    }
    std::vector<TapEvent> events;
};

class EventTapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SimpleEventTap::assistiveEnabledOrProcessTrusted())
            GTEST_SKIP() << "needs an X server with RECORD (run under scripts/with-session)";
    }
    // A member rather than a local of SetUp, so it is held from before SetUp until after TearDown.
    XSessionLock lock;
};

} // namespace

TEST_F(EventTapTest, ClicksKeysAndModifiersReachTheDelegateOnItsThread)
{
    EXPECT_TRUE(TrustController::isTrusted());
    TapRecorder recorder;
    SimpleEventTap tap;
    // The delegate is in place before the tap starts, so the first event already has a receiver.
    tap.setDelegate(&recorder);
    tap.createEventTap(); // what the first second does
    tap.startEventTap();
    ASSERT_TRUE(tap.isStarted());

    XFakeInput input;
    input.moveTo(400, 300);
    input.click(1); // its release is not tapped
    input.moveTo(420, 330);
    input.click(3);
    input.tap(XK_a);
    input.key(XK_Shift_L, true);
    input.key(XK_Shift_L, false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.events.size() >= 6; }));
    // The wait above ends at the sixth event. This extra time lets a seventh, such as a button
    // release, arrive and fail the exact count below.
    testsupport::spin(100);

    // Two clicks give one event each, the letter gives a press and a release, and Shift gives two
    // flag changes, six in all. The flags are the state after the event: Shift is set on its press
    // and gone on its release.
    const struct {
        TapEventType type;
        uint64_t flags;
    } expected[] = {
        {TapEventType::LeftMouseDown, 0}, {TapEventType::RightMouseDown, 0}, {TapEventType::KeyDown, 0},
        {TapEventType::KeyUp, 0},         {TapEventType::FlagsChanged, kEventFlagShift}, {TapEventType::FlagsChanged, 0},
    };
    ASSERT_EQ(recorder.events.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(recorder.events[i].type, expected[i].type) << i;
        // Only the modifier bits are compared; other bits in flags may vary.
        EXPECT_EQ(recorder.events[i].flags & kEventFlagsModifierMask, expected[i].flags) << i;
    }
    // Each event carries the pointer's place at its own click, so the later move to (420, 330)
    // must not show in the first one.
    EXPECT_EQ(recorder.events[0].location, QPointF(400, 300));
    EXPECT_EQ(recorder.events[1].location, QPointF(420, 330));
    EXPECT_EQ(recorder.events[2].characters, QStringLiteral("a"));

    // No delegate, no calls.
    tap.setDelegate(nullptr);
    input.click(1);
    testsupport::spin(200);
    EXPECT_EQ(recorder.events.size(), std::size(expected));
}

TEST(TrustControllerAlert, AnswersTwoAndOpensTheSettingsOnTheDefaultButton)
{
    TrustController trust;
    int opened = 0;
    QString title;
    // Counts the call and reports success without opening anything.
    trust.setPreferencesOpener([&] { return ++opened > 0; });
    trust.setAlertPresenter([&](const QString& t, const QString&, const QString& defaultButton, const QString& alternate) {
        title = t;
        EXPECT_EQ(defaultButton, QStringLiteral("Open System Preferences"));
        EXPECT_EQ(alternate, QStringLiteral("Cancel"));
        return true;
    });
    // The presenter returns true for the default button, which opens the settings and answers 2.
    // Declining answers 1, and opened staying at 1 further down shows that the opener wasn't
    // called again.
    EXPECT_EQ(trust.askUserToEnableAccessForAssistiveDevices(), 2);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(title, QStringLiteral("Enable Access for Assistive Devices."));
    trust.setAlertPresenter([](const QString&, const QString&, const QString&, const QString&) { return false; });
    EXPECT_EQ(trust.askUserToEnableAccessForAssistiveDevices(), 1);
    EXPECT_EQ(opened, 1);
}

// ------------------------------------------------------------------ window finder

namespace {

class FinderRecorder : public EventTapControllerDelegate {
public:
    // The event comes as a pointer that may be null, so just its presence is kept, not the pointer
    // itself.
    struct Report {
        bool hadEvent;
        uint32_t type;
        AXUIElementRef element;
        QRectF location;
    };
    void eventTapController(EventTapController*, const TapEvent* event, uint32_t type, const AXUIElementRef& element,
                            const QRectF& location) override
    {
        reports.push_back({event != nullptr, type, element, location});
    }
    std::vector<Report> reports;
};

} // namespace

TEST_F(EventTapTest, WindowFinderReportsTheWindowUnderTheMouseOnlyWhileTurnedOn)
{
    XTestClientWindow client(QRect(500, 400, 300, 200), QStringLiteral("Finder target"));
    FinderRecorder recorder;
    EventTapController controller;
    // Having a tap and having it turned on are separate states: it exists here, yet the click
    // below must go unreported.
    ASSERT_TRUE(controller.hasTap());
    controller.setDelegate(&recorder);

    XFakeInput input;
    input.moveTo(600, 450);
    input.click(1);
    testsupport::spin(300);
    EXPECT_TRUE(recorder.reports.empty()) << "the tap is off after creation";

    controller.setIsTapTurnedOn(true);
    input.click(1);
    // Looks for the press by type instead of taking the first report, as other kinds of event may
    // be reported before it.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const auto& r : recorder.reports)
            if (r.type == uint32_t(TapEventType::LeftMouseDown))
                return true;
        return false;
    }));
    const auto down = std::find_if(recorder.reports.begin(), recorder.reports.end(),
                                   [](const auto& r) { return r.type == uint32_t(TapEventType::LeftMouseDown); });
    ASSERT_TRUE(down->element);
    EXPECT_EQ(roleOf(down->element), kAXWindowRole);
    EXPECT_EQ(down->location, QRectF(500, 400, 300, 200));
    EXPECT_EQ(controller.mousePosition(), QPointF(600, 450));
    QVariant title;
    ASSERT_EQ(down->element->copyAttributeValue(kAXTitleAttribute, title), kAXErrorSuccess);
    EXPECT_EQ(title.toString(), QStringLiteral("Finder target"));

    // Cleared so that the forced report is the only one. It is made during the call itself, hence
    // no wait, and carries a null event and type 0.
    recorder.reports.clear();
    controller.forceEventForCurrentMousePosition();
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_FALSE(recorder.reports[0].hadEvent);
    EXPECT_EQ(recorder.reports[0].type, 0u);
    EXPECT_TRUE(recorder.reports[0].element);

    QRectF frame;
    // The point comes from the argument, not from the pointer, which still rests at (600, 450). It
    // lies 10 pixels inside the window's top left corner.
    EXPECT_TRUE(controller.findElementAtMousePosition(QPointF(510, 410), &frame));
    EXPECT_EQ(frame, QRectF(500, 400, 300, 200));
}

TEST_F(EventTapTest, OfTwoOverlappingWindowsTheApplicationsFirstIsFound)
{
    XTestClientWindow back(QRect(200, 200, 300, 300), QStringLiteral("Back"));
    XTestClientWindow front(QRect(300, 300, 300, 300), QStringLiteral("Front"));
    front.raise();
    AXUIElementRef result;
    QRectF bounds;
    // Back covers 200 to 500 on both axes and Front 300 to 600, so (350, 350) lies in both.
    const QPointF overlap(350, 350);
    // The search starts from the back window's element and still returns the front window's
    // bounds, so the starting element doesn't decide the result.
    ASSERT_TRUE(HandlerTextMate::locateTopLevelUIElement(AXUIElementCreateWindow(back.windowID()), &overlap, result, bounds));
    EXPECT_EQ(bounds, QRectF(300, 300, 300, 300)) << "front to back is the application's order";

    HandlerGeneric generic;
    ASSERT_TRUE(generic.locateUIElement(AXUIElementCreateWindow(back.windowID()), &overlap));
    EXPECT_EQ(generic.windowBounds(), QRectF(300, 300, 300, 300));
}

TEST(AccessibilityResults, MessagesForResultCodes)
{
    // Success gives a null string, so a caller can tell it from a failure without looking at the
    // code. A known code gets its own explanation, while an unknown one such as 42 gets a sentence
    // that leaves out the call's text.
    EXPECT_TRUE(check_axcall(0, "AXCall()", "f.cpp", 3).isNull());
    EXPECT_EQ(check_axcall(-25205, "AXCall()", "f.cpp", 3),
              QStringLiteral("the call 'AXCall()' failed with -25205 the requested attribute isn't supported: f.cpp:3"));
    EXPECT_EQ(check_axcall(-25201, "AXCall()", "f.cpp", 3),
              QStringLiteral("the call 'AXCall()' failed with -25201 because of an illegal argument to the method: f.cpp:3"));
    EXPECT_EQ(check_axcall(42, "AXCall()", "f.cpp", 3), QStringLiteral("failed for an unknown result code '42', file f.cpp:3"));
}

namespace {

// A small tree: root -> a, b; a -> shared; b -> shared.
class TreeElement : public AXUIElement {
public:
    TreeElement(uint64_t id) : id_(id) {}
    QStringList attributeNames() const override { return {kAXRoleAttribute, kAXChildrenAttribute}; }
    AXError copyAttributeValue(const QString& a, QVariant& value) const override
    {
        if (a == kAXRoleAttribute)
            value = QStringLiteral("AXGroup");
        else if (a == kAXChildrenAttribute)
            value = QVariant::fromValue(children);
        else
            return kAXErrorAttributeUnsupported;
        return kAXErrorSuccess;
    }
    uint64_t hash() const override { return id_; }
    // Public so that a test can link the nodes and extend the tree between two walks.
    AXUIElementList children;

private:
    uint64_t id_;
};

// Counts how often each element is offered as a child, keyed by its hash. That is once for every
// parent it has, so a shared element scores more than one.
class CountingFunctor : public AXUIScannerFunctor {
public:
    void beginIterationForPID(long) override {}
    void endIterationForPID(long) override {}
    bool elementAttributeName(const QString&, const AXUIElementRef&) override { return true; }
    void willIterateChildElement(const AXUIElementRef& child, const AXUIElementRef&, int, const AXUIElementList&) override
    {
        visits[child->hash()] += 1;
    }
    void didIterateChildElement(const AXUIElementRef&, const AXUIElementRef&, int, const AXUIElementList&) override {}
    QMap<uint64_t, int> visits;
};

} // namespace

TEST(AccessibilityScanner, WalksEachElementOncePerWalk)
{
    auto shared = std::make_shared<TreeElement>(4);
    auto a = std::make_shared<TreeElement>(2);
    auto b = std::make_shared<TreeElement>(3);
    a->children = {shared};
    b->children = {shared};
    auto root = std::make_shared<TreeElement>(1);
    root->children = {a, b};

    // One scanner serves both walks, so whatever it remembers about visited elements must not
    // carry over into the second.
    AXUIScanner scanner;
    CountingFunctor functor;
    scanner.iterateAttributesOfAXUIElement(root, functor);
    // The child callbacks come for both parents; the walk below the shared element happens once.
    EXPECT_EQ(functor.visits.value(2), 1);
    EXPECT_EQ(functor.visits.value(3), 1);
    EXPECT_EQ(functor.visits.value(4), 2);
    // The shared element had no children in the first walk, so nothing below it could be counted.
    // With element 5 there, descending from both a and b would give 2 instead of 1.
    auto grandchild = std::make_shared<TreeElement>(5);
    shared->children = {grandchild};
    // A new functor starts from zero; reusing the first would add the two walks together.
    CountingFunctor second;
    scanner.iterateAttributesOfAXUIElement(root, second);
    EXPECT_EQ(second.visits.value(5), 1) << "below the shared element once";
    EXPECT_EQ(second.visits.value(2), 1) << "a second walk walks again";
}
