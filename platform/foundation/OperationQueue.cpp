/*
 * Runs operations on worker threads, respecting dependencies, priorities and a concurrency limit.
 * addOperation() appends to the queue's Core and starts a thread if too few are idle; workers pick
 * with nextReady(), call start(), then drop the operation. Finishing, cancelling or losing a
 * dependency calls wakeAll(), which makes the workers of all live queues look again. Locks are
 * taken in the order registry, Core, operation, so code holding a Core's or an operation's lock
 * must not call wakeAll().
 */
#include "OperationQueue.h"

#include "LogPackage.h"
#include "Threads.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

namespace {

// Every live queue, so that an operation finishing anywhere wakes the queues whose operations
// may have been waiting on it (dependencies cross queues).
std::mutex registryMutex;
// Holds Core pointers as void* because Core is a private type of OperationQueue and cannot be
// named here.
std::set<void*> registry;

thread_local OperationQueue* runningQueue = nullptr;

} // namespace

// ---- Operation ---------------------------------------------------------------------------------

Operation::Operation() = default;
Operation::~Operation() = default;

QString Operation::name() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

void Operation::setName(const QString& name)
{
    std::lock_guard lock(mutex_);
    name_ = name;
}

void Operation::addDependency(const std::shared_ptr<Operation>& op)
{
    if (!op || op.get() == this)
        return;
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending)
        return;
    // A duplicate is dropped, but longer cycles are not looked for: two operations that depend on
    // each other stay unready until one is cancelled or started by hand.
    if (std::find(dependencies_.begin(), dependencies_.end(), op) == dependencies_.end())
        dependencies_.push_back(op);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& op)
{
    {
        std::lock_guard lock(mutex_);
        std::erase(dependencies_, op);
    }
    OperationQueue::wakeAll(); // the operation may be ready now
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::lock_guard lock(mutex_);
    return dependencies_;
}

void Operation::cancel()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    OperationQueue::wakeAll(); // cancelled operations are ready at once
}

bool Operation::isCancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Operation::isReady() const
{
    std::vector<std::shared_ptr<Operation>> deps;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Pending)
            return false;
        if (cancelled_)
            return true;
        // The list is copied so that this lock is released before isFinished() locks the
        // dependencies; no two operation locks are ever held together here. An empty list counts
        // as ready.
        deps = dependencies_;
    }
    return std::all_of(deps.begin(), deps.end(), [](const auto& d) { return d->isFinished(); });
}

bool Operation::isExecuting() const
{
    std::lock_guard lock(mutex_);
    return state_ == State::Executing;
}

bool Operation::isFinished() const
{
    std::lock_guard lock(mutex_);
    return state_ == State::Finished;
}

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard lock(mutex_);
    completion_ = std::move(block);
}

int Operation::queuePriority() const
{
    std::lock_guard lock(mutex_);
    return priority_;
}

void Operation::setQueuePriority(int priority)
{
    std::lock_guard lock(mutex_);
    priority_ = priority;
}

void Operation::addFinishListener(std::function<void()> listener)
{
    std::unique_lock lock(mutex_);
    // finish() sets the state and takes the listeners under this same lock, so a listener is
    // either in the list it takes or is called right here, never lost or called twice.
    if (state_ == State::Finished) {
        lock.unlock();
        listener();
        return;
    }
    listeners_.push_back(std::move(listener));
}

bool Operation::tryBegin()
{
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending)
        return false;
    state_ = State::Executing;
    return true;
}

void Operation::start()
{
    if (!tryBegin())
        return;
    // A cancelled operation skips main() but still goes through finish(), so its completion block
    // runs and the operations depending on it are released.
    if (!isCancelled()) {
        try {
            main();
        } catch (const std::exception& e) {
            writeConsoleMessage(QStringLiteral("Exception in operation %1: %2").arg(name(), QString::fromUtf8(e.what())));
        } catch (...) {
            writeConsoleMessage(QStringLiteral("Unknown exception in operation %1").arg(name()));
        }
    }
    finish();
}

