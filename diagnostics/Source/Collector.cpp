/*
 * Gathers the material for a support ticket: a text profile of the machine, a redacted copy of the
 * product's preferences, and the crash logs, zipped where possible. main() runs the steps in turn
 * and the helpers append their results to crashLogNames_, the list of paths to attach. What is
 * made along the way goes into one private folder, created on demand, and is noted in
 * temporaryFiles_ for later deletion. The result fields are shared with other threads through
 * dataMutex_, which the helpers take for short stretches and release before calling one another.
 */
#include "Collector.h"

#include "CrashLogs.h"
#include "Format.h"
#include "InstalledProducts.h"
#include "Log.h"
#include "PreferencesRedaction.h"
#include "StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

// A tool that has not answered by then is stuck (a hung bus or device); the profile goes on.
constexpr int kToolTimeoutMs = 30000;

const QString kProfileName = QStringLiteral("System_Profile.text");

QProcessEnvironment toolEnvironment()
{
    // English, stable output for the support staff and for the summary keys.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL overrides LANG and the other LC_ variables, so the user's own locale cannot change
    // the output.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

} // namespace

Collector::Collector(OperationWithFlagDelegate* delegate, const QString& productName, const QString& bundleID)
    : OperationWithFlag(delegate), productName_(productName), bundleID_(bundleID), tools_(defaultProfileTools()),
      systemCrashFolder_(QStringLiteral("/var/crash"))
{
}

// The order matters: the worker is told to stop, the delegate is detached so that it gets no more
// events, and only once main() has ended are the files deleted. Deleting earlier would let the
// worker create files after the clean-up.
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

// This and the setters below write without the lock, and main() reads the values without it, so
// call them before the operation starts.
void Collector::setProfileTools(const QList<ProfileTool>& tools) { tools_ = tools; }

void Collector::setSystemCrashFolder(const QString& folder) { systemCrashFolder_ = folder; }

void Collector::setCoredumpToolPath(const QString& path) { coredumpToolPath_ = path; }

void Collector::setZipToolPath(const QString& path) { zipToolPath_ = path; }

QString Collector::tool(const QString& setting, const QString& name)
{
    // An empty setting means a search of the PATH. A setting that does not name an executable file
    // gives an empty result, with no fallback to the PATH, so callers treat the tool as absent.
    if (setting.isEmpty())
        return QStandardPaths::findExecutable(name);
    const QFileInfo info(setting);
    return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
}

// Locked, like the getters below, because main() fills these fields while other threads may ask
// for them. Empty until ensureFolder() has run.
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

// Clearing the list and folder_ makes a second call harmless. Paths already handed out, in
// crashLogNames_ or by filename(), name deleted files afterwards.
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

// Appends one section to the profile, which main() must have created. A missing tool leaves no
// section; one that fails to start, crashes or is killed leaves a section with status -1, for
// example "(uname -a ended with status -1)".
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
    // A tool that reads its input gets end of file at once instead of waiting for someone to type.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, tool.arguments);
    int status = -1;
    QByteArray output;
    if (process.waitForStarted()) {
        // Cancelling is not noticed during this wait, only between tools, so the destructor may be
        // held up for as long as one tool is allowed to run.
        if (!process.waitForFinished(kToolTimeoutMs)) {
            process.kill();
            process.waitForFinished();
        }
        // Output written before a timeout is kept. Only standard output is read; error text does
        // not reach the profile.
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

// Returns the archive's path, or an empty string if there was nothing to pack, no zip tool, or a
// failed run. Without a zip tool the logs themselves are listed for attaching, but not as
// temporary, since they may be the user's own files.
QString Collector::archiveCrashLogs(const QStringList& logs, const QString& name)
{
    if (logs.isEmpty())
        return {};
    const QString zip = tool(zipToolPath_, QStringLiteral("zip"));
    if (zip.isEmpty()) {
        std::lock_guard lock(dataMutex_);
        crashLogNames_ << logs;
        return {};
    }
    // ensureFolder() takes dataMutex_ itself, so the lock here is taken only further down.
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
        // A failed run may leave a partial archive behind.
        QFile::remove(archive);
        return {};
    }
    std::lock_guard lock(dataMutex_);
    crashLogNames_ << archive;
    temporaryFiles_ << archive;
    return archive;
}

// Creates the folder on the first call and returns the same one afterwards. The profile's path is
// fixed and registered for deletion here, before the file exists. Do not call it with dataMutex_
// held.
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
        // NewOnly fails if the file already exists; each tool then reopens it to append. Returning
        // here skips setOperationSucceeded().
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

    // The product as installed here: its version, and its program for the system's crash records.
    std::optional<InstalledProduct> installed;
    // The identifier wins over the name when both are given.
    if (!bundleID_.isEmpty())
        installed = InstalledProducts::withIdentifier(bundleID_);
    else if (!productName_.isEmpty())
        installed = InstalledProducts::withName(productName_);
    if (installed) {
        std::lock_guard lock(dataMutex_);
        productVersion_ = installed->version;
    }
    // The product's settings file is named after its identifier unless the product says otherwise.
    if (!bundleID_.isEmpty())
        addPreferences(installed ? installed->preferencesDomain : bundleID_);
    {
        std::lock_guard lock(dataMutex_);
        crashLogNames_ << profilePath_;
    }
    addCrashLogs(installed ? installed->executable : QString());
    // A cancel that arrives after the last tool does not stop the later steps, but the operation
    // then does not count as successful.
    setOperationSucceeded(!isCancelled());
}

void Collector::addPreferences(const QString& domain)
{
    // The domain becomes part of two file paths below, so it must not be able to lead out of their
    // folders.
    if (!InstalledProducts::isPlainName(domain)) {
        VMR_LOG_WARN(Application, "Ignoring the product identifier %@: not a plain name", domain);
        return;
    }
    const QString name = stringWithFormat("%@.plist", domain);
    const QString prefs = StandardPaths::preferencesDirectory() + u'/' + name;
    if (!QFileInfo(prefs).isFile())
        return;
    // The copy goes, never the file: the product's own settings hold its accounts' secrets.
    const QString copy = ensureFolder() + u'/' + name;
    QString error;
    if (!PreferencesRedaction::writeRedactedCopy(prefs, copy, &error)) {
        VMR_LOG_WARN(Application, "Not attaching the preferences %@: %@", prefs, error);
        return;
    }
    std::lock_guard lock(dataMutex_);
    crashLogNames_ << copy;
    temporaryFiles_ << copy;
}

void Collector::addCrashLogs(const QString& executable)
{
    const QString login = StandardPaths::loginName();
    const QString folder = ensureFolder();
    QStringList system;
    if (InstalledProducts::isPlainName(executable)) {
        system = CrashLogs::coredumpReports(tool(coredumpToolPath_, QStringLiteral("coredumpctl")), executable, folder);
        system += CrashLogs::apportReports(systemCrashFolder_, executable, folder);
        std::lock_guard lock(dataMutex_);
        // The reports are listed for deletion even when they also go into an archive. The lock
        // ends with this block, before archiveCrashLogs() takes it again.
        temporaryFiles_ << system;
    }
    archiveCrashLogs(system, QStringLiteral("System_CrashReporter_Logs_") + login);
    // The product's own logs are not added to temporaryFiles_: they are the user's originals, and
    // only their archive is deleted later.
    if (InstalledProducts::isPlainName(productName_))
        archiveCrashLogs(CrashLogs::newestLogs(CrashLogs::productCrashFolder(productName_)),
                         QStringLiteral("User_CrashReporter_Logs_") + login);
}
