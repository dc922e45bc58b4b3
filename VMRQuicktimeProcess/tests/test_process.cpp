/*
 * Tests the process watching and server naming code against the live machine: its own test
 * program, a spawned sleep, a forked child and the system's network interfaces. Expected values
 * come from the running system, so the tests depend on a readable /sys and on a sleep program. The
 * log is used as evidence beside the return values, which makes the order of draining and counting
 * its lines matter.
 */
#include "NetworkInterfaces.h"
#include "ProcessList.h"
#include "ServerNaming.h"
#include "VMRProcessMonitor.h"
#include "support/JobTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace workertest;

TEST(WorkerProcessWatch, NamesAreTheExecutablesBaseName)
{
    // Longer than the kernel's 15-byte "comm".
    const QString ours = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // The test proves nothing about long names unless the program's own name is over 15
    // characters, so a shorter rename stops it here.
    ASSERT_GT(ours.size(), 15);
    EXPECT_EQ(ProcessList::nameOfProcess(ProcessList::currentPid()), ours);
    EXPECT_TRUE(VMRProcessMonitor::doesProcessExist(VMRProcessMonitor::ourPID(), ours));
    // A live PID is not enough: the name has to match as well, so a PID taken over by another
    // program does not count as the old process.
    EXPECT_FALSE(VMRProcessMonitor::doesProcessExist(VMRProcessMonitor::ourPID(), QStringLiteral("other")));
    EXPECT_FALSE(VMRProcessMonitor::doesProcessExist(0, ours));

    const QList<QVariantMap> listed = VMRProcessMonitor::processInformationForProcessesNamed(ours);
    bool found = false;
    // Other copies of this program may be running, so the list may hold several entries. Each one
    // must carry the name, and one of them must be this process.
    for (const QVariantMap& info : listed) {
        EXPECT_EQ(info.value(kVMRProcInfoProcessName).toString(), ours);
        found |= info.value(kVMRProcInfoProcessPID).toLongLong() == VMRProcessMonitor::ourPID();
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(VMRProcessMonitor::isProcessRunningNamed(ours));
    EXPECT_TRUE(VMRProcessMonitor::processInformationForProcessesNamed(QStringLiteral("loginwindow")).isEmpty());
    EXPECT_FALSE(VMRProcessMonitor::isProcessRunningNamed(QStringLiteral("no-such-program-here")));
}

TEST(WorkerProcessWatch, WatchedProcessesAreDroppedWhenTheyEnd)
{
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(sleeper.waitForStarted());
    const long pid = long(sleeper.processId());

    // Lines logged before this point are taken and dropped, so the counts below cover only this
    // monitor.
    takeWorkerLogLines();
    VMRProcessMonitor monitor;
    monitor.monitorPID(pid);
    // Registering the same PID again must leave one entry and one log line, not two.
    monitor.monitorPID(pid);
    EXPECT_EQ(monitor.pidsBeingMonitored(), QList<long>{pid});
    EXPECT_EQ(countLines(takeWorkerLogLines(), QStringLiteral("Client with PID %1 registered").arg(pid)), 1);
    monitor.pollAllPIDs();
    EXPECT_TRUE(monitor.someMonitoredProcessesStillRunning());

    sleeper.kill();
    // Waiting makes sure the process has ended before the poll; kill() alone only sends the
    // signal.
    sleeper.waitForFinished();
    monitor.pollAllPIDs();
    EXPECT_FALSE(monitor.someMonitoredProcessesStillRunning());
    EXPECT_EQ(countLines(takeWorkerLogLines(), QStringLiteral("Process with PID %1 has gone").arg(pid)), 1);

    // A child that has ended but is not reaped yet has gone too.
    const pid_t child = ::fork();
    // _exit leaves the child at once, without running exit handlers or flushing buffers copied
    // from the test program.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    // Gives the child up to 100 x 20 ms, about 2 seconds, to end. The check after the loop must
    // come before waitpid, because reaping would remove the very state under test.
    for (int i = 0; i < 100 && ProcessList::processExists(child); ++i)
        ::usleep(20000);
    EXPECT_FALSE(ProcessList::processExists(child));
    ::waitpid(child, nullptr, 0);
}

TEST(WorkerProcessWatch, TheMachineSpecificName)
{
    QString interface;
    const QByteArray address = NetworkInterfaces::primaryHardwareAddress(&interface);
    const QString name = ServerNaming::machineSpecificNameFor(QStringLiteral("VMRQuicktimeProcess"));
    // A machine without a usable hardware address gets the plain name, with no prefix and no dash.
    if (address.isEmpty()) {
        EXPECT_EQ(name, QStringLiteral("VMRQuicktimeProcess"));
        return;
    }
    EXPECT_NE(interface, QStringLiteral("lo"));
    QFile sys(QStringLiteral("/sys/class/net/%1/address").arg(interface));
    ASSERT_TRUE(sys.open(QIODevice::ReadOnly));
    const QString colons = QString::fromLatin1(sys.readAll().trimmed());
    // The prefix is the address in lower case without colons: 0A:1B:2C:3D:4E:5F gives
    // 0a1b2c3d4e5f-VMRQuicktimeProcess.
    EXPECT_EQ(name, QString(colons).remove(u':').toLower() + QStringLiteral("-VMRQuicktimeProcess"));
    // An interface name that contains a path must give no address.
    EXPECT_TRUE(NetworkInterfaces::hardwareAddress(QStringLiteral("../lo")).isEmpty());
}