void Operation::finish()
{
    std::function<void()> completion;
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        completion = std::move(completion_);
        completion_ = nullptr;
    }
    // The block runs while the state is still Executing, so whoever returns from
    // waitUntilFinished() knows it has ended. For the same reason the block must not wait for its
    // own operation.
    if (completion) {
        try {
            completion();
        } catch (...) {
            writeConsoleMessage(QStringLiteral("Exception in the completion block of operation %1").arg(name()));
        }
    }
    {
        std::lock_guard lock(mutex_);
        state_ = State::Finished;
        listeners.swap(listeners_);
        // Finished operations keep no others alive.
        dependencies_.clear();
    }
    finished_.notify_all();
    for (auto& l : listeners)
        l();
}

void Operation::waitUntilFinished() const
{
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return state_ == State::Finished; });
}

// ---- OperationQueue ----------------------------------------------------------------------------

struct OperationQueue::Core {
    OperationQueue* owner = nullptr;
    mutable std::mutex mutex;
    std::condition_variable work;       // workers wait here
    mutable std::condition_variable changed; // waiters for finished operations wait here
    QString name;
    int maxConcurrent = kDefaultMaxConcurrentOperationCount;
    bool suspended = false;
    bool stopping = false;
    int running = 0;
    int idle = 0;
    std::vector<std::shared_ptr<Operation>> ops; // not finished, in order of addition
    // The part of ops that workers have taken. An entry is added and removed together with the
    // running count, and ops minus started is what still waits.
    std::vector<std::shared_ptr<Operation>> started;
    std::vector<NamedThread> threads;

    int effectiveMax() const
    {
        if (maxConcurrent >= 0)
            return maxConcurrent;
        // hardware_concurrency() may return 0 when the number is unknown; the queue then still
        // gets one worker.
        return std::max(1, int(std::thread::hardware_concurrency()));
    }

    bool isStarted(const std::shared_ptr<Operation>& op) const
    {
        return std::find(started.begin(), started.end(), op) != started.end();
    }

    // Drops operations that someone finished with start() on a thread of their own.
    void purgeFinished()
    {
        const auto before = ops.size();
        // Operations in started are left to their worker, which removes them from both lists
        // itself. Erasing one here would make waitingCount() too low.
        std::erase_if(ops, [&](const auto& op) { return !isStarted(op) && op->isFinished(); });
        if (ops.size() != before)
            changed.notify_all();
    }

    // Called with the Core's lock held. Finished operations are purged even while the queue is
    // suspended or full. The strict comparison keeps the order of addition among equals: with
    // priorities 0, 4, 4 the second operation is chosen.
    std::shared_ptr<Operation> nextReady()
    {
        purgeFinished();
        if (suspended || running >= effectiveMax())
            return nullptr;
        std::shared_ptr<Operation> best;
        int bestPriority = 0;
        for (const auto& op : ops)
            if (!isStarted(op) && op->isReady()) {
                const int p = op->queuePriority();
                if (!best || p > bestPriority) {
                    best = op;
                    bestPriority = p;
                }
            }
        return best;
    }

    int waitingCount() const
    {
        return int(ops.size() - started.size());
    }

    // Called with the lock held. With a limit of 4, one idle worker and three waiting operations,
    // two threads are added, as idle then equals 3. Operations held back by dependencies or
    // suspension count as waiting too.
    void spawnIfNeeded()
    {
        while (!stopping && int(threads.size()) < effectiveMax() && idle < waitingCount()) {
            ++idle; // counted as idle until it has looked for work
            threads.emplace_back(name, [this] { runWorker(); });
        }
    }

    void runWorker()
    {
        runningQueue = owner;
        std::unique_lock lock(mutex);
        for (;;) {
            std::shared_ptr<Operation> op;
            // The predicate also fetches the operation. When stopping is set it returns before
            // nextReady() is called, so op stays null and the loop ends.
            work.wait(lock, [&] { return stopping || (op = nextReady()) != nullptr; });
            if (!op)
                break;
            --idle;
            started.push_back(op);
            ++running;
            // The lock must be free during start(): other workers need it, and finishing the
            // operation calls wakeAll(), which locks this same mutex.
            lock.unlock();
            op->start(); // does nothing when someone called start() directly
            lock.lock();
            --running;
            std::erase(started, op);
            std::erase(ops, op);
            ++idle;
            changed.notify_all();
            work.notify_all();
        }
        --idle;
        runningQueue = nullptr;
    }
};

OperationQueue::OperationQueue() : OperationQueue(QString()) {}

