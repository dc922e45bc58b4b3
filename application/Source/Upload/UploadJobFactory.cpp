/*
 * Turns folders on disk into upload services and services into upload jobs. An UploadJobFactory
 * built for a script folder launches the script to learn which fields it takes, and throws if the
 * folder does not qualify; the hosting service uses the same type but has no folder or script.
 * UploaderFactory builds these objects for the installed and the shipped folders, turning a
 * creation failure into a log line, so one bad folder costs only itself. DefaultScriptInstaller
 * copies shipped folders over to the installed ones, after which the caller has to list the
 * services again. Later, createUploadJobWith picks the kind of job from the kind of service.
 */
#include "UploadJobFactory.h"

#include "BundleResources.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSFileManager+NameForTempFile.h"
#include "PipedProcess.h"
#include "ScriptUploadJob.h"
#include "Format.h"
#include "UserDefaults.h"
#include "VMRHostingUploadJob.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

// The text is fixed at the first call, so a translation loaded afterwards has no effect. The menu
// item and the factory made in listServices share this string, which lets an upload find the
// service by name.
QString kVMRUploadServiceName()
{
    static const QString name = QCoreApplication::translate("UploaderFactory", "Tandrel Publish");
    return name;
}

namespace {

const QString kDiscoveryFailed = QStringLiteral("UploadDiscoveryFailed");

QString joined(const QString& a, const QString& b) { return stringWithFormat("%@/%@", a, b); }

// Names in directory order, without "." and "..".
QStringList entriesOf(const QString& folder, bool* ok = nullptr)
{
    // Through ok a caller can tell an unreadable folder from an empty one; both give an empty
    // list. The order is not sorted, so nothing may depend on it.
    QDir dir(folder);
    const bool readable = dir.exists() && dir.isReadable();
    if (ok)
        *ok = readable;
    if (!readable)
        return {};
    return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
}

// A script, or its folder, that another user could change would run that user's code as ours.
bool writableByOthers(const QString& path)
{
    // A path that cannot be examined counts as writable and is refused. For a file of the current
    // user, mode 0755 passes, while 0775 fails because the group may write.
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return true;
    // The application's own shipped services belong to root; the user's belong to the user.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
}

} // namespace

// For example, de_DE gives --list-categories=de-DE.
QString UploadJobFactory::categoriesOption(const QString& localeName)
{
    QString name = localeName;
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    return stringWithFormat("--list-categories=%@", name);
}

// For a script service, success means exactly one upload script was found and it answered the
// queries. The script is launched twice, and a third time when it has a category field and the
// caller wants the list, so building a factory is not cheap.
UploadJobFactory::UploadJobFactory(const QString& name, const QString& parent, bool retrieveCategories)
    : serviceName_(name)
{
    // The hosting service has no folder to look into; its script name and parameter levels stay as
    // they were initialised.
    if (isHostingService())
        return;
    const QString folder = joined(parent, name);
    for (const QString& entry : entriesOf(folder)) {
        const QString path = joined(folder, entry);
        if (entry.startsWith(QLatin1String("glmhd-upload"))) {
            if (!scriptName_.isEmpty())
                throw UploadServiceCreationException(kDiscoveryFailed, QStringLiteral("Found more than one glmhd-upload script"));
            // Must come before the first launch below, since asking the script for its fields
            // already runs it. The folder counts too: whoever can write there can swap the file.
            if (writableByOthers(path) || writableByOthers(folder))
                throw UploadServiceCreationException(
                    kDiscoveryFailed, stringWithFormat("Refusing %@: other users can change the script or its folder", path));
            setParameterSupport(path, QStringLiteral("--list-requirements"), 2);
            // Asked second, so a letter named in both replies ends with level 1. Fields named in
            // neither keep their initial value.
            setParameterSupport(path, QStringLiteral("--list-options"), 1);
            // Only known after the two replies above, so the category query cannot move further
            // up.
            if (category != 0 && retrieveCategories) {
                setCategories(scriptWithReply(path, categoriesOption(QLocale().name())));
                categoriesFetched_ = true;
            }
            scriptName_ = path;
        } else if (entry.startsWith(QLatin1String("icon"))) {
            serviceIcon_ = path;
        }
    }
    if (scriptName_.isEmpty())
        throw UploadServiceCreationException(kDiscoveryFailed, QStringLiteral("Directory did not contain an glmhd-upload script"));
}

