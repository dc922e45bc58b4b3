#pragma once
// The queue monitor's window: the four lists of the monitor (shared queue, encoding, upload, worker
// jobs), following its changes. Main thread.

#include "Observable.h"

#include <QWidget>

class QListWidget;
class QueueVisualizationController;

class QueueVisualizationWindow : public QWidget {
    Q_OBJECT
public:
    explicit QueueVisualizationWindow(QueueVisualizationController& monitor, QWidget* parent = nullptr);
    ~QueueVisualizationWindow() override;
    // The list of the monitor's key ("generalQueue", "encodingQueue", "uploadQueue", "remoteOpsQueue").
    QListWidget* listFor(const QString& key) const;

protected:
    // Closed by the user: the lists stop refreshing, as when the monitor is hidden.
    void closeEvent(QCloseEvent* event) override;

private:
    QueueVisualizationController& monitor_;
    QList<QPair<QString, QListWidget*>> lists_;
    QList<Observable::ObserverId> observers_;
};
