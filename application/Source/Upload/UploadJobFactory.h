#pragma once
// Upload services: every folder of the user's upload-scripts folder ("<application support>/
// Upload Scripts/<service>/") holds one script, "glmhd-upload*", that publishes a movie
// somewhere, and optionally an "icon*" picture; the built-in hosting service (kVMRUploadServiceName)
// is reached through the hosting framework instead. This header holds a service (UploadJobFactory),
// its categories, the description of one upload, the discovery of services (UploaderFactory) and
// the installation of the services shipped with the application (DefaultScriptInstaller).
//
// The script protocol. A script is run directly (no shell), its arguments as separate strings:
// - "--list-requirements" / "--list-options": the reply on standard output holds the letters of
//   the fields the service requires / accepts: u user name, p password, z developer key, t title,
//   c category, d description, k keywords, l location. Exit status 0, or the service is left out.
// - "--list-categories=<locale, e.g. en-US>": one "short=Long Name" per line.
// - an upload: "-u<user>", "--password-stdin" (the password is then the first line of standard
//   input, never on the command line), "-z<developer key>", "-t<title>", "-c<category>",
//   "-d<description>", "-k<keyword>" once per keyword, each only when it has a value, then "--"
//   and the movie's path. The script reports on standard output, one line each:
//   "Progress: <so far>/<total bytes>", "Error (<n>): <text>" (last line), or
//   "URL: <http(s) link>" (last line). A script that ends without either has failed.
// The script runs with its folder on PYTHONPATH. Scripts that other users can change are refused.
//
// Threads: discovery runs on the upload controller's discovery thread; a factory is not changed
// once built, so the main thread reads it without a lock.

#include "VMRException.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class Recording;
class UploadJob;

// The built-in hosting service's name in menus, the service list and comparisons.
QString kVMRUploadServiceName();
// The user default that holds the video site's developer key (empty by default: a service that
// needs the key is then not configured).
inline const QString kUploadDeveloperKeyDefault = QStringLiteral("uploadDeveloperKey");

class UploadServiceCreationException : public VMRException {
public:
    using VMRException::VMRException;
};
class UploadJobCreationException : public VMRException {
public:
    using VMRException::VMRException;
};

class UploadCategory {
public:
    UploadCategory(QString shortName, QString longName) : shortName_(std::move(shortName)), longName_(std::move(longName)) {}
    const QString& short_name() const { return shortName_; }
    const QString& long_name() const { return longName_; }
    QString description() const { return longName_; }
    int caseInsensitiveCompare(const UploadCategory& other) const
    {
        return longName_.compare(other.longName_, Qt::CaseInsensitive);
    }
    bool operator==(const UploadCategory&) const = default;

private:
    QString shortName_, longName_;
};

// What the upload sheet collected for one upload. A null string is "not given".
class UploadJobDescription {
public:
    virtual ~UploadJobDescription() = default;
    QString path, username, password, title, category, description;
    bool youtube_devkey = false;
    QStringList keywords;
    void addKeyword(const QString& word) { keywords.append(word); }
    QString keywordsAsString() const { return keywords.join(QLatin1Char(' ')); }
};

class UploadJobFactory {
public:
    // Builds the service of folder parent/name; throws UploadServiceCreationException. The hosting
    // service's name builds the hosting service (no folder).
    UploadJobFactory(const QString& name, const QString& parent, bool retrieveCategories = true);

    const QString& serviceName() const { return serviceName_; }
    const QString& scriptName() const { return scriptName_; }
    const QString& serviceIcon() const { return serviceIcon_; }
    bool isHostingService() const { return serviceName_ == kVMRUploadServiceName(); }
    // Field support: 0 not supported, 1 optional, 2 required.
    int username = 0, password = 0, youtube_devkey = 0, title = 0, category = 0, description = 0, keywords = 0,
        location = 0;
    // Sorted by long name; empty when not fetched.
    const QList<UploadCategory>& categories() const { return categories_; }
    bool categoriesFetched() const { return categoriesFetched_; }

    // The service's job for the description; throws UploadJobCreationException (and VMRException
    // "UnxpectedDescriptionType" for the hosting service given another description).
    std::shared_ptr<UploadJob> createUploadJobWith(const UploadJobDescription& description) const;

    // The reply of a capability query; throws UploadServiceCreationException.
    static QString scriptWithReply(const QString& script, const QString& option);
    // The letters of a reply set their fields to level.
    void setParameterSupport(const QString& reply, int level);
    void setCategories(const QString& reply);
    // "--list-categories=pt-BR" for the locale pt_BR.
    static QString categoriesOption(const QString& localeName);

private:
    void setParameterSupport(const QString& script, const QString& option, int level);

    QString serviceName_, scriptName_, serviceIcon_;
    QList<UploadCategory> categories_;
    bool categoriesFetched_ = false;
};

using UploadServiceList = QList<std::shared_ptr<const UploadJobFactory>>;

namespace UploaderFactory {
QString uploadScriptFolder();
// The shipped services' folder: $GLIMTRA_UPLOAD_SCRIPTS, else "Upload Scripts" in the
// application's resources.
QString shippedScriptFolder();
// Every usable script service of the upload-scripts folder, then the hosting service, always
// last (also when the folder cannot be read).
UploadServiceList listServices();
// The usable shipped services, categories not fetched.
UploadServiceList availableServices();
std::shared_ptr<const UploadJobFactory> isInstallableService(const QString& path);
std::shared_ptr<const UploadJobFactory> uploadJobFactoryForName(const QString& name);
} // namespace UploaderFactory

namespace DefaultScriptInstaller {
// Copies the shipped service again when its script is newer than the installed one.
void checkAndUpdateScript(const UploadJobFactory& installed);
// Copies the shipped service folder of script into the upload-scripts folder; throws "Installer".
void installScript(const QString& script, const QString& icon, const QString& name);
} // namespace DefaultScriptInstaller
