#pragma once
// Collects what a support ticket carries: a system profile made by the usual Linux tools (each
// run directly, without a shell; a tool that is not installed is skipped), the product's crash
// logs (CrashLogs: its own, then the system's; zipped by the zip tool when there is one), its
// version from the installed product, and its preferences with every secret removed
// (PreferencesRedaction). Everything the collector writes goes into a private folder of its own
// (mkdtemp, mode 0700) that removeTemporaryFiles() and the destructor delete again; nothing is
// written anywhere else, and the product's own files are only read.

#include "OperationWithFlag.h"

#include <QList>
#include <QString>
#include <QStringList>

struct ProfileTool {
    QString label;     // heading in the profile
    QString program;   // looked up in PATH unless absolute
    QStringList arguments;
};

class Collector : public OperationWithFlag {
public:
    // productName: the crash-log file-name prefix; bundleID: the product's identifier or empty.
    Collector(OperationWithFlagDelegate* delegate, const QString& productName, const QString& bundleID);
    ~Collector() override;

    // lscpu, uname -a, xrandr, free, pactl info, lspci, lsusb.
    static QList<ProfileTool> defaultProfileTools();
    // Settings for tests; before start(): the profile tools, apport's folder (/var/crash) and
    // the tools below, each empty to look "coredumpctl" or "zip" up in PATH. A path that is not
    // an executable means no such tool.
    void setProfileTools(const QList<ProfileTool>& tools);
    void setSystemCrashFolder(const QString& folder);
    void setCoredumpToolPath(const QString& path);
    void setZipToolPath(const QString& path);

    // Archives the logs into "<name>.zip" in the private folder and answers its path; without a
    // zip tool each log is attached by itself and the answer is empty; empty too when there is
    // no log or the archiver failed (then none of them is attached).
    QString archiveCrashLogs(const QStringList& logs, const QString& name);
    // Appends the tool's output under its label to the profile; answers the exit status (-1 when
    // the tool is not installed or could not run).
    int dumpTypeToFile(const ProfileTool& tool);

    QString filename() const;        // the system profile
    QStringList crashLogNames() const; // the files to attach, in the order found
    QString productVersion() const;
    QString productName() const;
    QString folder() const;          // the private folder; empty before start() and after removal
    // Deletes every file the collector made, and its folder.
    void removeTemporaryFiles();

    QString description() const override { return QStringLiteral("Collector"); }

protected:
    void main() override;

private:
    static QString tool(const QString& setting, const QString& name);
    QString ensureFolder(); // makes the private folder on first use
    void addPreferences(const QString& domain);
    void addCrashLogs(const QString& executable);

    mutable std::mutex dataMutex_;
    QStringList crashLogNames_;
    const QString productName_;
    QString productVersion_;
    const QString bundleID_;
    QStringList temporaryFiles_;
    QString folder_;
    QString profilePath_;
    QList<ProfileTool> tools_;
    QString systemCrashFolder_;
    QString coredumpToolPath_;
    QString zipToolPath_;
};
