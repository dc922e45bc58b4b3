// The media checkpointer's rounds: the reports that participants announce and their writers send,
// completion on the thread of the last report, skipped ticks, the round time-out, rounds asked for
// at once, and the preroll polling before the first round. Order and counts only.

#include "MediaCheckpointer.h"

#include "TestSupport.h"
#include "Threads.h"
#include "VMRException.h"
#include "support/LegacyMovieSupport.h"

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace legacytest;

namespace {

// Records every call in one shared event list, in order.
struct Journal {
    void add(const QString& e)
    {
        std::lock_guard l(mutex);
        events << e;
    }
    QStringList take()
    {
        std::lock_guard l(mutex);
        return std::exchange(events, {});
    }
    int count(const QString& e)
    {
        std::lock_guard l(mutex);
        return int(events.count(e));
    }
    std::mutex mutex;
    QStringList events;
};

class Item : public MediaCheckpointOperations {
public:
    Item(QString name, Journal& journal, int reports = 1) : name_(std::move(name)), journal_(journal), reports_(reports) {}

    void acceptCheckpointer(MediaCheckpointer* c) override
    {
        checkpointer = c;
        journal_.add(name_ + " accept");
    }
    void releaseCheckpointer() override
    {
        checkpointer = nullptr;
        journal_.add(name_ + " release");
    }
    int checkpointStarting() override
    {
        journal_.add(name_ + " starting");
        return reports_;
    }
    void checkpointYourMediaPlease() override { journal_.add(name_ + " please"); }
    void checkpointEnded() override { journal_.add(name_ + " ended"); }
    void prerollRequired() override { journal_.add(name_ + " prerollRequired"); }
    bool prerollingCompleted(MediaCheckpointer*) override
    {
        journal_.add(name_ + " ready?");
        return --notReadyPolls < 0;
    }
    void prerollCompleted() override { journal_.add(name_ + " prerollCompleted"); }
    QString description() const override { return name_; }

    void report(bool changed) { checkpointer.load()->mediaFinishedCheckpointing(this, changed); }

    std::atomic<MediaCheckpointer*> checkpointer{nullptr};
    std::atomic<int> notReadyPolls{0};

private:
    QString name_;
    Journal& journal_;
    int reports_;
};

class Delegate : public MediaCheckpointerDelegate {
public:
    explicit Delegate(Journal& journal) : journal_(journal) {}
    void prerollingCompleted() override { journal_.add("delegate prerolled"); }
    void checkpointCompleted(bool changed) override
    {
        thread = currentThreadName();
        journal_.add(changed ? "delegate completed YES" : "delegate completed NO");
    }
    QString thread;

private:
    Journal& journal_;
};

class CheckpointerTest : public testing::Test {
protected:
    void SetUp() override { clearCapturedLogLines(); }
    std::shared_ptr<Item> item(const QString& name, int reports = 1)
    {
        auto i = std::make_shared<Item>(name, journal, reports);
        checkpointer.addMediaForCheckpointing(i);
        return i;
    }
    // The timer of a long interval never fires by itself here; the test ticks by hand.
    void start() { checkpointer.startCheckpointTimer(3600, delegate); }

