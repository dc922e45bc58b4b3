// The storage upload of the media-server client: the target request, the multipart form POST to
// the storage service through libcurl, progress, stalls and cancels.

#include "VMRUploader.h"

#include "Format.h"
#include "Log.h"
#include "StoreHTTPPoster.h"
#include "Threads.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QUrl>

#include <curl/curl.h>

namespace {

const QString kUploadErrorDescription = QStringLiteral("Unable to upload the video");

size_t appendReply(char* data, size_t size, size_t n, void* user)
{
    auto* buffer = static_cast<QByteArray*>(user);
    // A refusal is a short document; more than that is not kept.
    if (buffer->size() < 64 * 1024)
        buffer->append(data, qsizetype(size * n));
    return size * n;
}

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow)
{
    auto* uploader = static_cast<VMRUploader*>(user);
    if (!uploader)
        return 0;
    const int stop = uploader->shouldCancelUpload() ? 1 : 0;
    if (ulTotal > 0 && ulNow > 0) {
        const double fraction = double(ulNow) / double(ulTotal);
        uploader->checkForTimeout(fraction);
        // Told here, on the uploading thread: a call posted to the main thread could outlive the
        // delegate. The delegate brings the value to the main thread itself.
        if (auto* d = uploader->delegate())
            d->updateUploadProgressAsNumber(fraction);
    }
    return stop;
}

} // namespace

QMap<QString, QString> VMRUploader::proxyEnvironment()
{
    QMap<QString, QString> env;
    const auto e = QProcessEnvironment::systemEnvironment();
    for (const QString& k : e.keys())
        env.insert(k, e.value(k));
    return env;
}

QString VMRUploader::proxyFor(const QString& host, bool https, const QMap<QString, QString>& env, bool* socks5)
{
    *socks5 = false;
    if (StoreHTTPPoster::isLoopbackHost(QUrl(QStringLiteral("x://") + host).host()))
        return {};
    auto get = [&env](const char* name) {
        const QString lower = QString::fromLatin1(name);
        const QString v = env.value(lower);
        return v.isEmpty() ? env.value(lower.toUpper()) : v;
    };
    const QString noProxy = get("no_proxy");
    const QString bare = QUrl(QStringLiteral("x://") + host).host();
    for (QString entry : noProxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        if (entry == QLatin1String("*") || bare == entry || (entry.startsWith(QLatin1Char('.')) && bare.endsWith(entry))
            || bare.endsWith(QLatin1Char('.') + entry))
            return {};
    }
    QString proxy = get(https ? "https_proxy" : "http_proxy");
    if (proxy.isEmpty())
        proxy = get("all_proxy");
    if (proxy.isEmpty()) {
        // Desktop settings give a SOCKS proxy as host:port alone.
        proxy = get("socks_proxy");
        if (proxy.isEmpty())
            return {};
        if (!proxy.contains(QStringLiteral("://")))
            proxy = QStringLiteral("socks5://") + proxy;
    }
    if (proxy.startsWith(QLatin1String("socks"))) {
        *socks5 = true;
        // Names are resolved by the proxy, as with a desktop SOCKS setting.
        if (proxy.startsWith(QLatin1String("socks5://")) || proxy.startsWith(QLatin1String("socks://")))
            proxy = QStringLiteral("socks5h://") + proxy.mid(proxy.indexOf(QStringLiteral("://")) + 3);
    }
    return proxy;
}

void VMRUploader::uploadFile(const QString& path, const QString& extension)
{
    if (!usernameAndPasswordValid()) {
        sendUploadFailedNotification();
        return;
    }
    if (mediaKey_.isEmpty()) {
        setInternalError(kUploadErrorDescription, QStringLiteral("No media key is set on the object. Cannot upload until mediaObjectfor done first."), true);
        return;
    }
    if (path.isEmpty()) {
        setErrorWithReason(kUploadErrorDescription, QStringLiteral("Invalid file path specified"), true, VMRUploaderInvalidFile);
        return;
    }
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || !info.isReadable()) {
        setErrorWithReason(kUploadErrorDescription,
                           stringWithFormat("Cannot get attributes for file. Error: %@", QStringLiteral("No such readable file: ") + path), true,
                           VMRUploaderInvalidFile);
        return;
    }
    if (info.size() > kMaximumUploadSize) {
        setErrorWithReason(kUploadErrorDescription,
                           stringWithFormat("The movie is %lld bytes; the publishing service takes movies of 5GB or less.", info.size()),
                           true, VMRUploaderObjectTooLarge);
        return;
    }
    // A cancel that comes after this point is kept, even before the transfer starts.
    shouldCancelUpload_ = false;
    filepath_ = path;
    bool ok = false;
    const auto reply = sendCommand(QStringLiteral("s3_target_for"),
                                   {{QStringLiteral("username"), publishName_},
                                    {QStringLiteral("password"), password_},
                                    {QStringLiteral("key"), mediaKey_},
                                    {QStringLiteral("replace_if_necessary"), QStringLiteral("1")},
                                    {QStringLiteral("extension"), extension},
                                    {QStringLiteral("obj_size"), QString::number(info.size())}},
                                   true, &ok);
    if (commandWasUnsuccessful(QStringLiteral("s3_target_for"), reply, ok)) {
        sendUploadFailedNotification();
        return;
    }
    if (reply.contains(QStringLiteral("obj_name")))
        objectName_ = reply.value(QStringLiteral("obj_name")).toString();
    upload(reply);
}

