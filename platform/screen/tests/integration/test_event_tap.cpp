/*
 * Sends synthetic clicks and key presses to the X server and checks what an EventTap hands to its
 * delegate. Recorder is that delegate: it stores events under a mutex, since they arrive on the
 * tap's own thread while the test thread polls count() and then empties the store with take(). One
 * test compares a whole input sequence with a table; the other checks that delivery ends when the
 * delegate is cleared or the tap stopped, and resumes after a new start.
 */
#include "EventTap.h"
#include "TestSupport.h"
#include "support/XTestClient.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

class Recorder : public EventTapDelegate {
public:
    void eventTapReceived(EventTap&, const TapEvent& e) override
    {
        std::lock_guard l(m);
        events.push_back(e);
        // Read inside the callback, so it names the thread that delivers, not the one running the
        // test.
        threadName = currentThreadNameForTest();
    }
    std::vector<TapEvent> take()
    {
        std::lock_guard l(m);
        // Handing over and emptying under one lock means an event arriving meanwhile is neither
        // lost nor returned twice.
        return std::exchange(events, {});
    }
    size_t count()
    {
        std::lock_guard l(m);
        return events.size();
    }
    static std::string currentThreadNameForTest()
    {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        return buf;
    }
    std::mutex m;
    std::vector<TapEvent> events;
    std::string threadName;
};

class EventTapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EventTap::isTrusted())
            GTEST_SKIP() << "needs an X server with RECORD (run under scripts/with-session)";
    }
    XSessionLock lock;
};

struct Expected {
    TapEventType type;
    uint64_t flags;
    const char* characters;
};

} // namespace

TEST_F(EventTapTest, InjectedClicksAndKeysReachTheDelegateWithTypesAndFlags)
{
    // Declared before the tap and so destroyed after it: the tap's delegate pointer stays valid.
    Recorder recorder;
    const uint64_t mask = EventTap::kClickAndKeyMask | tapEventMaskBit(TapEventType::LeftMouseUp);
    EventTap tap(mask, &recorder);
    QString error;
    ASSERT_TRUE(tap.start(&error)) << error.toStdString();
    EXPECT_TRUE(tap.isRunning());

    XFakeInput input;
    input.moveTo(500, 400); // a move: not in the mask
    input.click(1);
    input.moveTo(510, 420);
    input.click(3); // its release is not in the mask
    input.tap(XK_a);
    input.key(XK_Shift_L, true);
    input.tap(XK_a);
    input.key(XK_Shift_L, false);
    input.key(XK_Control_L, true);
    input.tap(XK_Return);
    input.key(XK_Control_L, false);

    // A FlagsChanged row carries the modifiers as they are after the change: Shift going down
    // gives kEventFlagShift, Shift going up gives 0.
    const Expected expected[] = {
        {TapEventType::LeftMouseDown, 0, ""},
        {TapEventType::LeftMouseUp, 0, ""},
        {TapEventType::RightMouseDown, 0, ""},
        {TapEventType::KeyDown, 0, "a"},
        {TapEventType::KeyUp, 0, "a"},
        {TapEventType::FlagsChanged, kEventFlagShift, ""},
        {TapEventType::KeyDown, kEventFlagShift, "A"},
        {TapEventType::KeyUp, kEventFlagShift, "A"},
        {TapEventType::FlagsChanged, 0, ""},
        {TapEventType::FlagsChanged, kEventFlagControl, ""},
        {TapEventType::KeyDown, kEventFlagControl, ""},
        {TapEventType::KeyUp, kEventFlagControl, ""},
        {TapEventType::FlagsChanged, 0, ""},
    };
    const size_t n = std::size(expected);
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.count() >= n; }, 5000)) << recorder.count();
    // Leaves time for surplus events, so that the exact size check below can catch an unwanted
    // move or right-button release.
    testsupport::spin(100);
    const std::vector<TapEvent> got = recorder.take();
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, expected[i].type);
        EXPECT_EQ(got[i].flags & kEventFlagsModifierMask, expected[i].flags);
        EXPECT_EQ(got[i].characters, QString::fromLatin1(expected[i].characters));
        EXPECT_GT(got[i].hostTime, 0u);
    }
    EXPECT_EQ(got[0].location, QPointF(500, 400));
    EXPECT_EQ(got[0].button, 1);
    EXPECT_EQ(got[2].location, QPointF(510, 420));
    EXPECT_EQ(got[2].button, 3);
    EXPECT_EQ(got[3].keySym, uint32_t(XK_a));
    EXPECT_EQ(got[5].keySym, uint32_t(XK_Shift_L));
    EXPECT_EQ(got[10].keySym, uint32_t(XK_Return));
    EXPECT_EQ(recorder.threadName, "Event tap");
}

TEST_F(EventTapTest, NoCallsAfterTheDelegateIsClearedOrTheTapStops)
{
    Recorder recorder;
    EventTap tap(EventTap::kClickAndKeyMask, &recorder);
    ASSERT_TRUE(tap.start());
    XFakeInput input;
    input.tap(XK_b);
    // Press and release make two events; waiting for both keeps a late release from being counted
    // after take().
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.count() >= 2; }));
    tap.setDelegate(nullptr);
    recorder.take();
    input.tap(XK_c);
    testsupport::spin(300);
    EXPECT_EQ(recorder.count(), 0u);

    // Stopped and started again, the tap delivers again; after the stop nothing comes.
    tap.setDelegate(&recorder);
    tap.stop();
    EXPECT_FALSE(tap.isRunning());
    input.tap(XK_d);
    testsupport::spin(200);
    EXPECT_EQ(recorder.count(), 0u);
    ASSERT_TRUE(tap.start());
    input.tap(XK_e);
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.count() >= 2; }));
    // A "d" at the front would mean that input from the stopped period had been kept and delivered
    // later.
    EXPECT_EQ(recorder.take().front().characters, QStringLiteral("e"));
}