    Journal journal;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>(journal);
    MediaCheckpointer checkpointer;
};

TEST_F(CheckpointerTest, TheRoundEndsWithTheLastExpectedReportOnItsThread)
{
    auto a = item("a", 1);
    auto b = item("b", 2);
    start();
    journal.take();
    checkpointer.checkpointTimerFired();
    EXPECT_EQ(journal.take(), (QStringList{"a accept", "b accept", "a starting", "b starting", "a please", "b please"}));
    EXPECT_EQ(checkpointer.numberOfItemsParticipating(), 3);
    EXPECT_TRUE(checkpointer.checkpointInProgress());

    std::thread([&] {
        setCurrentThreadName("writer-a");
        a->report(false);
    }).join();
    std::thread([&] {
        setCurrentThreadName("writer-b");
        b->report(true);
    }).join();
    EXPECT_TRUE(journal.take().isEmpty()) << "two of three reports";
    std::thread([&] {
        setCurrentThreadName("writer-b2");
        b->report(false);
    }).join();
    EXPECT_EQ(journal.take(), (QStringList{"delegate completed YES", "a ended", "b ended"}));
    EXPECT_EQ(delegate->thread, "writer-b2");
    EXPECT_FALSE(checkpointer.checkpointInProgress());
    EXPECT_EQ(checkpointer.numberOfItemsThatHaveCompleted(), 3);
}

// The recorder's shape: a participant announces how many reports its writers will send, and the
// writers (objects the checkpointer never saw) report for it from their own threads.
TEST_F(CheckpointerTest, WritersReportForTheParticipantThatAnnouncedThem)
{
    auto pipeline = item("pipeline", 2);
    auto audio = item("audio recorder", 3);
    auto presets = item("presets", 0);
    start();
    Item videoWriter("video writer", journal), soundWriter1("sound writer 1", journal),
        soundWriter2("sound writer 2", journal), soundWriter3("sound writer 3", journal);
    for (Item* w : {&videoWriter, &soundWriter1, &soundWriter2, &soundWriter3})
        w->checkpointer = &checkpointer;

    checkpointer.checkpointTimerFired();
    EXPECT_EQ(checkpointer.numberOfItemsParticipating(), 5);
    journal.take();
    std::vector<std::thread> writers;
    writers.emplace_back([&] { videoWriter.report(false); });
    writers.emplace_back([&] { soundWriter1.report(false); });
    writers.emplace_back([&] { soundWriter2.report(true); });
    writers.emplace_back([&] { soundWriter3.report(false); });
    for (std::thread& t : writers)
        t.join();
    EXPECT_TRUE(journal.take().isEmpty()) << "four of five reports";
    EXPECT_TRUE(checkpointer.checkpointInProgress());
    std::thread([&] {
        setCurrentThreadName("pipeline-self");
        pipeline->report(false); // the participant's own report counts like any other
    }).join();
    EXPECT_EQ(journal.take(), (QStringList{"delegate completed YES", "pipeline ended", "audio recorder ended", "presets ended"}));
    EXPECT_EQ(delegate->thread, "pipeline-self");
    EXPECT_EQ(checkpointer.numberOfItemsThatHaveCompleted(), 5);

    // A report that no round waits for changes nothing.
    soundWriter1.report(true);
    EXPECT_EQ(checkpointer.numberOfItemsThatHaveCompleted(), 5);
    EXPECT_TRUE(journal.take().isEmpty());
    EXPECT_EQ(capturedLogLines().filter("Ignoring a checkpoint report of sound writer 1: no round is waiting for one").size(), 1);

    // The next round starts from zero: its flag is only what its own reports say.
    checkpointer.checkpointTimerFired();
    for (int i = 0; i < 5; ++i)
        videoWriter.report(false);
    EXPECT_EQ(journal.count("delegate completed NO"), 1);
    videoWriter.report(true);
    EXPECT_EQ(journal.count("delegate completed YES"), 0) << "a sixth report is beyond the round";
}

TEST_F(CheckpointerTest, NobodyTakingPartCompletesAtOnceAndTicksDuringARoundAreSkipped)
{
    auto a = item("a", 0);
    start();
    journal.take();
    checkpointer.checkpointTimerFired();
    EXPECT_EQ(journal.take(), (QStringList{"a accept", "a starting", "delegate completed NO", "a ended"}));

    auto b = item("b", 1);
    checkpointer.checkpointTimerFired();
    journal.take();
    checkpointer.checkpointTimerFired();
    EXPECT_TRUE(journal.take().isEmpty()) << "nothing is sent while a round waits";
    EXPECT_EQ(capturedLogLines().filter("Not checkpointing, a checkpoint is already in progress").size(), 1);
}

TEST_F(CheckpointerTest, ATickWithoutItemsLeavesNoRoundOpen)
{
    start();
    checkpointer.checkpointTimerFired();
    EXPECT_FALSE(checkpointer.checkpointInProgress());
    EXPECT_EQ(capturedLogLines().filter("Not checkpointing, there are no media items to checkpoint").size(), 1);
    auto late = item("late", 1);
    checkpointer.checkpointTimerFired();
    EXPECT_EQ(journal.count("late please"), 1) << "an item registered later is checkpointed";
}

// A participant that never reports: the round is given up after its time-out, what was
// reported still reaches the delegate, and the next round starts.
TEST_F(CheckpointerTest, ARoundWithoutAllReportsTimesOutAndTheNextOneStarts)
{
    auto a = item("a", 1);
    auto silent = item("silent", 1);
    start();
    checkpointer.setRoundTimeout(0.05);
    checkpointer.checkpointTimerFired();
    a->report(true);
    journal.take();
    checkpointer.checkpointTimerFired(); // before the time-out
    EXPECT_TRUE(journal.take().isEmpty());
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    checkpointer.checkpointTimerFired();
    EXPECT_EQ(journal.take(), (QStringList{"delegate completed YES", "a ended", "silent ended", "a accept", "silent accept",
                                           "a starting", "silent starting", "a please", "silent please"}));
    const QStringList errors = capturedLogLines().filter("timed out");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("Checkpoint round 1 timed out after 0.1 s with 1 of 2 reports (announced: a 1, silent 1)"))
        << errors[0].toStdString();
    silent->report(false);
    a->report(false);
    EXPECT_EQ(journal.count("delegate completed NO"), 1) << "the new round completes normally";
}

