/*
 * Collects the names of queued operations and awaited worker jobs into four string lists and
 * publishes them to observers. Showing the monitor starts a repeating timer; each tick runs
 * refreshQueues, which stores all the lists and then announces their keys, and observers receive
 * the values that valueForKey returns. Hiding stops the timer but keeps the window and the last
 * lists for the next show.
 */
#include "QueueVisualizationController.h"

#include "QueueVisualizationWindow.h"

#include "OperationQueue.h"
#include "VMROperation.h"
#include "VMRQTProcessOperations.h"
#include "VMRQuicktimeProcessClient.h"
#include "VMRQueueFactory.h"
#include "VideoEncoderOperation.h"

namespace {

QStringList namesOf(const std::vector<std::shared_ptr<Operation>>& ops)
{
    QStringList out;
    for (const auto& op : ops) {
        const auto* v = dynamic_cast<const VMROperation*>(op.get());
        // Operations that are not a VMROperation show their own name, or "Operation" if that is
        // empty. Entries must not be null, as the fallback dereferences them.
        out.append(v ? v->className() : (op->name().isEmpty() ? QStringLiteral("Operation") : op->name()));
    }
    return out;
}

} // namespace

QueueVisualizationController::QueueVisualizationController() = default;

QueueVisualizationController::~QueueVisualizationController()
{
    stopTimer();
    window_.reset(); // it stops observing this controller
}

void QueueVisualizationController::showOperationQueueMonitor()
{
    // The first tick comes kRefreshMs after the start, so until then the window has the lists
    // stored earlier.
    startTimer();
    if (!window_)
        window_ = std::make_unique<QueueVisualizationWindow>(*this);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void QueueVisualizationController::hideOperationQueueMonitor()
{
    stopTimer();
    if (window_)
        window_->hide();
}

void QueueVisualizationController::stopTimer()
{
    refreshTimer_.reset();
}

void QueueVisualizationController::startTimer()
{
    // Destroying the old timer also drops its connection, so repeated shows do not multiply the
    // refreshes.
    stopTimer();
    refreshTimer_ = std::make_unique<QTimer>();
    connect(refreshTimer_.get(), &QTimer::timeout, this, &QueueVisualizationController::refreshQueues);
    refreshTimer_->start(kRefreshMs);
}

int QueueVisualizationController::timersRunning() const
{
    return timerRunning() ? 1 : 0;
}

std::vector<std::shared_ptr<Operation>> QueueVisualizationController::operationsFor(const OperationQueue& queue)
{
    // The returned shared pointers keep the operations alive while their names are read, even if
    // the queue drops them meanwhile.
    return queue.operations();
}

std::vector<std::shared_ptr<Operation>> QueueVisualizationController::operationsForAll(const QList<std::shared_ptr<OperationQueue>>& queues)
{
    std::vector<std::shared_ptr<Operation>> all;
    for (const auto& q : queues) {
        const auto ops = q->operations();
        // Joined queue by queue: queues holding [a, b] and [c] give a, b, c.
        all.insert(all.end(), ops.begin(), ops.end());
    }
    return all;
}

void QueueVisualizationController::refreshQueues()
{
    VMRQueueFactory& f = VMRQueueFactory::defaultQueueFactory();
    general_ = namesOf(operationsFor(*f.sharedOperationQueue()));
    encoding_ = namesOf(operationsForAll(f.allMediaQueues()));
    upload_ = namesOf(operationsForAll(f.allUploadQueues()));
    // The loop below appends, so without this jobs would pile up with every tick; with no client
    // the list stays empty.
    remote_.clear();
    // Only a client that exists already (the encoders' own, else the process's): the monitor
    // never starts a worker.
    std::shared_ptr<VMRQTProcessOperations> client = std::dynamic_pointer_cast<VMRQTProcessOperations>(VideoEncoderOperation::existingWorkerClient());
    // The cast gives null both when the encoders have no client and when theirs is of another
    // type.
    if (!client)
        client = VMRQuicktimeProcessClient::existingDefaultClient();
    if (client)
        for (const QVariant& v : client->operationsPendingCompletion())
            remote_.append(v.toString());
    // Announced only after all four lists are stored, so an observer that reads another key sees
    // the same refresh. The old value is passed empty, and unchanged lists are announced too.
    for (const char* key : {"generalQueue", "encodingQueue", "uploadQueue", "remoteOpsQueue"})
        didChangeValueForKey(QString::fromLatin1(key), {}, valueForKey(QString::fromLatin1(key)));
}

QVariant QueueVisualizationController::valueForKey(const QString& key) const
{
    if (key == QLatin1String("generalQueue"))
        return general_;
    if (key == QLatin1String("encodingQueue"))
        return encoding_;
    if (key == QLatin1String("uploadQueue"))
        return upload_;
    if (key == QLatin1String("remoteOpsQueue"))
        return remote_;
    return Observable::valueForKey(key);
}