// Runs the script with this single argument and returns its output as UTF-8 text. A failed launch
// and a nonzero exit code both throw, which makes the constructor give up on the service.
QString UploadJobFactory::scriptWithReply(const QString& script, const QString& option)
{
    QByteArray output;
    int status = 0;
    QString error;
    if (!PipedProcess::run(script, {option}, &output, &status, &error))
        throw UploadServiceCreationException(kDiscoveryFailed,
                                             stringWithFormat("Launching %@ with %@ failed. Exception: %@", script, option, error));
    if (status != 0)
        throw UploadServiceCreationException(
            kDiscoveryFailed, stringWithFormat("Launching %@ with %@ failed. Task teminated with code: %ld", script, option, long(status)));
    const QString reply = QString::fromUtf8(output);
    VMR_LOG_VERBOSE(Application, "Launching script '%@' with args '%@'", script, option);
    VMR_LOG_VERBOSE(Application, "Reply was '%@'", reply);
    return reply;
}

void UploadJobFactory::setParameterSupport(const QString& script, const QString& option, int level)
{
    setParameterSupport(scriptWithReply(script, option), level);
}

// A reply of "utd" with level 2 sets username, title and description to 2 and leaves the others
// alone. The letters are looked for anywhere in the reply, so extra words printed by a script
// would count as well.
void UploadJobFactory::setParameterSupport(const QString& reply, int level)
{
    const std::pair<QChar, int*> fields[] = {{u'u', &username}, {u'p', &password}, {u'z', &youtube_devkey}, {u't', &title},
                                             {u'c', &category}, {u'd', &description}, {u'k', &keywords}, {u'l', &location}};
    for (const auto& [letter, field] : fields)
        if (reply.contains(letter))
            *field = level;
}

// Replaces the earlier list. Lines are split at their first equals sign: "10=Music" gives "10" and
// "Music", and "a=b=c" gives "a" and "b=c". Lines without one, blank lines included, are skipped.
void UploadJobFactory::setCategories(const QString& reply)
{
    categories_.clear();
    for (const QString& raw : reply.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        categories_.append(UploadCategory(line.left(eq), line.mid(eq + 1)));
    }
    // The stable sort keeps entries that differ only in case in the order the script gave them.
    std::stable_sort(categories_.begin(), categories_.end(),
                     [](const UploadCategory& a, const UploadCategory& b) { return a.caseInsensitiveCompare(b) < 0; });
}

std::shared_ptr<UploadJob> UploadJobFactory::createUploadJobWith(const UploadJobDescription& description) const
{
    if (isHostingService()) {
        // The hosting job needs the recording itself, which only this kind of description carries,
        // so any other kind is rejected.
        const auto* media = dynamic_cast<const VMRMediaUploadJobDescription*>(&description);
        if (!media)
            throw VMRException(QStringLiteral("UnxpectedDescriptionType"),
                               stringWithFormat("Got an unexpected description. Wanted a VMRMediaUploadJobDescription but got a %@",
                                                QStringLiteral("UploadJobDescription")));
        return VMRHostingUploadJob::forRecording(media->recording);
    }
    QString key;
    // The stored developer key is read only when the description calls for one. A missing key
    // stops the upload here, before a job exists.
    if (description.youtube_devkey) {
        key = UserDefaults::standard().stringForKey(kUploadDeveloperKeyDefault);
        if (key.isEmpty())
            throw UploadJobCreationException(QStringLiteral("NotConfigured"),
                                             stringWithFormat("%@ needs a developer key, and none is set (the setting %@)",
                                                              serviceName_, kUploadDeveloperKeyDefault));
    }
    return std::make_shared<ScriptUploadJob>(scriptName_, serviceIcon_, description, key);
}

// ---- discovery ----

QString UploaderFactory::uploadScriptFolder()
{
    return stringWithFormat("%@/%@", NSApplicationIdentification::applicationSupportFolder(), QStringLiteral("Upload Scripts"));
}

// A non-empty environment variable replaces the bundle's folder entirely; the two are not merged.
QString UploaderFactory::shippedScriptFolder()
{
    const QByteArray env = qgetenv("GLIMTRA_UPLOAD_SCRIPTS");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return BundleResources::mainBundleResourcePath() + QStringLiteral("/Upload Scripts");
}

// Lists what is installed now, running the scripts as it goes. Unreadable folders are logged and
// not thrown.
UploadServiceList UploaderFactory::listServices()
{
    UploadServiceList services;
    const QString folder = uploadScriptFolder();
    bool readable = false;
    const QStringList entries = entriesOf(folder, &readable);
    // The hosting service does not depend on the folder: it is offered even when the folder is
    // missing or cannot be read.
    if (!readable)
        VMR_LOG_ERROR(Application, "Service discovery not performed, error %@", stringWithFormat("cannot read %@", folder));
    for (const QString& entry : entries) {
        const QString path = joined(folder, entry);
        VMR_LOG_INFO(Application, "Is %@ a service at %@?", entry, path);
        const QFileInfo info(path);
        // Links are left out even when they point to a folder; only real folders are considered.
        if (info.isSymLink() || !info.isDir())
            continue;
        try {
            services.append(std::make_shared<UploadJobFactory>(entry, folder, true));
        } catch (const UploadServiceCreationException& e) {
            VMR_LOG_ERROR(Application, "Failed to construct service name %@ because: %@", entry, e.reason());
        }
    }
    // Added last and unconditionally, so the returned list has at least this entry.
    services.append(std::make_shared<UploadJobFactory>(kVMRUploadServiceName(), QString(), false));
    return services;
}

