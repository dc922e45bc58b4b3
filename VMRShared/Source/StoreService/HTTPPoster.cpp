#include "HTTPPoster.h"
#include "VariantUtils.h"

#include "Log.h"
#include "NSString+Additions.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

// How often the wait looks at the transfer and at the thread's events: a reply is noticed at
// most this long after its last byte, and the caller's own events wait no longer than this.
constexpr int kSliceMs = 1000 / 30;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendReceived(char* data, size_t size, size_t count, void* target)
{
    static_cast<QByteArray*>(target)->append(data, qsizetype(size * count));
    return size * count;
}

// A key or file name goes between quotes in a part header: these would end the header early.
void checkHeaderText(const QString& text, const char* what)
{
    for (const QChar c : text) {
        if (c == u'\r' || c == u'\n' || c == u'"')
            throw VMRException(QStringLiteral("HTTPPoster"),
                               stringWithFormat("The form %s '%@' contains a line break or a double quote",
                                                what, text));
    }
}


QByteArray textPart(const QString& key, const QByteArray& content)
{
    return stringWithFormat("Content-Disposition: form-data; name=\"%@\"\r\n", key).toUtf8()
           + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + content;
}

// The URL as it may appear in messages and log lines: without a password.
QString shownURL(const QString& urlText)
{
    const QUrl url(urlText);
    return url.password().isEmpty() ? urlText : url.toString(QUrl::RemovePassword);
}

// Proxies serve the outside world; a loopback host is never reached through one.
QByteArray noProxyList()
{
    QByteArray env = qgetenv("no_proxy");
    if (env.isEmpty())
        env = qgetenv("NO_PROXY");
    if (env.trimmed() == "*")
        return "*";
    return env.isEmpty() ? QByteArray("localhost,127.0.0.1,::1") : env + ",localhost,127.0.0.1,::1";
}

QVariantMap errorReply(const QString& message)
{
    return {{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("message"), message}};
}

} // namespace

HTTPPoster::HTTPPoster() = default;

HTTPPoster::HTTPPoster(const QString& hostUrl) : host_(QUrl(hostUrl)) {}

HTTPPoster::~HTTPPoster() = default;

QByteArray HTTPPoster::generateFormData(const QVariantMap& values, const QString& boundary,
                                        QString* usedBoundary) const
{
    if (usedBoundary)
        *usedBoundary = boundary;
    if (boundary.isEmpty())
        return {};

    QList<QByteArray> parts;
    parts.reserve(values.size());
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString& key = it.key();
        const QVariant& value = it.value();
        checkHeaderText(key, "key");
        if (value.metaType().id() == QMetaType::QString) {
            parts.append(textPart(key, value.toString().toUtf8()));
        } else if (variantIsNumber(value)) {
            // Booleans read as numbers, the way the service has always received them.
            const QString text = value.metaType().id() == QMetaType::Bool ? QString::number(value.toBool() ? 1 : 0)
                                                                           : value.toString();
            parts.append(textPart(key, text.toUtf8()));
        } else if (value.metaType().id() == QMetaType::QUrl && value.toUrl().isLocalFile()) {
            const QString path = value.toUrl().toLocalFile();
            const QString name = QFileInfo(path).fileName();
            checkHeaderText(name, "file name");
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw VMRException(QStringLiteral("HTTPPoster"),
                                   stringWithFormat("Cannot read the form file %@: %@", path, file.errorString()));
            parts.append(stringWithFormat("Content-Disposition: form-data; name=\"%@\"; filename=\"%@\"\r\n", key, name)
                             .toUtf8()
                         + "Content-Type: application/octet-stream\r\n\r\n" + file.readAll());
        } else {
            vmr_consoleMessage(stringWithFormat("VMRCrashReporterError: formValues contained illegal object %@ of class %@",
                                                value, value.typeName() ? value.typeName() : "(null)"));
            parts.append(QByteArray());
        }
    }

    // A part that holds the boundary would end the form early for the receiver.
    QString chosen = boundary;
    auto occurs = [&parts](const QByteArray& b) {
        for (const QByteArray& p : parts)
            if (p.contains(b))
                return true;
        return false;
    };
    while (occurs(chosen.toUtf8()))
        chosen = boundary + QStringLiteral("-")
                 + QString::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, u'0');
    if (usedBoundary)
        *usedBoundary = chosen;

    const QByteArray b = chosen.toUtf8();
    QByteArray body;
    for (const QByteArray& p : parts)
        body += "--" + b + "\r\n" + p + "\r\n";
    body += "--" + b + "--\r\n";
    return body;
}

