#pragma once
// Running processes by name, and a set of watched process identifiers that drops those whose
// process has ended. Used by the worker (its clients) and by the client library (the worker).
//
// Names are those the system reports for programs: the executable's base name. Only the user's
// own processes are listed, as a desktop session's process list shows them.
//
// Threads: every operation on the watched list takes the monitor's own lock; pollAllPIDs() asks
// the system about a copy of the list outside it. Class operations are thread-safe.

#include <QList>
#include <QString>
#include <QVariantMap>

#include <mutex>

inline const QString kVMRProcInfoProcessName = QStringLiteral("kVMRProcInfoProcessName");
inline const QString kVMRProcInfoProcessPID = QStringLiteral("kVMRProcInfoProcessPID");

class VMRProcessMonitor {
public:
    VMRProcessMonitor();
    ~VMRProcessMonitor();
    VMRProcessMonitor(const VMRProcessMonitor&) = delete;
    VMRProcessMonitor& operator=(const VMRProcessMonitor&) = delete;

    // The calling process; 0 when the system cannot say.
    static long ourPID();
    static bool doesProcessExist(long pid, const QString& name);
    // One record (kVMRProcInfoProcessName, kVMRProcInfoProcessPID) per running process of the
    // name, by increasing identifier; "loginwindow" is never listed.
    static QList<QVariantMap> processInformationForProcessesNamed(const QString& name);
    static bool isProcessRunningNamed(const QString& name);

    // Adds the identifier unless it is watched already.
    void monitorPID(long pid);
    bool someMonitoredProcessesStillRunning() const;
    // True while the process runs (one that has ended but is not yet reaped has gone).
    static bool processWithPIDExists(long pid);
    // Drops every watched identifier whose process has ended.
    void pollAllPIDs();
    QList<long> pidsBeingMonitored() const;
    QList<long> pidsToMonitor() const { return pidsBeingMonitored(); }
    void setPidsToMonitor(const QList<long>& pids);

    QString description() const { return QStringLiteral("<VMRProcessMonitor>"); }

private:
    mutable std::mutex lock_;
    QList<long> pidsToMonitor_;
};
