/*
 * Checks when a queue starts its operations and when waiting for them ends: concurrency limit,
 * order, priorities, dependencies, cancellation, exceptions and destruction. Operations leave a
 * trace in a Journal or an atomic counter, which is read after a wait has returned. Tests that
 * depend on a particular starting position suspend the queue first, set up and add the operations,
 * and then resume it, so that no operation can run too early.
 */
#include "OperationQueue.h"
#include "Threads.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records the order in which operations ran.
struct Journal {
    std::mutex mutex;
    // Read without the lock in the tests, which is fine only after a wait has shown that the
    // operations writing to it are finished.
    std::vector<int> order;
    void add(int v)
    {
        std::lock_guard lock(mutex);
        order.push_back(v);
    }
};

// Counts how often main really runs, to tell an operation that ran from one that merely finished.
// It keeps a reference, so the counter must outlive it.
class CountingOperation : public Operation {
public:
    explicit CountingOperation(std::atomic<int>& runs) : runs_(runs) {}

protected:
    void main() override { ++runs_; }

private:
    std::atomic<int>& runs_;
};

TEST(OperationQueue, NeverRunsMoreThanItsMaximumAtOnce)
{
    OperationQueue queue(QStringLiteral("limit-test"));
    queue.setMaxConcurrentOperationCount(2);
    std::mutex m;
    std::condition_variable cv;
    // Both are guarded by m; the wait below gives up the lock, which is what lets a second
    // operation in to raise running to 2.
    int running = 0, peak = 0;
    for (int i = 0; i < 8; ++i) {
        queue.addOperation([&] {
            std::unique_lock lock(m);
            peak = std::max(peak, ++running);
            cv.notify_all();
            // Hold on until a second operation runs beside this one (or, for the last one, a moment).
            cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return running >= 2; });
            // The lock is held again here. An operation that wakes after its partner has left
            // finds running back at 1 and keeps waiting for the next, for at most 200 ms in all.
            --running;
        });
    }
    queue.waitUntilAllOperationsAreFinished();
    // A peak of 1 would mean nothing ran side by side, 3 or more that the limit was broken.
    EXPECT_EQ(peak, 2);
    EXPECT_EQ(queue.operationCount(), 0);
}

TEST(OperationQueue, SerialQueueRunsInOrderOfAddition)
{
    OperationQueue queue(QStringLiteral("serial"));
    queue.setMaxConcurrentOperationCount(1);
    Journal journal;
    for (int i = 0; i < 20; ++i)
        queue.addOperation([&, i] { journal.add(i); });
    queue.waitUntilAllOperationsAreFinished();
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i)
        want[size_t(i)] = i;
    EXPECT_EQ(journal.order, want);
}

TEST(OperationQueue, HigherPrioritiesStartFirstAndEqualOnesInOrder)
{
    OperationQueue queue(QStringLiteral("priorities"));
    queue.setMaxConcurrentOperationCount(1);
    // Suspended until all six are added; otherwise the first could start before a more urgent one
    // was known.
    queue.setSuspended(true);
    Journal journal;
    const int priorities[] = {Operation::Normal, Operation::Low, Operation::VeryHigh, Operation::Normal,
                              Operation::High, Operation::VeryHigh};
    for (int i = 0; i < 6; ++i) {
        auto op = BlockOperation::create([&, i] { journal.add(i); });
        op->setQueuePriority(priorities[i]);
        queue.addOperation(op);
    }
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    // By index: 2 and 5 are VeryHigh, 4 is High, 0 and 3 are Normal, 1 is Low. Equal priorities
    // keep the order of addition.
    EXPECT_EQ(journal.order, (std::vector<int>{2, 5, 4, 0, 3, 1}));
}