// A writer whose samples were refused asks for a round at once, from its own thread: it runs on
// the timers' thread at its next turn, or right after the round under way; asked for before the
// checkpoints begin or after they stop, nothing runs.
TEST_F(CheckpointerTest, ARoundAskedForAtOnceRunsOnTheTimersThreadOrRightAfterTheRoundUnderWay)
{
    auto a = item("a", 1);
    auto rounds = [&] { return journal.count("a starting"); };
    checkpointer.checkpointAtOnce(); // no timer yet
    QCoreApplication::processEvents();
    start();
    journal.take();
    std::thread([&] { checkpointer.checkpointAtOnce(); }).join();
    EXPECT_EQ(rounds(), 0) << "the round runs on the timers' thread, not the caller's";
    ASSERT_TRUE(testsupport::waitUntil([&] { return rounds() == 1; }));

    // Asked for twice while that round waits for its report: one more round, once it is over.
    std::thread([&] { checkpointer.checkpointAtOnce(); }).join();
    checkpointer.checkpointAtOnce();
    QCoreApplication::processEvents();
    EXPECT_EQ(rounds(), 1);
    a->report(true);
    EXPECT_EQ(journal.count("delegate completed YES"), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rounds() == 2; }));
    a->report(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(rounds(), 2) << "a round asked for during another is run once";

    // A request whose tick has not run yet when the checkpoints stop is dropped with the timer.
    checkpointer.checkpointAtOnce();
    checkpointer.stopCheckpointTimer();
    checkpointer.checkpointAtOnce();
    QCoreApplication::processEvents();
    EXPECT_EQ(rounds(), 2);
    EXPECT_EQ(a->checkpointer.load(), nullptr) << "no round gives the checkpointer back after the stop";
}

TEST_F(CheckpointerTest, RegistrationAndArguments)
{
    auto a = item("a");
    checkpointer.addMediaForCheckpointing(a);
    EXPECT_EQ(checkpointer.checkpointableItems().size(), 1);
    EXPECT_EQ(capturedLogLines().filter("Added a as a media to checkpoint. Have 1 to checkpoint.").size(), 1);
    try {
        checkpointer.addMediaForCheckpointing(nullptr);
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name() + ": " + e.reason(), "MediaCheckpointer: Cannot add a nil media to the checkpointer");
    }
    try {
        checkpointer.startCheckpointTimer(0);
        ADD_FAILURE();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name() + ": " + e.reason(),
                  "MediaCheckpointing: Cannot set a checkpoint interval <= 0. You specified 0.000000");
    }
    start();
    checkpointer.stopCheckpointTimer();
    EXPECT_EQ(journal.take().last(), "a release");
    EXPECT_EQ(a->checkpointer.load(), nullptr);
}

// Preroll with the real timers: polled every third of a second until every item is ready, then
// the delegate hears it once and the checkpoint timer takes over.
TEST_F(CheckpointerTest, PrerollPollsUntilEveryItemIsReadyThenCheckpointsBegin)
{
    auto fast = item("fast", 0);
    auto slow = item("slow", 0);
    slow->notReadyPolls = 3;
    checkpointer.setShouldPreroll(true);
    EXPECT_FALSE(checkpointer.shouldAddMediaFrames());
    checkpointer.startCheckpointTimer(0.05, delegate);
    ASSERT_TRUE(testsupport::waitUntil([&] { return journal.count("delegate completed NO") >= 2; }, 10000));
    checkpointer.stopCheckpointTimer();
    const QStringList events = journal.take();
    EXPECT_EQ(events.count("slow ready?"), 4) << events.join(", ").toStdString();
    EXPECT_EQ(events.count("fast ready?"), 4);
    EXPECT_EQ(events.count("delegate prerolled"), 1);
    EXPECT_TRUE(checkpointer.shouldAddMediaFrames());
    EXPECT_FALSE(checkpointer.shouldPreroll());
    const qsizetype prerolled = events.indexOf("delegate prerolled");
    EXPECT_LT(events.lastIndexOf("slow ready?"), prerolled);
    EXPECT_EQ(events.indexOf("fast prerollCompleted"), prerolled + 1);
    EXPECT_GT(events.indexOf("fast starting"), prerolled) << "no round before the preroll ended";
    EXPECT_EQ(events.mid(0, 4), (QStringList{"fast prerollRequired", "slow prerollRequired", "fast release", "slow release"}));
    EXPECT_EQ(capturedLogLines().filter("Performing preroll check ... slow isn't ready.").size(), 3);
}

} // namespace
