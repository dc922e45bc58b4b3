#include "CrashLogs.h"

#include "Format.h"
#include "Log.h"
#include "StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <unistd.h>

namespace CrashLogs {

namespace {

// coredumpctl reads the journal; a journal that has not answered by then is stuck.
constexpr int kToolTimeoutMs = 30000;

bool withinBounds(const QFileInfo& file)
{
    if (file.size() <= kMaximumLogBytes)
        return true;
    VMR_LOG_WARN(Application, "Not attaching the crash log %@: %lld bytes", file.absoluteFilePath(), qint64(file.size()));
    return false;
}

bool writeText(const QString& path, const QByteArray& text)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit())
        return true;
    VMR_LOG_ERROR(Application, "Cannot write %@: %@", path, file.errorString());
    return false;
}

// The report's lines without the named field (its first line "Key: ..." and the continuation
// lines, which begin with a blank); the field's value as found otherwise.
QByteArray withoutField(const QByteArray& report, const QByteArray& key, QByteArray* executablePath)
{
    QByteArray out;
    bool skipping = false;
    for (const QByteArray& line : report.split('\n')) {
        const bool continuation = line.startsWith(' ');
        if (!continuation)
            skipping = line.startsWith(key + ':');
        if (!continuation && line.startsWith("ExecutablePath:"))
            *executablePath = line.mid(15).trimmed();
        if (!skipping)
            out += line + '\n';
    }
    out.chop(1);
    return out;
}

} // namespace

QString productCrashFolder(const QString& productName)
{
    return StandardPaths::applicationSupportDirectory() + u'/' + productName + QStringLiteral("/Crashes");
}

QStringList newestLogs(const QString& folder)
{
    QStringList logs;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Time);
    for (const QFileInfo& entry : entries) {
        if (logs.size() == kMaximumLogs)
            break;
        // A link in a crash folder could point at any file of this user.
        if (!entry.isSymLink() && entry.isFile() && withinBounds(entry))
            logs << entry.absoluteFilePath();
    }
    return logs;
}

QStringList apportReports(const QString& folder, const QString& executable, const QString& destination)
{
    QStringList copies;
    if (executable.isEmpty())
        return copies;
    const QString suffix = stringWithFormat(".%d.crash", int(::getuid()));
    const QFileInfoList entries = QDir(folder).entryInfoList({QStringLiteral("*") + suffix},
                                                             QDir::Files | QDir::NoSymLinks, QDir::Time);
    for (const QFileInfo& entry : entries) {
        if (copies.size() == kMaximumLogs)
            break;
        QFile file(entry.absoluteFilePath());
        // The size bound applies to what is sent: the memory image is most of a report.
        if (entry.isSymLink() || !file.open(QIODevice::ReadOnly))
            continue;
        QByteArray path;
        const QByteArray report = withoutField(file.readAll(), "CoreDump", &path);
        if (!QString::fromUtf8(path).endsWith(u'/' + executable))
            continue;
        if (report.size() > kMaximumLogBytes) {
            VMR_LOG_WARN(Application, "Not attaching the crash report %@: %lld bytes without its core",
                         entry.absoluteFilePath(), qint64(report.size()));
            continue;
        }
        const QString copy = destination + u'/' + entry.fileName();
        if (writeText(copy, report))
            copies << copy;
    }
    return copies;
}

QStringList coredumpReports(const QString& coredumpctl, const QString& executable, const QString& destination)
{
    QStringList reports;
    if (coredumpctl.isEmpty() || executable.isEmpty())
        return reports;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(env);
    // A name without a slash matches the program's command name wherever it is installed.
    process.start(coredumpctl, {QStringLiteral("--no-pager"), QStringLiteral("--reverse"), QStringLiteral("info"),
                                executable, stringWithFormat("COREDUMP_UID=%d", int(::getuid()))});
    if (!process.waitForStarted() || !process.waitForFinished(kToolTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        VMR_LOG_WARN(Application, "%@ did not answer; no systemd-coredump records attached", coredumpctl);
        return reports;
    }
    // Status 1 with nothing on standard output: no record.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return reports;
    // Each record begins with its "PID:" line.
    QList<QByteArray> records;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (line.trimmed().startsWith("PID:"))
            records << QByteArray();
        if (!records.isEmpty())
            records.last() += line + '\n';
    }
    for (QByteArray& record : records) {
        if (reports.size() == kMaximumLogs)
            break;
        if (record.size() > kMaximumLogBytes)
            continue;
        // The blank lines between records go; the alignment of the fields stays.
        while (record.endsWith('\n') || record.endsWith(' '))
            record.chop(1);
        const QString path = destination + u'/' + stringWithFormat("coredump-%d.txt", int(reports.size() + 1));
        if (writeText(path, record + '\n'))
            reports << path;
    }
    return reports;
}

} // namespace CrashLogs
