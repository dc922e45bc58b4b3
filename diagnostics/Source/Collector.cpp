#include "Collector.h"

#include "Format.h"
#include "Log.h"
#include "StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// A tool that has not answered by then is stuck (a hung bus or device); the profile goes on.
constexpr int kToolTimeoutMs = 30000;

const QString kProfileName = QStringLiteral("System_Profile.text");

// Identifiers come with the support configuration: only a plain reverse-domain name may become
// part of a path.
bool isPlainIdentifier(const QString& id)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    return plain.match(id).hasMatch() && !id.contains(QStringLiteral(".."));
}

QProcessEnvironment toolEnvironment()
{
    // English, stable output for the support staff and for the summary keys.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

} // namespace

Collector::Collector(OperationWithFlagDelegate* delegate, const QString& productName, const QString& bundleID)
    : OperationWithFlag(delegate), productName_(productName), bundleID_(bundleID), tools_(defaultProfileTools()),
      systemCrashFolder_(QStringLiteral("/var/crash")),
      userCrashFolder_(StandardPaths::applicationSupportDirectory() + QStringLiteral("/CrashReporter"))
{
}

Collector::~Collector()
{
    cancel();
    clearDelegate();
    waitUntilFinished();
    removeTemporaryFiles();
}

QList<ProfileTool> Collector::defaultProfileTools()
{
    return {
        {QStringLiteral("Hardware"), QStringLiteral("lscpu"), {}},
        {QStringLiteral("System"), QStringLiteral("uname"), {QStringLiteral("-a")}},
        {QStringLiteral("Displays"), QStringLiteral("xrandr"), {QStringLiteral("--query")}},
        {QStringLiteral("Memory"), QStringLiteral("free"), {QStringLiteral("-h")}},
        {QStringLiteral("Audio"), QStringLiteral("pactl"), {QStringLiteral("info")}},
        {QStringLiteral("PCI"), QStringLiteral("lspci"), {}},
        {QStringLiteral("USB"), QStringLiteral("lsusb"), {}},
    };
}

void Collector::setProfileTools(const QList<ProfileTool>& tools) { tools_ = tools; }

void Collector::setCrashLogFolders(const QString& systemFolder, const QString& userFolder)
{
    systemCrashFolder_ = systemFolder;
    userCrashFolder_ = userFolder;
}

void Collector::setZipToolPath(const QString& path) { zipToolPath_ = path; }

QString Collector::zipTool() const
{
    if (zipToolPath_.isEmpty())
        return QStandardPaths::findExecutable(QStringLiteral("zip"));
    const QFileInfo info(zipToolPath_);
    return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
}

QString Collector::filename() const
{
    std::lock_guard lock(dataMutex_);
    return profilePath_;
}

QStringList Collector::crashLogNames() const
{
    std::lock_guard lock(dataMutex_);
    return crashLogNames_;
}

QString Collector::productVersion() const
{
    std::lock_guard lock(dataMutex_);
    return productVersion_;
}

QString Collector::productName() const { return productName_; }

QString Collector::folder() const
{
    std::lock_guard lock(dataMutex_);
    return folder_;
}

void Collector::removeTemporaryFiles()
{
    std::lock_guard lock(dataMutex_);
    for (const QString& f : std::as_const(temporaryFiles_))
        QFile::remove(f);
    temporaryFiles_.clear();
    if (!folder_.isEmpty()) {
        // Only this process can write into the folder; anything left in it is ours too.
        QDir(folder_).removeRecursively();
        folder_.clear();
    }
}