bool VMRUploader::checkKeysExist(const QStringList& keys, const QVariantMap& within)
{
    for (const QString& k : keys) {
        if (!within.contains(k)) {
            setInternalError(stringWithFormat("The key '%@' does not exist in the upload parameters", k), {}, false);
            return false;
        }
    }
    return true;
}

void VMRUploader::checkForTimeout(double fraction)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (fraction == lastProgress_ && lastProgressDate_) {
        if (lastProgressDate_->secsTo(now) > kVMRUploaderTimeout) {
            error_ = VMRError{VMRUploaderErrorDomain, -1,
                              {{kErrorDescriptionKey, stringWithFormat("Upload timed out (no progress received within %ds)", kVMRUploaderTimeout)}}};
            cancelUpload();
        }
    } else if (fraction != lastProgress_ || !lastProgressDate_) {
        lastProgressDate_ = now;
    }
    lastProgress_ = fraction;
}

int VMRUploader::performActualUpload(const QVariantMap& target)
{
    if (!target.contains(QStringLiteral("policy"))) {
        VMR_LOG_ERROR(Uploader, "S3 param error: no policy");
        setErrorWithReason(QStringLiteral("No 'policy' defined for S3"), {}, false, VMRUploaderStorage);
        return -2;
    }
    const QString host = mediaServerS3Host();
    if (host.isEmpty()) {
        setErrorWithReason(QStringLiteral("No storage service is configured"), {}, false, VMRUploaderStorage);
        return -2;
    }
    // The storage service is reached over https; plain http never leaves this machine.
    const bool loopback = StoreHTTPPoster::isLoopbackHost(QUrl(QStringLiteral("x://") + host).host());
    const QByteArray url = stringWithFormat(loopback ? "http://%@/" : "https://%@/", host).toUtf8();

    CURL* curl = curl_easy_init();
    if (!curl)
        return -2;
    curl_mime* form = curl_mime_init(curl);
    for (const char* name : {"policy", "AWSAccessKeyId", "signature", "key"}) {
        const QByteArray value = target.value(QString::fromLatin1(name)).toString().toUtf8();
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, name);
        curl_mime_data(part, value.constData(), size_t(value.size()));
    }
    const QByteArray file = filepath_.toLocal8Bit();
    curl_mimepart* filePart = curl_mime_addpart(form);
    curl_mime_name(filePart, "file");
    curl_mime_filedata(filePart, file.constData());

    bool socks5 = false;
    const QByteArray proxy = proxyFor(host, !loopback, proxyEnvironment(), &socks5).toUtf8();
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.constData()); // "" = no proxy, not even libcurl's own pick
    if (socks5)
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, long(CURLPROXY_SOCKS5_HOSTNAME));

    QByteArray replyBody;
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &replyBody);
    // A server that takes the connection but never reads, or never answers, ends the transfer too.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(kVMRUploaderTimeout));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(kVMRUploaderTimeout));
    lastProgress_ = 0;
    lastProgressDate_.reset();

    int result = CURLE_ABORTED_BY_CALLBACK;
    if (!shouldCancelUpload_)
        result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    lastStatus_ = status;
    if (result == CURLE_OK && (status < 200 || status >= 300)) {
        VMR_LOG_ERROR(Uploader, "S3 Error: %@", QString::fromLatin1(replyBody));
        error_ = VMRError{VMRUploaderErrorDomain, -1,
                          {{kErrorDescriptionKey, QStringLiteral("Error publishing media to velmarook Tandrel.")},
                           {kErrorFailureReasonKey, stringWithFormat("The storage service answered %ld", status)},
                           {VMRUploaderErrorType, VMRUploaderStorage}}};
        result = -3;
    }
    curl_mime_free(form);
    curl_easy_cleanup(curl);
    return result;
}

QString VMRUploader::curlCodeToDescription(int code)
{
    switch (code) {
    case 1: return QStringLiteral("Unsupported protocol");
    case 6: return QStringLiteral("Couldn't resolve host. The given remote host was not resolved.");
    case 7: return QStringLiteral("Failed to connect() to host or proxy.");
    case 28: return QStringLiteral("Operation timeout. The specified time-out period was reached according to the conditions.");
    default: break;
    }
    const char* text = curl_easy_strerror(CURLcode(code));
    if (code > 0 && code < CURL_LAST && text && QByteArray(text) != "Unknown error")
        return QString::fromUtf8(text);
    return stringWithFormat("(unknown. We don't know what code %ld means)", long(code));
}

void VMRUploader::upload(const QVariantMap& target)
{
    if (!checkKeysExist({QStringLiteral("policy"), QStringLiteral("AWSAccessKeyId"), QStringLiteral("signature"), QStringLiteral("key")},
                        target)) {
        sendUploadFailedNotification();
        return;
    }
    const int result = performActualUpload(target);
    if (result == 0) {
        sendUploadedNotification();
        return;
    }
    if (result != CURLE_ABORTED_BY_CALLBACK && result != -3 && result != -2)
        setInternalError(stringWithFormat("CURL returned error code %d. %@", result, curlCodeToDescription(result)), {}, false);
    sendUploadFailedNotification();
}

void VMRUploader::sendUploadedNotification()
{
    // On the uploading thread, like the failures: the caller reads the outcome as soon as the call
    // returns, and a posted call could outlive the uploader.
    if (delegate_)
        delegate_->uploadFinished(this);
}