TEST(OperationQueue, DependenciesHoldAcrossQueues)
{
    OperationQueue first(QStringLiteral("first")), second(QStringLiteral("second"));
    Journal journal;
    // Holds back a, and through the dependencies b and c too, although their own queue is running.
    first.setSuspended(true);
    auto a = BlockOperation::create([&] { journal.add(1); });
    auto b = BlockOperation::create([&] { journal.add(2); });
    auto c = BlockOperation::create([&] { journal.add(3); });
    b->addDependency(a);
    c->addDependency(b);
    // Added in reverse, so only the dependencies can produce the order 1, 2, 3.
    second.addOperation(c);
    second.addOperation(b);
    first.addOperation(a);
    EXPECT_FALSE(b->isReady());
    EXPECT_EQ(second.operationCount(), 2);
    first.setSuspended(false);
    // Enough to wait for c: it is last in the chain, so a and b must have finished before it.
    c->waitUntilFinished();
    EXPECT_EQ(journal.order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(a->isFinished() && b->isFinished());
}

TEST(OperationQueue, CancelledOperationsFinishWithoutRunning)
{
    OperationQueue queue(QStringLiteral("cancel"));
    queue.setSuspended(true);
    std::atomic<int> runs{0}, completions{0};
    std::vector<std::shared_ptr<Operation>> ops;
    for (int i = 0; i < 3; ++i) {
        auto op = std::make_shared<CountingOperation>(runs);
        op->setCompletionBlock([&] { ++completions; });
        ops.push_back(op);
    }
    // A cancelled operation does not wait for its dependencies either.
    auto blocker = BlockOperation::create([] {});
    // The blocker is never put in a queue and so never finishes; ops[0] can end only if cancelling
    // lifts the dependency.
    ops[0]->addDependency(blocker);
    // This call must not wait for the operations: the queue is suspended and they could not
    // finish.
    queue.addOperations(ops, false);
    EXPECT_EQ(queue.operationCount(), 3);
    queue.cancelAllOperations();
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(runs, 0);
    // Completion blocks are also called for operations that were cancelled before running.
    EXPECT_EQ(completions, 3);
    for (auto& op : ops)
        EXPECT_TRUE(op->isFinished() && op->isCancelled());
    EXPECT_FALSE(blocker->isFinished());
}

TEST(OperationQueue, WorkersCarryTheQueueName)
{
    OperationQueue queue(QStringLiteral("named-queue"));
    QString seen;
    OperationQueue* current = nullptr;
    queue.addOperation([&] {
        seen = currentThreadName();
        current = OperationQueue::currentQueue();
    })->waitUntilFinished();
    // Reading seen and current is sound because waitUntilFinished returned first; the operation
    // wrote them on a worker.
    EXPECT_EQ(seen, QStringLiteral("named-queue"));
    EXPECT_EQ(current, &queue);
    EXPECT_EQ(OperationQueue::currentQueue(), nullptr);
}

TEST(OperationQueue, DestructionWaitsForEveryOperation)
{
    std::atomic<int> done{0};
    // Kept outside the scope so the last operation can still be asked about its state once the
    // queue is gone.
    std::shared_ptr<Operation> last;
    {
        OperationQueue queue;
        queue.setMaxConcurrentOperationCount(3);
        for (int i = 0; i < 10; ++i)
            last = queue.addOperation([&] {
                // Keeps work outstanding when the scope ends: ten operations, three at a time,
                // take several rounds of 2 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++done;
            });
    }
    EXPECT_EQ(done, 10);
    EXPECT_TRUE(last->isFinished());
}

TEST(OperationQueue, ExceptionInAnOperationDoesNotStopTheQueue)
{
    OperationQueue queue(QStringLiteral("throws"));
    // With one operation at a time, the second runs only if the queue survives the exception of
    // the first.
    queue.setMaxConcurrentOperationCount(1);
    std::atomic<bool> ran{false};
    queue.addOperation([] { throw std::runtime_error("boom"); });
    queue.addOperation([&] { ran = true; });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(ran);
}

TEST(OperationQueue, AnOperationRunsOnce)
{
    OperationQueue a(QStringLiteral("a")), b(QStringLiteral("b"));
    std::atomic<int> runs{0};
    auto op = std::make_shared<CountingOperation>(runs);
    // Keeps op pending, so the next two additions meet an operation that already belongs to a
    // queue and has not run.
    a.setSuspended(true);
    a.addOperation(op);
    a.addOperation(op);
    b.addOperation(op);
    EXPECT_EQ(a.operationCount(), 1);
    EXPECT_EQ(b.operationCount(), 0);
    a.setSuspended(false);
    a.waitUntilAllOperationsAreFinished();
    // Now op is finished, and adding it again must neither run it a second time nor leave the wait
    // below hanging.
    a.addOperation(op);
    a.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(runs, 1);
}

} // namespace