int Collector::dumpTypeToFile(const ProfileTool& tool)
{
    const QString program = QDir::isAbsolutePath(tool.program) ? tool.program
                                                               : QStandardPaths::findExecutable(tool.program);
    if (program.isEmpty() || !QFileInfo(program).isExecutable()) {
        VMR_LOG_INFO(Application, "%@: %@ is not installed; skipped", tool.label, tool.program);
        return -1;
    }
    QProcess process;
    process.setProcessEnvironment(toolEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, tool.arguments);
    int status = -1;
    QByteArray output;
    if (process.waitForStarted()) {
        if (!process.waitForFinished(kToolTimeoutMs)) {
            process.kill();
            process.waitForFinished();
        }
        output = process.readAllStandardOutput();
        status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    QFile profile(filename());
    if (!profile.open(QIODevice::WriteOnly | QIODevice::Append))
        return status;
    profile.write(stringWithFormat("%@:\n\n", tool.label).toUtf8());
    profile.write(output);
    if (!output.isEmpty() && !output.endsWith('\n'))
        profile.write("\n");
    if (status != 0)
        profile.write(stringWithFormat("(%@ ended with status %d)\n", (QStringList{tool.program} + tool.arguments).join(u' '),
                                       status)
                          .toUtf8());
    profile.write("\n");
    return status;
}

QString Collector::scanCrashLogsForProduct(const QString& prefix, const QString& folder, const QString& name)
{
    if (prefix.isEmpty())
        return {};
    QStringList logs;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // A link in a shared crash folder could point at any file of this user.
        if (entry.fileName().startsWith(prefix) && !entry.isSymLink() && entry.isFile())
            logs << entry.absoluteFilePath();
    }
    if (logs.isEmpty())
        return {};
    const QString zip = zipTool();
    if (zip.isEmpty()) {
        std::lock_guard lock(dataMutex_);
        crashLogNames_ << logs;
        return {};
    }
    const QString archive = ensureFolder() + u'/' + stringWithFormat("%@.zip", name);
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    // -j: the logs' names without the folders above them; the paths are absolute, never options.
    process.start(zip, QStringList{QStringLiteral("-q"), QStringLiteral("-j"), archive} + logs);
    int status = -1;
    if (process.waitForStarted() && process.waitForFinished(kToolTimeoutMs) &&
        process.exitStatus() == QProcess::NormalExit)
        status = process.exitCode();
    if (status != 0) {
        VMR_LOG_ERROR(Application, "Archive task failed with status %d", status);
        QFile::remove(archive);
        return {};
    }
    std::lock_guard lock(dataMutex_);
    crashLogNames_ << archive;
    temporaryFiles_ << archive;
    return archive;
}

QString Collector::ensureFolder()
{
    std::lock_guard lock(dataMutex_);
    if (folder_.isEmpty()) {
        folder_ = StandardPaths::makeUniquePrivateFolder(QStringLiteral("diagnostics"));
        profilePath_ = folder_ + u'/' + kProfileName;
        temporaryFiles_ << profilePath_;
    }
    return folder_;
}

void Collector::main()
{
    fireStartedEvent();
    ensureFolder();
    {
        QFile profile(filename());
        if (!profile.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            setErrorText(stringWithFormat("Cannot write the system profile %@: %@", filename(), profile.errorString()));
            return;
        }
    }
    for (const ProfileTool& tool : std::as_const(tools_)) {
        if (isCancelled())
            return;
        dumpTypeToFile(tool);
    }

    if (!bundleID_.isEmpty()) {
        if (!isPlainIdentifier(bundleID_)) {
            VMR_LOG_WARN(Application, "Ignoring the product identifier %@: not a plain name", bundleID_);
        } else {
            const QString prefs = StandardPaths::preferencesDirectory() + u'/' + stringWithFormat("%@.plist", bundleID_);
            if (QFileInfo(prefs).isFile()) {
                std::lock_guard lock(dataMutex_);
                crashLogNames_ << prefs;
            }
        }
    }
    {
        std::lock_guard lock(dataMutex_);
        crashLogNames_ << profilePath_;
    }
    const QString login = StandardPaths::loginName();
    scanCrashLogsForProduct(productName_, systemCrashFolder_, QStringLiteral("System_CrashReporter_Logs_") + login);
    scanCrashLogsForProduct(productName_, userCrashFolder_, QStringLiteral("User_CrashReporter_Logs_") + login);
    setOperationSucceeded(!isCancelled());
}
