// The storage upload of the media-server client: the target request, the multipart form POST to
// the storage service, progress, stalls and cancels.

#include "VMRUploader.h"

#include "Format.h"
#include "HttpRequest.h"
#include "Log.h"
#include "StoreHTTPPoster.h"
#include "Threads.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QUrl>

namespace {

const QString kUploadErrorDescription = QStringLiteral("Unable to upload the video");
// A refusal is a short document; more than that is not kept.
constexpr qsizetype kKeptReplySize = 64 * 1024;

} // namespace

QMap<QString, QString> VMRUploader::proxyEnvironment()
{
    // proxyFor reads nothing but the map it is handed, so this copy of the process environment is
    // its whole input.
    QMap<QString, QString> env;
    const auto e = QProcessEnvironment::systemEnvironment();
    for (const QString& k : e.keys())
        env.insert(k, e.value(k));
    return env;
}

// Picks the proxy for one host; an empty result means a direct connection. Loopback hosts and
// no_proxy matches go direct before a proxy variable is looked at. After that the first non-empty
// value wins: the variable for the scheme, then all_proxy, then socks_proxy. socks5 is written on
// every path, so the pointer must not be null.
QString VMRUploader::proxyFor(const QString& host, bool https, const QMap<QString, QString>& env, bool* socks5)
{
    *socks5 = false;
    // host may carry a port, and the made-up scheme lets QUrl split it off: "localhost:8080" gives
    // "localhost".
    if (StoreHTTPPoster::isLoopbackHost(QUrl(QStringLiteral("x://") + host).host()))
        return {};
    // The lower-case name wins and the upper-case one is the fallback. An empty lower-case
    // variable counts as unset.
    auto get = [&env](const char* name) {
        const QString lower = QString::fromLatin1(name);
        const QString v = env.value(lower);
        return v.isEmpty() ? env.value(lower.toUpper()) : v;
    };
    const QString noProxy = get("no_proxy");
    const QString bare = QUrl(QStringLiteral("x://") + host).host();
    for (QString entry : noProxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        // The entry "b.c" matches "b.c" and "a.b.c" but not "ab.c", because the suffix is compared
        // with its leading dot. The entry ".b.c" matches "a.b.c" but not "b.c" itself.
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

// Runs the whole upload on the calling thread: local checks first, then the s3_target_for command,
// then the transfer with the fields of its reply. mediaObjectFor must have succeeded before, since
// it sets the media key. Each early return tells the delegate of the failure, either directly or
// through the sendFailed argument.
void VMRUploader::uploadFile(const QString& path, const QString& extension)
{
    // The check has already filled error_, so just the notification is left to send.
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
    // A file of exactly kMaximumUploadSize still passes. The test comes before the target request,
    // so an oversized movie costs no round trip.
    if (info.size() > kMaximumUploadSize) {
        setErrorWithReason(kUploadErrorDescription,
                           stringWithFormat("The movie is %lld bytes; the publishing service takes movies of 5GB or less.", info.size()),
                           true, VMRUploaderObjectTooLarge);
        return;
    }
    // A cancel that comes after this point is kept, even before the transfer starts.
    shouldCancelUpload_ = false;
    // performActualUpload reads the file from this member, so it has to be set before upload() is
    // called.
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
    // error_ is set by now, by sendCommand when there was no usable reply or by this call when the
    // reply carried an error.
    if (commandWasUnsuccessful(QStringLiteral("s3_target_for"), reply, ok)) {
        sendUploadFailedNotification();
        return;
    }
    // The server may store the object under another name than the one asked for. Without
    // "obj_name" in the reply the present name stays.
    if (reply.contains(QStringLiteral("obj_name")))
        objectName_ = reply.value(QStringLiteral("obj_name")).toString();
    upload(reply);
}

// Stops at the first missing key and stores the error without notifying, because upload() sends
// the one failure notification itself. A key with an empty value counts as present.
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

// lastProgressDate_ is the time the present fraction was first seen, not the time of the last
// call. If the fraction stays at 0.5, the date stays too, and the upload is cancelled once more
// than kVMRUploaderTimeout whole seconds have passed. The first call of a transfer finds no date
// and just starts the clock.
void VMRUploader::checkForTimeout(double fraction)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (fraction == lastProgress_ && lastProgressDate_) {
        if (lastProgressDate_->secsTo(now) > kVMRUploaderTimeout) {
            // Stored before the cancel: upload() writes no error of its own for a cancelled
            // transfer, so this text is what the delegate finds.
            error_ = VMRError{VMRUploaderErrorDomain, -1,
                              {{kErrorDescriptionKey, stringWithFormat("Upload timed out (no progress received within %ds)", kVMRUploaderTimeout)}}};
            cancelUpload();
        }
    } else if (fraction != lastProgress_ || !lastProgressDate_) {
        lastProgressDate_ = now;
    }
    lastProgress_ = fraction;
}

// Returns 0 on success, -2 when the request could not be made, -3 when the storage service
// answered outside 200 to 299, and otherwise the transfer's own code. For -2 and -3 error_ is
// already filled in, and upload() relies on that. No path here reports the outcome to the
// delegate.
int VMRUploader::performActualUpload(const QVariantMap& target)
{
    if (!target.contains(QStringLiteral("policy"))) {
        VMR_LOG_ERROR(Uploader, "S3 param error: no policy");
        setErrorWithReason(QStringLiteral("No 'policy' defined for S3"), {}, false, VMRUploaderStorage);
        return -2;
    }
    // Read once, so that the URL, the loopback test and the proxy choice all concern the same host
    // even if the setting changes meanwhile.
    const QString host = mediaServerS3Host();
    if (host.isEmpty()) {
        setErrorWithReason(QStringLiteral("No storage service is configured"), {}, false, VMRUploaderStorage);
        return -2;
    }
    // The storage service is reached over https; plain http never leaves this machine.
    const bool loopback = StoreHTTPPoster::isLoopbackHost(QUrl(QStringLiteral("x://") + host).host());
    const QByteArray url = stringWithFormat(loopback ? "http://%@/" : "https://%@/", host).toUtf8();

    HttpRequest request{QUrl(QString::fromUtf8(url))};
    // S3 ignores form fields that follow the file, so these four must be added before it.
    for (const char* name : {"policy", "AWSAccessKeyId", "signature", "key"})
        request.addFormField(name, target.value(QString::fromLatin1(name)).toString().toUtf8());
    request.addFormFile("file", filepath_);
    bool socks5 = false;
    // "" = no proxy, not even the one the environment names.
    request.setProxy(proxyFor(host, !loopback, proxyEnvironment(), &socks5).toUtf8(), socks5);
    // The service may refuse a large movie before it is sent.
    request.setExpectContinue(true);
    request.setReplyLimit(kKeptReplySize, HttpRequest::Overflow::Truncate);
    // A server that takes the connection but never reads, or never answers, ends the transfer too.
    request.setConnectTimeout(kVMRUploaderTimeout);
    request.setStallTimeout(kVMRUploaderTimeout);
    request.setProgress([this](const HttpProgress& p) {
        // Read before the timeout check below, so a stall found in this call stops the transfer at
        // the next one.
        const bool stop = shouldCancelUpload();
        // A zero total would divide by zero. Until the first byte is out there is no fraction to
        // judge, and the request's own connect and stall limits cover that phase.
        if (p.uploadTotal > 0 && p.uploaded > 0) {
            const double fraction = double(p.uploaded) / double(p.uploadTotal);
            checkForTimeout(fraction);
            // Told here, on the uploading thread: a call posted to the main thread could outlive
            // the delegate. The delegate brings the value to the main thread itself.
            if (auto* d = delegate())
                d->updateUploadProgressAsNumber(fraction);
        }
        return !stop;
    });
    // Both are cleared for each transfer; otherwise a second upload would measure its stall from
    // the first one's last progress.
    lastProgress_ = 0;
    lastProgressDate_.reset();

    // Catches a cancel that arrived while the target request was under way, before a connection to
    // the storage service is opened.
    if (shouldCancelUpload_)
        return HttpReply::kCancelledCode;
    const HttpReply reply = request.perform();
    lastStatus_ = reply.status;
    if (reply.outcome == HttpReply::Refused) {
        setErrorWithReason(QStringLiteral("Error publishing media to velmarook Tandrel."), reply.error, false, VMRUploaderStorage);
        return -2;
    }
    // A finished exchange is not yet a success: a 403, for example, arrives completely and ends
    // here as -3. The body goes to the log, while the error carries just the status.
    if (reply.completed() && (reply.status < 200 || reply.status >= 300)) {
        VMR_LOG_ERROR(Uploader, "S3 Error: %@", QString::fromLatin1(reply.body));
        error_ = VMRError{VMRUploaderErrorDomain, -1,
                          {{kErrorDescriptionKey, QStringLiteral("Error publishing media to velmarook Tandrel.")},
                           {kErrorFailureReasonKey, stringWithFormat("The storage service answered %ld", reply.status)},
                           {VMRUploaderErrorType, VMRUploaderStorage}}};
        return -3;
    }
    return reply.code;
}

// The four codes in the switch have fixed texts and the rest come from HttpRequest. Zero, negative
// codes and codes HttpRequest does not know fall through to the sentence that names the number.
QString VMRUploader::curlCodeToDescription(int code)
{
    switch (code) {
    case 1: return QStringLiteral("Unsupported protocol");
    case 6: return QStringLiteral("Couldn't resolve host. The given remote host was not resolved.");
    case 7: return QStringLiteral("Failed to connect() to host or proxy.");
    case 28: return QStringLiteral("Operation timeout. The specified time-out period was reached according to the conditions.");
    default: break;
    }
    const QString text = HttpRequest::describeCode(code);
    if (code > 0 && text != QLatin1String("Unknown error"))
        return text;
    return stringWithFormat("(unknown. We don't know what code %ld means)", long(code));
}

// Sends exactly one notification per call, finished or failed, which is why the helpers it calls
// store errors without notifying.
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
    // These three results keep the error already stored, such as the timeout text from
    // checkForTimeout. Writing a general one here would hide the real cause.
    if (result != HttpReply::kCancelledCode && result != -3 && result != -2)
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
