/*
 * Shows each of the monitor's four lists in its own column, label above list. The constructor
 * registers one observer per key, and from then on the lists are filled only by those callbacks;
 * the window never polls the queues itself. The monitor is held by reference and must outlive the
 * window.
 */
#include "QueueVisualizationWindow.h"

#include "QueueVisualizationController.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>

QueueVisualizationWindow::QueueVisualizationWindow(QueueVisualizationController& monitor, QWidget* parent)
    : QWidget(parent, Qt::Window), monitor_(monitor)
{
    setWindowTitle(tr("Operation Queues"));
    auto* grid = new QGridLayout(this);
    const QList<QPair<QString, QString>> columns = {{QStringLiteral("generalQueue"), tr("General")},
                                                   {QStringLiteral("encodingQueue"), tr("Encoding")},
                                                   {QStringLiteral("uploadQueue"), tr("Uploading")},
                                                   {QStringLiteral("remoteOpsQueue"), tr("Worker")}};
    for (int i = 0; i < columns.size(); ++i) {
        auto* list = new QListWidget(this);
        grid->addWidget(new QLabel(columns[i].second, this), 0, i);
        grid->addWidget(list, 1, i);
        lists_.append({columns[i].first, list});
        observers_.append(monitor_.addObserver(
            columns[i].first,
            [list](const Observable::Change& c) {
                // Each announcement rebuilds the whole list, so a selected row loses its selection
                // at the next refresh.
                list->clear();
                // A job's text is longer than the column is wide: it is read whole in its tip.
                for (const QString& job : c.newValue.toStringList())
                    (new QListWidgetItem(job, list))->setToolTip(job);
            },
            Observable::ObserveInitial | Observable::ObserveOnMainThread));
    }
    resize(720, 320);
}

QueueVisualizationWindow::~QueueVisualizationWindow()
{
    // The callbacks hold plain pointers to the list widgets, which are destroyed as children after
    // this body; a callback left registered would write to a deleted list.
    for (auto id : observers_)
        monitor_.removeObserver(id);
}

QListWidget* QueueVisualizationWindow::listFor(const QString& key) const
{
    for (const auto& [k, list] : lists_)
        if (k == key)
            return list;
    return nullptr;
}

void QueueVisualizationWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides the window here, since WA_DeleteOnClose is not set; the observers stay
    // registered and the next show restarts the timer.
    monitor_.stopTimer();
    QWidget::closeEvent(event);
}