OperationQueue::OperationQueue(const QString& name) : core_(std::make_shared<Core>())
{
    core_->owner = this;
    core_->name = name.isEmpty() ? QStringLiteral("OperationQueue 0x%1").arg(quintptr(this), 0, 16) : name;
    std::lock_guard reg(registryMutex);
    registry.insert(core_.get());
}

OperationQueue::~OperationQueue()
{
    waitUntilAllOperationsAreFinished();
    {
        // The registry holds plain pointers, so the Core leaves it before it can be destroyed.
        // wakeAll() and addOperation() keep the registry locked while they use them.
        std::lock_guard reg(registryMutex);
        registry.erase(core_.get());
    }
    std::vector<NamedThread> threads;
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        // The threads are moved out so that they are joined without the lock, which a worker needs
        // to wake from its wait and leave.
        threads.swap(core_->threads);
    }
    core_->work.notify_all();
    threads.clear(); // joins
}

QString OperationQueue::name() const
{
    std::lock_guard lock(core_->mutex);
    return core_->name;
}

void OperationQueue::setName(const QString& name)
{
    std::lock_guard lock(core_->mutex);
    core_->name = name;
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(core_->mutex);
    return core_->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    std::lock_guard lock(core_->mutex);
    core_->maxConcurrent = count < 0 ? kDefaultMaxConcurrentOperationCount : count;
    // A higher limit may need new threads as well as a wake-up for idle ones. A lower one stops
    // nothing: running operations continue, and nextReady() hands out no more until running falls
    // below it.
    core_->spawnIfNeeded();
    core_->work.notify_all();
}

bool OperationQueue::isSuspended() const
{
    std::lock_guard lock(core_->mutex);
    return core_->suspended;
}

void OperationQueue::setSuspended(bool suspended)
{
    std::lock_guard lock(core_->mutex);
    core_->suspended = suspended;
    core_->spawnIfNeeded();
    core_->work.notify_all();
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& op)
{
    if (!op || op->isFinished() || op->isExecuting())
        return;
    {
        // Looks through all live queues, not just this one, since an operation may sit in only one
        // of them.
        std::lock_guard reg(registryMutex);
        for (void* c : registry) {
            auto* core = static_cast<Core*>(c);
            std::lock_guard lock(core->mutex);
            if (std::find(core->ops.begin(), core->ops.end(), op) != core->ops.end())
                return;
        }
    }
    // Operations waiting on this one may sit in any queue.
    op->addFinishListener([] { wakeAll(); });
    std::lock_guard lock(core_->mutex);
    core_->ops.push_back(op);
    core_->spawnIfNeeded();
    core_->work.notify_all();
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block)
{
    auto op = BlockOperation::create(std::move(block));
    addOperation(op);
    return op;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& ops, bool waitUntilFinished)
{
    for (const auto& op : ops)
        addOperation(op);
    // Null entries are skipped. An operation that waits here for others in its own queue keeps its
    // slot meanwhile, so with a limit of 1 they could not start.
    if (waitUntilFinished)
        for (const auto& op : ops)
            if (op)
                op->waitUntilFinished();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const
{
    std::lock_guard lock(core_->mutex);
    return core_->ops;
}

int OperationQueue::operationCount() const
{
    std::lock_guard lock(core_->mutex);
    return int(core_->ops.size());
}

void OperationQueue::cancelAllOperations()
{
    // Works on a copy because cancel() takes the registry and Core locks. Waiting operations stay
    // in the queue until a worker passes them through start(); running ones only see the flag.
    for (const auto& op : operations())
        op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() const
{
    std::unique_lock lock(core_->mutex);
    // An operation stays in ops until its start() has returned, so calling this, or destroying the
    // queue, from inside one of its own operations would never return.
    core_->changed.wait(lock, [this] { return core_->ops.empty(); });
}

void OperationQueue::wakeAll()
{
    std::lock_guard reg(registryMutex);
    for (void* c : registry) {
        auto* core = static_cast<Core*>(c);
        {
            // Taking the lock orders this wake-up after a worker's check of its predicate.
            std::lock_guard lock(core->mutex);
        }
        core->work.notify_all();
    }
}

OperationQueue* OperationQueue::currentQueue()
{
    return runningQueue;
}
