/*
 * Brings the user to support in one of two ways: it starts the diagnostics tool with the product's
 * name, versions and a window snapshot, or, without the tool, downloads a property list over https
 * and opens the page it names. The tool's path and the list's address are process-wide settings
 * behind one mutex, where empty stands for the default. Failures are mostly logged here and reach
 * the caller as an empty or false result. The same downloaded dictionary can be passed in to pick
 * lines out of a system profile.
 */
#include "Support.h"

#include "BundleResources.h"
#include "HttpRequest.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSWorkspace+VMR_Additions.h"
#include "PropertyList.h"
#include "StandardPaths.h"

#include <QBuffer>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QWidget>

#include <mutex>

namespace {

const QUrl kDefaultSupportDataURL(QStringLiteral("https://www.velmarook.com/store/support.info.plist"));
// The list is a few kilobytes; anything far larger is not it.
constexpr qsizetype kMaximumSupportDataSize = 1024 * 1024;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTotalTimeoutSeconds = 20;

// Guards both settings below; the getters return copies, so no caller holds a reference past the
// lock.
std::mutex settingsMutex;
QUrl supportURLSetting;
QString diagnosticsSetting;

// Blocks the calling thread until the reply is in or has failed. The reason is written to why,
// which must not be null, only on failure.
std::optional<QByteArray> fetchOverHttps(const QUrl& url, QString* why)
{
    HttpRequest request(url);
    request.setFollowRedirects(5);
    request.setConnectTimeout(kConnectTimeoutSeconds);
    request.setTimeoutMs(kTotalTimeoutSeconds * 1000);
    request.setFailOnHttpError(true);
    request.setReplyLimit(kMaximumSupportDataSize);
    const HttpReply reply = request.perform();
    if (!reply.completed()) {
        *why = reply.error;
        return std::nullopt;
    }
    return reply.body;
}

} // namespace

QUrl Support::supportDataURL()
{
    std::lock_guard lock(settingsMutex);
    return supportURLSetting.isEmpty() ? kDefaultSupportDataURL : supportURLSetting;
}

// The address is stored unchecked; supportData() tests its scheme each time it is used.
void Support::setSupportDataURL(const QUrl& url)
{
    std::lock_guard lock(settingsMutex);
    supportURLSetting = url;
}

void Support::setCertificateAuthorityFile(const QString& path)
{
    HttpRequest::setDefaultCertificateAuthorityFile(path);
}

QString Support::certificateAuthorityFile()
{
    return HttpRequest::defaultCertificateAuthorityFile();
}

QString Support::diagnosticsToolPath()
{
    std::lock_guard lock(settingsMutex);
    return diagnosticsSetting.isEmpty() ? BundleResources::auxiliaryExecutablePath(QStringLiteral("VMRDiagnostics"))
                                        : diagnosticsSetting;
}

void Support::setDiagnosticsToolPath(const QString& path)
{
    std::lock_guard lock(settingsMutex);
    diagnosticsSetting = path;
}

QImage Support::createImageFromView(QWidget* view)
{
    if (!view)
        return {};
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, so whatever the widget leaves unpainted would
    // otherwise show garbage.
    image.fill(Qt::transparent);
    view->render(&image);
    return image;
}

QString Support::snapshotOfView(QWidget* view)
{
    QString why;
    const QString desktop = StandardPaths::makeDesktopDirectory(&why);
    if (desktop.isEmpty()) {
        VMR_LOG_ERROR(Shared, "Unable to write the window snapshot: %@", why);
        return {};
    }
    const QString path = desktop + u'/' + stringWithFormat("%@_screenshot.png", NSApplicationIdentification::applicationName());
    const QImage image = createImageFromView(view);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // save leaves an earlier snapshot untouched.
    QSaveFile file(path);
    // The order matters: a null image (no view, or one of zero size) stops before any file is
    // opened, and commit() comes last, once the whole PNG has been written.
    if (image.isNull() || !file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG", 100) || !file.commit()) {
        VMR_LOG_ERROR(Shared, "Unable to write the window snapshot to %@: %@", path, file.errorString());
        return {};
    }
    return path;
}

