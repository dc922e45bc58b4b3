#pragma once
// Collects what a support ticket carries: a system profile made by the usual Linux tools (each
// run directly, without a shell; a tool that is not installed is skipped), the product's crash
// logs (zipped by the zip tool when there is one) and its preferences file. Everything the
// collector writes goes into a private folder of its own (mkdtemp, mode 0700) that
// removeTemporaryFiles() and the destructor delete again; nothing is written anywhere else.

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
    // The crash-log folders: the system's (/var/crash) and the user's ("CrashReporter" in the
    // data folder). Settings for tests; before start().
    void setProfileTools(const QList<ProfileTool>& tools);
    void setCrashLogFolders(const QString& systemFolder, const QString& userFolder);
    // The archiver; empty looks "zip" up in PATH. A path that is not an executable means none.
    void setZipToolPath(const QString& path);

    // Archives the files of folder whose names begin with prefix into "<name>.zip" in the
    // private folder and answers its path; without a zip tool each log is attached by itself and
    // the answer is empty; empty too when there is no such log or the archiver failed.
    QString scanCrashLogsForProduct(const QString& prefix, const QString& folder, const QString& name);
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
    QString zipTool() const;
    QString ensureFolder(); // makes the private folder on first use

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
    QString userCrashFolder_;
    QString zipToolPath_;
};
