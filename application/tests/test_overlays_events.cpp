// The event fan-out: order, uniqueness, hiding an event, and observers that change the list
// from inside their callback.

#include "EventCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Checks how one event passes along a list of observers, each handed the answer of the one before,
// with the last answer going back to the tap. A recorder logs its id and the event it was handed
// before it answers, so the shared log shows both the call order and what each observer saw.
// Events are compared by address, not by content.
struct Recorder : EventCaptureObserver {
    std::vector<std::pair<int, const TapEvent*>>* log = nullptr;
    int id = 0;
    std::function<const TapEvent*(const TapEvent*)> answer;
    const TapEvent* eventTapController(SimpleEventTap*, const TapEvent* event, uint32_t) override
    {
        log->push_back({id, event});
        return answer ? answer(event) : event;
    }
};

struct Silent : EventCaptureObserver {}; // implements nothing: the event passes it unchanged

class EventFanOut : public ::testing::Test {
protected:
    std::shared_ptr<Recorder> make(int id)
    {
        auto r = std::make_shared<Recorder>();
        r->log = &log;
        r->id = id;
        return r;
    }
    EventCapture capture;
    std::vector<std::pair<int, const TapEvent*>> log;
    TapEvent event;
};

TEST_F(EventFanOut, ObserversAreCalledOnceEachInOrderAndTheTapGetsTheLastAnswer)
{
    EXPECT_EQ(capture.fanOut(nullptr, &event, 10), &event); // nobody listening
    auto a = make(1), b = make(2);
    capture.addObserver(a);
    capture.addObserver(std::make_shared<Silent>());
    capture.addObserver(b);
    capture.addObserver(a); // twice: one entry
    EXPECT_EQ(capture.observerCount(), 3);
    EXPECT_EQ(capture.fanOut(nullptr, &event, 10), &event);
    // Three observers but two entries: the silent one logs nothing, and the one added twice is
    // called once.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].first, 1);
    EXPECT_EQ(log[1].first, 2);

    capture.removeObserver(a.get());
    // Removing an observer again, or one that was never added, changes nothing: the silent one and
    // b remain.
    capture.removeObserver(a.get());
    Recorder stranger;
    capture.removeObserver(&stranger);
    EXPECT_EQ(capture.observerCount(), 2);
}

TEST_F(EventFanOut, AnObserverAnsweringNullHidesTheEventFromLaterOnes)
{
    auto a = make(1), b = make(2);
    a->answer = [](const TapEvent*) { return nullptr; };
    capture.addObserver(a);
    capture.addObserver(b);
    EXPECT_EQ(capture.fanOut(nullptr, &event, 1), nullptr);
    // A null answer does not end the round. Later observers are still called, with null, so an
    // observer must be ready for a null event.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].second, nullptr);

    TapEvent replacement;
    b->answer = [&](const TapEvent*) { return &replacement; };
    // The first observer still answers null here, yet the last answer wins, so a later observer
    // can put an event in place of a hidden one.
    EXPECT_EQ(capture.fanOut(nullptr, &event, 1), &replacement);
}

TEST_F(EventFanOut, ChangesMadeInsideACallbackTakeEffectFromTheNextEvent)
{
    auto a = make(1), b = make(2), late = make(3);
    // The callback cannot use a, which is reset before the event, and a shared pointer stored in
    // a's own answer would keep it alive through a cycle.
    std::weak_ptr<Recorder> weakA = a;
    a->answer = [&](const TapEvent* e) {
        // This drops the list's reference while the callback is still running, so the fan-out must
        // hold one of its own until the call returns.
        capture.removeObserver(weakA.lock().get());
        capture.addObserver(late);
        return e;
    };
    capture.addObserver(a);
    capture.addObserver(b);
    a.reset(); // only the list keeps it now: it must survive its own removal
    capture.fanOut(nullptr, &event, 10);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].first, 2); // still called for this event
    log.clear();
    // The second event shows both changes: 1 is gone, and 3 comes after 2 because it was added
    // last.
    capture.fanOut(nullptr, &event, 10);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].first, 2);
    EXPECT_EQ(log[1].first, 3);
}

TEST_F(EventFanOut, ResettingTheTapKeepsTheObservers)
{
    capture.addObserver(make(1));
    capture.resetEventTap();
    EXPECT_NE(capture.eventTap(), nullptr);
    // The observers belong to the capture object, so after a reset the tap has to report to that
    // object again for events to reach them.
    EXPECT_EQ(capture.eventTap()->delegate(), &capture);
    EXPECT_EQ(capture.observerCount(), 1);
}

} // namespace