std::optional<QVariantMap> Support::supportData()
{
    const QUrl url = supportDataURL();
    if (url.scheme() != QLatin1String("https")) {
        VMR_LOG_ERROR(Shared, "Refusing to read the support information from %@: not an https address", url.toString());
        return std::nullopt;
    }
    QString why;
    const auto body = fetchOverHttps(url, &why);
    if (!body) {
        VMR_LOG_ERROR(Shared, "Unable to read the support information from %@: %@", url.toString(), why);
        return std::nullopt;
    }
    const QVariant plist = PropertyList::fromData(*body, &why);
    // The top level must be a dictionary; an array, a string or an invalid variant ends here.
    if (plist.metaType().id() != QMetaType::QVariantMap) {
        VMR_LOG_ERROR(Shared, "The support information from %@ is not a dictionary: %@", url.toString(), why);
        return std::nullopt;
    }
    return plist.toMap();
}

bool Support::vmrDiagnosticsIsPresent()
{
    const QFileInfo info(diagnosticsToolPath());
    // Directories usually carry the execute bit too, hence the test for a regular file.
    return info.isFile() && info.isExecutable();
}

bool Support::kickOffSupportTicket(QWidget* window)
{
    const QVariantMap bundle = NSApplicationIdentification::mainBundleInfo();
    const QString shortVersion = bundle.value(QStringLiteral("CFBundleShortVersionString")).toString();
    const QString longVersion = bundle.value(QStringLiteral("CFBundleVersion")).toString();
    const QString name = bundle.value(QStringLiteral("CFBundleName")).toString();
    if (vmrDiagnosticsIsPresent()) {
        // The snapshot is optional: if it cannot be written the tool still starts, just without
        // "-imagePath".
        const QString image = window ? snapshotOfView(window) : QString();
        QStringList args{QStringLiteral("-productName"), name,        QStringLiteral("-shortVersion"),
                         shortVersion,                   QStringLiteral("-longVersion"), longVersion};
        if (!image.isEmpty())
            args << QStringLiteral("-imagePath") << image;
        // The detached tool outlives this process, and true means only that it was launched. If
        // the launch fails, the fallback page is not tried.
        if (!QProcess::startDetached(diagnosticsToolPath(), args)) {
            VMR_LOG_ERROR(Shared, "Unable to start the diagnostics tool %@", diagnosticsToolPath());
            return false;
        }
        return true;
    }
    const auto data = supportData();
    if (!data)
        return false;
    const QUrl fallback(data->value(QStringLiteral("fallbackURL")).toString());
    if (fallback.scheme() != QLatin1String("https") || fallback.host().isEmpty()) {
        // A list without the key is no error and is not logged; only an address that was refused
        // is.
        if (data->contains(QStringLiteral("fallbackURL")))
            VMR_LOG_ERROR(Shared, "Refusing to open the support fallback %@: not an https address", fallback.toString());
        return false;
    }
    // No failure call is passed, so a browser that fails after the start is not reported to the
    // caller.
    return NSWorkspaceVMRAdditions::openURL(fallback);
}

QString Support::extractSummaryFrom(const QString& profile, const QVariantMap& supportData)
{
    // Only a missing entry gives the whole profile back; an entry that is present but empty
    // matches nothing and yields an empty summary.
    if (!supportData.contains(QStringLiteral("systemProfilerKeys")))
        return profile;
    const QVariantList keys = supportData.value(QStringLiteral("systemProfilerKeys")).toList();
    QString summary;
    for (const QString& raw : profile.split(u'\n')) {
        // Only the indentation is stripped; white space at the end of a line stays.
        qsizetype start = 0;
        while (start < raw.size() && raw.at(start).isSpace())
            ++start;
        const QString line = raw.mid(start);
        if (line.isEmpty())
            continue;
        for (const QVariant& key : keys) {
            // The key may stand anywhere in the line. With the keys "Model Name" and "Name", the
            // line "  Model Name: X" matches both and is added twice, as "Model Name: X".
            if (line.contains(stringWithFormat("%@: ", key.toString()))) {
                summary += line;
                summary += u'\n';
            }
        }
    }
    return summary;
}