QVariantMap HTTPPoster::makeRequest(const QString& path, const QVariantMap& postVars)
{
    if (host_.isEmpty() || !host_.isValid())
        throw VMRException(QStringLiteral("HTTPPoster"),
                           stringWithFormat("No host name specified - cannot perform post to %@", path));
    if (timeout_ <= 0)
        timeout_ = 30;
    if (waitingForCompletion_)
        return errorReply(QStringLiteral("Another request of this poster is still waiting for its reply"));

    const QString urlText = NSStringAdditions::urlencode(stringWithFormat("%@/%@", host_.toString(), path));
    const QString shown = shownURL(urlText);
    QString why;
    if (!allowsURL(QUrl(urlText), &why))
        return errorReply(why);

    QString boundary;
    QByteArray body;
    try {
        body = generateFormData(postVars, kHTTPPosterBoundary, &boundary);
    } catch (const VMRException& e) {
        return errorReply(e.reason());
    }

    initCurlOnce();
    QVariantMap result;
    lastError_ = VMRError();
    resultData_ = QByteArray();
    waitingForCompletion_ = true;
    complete_ = false;
    bool failed = false;
    try {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!easy || !multi)
            throw VMRException(QStringLiteral("HTTPPoster"), QStringLiteral("Cannot create an HTTP transfer"));
        curl_slist* rawHeaders = nullptr;
        for (const QString& h : {stringWithFormat("Content-Type: multipart/form-data; boundary=%@", boundary),
                                 stringWithFormat("Content-Length: %lu", static_cast<unsigned long>(body.size())),
                                 QStringLiteral("Expect:")})
            rawHeaders = curl_slist_append(rawHeaders, h.toUtf8().constData());
        std::unique_ptr<curl_slist, ListDeleter> headers(rawHeaders);
        char errorBuffer[CURL_ERROR_SIZE] = {};
        const QByteArray url = urlText.toUtf8();
        const QByteArray noProxy = noProxyList();
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_USERAGENT, "vmrHTTPPoster");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendReceived);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &resultData_);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.constData());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // Each request has its own connection: nothing of an abandoned one can reach the next.
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);

        VMR_LOG_VERBOSE(Shared, "Posting %lu bytes to %@", static_cast<unsigned long>(body.size()), shown);
        QElapsedTimer started;
        started.start();
        const CURLMcode added = curl_multi_add_handle(multi.get(), c);
        if (added != CURLM_OK)
            throw VMRException(QStringLiteral("HTTPPoster"), QString::fromUtf8(curl_multi_strerror(added)));
        const bool runEvents = QCoreApplication::instance() && QThread::currentThread()->eventDispatcher();
        while (waitingForCompletion_ && !complete_) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK)
                throw VMRException(QStringLiteral("HTTPPoster"), QString::fromUtf8(curl_multi_strerror(mc)));
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                waitingForCompletion_ = false;
                if (msg->data.result == CURLE_OK) {
                    complete_ = true;
                    lastError_ = VMRError();
                } else {
                    failed = true;
                    const QString text = errorBuffer[0] ? QString::fromUtf8(errorBuffer)
                                                        : QString::fromUtf8(curl_easy_strerror(msg->data.result));
                    lastError_ = VMRError{kHTTPPosterErrorDomain, long(msg->data.result), {{kErrorDescriptionKey, text}}};
                }
            }
            if (!waitingForCompletion_ || complete_)
                break;
            if (started.elapsed() > qint64(timeout_) * 1000) {
                waitingForCompletion_ = false;
                break;
            }
            curl_multi_poll(multi.get(), nullptr, 0, kSliceMs, nullptr);
            if (runEvents)
                QCoreApplication::processEvents(QEventLoop::AllEvents, kSliceMs);
        }
        // Leaving this scope removes and closes the transfer, finished or not.
        curl_multi_remove_handle(multi.get(), c);
    } catch (const VMRException& e) {
        waitingForCompletion_ = false;
        return errorReply(e.reason());
    } catch (const std::exception& e) {
        waitingForCompletion_ = false;
        return errorReply(QString::fromUtf8(e.what()));
    }
    waitingForCompletion_ = false;

    if (!complete_ && !failed) {
        VMR_LOG_WARN(Shared, "Timed out after %d s waiting for %@", timeout_, shown);
        return errorReply(!lastError_.isNull() ? lastError_.localizedDescription()
                                               : stringWithFormat("Timed out while waiting for response to %@", shown));
    }
    if (failed) {
        VMR_LOG_WARN(Shared, "Post to %@ failed: %@", shown, lastError_.localizedDescription());
        return errorReply(stringWithFormat("Completed, but had error: %@ with %@", lastError_.localizedDescription(), shown));
    }
    handleReceivedData(resultData_, result);
    return result;
}

void HTTPPoster::handleReceivedData(const QByteArray&, QVariantMap&) {}

bool HTTPPoster::allowsURL(const QUrl& url, QString* why) const
{
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http" || scheme == u"https")
        return true;
    if (why)
        *why = stringWithFormat("Cannot post to %@: only http and https are supported", shownURL(url.toString()));
    return false;
}
