#pragma once
// Where a product's crash logs are and how they travel with a ticket: the product's own crash
// folder ("<data folder>/<product name>/Crashes", where its crash handler writes), apport's
// reports in /var/crash and systemd-coredump's records (through coredumpctl). Every list is the
// newest first and bounded: at most kMaximumLogs logs of one kind, none larger than
// kMaximumLogBytes (a larger one is logged and left out). A ticket never carries a memory image:
// apport's reports are copied without their "CoreDump" field, and of systemd-coredump's records
// only the text (signal, program, stack traces) is taken. Any thread.

#include <QString>
#include <QStringList>

namespace CrashLogs {

// A few recent crashes are what support reads; older ones rarely help and only make the ticket big.
constexpr int kMaximumLogs = 5;
// Far above a backtrace or an apport report without its core; a file this big is not a log.
constexpr qint64 kMaximumLogBytes = 4 * 1024 * 1024;

QString productCrashFolder(const QString& productName);
// The files of the folder (no links, no folders), newest first, within the bounds.
QStringList newestLogs(const QString& folder);
// apport's reports in folder of the executable (its "ExecutablePath" ends in "/<executable>")
// for this user ("<path>.<uid>.crash"), newest first, each copied into destination without its
// memory image; answers the copies.
QStringList apportReports(const QString& folder, const QString& executable, const QString& destination);
// systemd-coredump's records of the executable for this user, newest first, each written as
// "coredump-<n>.txt" into destination; empty when the tool is missing or finds none.
QStringList coredumpReports(const QString& coredumpctl, const QString& executable, const QString& destination);

} // namespace CrashLogs
