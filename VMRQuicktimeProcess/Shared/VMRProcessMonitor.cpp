/*
 * Answers questions about running processes through ProcessList and keeps a list of watched
 * identifiers guarded by lock_. Identifiers enter through monitorPID() or setPidsToMonitor(), and
 * pollAllPIDs() prunes those that processWithPIDExists() reports gone.
 * someMonitoredProcessesStillRunning() looks at the list alone, so its answer is only as fresh as
 * the last poll.
 */
#include "VMRProcessMonitor.h"

#include "Log.h"
#include "ProcessList.h"

VMRProcessMonitor::VMRProcessMonitor()
{
    VMR_LOG_INFO(QtClient, "Process monitor started");
}

VMRProcessMonitor::~VMRProcessMonitor()
{
    VMR_LOG_INFO(QtClient, "Process monitor deallocating");
}

long VMRProcessMonitor::ourPID() { return long(ProcessList::currentPid()); }

bool VMRProcessMonitor::doesProcessExist(long pid, const QString& name)
{
    // The system reuses identifiers, so a live one may belong to another program; the name must
    // match too, case included.
    return ProcessList::processExists(pid_t(pid)) && ProcessList::nameOfProcess(pid_t(pid)) == name;
}

QList<QVariantMap> VMRProcessMonitor::processInformationForProcessesNamed(const QString& name)
{
    QList<QVariantMap> out;
    if (name == QStringLiteral("loginwindow"))
        return out;
    for (const ProcessEntry& p : ProcessList::runningProcesses(true)) {
        if (p.name == name)
            out.append({{kVMRProcInfoProcessName, name}, {kVMRProcInfoProcessPID, qlonglong(p.pid)}});
    }
    return out;
}

bool VMRProcessMonitor::isProcessRunningNamed(const QString& name)
{
    return !processInformationForProcessesNamed(name).isEmpty();
}

void VMRProcessMonitor::monitorPID(long pid)
{
    {
        std::lock_guard g(lock_);
        if (pidsToMonitor_.contains(pid))
            return;
        pidsToMonitor_.append(pid);
    }
    VMR_LOG_INFO(QtClient, "Client with PID %@ registered", QString::number(pid));
}

bool VMRProcessMonitor::someMonitoredProcessesStillRunning() const
{
    std::lock_guard g(lock_);
    return !pidsToMonitor_.isEmpty();
}

bool VMRProcessMonitor::processWithPIDExists(long pid)
{
    // An empty name counts as gone even while the identifier still exists.
    return ProcessList::processExists(pid_t(pid)) && !ProcessList::nameOfProcess(pid_t(pid)).isEmpty();
}

void VMRProcessMonitor::pollAllPIDs()
{
    // Walks a copy, so lock_ is free during the system queries and removals cannot disturb the
    // loop.
    for (long pid : pidsBeingMonitored()) {
        if (processWithPIDExists(pid))
            continue;
        VMR_LOG_INFO(QtClient, "Process with PID %@ has gone", QString::number(pid));
        std::lock_guard g(lock_);
        // Clears repeats as well, since setPidsToMonitor() stores its list without checking for
        // duplicates.
        pidsToMonitor_.removeAll(pid);
    }
}

QList<long> VMRProcessMonitor::pidsBeingMonitored() const
{
    std::lock_guard g(lock_);
    return pidsToMonitor_;
}

void VMRProcessMonitor::setPidsToMonitor(const QList<long>& pids)
{
    std::lock_guard g(lock_);
    pidsToMonitor_ = pids;
}