// Returns null for a path that is not a folder, for a dot name, and for a folder whose factory
// cannot be built. Categories are not fetched, which saves a launch for services that are merely
// being considered for installation.
std::shared_ptr<const UploadJobFactory> UploaderFactory::isInstallableService(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isDir())
        return nullptr;
    const QString name = info.fileName();
    if (name.startsWith(QLatin1Char('.'))) {
        VMR_LOG_INFO(Application, "Skipping service named: %@", name);
        return nullptr;
    }
    try {
        return std::make_shared<UploadJobFactory>(name, info.absolutePath(), false);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Couldn't instantiate the service %@, %@", path, QString::fromUtf8(e.what()));
        return nullptr;
    }
}

// A missing or unreadable shipped folder gives an empty list, so updateScripts then has nothing to
// install.
UploadServiceList UploaderFactory::availableServices()
{
    UploadServiceList services;
    const QString folder = shippedScriptFolder();
    for (const QString& entry : entriesOf(folder)) {
        try {
            if (auto service = isInstallableService(joined(folder, entry)))
                services.append(service);
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Service %@ threw an exception, %@ - assuming not runnable", entry, QString::fromUtf8(e.what()));
        }
    }
    return services;
}

// Builds a fresh object from the installed folder without consulting the discovered list. The
// constructor's exception reaches the caller if the folder does not qualify.
std::shared_ptr<const UploadJobFactory> UploaderFactory::uploadJobFactoryForName(const QString& name)
{
    return std::make_shared<UploadJobFactory>(name, uploadScriptFolder(), false);
}

// ---- shipped services ----

void DefaultScriptInstaller::checkAndUpdateScript(const UploadJobFactory& installed)
{
    // Nothing to compare for a service without a script, such as the hosting service.
    if (installed.scriptName().isEmpty())
        return;
    const QString shippedFolder = UploaderFactory::shippedScriptFolder() + QLatin1Char('/') + installed.serviceName();
    // The shipped counterpart is found by folder and file name; if either differs, no update takes
    // place.
    const QString shipped = shippedFolder + QLatin1Char('/') + QFileInfo(installed.scriptName()).fileName();
    const QFileInfo shippedInfo(shipped);
    if (!shippedInfo.exists())
        return;
    const QFileInfo installedInfo(installed.scriptName());
    // Positive when the shipped file is newer: installed at 10:00 and shipped at 10:05 gives
    // 300000. Equal times install nothing, and since the copy keeps the file times, the next check
    // finds them equal.
    if (installedInfo.lastModified().msecsTo(shippedInfo.lastModified()) > 0) {
        VMR_LOG_INFO(Application, "We have a later version of %@.  Installing...", installed.scriptName());
        installScript(shipped, QString(), installed.serviceName());
    }
}

// Copies the whole folder around the script, not just the script file. The copy is named after the
// source folder, so name has to match that folder's name.
void DefaultScriptInstaller::installScript(const QString& script, const QString& icon, const QString& name)
{
    (void)icon; // the icon travels with its folder
    const QString folder = UploaderFactory::uploadScriptFolder();
    const QString destination = folder + QLatin1Char('/') + name;
    NSFileManagerNameForTempFile::ensureDirectoryExists(destination);
    VMR_LOG_INFO(Application, "Installing %@ script to %@", name, destination);
    // rsync copies the service folder under its own name, keeping times and modes, and leaves
    // files that only the installed folder has.
    QByteArray output;
    int status = 0;
    QString error;
    // Without a trailing slash rsync creates the folder itself inside the target; with one it
    // would spill the contents straight into the scripts folder.
    const QString source = QFileInfo(script).absolutePath();
    // The double dash ends the options, so what follows is taken as paths. If rsync cannot be
    // launched, status becomes 127 and the check below throws as it does for a failed copy.
    if (!PipedProcess::run(QStringLiteral("/usr/bin/rsync"), {QStringLiteral("-a"), QStringLiteral("--"), source, folder}, &output,
                           &status, &error))
        status = 127;
    if (status != 0)
        throw VMRException(QStringLiteral("Installer"), stringWithFormat("Unable to copy %@, terminated with result %ld", name, long(status)));
}
