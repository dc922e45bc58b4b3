#pragma once
// Operations and the queues that run them on worker threads of their own.
//
// An Operation runs once; it becomes ready when every dependency has finished (or when it is
// cancelled: a cancelled operation leaves its queue without running main()). A queue runs at most
// maxConcurrentOperationCount ready operations at a time, in the order they were added. Worker
// threads carry the queue's name; the queue's destructor waits for every operation it holds and
// joins them. All members are thread-safe.

#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    QString name() const;
    void setName(const QString& name);

    // Dependencies added after the operation has started are ignored.
    void addDependency(const std::shared_ptr<Operation>& op);
    void removeDependency(const std::shared_ptr<Operation>& op);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    // main() should look at isCancelled() and return early; cancel never interrupts it. Virtual so
    // that an operation can pass a cancel on (to its dependencies, to its owner); queues call it too.
    virtual void cancel();
    bool isCancelled() const;
    bool isReady() const;
    bool isExecuting() const;
    bool isFinished() const;

    // Runs after main() (or after a cancelled operation is dropped), on the worker thread.
    void setCompletionBlock(std::function<void()> block);

    // Among the ready operations of a queue, higher priorities start first; equal ones in the
    // order they were added.
    enum QueuePriority : int { VeryLow = -8, Low = -4, Normal = 0, High = 4, VeryHigh = 8 };
    int queuePriority() const;
    void setQueuePriority(int priority);

    // Runs the operation on the calling thread when it has not started yet (ignoring readiness).
    void start();
    void waitUntilFinished() const;

protected:
    virtual void main() {}

private:
    friend class OperationQueue;
    enum class State { Pending, Executing, Finished };
    // Called (without the operation's lock held) once the operation has finished.
    void addFinishListener(std::function<void()> listener);
    bool tryBegin();
    void finish();

    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    QString name_;
    int priority_ = Normal;
    State state_ = State::Pending;
    bool cancelled_ = false;
    std::vector<std::shared_ptr<Operation>> dependencies_;
    std::vector<std::function<void()>> listeners_;
    std::function<void()> completion_;
};

// An operation whose work is a function.
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
    static std::shared_ptr<BlockOperation> create(std::function<void()> block)
    {
        return std::make_shared<BlockOperation>(std::move(block));
    }

protected:
    void main() override
    {
        if (block_)
            block_();
    }

private:
    std::function<void()> block_;
};

class OperationQueue {
public:
    static constexpr int kDefaultMaxConcurrentOperationCount = -1; // one per processor

    OperationQueue();
    explicit OperationQueue(const QString& name);
    ~OperationQueue(); // waits for all operations, then joins the worker threads
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    QString name() const;
    void setName(const QString& name); // threads started later carry the new name
    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);
    bool isSuspended() const;
    void setSuspended(bool suspended);

    // An operation belongs to one queue and runs once; adding it again, or a finished one, is
    // ignored. Ready operations start by priority, then in the order they were added.
    void addOperation(const std::shared_ptr<Operation>& op);
    std::shared_ptr<Operation> addOperation(std::function<void()> block);
    void addOperations(const std::vector<std::shared_ptr<Operation>>& ops, bool waitUntilFinished);

    // The operations not yet finished, in the order they were added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    int operationCount() const;
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished() const;

    // The queue running the calling operation, null elsewhere.
    static OperationQueue* currentQueue();

    // A lock that belongs to the queue object for callers that must make several calls on it as
    // one step; the queue never takes it itself.
    std::recursive_mutex& objectLock() { return objectLock_; }

private:
    friend class Operation;
    static void wakeAll();
    struct Core;
    std::shared_ptr<Core> core_;
    std::recursive_mutex objectLock_;
};
