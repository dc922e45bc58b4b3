/*
 * Decides once per tick whether the worker should go on. The duplicate check comes first, then the
 * process monitor is polled and its answer starts or cancels a single-shot countdown. Both the
 * duplicate check and the countdown end in terminateOurselves(), which calls the terminate
 * function once.
 */
#include "VMRProcessAutoTerminator.h"

#include "Log.h"
#include "ProcessList.h"
#include "VMRProcessMonitor.h"

#include <QCoreApplication>
#include <QTimer>

VMRProcessAutoTerminator::VMRProcessAutoTerminator(std::function<void()> terminate) : terminate_(std::move(terminate))
{
    if (!terminate_)
        terminate_ = [] { QCoreApplication::quit(); };
    startMonitorTimer();
}

VMRProcessAutoTerminator::~VMRProcessAutoTerminator()
{
    delete terminationTimer_;
    stopMonitorTimer();
}

bool VMRProcessAutoTerminator::multipleOfUsRunningAndWeShouldDie() const
{
    const long us = VMRProcessMonitor::ourPID();
    const QString name = ProcessList::nameOfProcess(pid_t(us));
    if (name.isEmpty())
        return false;
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QList<long> pids;
    for (const QVariantMap& info : VMRProcessMonitor::processInformationForProcessesNamed(name)) {
        const long pid = long(info.value(kVMRProcInfoProcessPID).toLongLong());
        // Our own entry counts without a look at its environment; others must have the same
        // session folder.
        if (pid == us || ProcessList::environmentValue(pid_t(pid), QStringLiteral("XDG_RUNTIME_DIR")) == session)
            pids << pid;
    }
    if (pids.size() < 2)
        return false;
    VMR_LOG_INFO(QtClient, "How many %@ are running? %ld", name, long(pids.size()));
    // With 300 and 410 running, 410 finds no higher number and gives way, while 300 sees 410 and
    // stays.
    for (long pid : pids)
        if (pid > us)
            return false;
    return true;
}

void VMRProcessAutoTerminator::terminateIfThereAreMultipleOfUsRunning()
{
    if (multipleOfUsRunningAndWeShouldDie()) {
        VMR_LOG_WARN(QtClient, "Terminating immediately because there are other of us running");
        terminateOurselves();
    }
}

void VMRProcessAutoTerminator::terminateOurselves()
{
    // Ticks may continue while the process is shutting down, so later requests must do nothing.
    if (terminating_)
        return;
    terminating_ = true;
    terminate_();
}

void VMRProcessAutoTerminator::stopTerminationTimer()
{
    if (!terminationTimer_)
        return;
    VMR_LOG_INFO(QtClient, "Termination cancelled. We'll continue monitoring");
    delete terminationTimer_;
    terminationTimer_ = nullptr;
}

void VMRProcessAutoTerminator::startTerminationTimer()
{
    VMR_LOG_INFO(QtClient, "Terminating this process in %ld seconds", long(kTerminationDelaySeconds));
    delete terminationTimer_;
    terminationTimer_ = new QTimer();
    terminationTimer_->setSingleShot(true);
    terminationTimer_->setInterval(kTerminationDelaySeconds * 1000);
    QTimer* t = terminationTimer_;
    // The timer is also the connection's context, so deleting it drops the callback along with its
    // pointer to this object.
    QObject::connect(t, &QTimer::timeout, t, [this] { terminateOurselves(); });
    t->start();
}

void VMRProcessAutoTerminator::vmrNSTimerFired(QTimer*)
{
    terminateIfThereAreMultipleOfUsRunning();
    // Until a monitor is set only the duplicate check runs, and no countdown starts.
    if (!procMonitor_)
        return;
    // Must precede the question below, so that the answer reflects clients that have just ended.
    procMonitor_->pollAllPIDs();
    // A countdown already running is left alone; restarting it on each tick would keep it from
    // ever reaching its end.
    if (procMonitor_->someMonitoredProcessesStillRunning())
        stopTerminationTimer();
    else if (!terminationTimer_)
        startTerminationTimer();
}
