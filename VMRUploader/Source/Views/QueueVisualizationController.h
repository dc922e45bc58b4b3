#pragma once
// What the hosting framework is doing, for the queue monitor window: the operations of the shared
// queue, of every item's "vmr-media" queue and of every "uploader" queue, and the worker jobs
// still awaited, refreshed once a second while the monitor is shown. Main thread.

#include "Observable.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

class Operation;
class OperationQueue;
class QueueVisualizationWindow;

class QueueVisualizationController : public QObject, public Observable {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 1000;
    QueueVisualizationController();
    ~QueueVisualizationController() override;

    // Starts the refresh and brings the window (made on first use) to the front.
    void showOperationQueueMonitor();
    void hideOperationQueueMonitor();
    void startTimer();
    void stopTimer();
    bool timerRunning() const { return refreshTimer_ && refreshTimer_->isActive(); }
    // A second show replaces the timer, so at most one runs.
    int timersRunning() const;

    static std::vector<std::shared_ptr<Operation>> operationsFor(const OperationQueue& queue);
    static std::vector<std::shared_ptr<Operation>> operationsForAll(const QList<std::shared_ptr<OperationQueue>>& queues);
    void refreshQueues();

    // The operations' names, in queue order.
    QStringList generalQueue() const { return general_; }
    QStringList encodingQueue() const { return encoding_; }
    QStringList uploadQueue() const { return upload_; }
    QStringList remoteOpsQueue() const { return remote_; }
    QVariant valueForKey(const QString& key) const override;
    QueueVisualizationWindow* window() const { return window_.get(); }

private:
    std::unique_ptr<QueueVisualizationWindow> window_;
    std::unique_ptr<QTimer> refreshTimer_;
    QStringList general_, encoding_, upload_, remote_;
};
