/*
 * Checks how OperationWithFlag delivers its events and how it ends, using a small operation and a
 * delegate that records what it is told. Work fires events from its main() on a worker, and
 * Recorder turns them into strings holding the values the operation shows at that moment. The
 * tests compare those strings after the third event, or destroy the operation while it runs.
 */
#include "OperationWithFlag.h"
#include "Threads.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QThread>

namespace {

class Work : public OperationWithFlag {
public:
    using OperationWithFlag::OperationWithFlag;
    bool fail = false;
    // Atomic because main() counts on the worker while the test reads the value from its own
    // thread.
    std::atomic<int> runs{0};
    QString description() const override { return QStringLiteral("Work"); }

protected:
    void main() override
    {
        ++runs;
        fireStartedEvent();
        setProgress(0.5);
        fireProgressEvent();
        if (fail)
            throw VMRException("Broken", "on purpose");
        setOperationSucceeded(true);
    }
};

struct Recorder : OperationWithFlagDelegate {
    QStringList events;
    bool allOnMain = true;
    void note(const QString& what, OperationWithFlag* op)
    {
        allOnMain = allOnMain && isMainThread();
        // Reads the operation during the callback, so "started 0 0" also requires that the worker
        // has not yet gone on to setProgress(0.5).
        events << QStringLiteral("%1 %2 %3").arg(what).arg(op->progress()).arg(op->operationSucceeded());
    }
    void operationStarted(OperationWithFlag* op) override { note("started", op); }
    void operationProgress(OperationWithFlag* op) override { note("progress", op); }
    void operationFinished(OperationWithFlag* op) override { note("finished", op); }
};

} // namespace

TEST(OperationWithFlag, EventsReachTheMainThreadInOrderAndAnExceptionEndsWithoutSuccess)
{
    for (bool fail : {false, true}) {
        Recorder recorder;
        Work work(&recorder);
        work.fail = fail;
        work.start();
        work.start(); // runs once
        ASSERT_TRUE(testsupport::waitUntil([&] { return recorder.events.size() == 3; }));
        work.waitUntilFinished();
        // The last event shows progress 1 in both passes although main() stops at 0.5, so the
        // final digit alone tells a throw from a success.
        EXPECT_EQ(recorder.events, QStringList({"started 0 0", "progress 0.5 0", fail ? "finished 1 0" : "finished 1 1"}));
        EXPECT_TRUE(recorder.allOnMain);
        EXPECT_EQ(work.runs.load(), 1);
        EXPECT_TRUE(work.finishedOrCancelled());
    }
}

TEST(OperationWithFlag, ReleasingARunningOperationOnTheMainThreadDoesNotDeadlock)
{
    // The worker waits for the main thread to take its events; the destructor serves them.
    Recorder recorder;
    auto work = std::make_unique<Work>(&recorder);
    work->start();
    // Gives the worker time to reach an event while the main thread serves none, so reset() meets
    // an operation that is still waiting.
    QThread::msleep(20);
    work.reset();
    SUCCEED();
}
