/*
 * Sends an HTTP request through libcurl and reports the status, headers, body and outcome in an
 * HttpReply. perform() checks the address with allows(), configures an easy handle and drives it
 * through a multi handle, so that a wait can be cut short by a callback or by HttpCancel on
 * another thread. Redirects are followed by hand, one transfer per hop, which lets each new
 * address be checked before it is contacted. Transfer's callbacks fill the reply as data arrives,
 * and live_ points at that Transfer only while the loop runs. The setters store what perform()
 * later reads, so they belong before it.
 */
#include "HttpRequest.h"

#include <QFile>
#include <QRegularExpression>

#include <curl/curl.h>

#include <mutex>

namespace {

// Guards caFileSetting, which is shared by the requests of all threads.
std::mutex caMutex;
QString caFileSetting;

// The global set-up has to come before any handle is made. With call_once, threads making their
// first requests together wait until one of them has finished it.
void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

bool isRedirectStatus(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

// Context for libcurl's callbacks, which receive it as their user pointer. It lives on the stack
// of perform() and serves all hops of one request, so per-response state such as bodyState has to
// be reset between responses.
struct HttpRequest::Transfer {
    HttpRequest* request;
    CURL* curl;
    HttpReply* reply;
    bool following = false; // redirects are to be followed
    int bodyState = 0;      // 0: not looked at yet, 1: kept, 2: dropped (a redirect's page)
    bool tooLarge = false;
    bool cancelled = false;

    // The last response is a redirect with somewhere to go.
    bool isRedirect() const
    {
        // responseStatus() reads through live_, so this is false whenever live_ is null. perform()
        // therefore clears live_ only after its last use of this test.
        return isRedirectStatus(request->responseStatus()) && !reply->header("Location").isEmpty();
    }

    // Returning anything other than n makes libcurl stop with a write error; that is how a full
    // body or a sink returning false ends the transfer.
    static size_t write(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        // Decided at the first piece of body, when status and headers are already in. A redirect's
        // page is dropped only if the redirect will be followed; otherwise it is the caller's
        // reply.
        if (t->bodyState == 0)
            t->bodyState = t->following && t->isRedirect() ? 2 : 1;
        if (t->bodyState == 2)
            return n;
        HttpRequest* r = t->request;
        // With a sink the data bypasses reply.body, and limit_ is not applied.
        if (r->sink_)
            return r->sink_(QByteArrayView(data, qsizetype(n))) ? n : 0;
        QByteArray& body = t->reply->body;
        // With a limit of 10, 8 bytes held and 5 arriving, Fail sets tooLarge and aborts.
        // Otherwise 2 bytes are appended and all 5 are reported as taken, so the transfer runs on
        // to its normal end with a cut body.
        if (body.size() + qsizetype(n) > r->limit_) {
            if (r->overflow_ == Overflow::Fail) {
                t->tooLarge = true;
                return 0;
            }
            body.append(data, r->limit_ - body.size());
            return n;
        }
        body.append(data, qsizetype(n));
        return n;
    }

    // Called by libcurl once per header line, including the status line and the blank line at the
    // end. Lines without a colon, or starting with one, are ignored.
    static size_t header(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const size_t n = size * count;
        const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
        if (line.startsWith("HTTP/")) {
            t->reply->headers.clear(); // a new response (after "100 Continue" or a redirect)
            t->bodyState = 0;
        } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
            t->reply->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        return n;
    }

    // A callback result of false aborts the transfer. The cancelled flag lets perform() report
    // this as a cancellation instead of a failure.
    static int progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
    {
        auto* t = static_cast<Transfer*>(user);
        if (t->request->progress_(HttpProgress{qint64(dltotal), qint64(dlnow), qint64(ultotal), qint64(ulnow)}))
            return 0;
        t->cancelled = true;
        return 1;
    }
};

// Searches from the end, so the last of several headers with the same name wins. Names are
// compared without regard to case, and a missing header gives an empty array.
QByteArray HttpReply::header(const QByteArray& name) const
{
    for (qsizetype i = headers.size() - 1; i >= 0; --i)
        if (headers.at(i).first.compare(name, Qt::CaseInsensitive) == 0)
            return headers.at(i).second;
    return QByteArray();
}

HttpRequest::HttpRequest(const QUrl& url) : url_(url) {}

HttpRequest::~HttpRequest() = default;

bool HttpRequest::isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || host == QLatin1String("::1"))
        return true;
    static const QRegularExpression v4(QStringLiteral("^127\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const QRegularExpressionMatch m = v4.match(host);
    if (!m.hasMatch())
        return false;
    for (int i = 1; i <= 3; ++i)
        if (m.captured(i).toInt() > 255)
            return false;
    return true;
}

// Applied to the first address and again to every redirect target. The reason is written only when
// why is given, and passwords are left out of it because it ends up in error texts.
bool HttpRequest::allows(const QUrl& url, QString* why)
{
    QString reason;
    if (!url.isValid() || url.host().isEmpty())
        reason = QStringLiteral("The address %1 is not a web address").arg(url.toString(QUrl::RemovePassword));
    else if (url.scheme() == QLatin1String("https") || (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host())))
        return true;
    else
        reason = QStringLiteral("The address %1 is refused: only https is used, and plain http only to this machine")
                     .arg(url.toString(QUrl::RemovePassword));
    if (why)
        *why = reason;
    return false;
}

void HttpRequest::setDefaultCertificateAuthorityFile(const QString& path)
{
    std::lock_guard lock(caMutex);
    caFileSetting = path;
}

QString HttpRequest::defaultCertificateAuthorityFile()
{
    std::lock_guard lock(caMutex);
    return caFileSetting;
}

// Wakes the loops that are blocked in curl_multi_poll, which then find cancelled() true. Holding
// the mutex throughout keeps the handles alive: perform() must get through detach() before it can
// destroy its multi handle.
void HttpCancel::cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (void* multi : waiting_)
        curl_multi_wakeup(static_cast<CURLM*>(multi));
}

bool HttpCancel::cancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// Checks and registers under one lock, so a cancel() either comes first and is reported here as
// false, or comes later and finds the handle in the list.
bool HttpCancel::attach(void* multi)
{
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    waiting_.append(multi);
    return true;
}

void HttpCancel::detach(void* multi)
{
    std::lock_guard lock(mutex_);
    waiting_.removeOne(multi);
}

QString HttpRequest::describeCode(int code)
{
    return QString::fromUtf8(curl_easy_strerror(CURLcode(code)));
}

// The flag is kept apart from the data so that an empty body still makes the request a POST.
void HttpRequest::setBody(const QByteArray& body)
{
    body_ = body;
    hasBody_ = true;
}

void HttpRequest::addFormField(const QByteArray& name, const QByteArray& value)
{
    form_.append({name, value, QString()});
}

// Stores the path alone; the file is opened by libcurl during perform(). The non-null path is what
// tells a file part from a value part.
void HttpRequest::addFormFile(const QByteArray& name, const QString& path)
{
    form_.append({name, QByteArray(), path});
}

void HttpRequest::addHeader(const QByteArray& line)
{
    headers_.append(line);
}

void HttpRequest::setProxy(const QByteArray& proxy, bool socks5Hostname)
{
    proxySet_ = true;
    proxy_ = proxy;
    socks5Hostname_ = socks5Hostname;
}

// Meant for callbacks that run during perform(), such as the sink. Outside the loop live_ is null
// and the result is 0.
long HttpRequest::responseStatus() const
{
    long status = 0;
    if (live_)
        curl_easy_getinfo(live_->curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Gives -1 when no transfer is running or the server did not announce a length.
qint64 HttpRequest::responseContentLength() const
{
    curl_off_t length = -1;
    if (live_)
        curl_easy_getinfo(live_->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return qint64(length);
}

HttpReply HttpRequest::perform()
{
    HttpReply reply;
    QString why;
    if (!allows(url_, &why)) {
        reply.outcome = HttpReply::Refused;
        reply.error = why;
        return reply;
    }
    initialiseCurl();
    // The smart pointers below are destroyed in reverse order, so the multi handle goes before the
    // easy handle, and the header list and form go before both.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        reply.code = CURLE_FAILED_INIT;
        reply.error = QStringLiteral("The HTTP client could not be made");
        return reply;
    }
    CURL* c = easy.get();
    Transfer transfer{this, c, &reply};
    // Requests with a body or form are not followed, so their redirect response is returned to the
    // caller as it is.
    transfer.following = maxRedirects_ > 0 && !hasBody_ && form_.isEmpty();

    curl_slist* rawHeaders = nullptr;
    for (const QByteArray& h : headers_)
        rawHeaders = curl_slist_append(rawHeaders, h.constData());
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // add itself, here the "Expect: 100-continue" of larger uploads.
    if (!expectContinue_)
        rawHeaders = curl_slist_append(rawHeaders, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headers(rawHeaders);

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // A form takes precedence over a body set with setBody().
    if (!form_.isEmpty()) {
        mime.reset(curl_mime_init(c));
        for (const FormPart& p : form_) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.constData());
            if (p.file.isNull()) {
                curl_mime_data(part, p.value.constData(), size_t(p.value.size()));
            } else if (curl_mime_filedata(part, QFile::encodeName(p.file).constData()) != CURLE_OK) {
                reply.code = CURLE_READ_ERROR;
                reply.error = QStringLiteral("Cannot read %1").arg(p.file);
                return reply;
            }
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (hasBody_) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the data, so body_ must not change until the
        // transfer is over.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    char errorBuffer[CURL_ERROR_SIZE] = {};
    // A file set on this request wins over the process-wide default. If both are empty, CAINFO is
    // left alone and libcurl uses its built-in choice.
    const QByteArray ca = QFile::encodeName(caFileSet_ ? caFile_ : defaultCertificateAuthorityFile());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!userAgent_.isEmpty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent_.constData());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.constData());
    // Keeps libcurl from using signals for timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl would follow redirects without asking allows(), so the loop below does it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(connectTimeout_));
    if (timeoutMs_ > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeoutMs_));
    // Gives up when the speed stays under 1 byte per second for stallSeconds_, which lets a slow
    // but moving transfer continue.
    if (stallSeconds_ > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(stallSeconds_));
    }
    if (failOnHttpError_)
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // If setProxy() was not called, libcurl still honours its proxy environment variables.
    if (proxySet_) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy_.constData());
        if (socks5Hostname_)
            curl_easy_setopt(c, CURLOPT_PROXYTYPE, long(CURLPROXY_SOCKS5_HOSTNAME));
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (progress_) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    }

    // Attached before the first wait, detached before the multi handle goes.
    struct Attachment {
        HttpCancel* cancel;
        CURLM* multi;
        bool ok;
        ~Attachment()
        {
            if (cancel && ok)
                cancel->detach(multi);
        }
    } attachment{cancel_.get(), multi.get(), cancel_ ? cancel_->attach(multi.get()) : true};
    // Cancelled before anything was sent. attach() stored nothing in this case, so the destructor
    // skips detach().
    if (!attachment.ok) {
        reply.outcome = HttpReply::Cancelled;
        reply.code = HttpReply::kCancelledCode;
        reply.error = QStringLiteral("The transfer was cancelled");
        return reply;
    }

    // Must be set before the first transfer step, since the callbacks ask for the response status
    // through it. Each way out below clears it again, because transfer dies with this call.
    live_ = &transfer;
    QUrl current = url_;
    CURLcode rc = CURLE_OK;
    for (int hop = 0;; ++hop) {
        const QByteArray address = current.toEncoded();
        const bool loopback = current.scheme() == QLatin1String("http");
        curl_easy_setopt(c, CURLOPT_URL, address.constData());
        // allows() has already limited plain http to loopback hosts, so the scheme alone settles
        // which protocol this hop may use.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http" : "https");
        // Proxies serve the outside world; this machine is never reached through one.
        curl_easy_setopt(c, CURLOPT_NOPROXY, isLoopbackHost(current.host()) ? "*" : static_cast<const char*>(nullptr));
        // Clears what the previous hop left, so the reply describes just the last response.
        reply.headers.clear();
        reply.body.clear();
        transfer.bodyState = 0;
        errorBuffer[0] = 0;

        rc = CURLE_OK;
        const CURLMcode added = curl_multi_add_handle(multi.get(), c);
        if (added != CURLM_OK) {
            live_ = nullptr;
            reply.code = CURLE_FAILED_INIT;
            reply.error = QString::fromUtf8(curl_multi_strerror(added));
            return reply;
        }
        for (bool done = false; !done;) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                qstrncpy(errorBuffer, curl_multi_strerror(mc), CURL_ERROR_SIZE);
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    rc = msg->data.result;
                    done = true;
                }
            }
            // Completion is looked at before cancellation, so a cancel that arrives after the last
            // byte does not spoil a finished transfer.
            if (done)
                break;
            if ((waiting_ && !waiting_()) || (cancel_ && cancel_->cancelled())) {
                transfer.cancelled = true;
                rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Returns early on network activity or a wake-up from cancel(). With a waiting_
            // callback the wait is at most sliceMs_, so that the callback is asked regularly;
            // otherwise it is one second.
            curl_multi_poll(multi.get(), nullptr, 0, waiting_ ? sliceMs_ : 1000, nullptr);
        }
        // Removing the handle closes an unfinished transfer's connection.
        curl_multi_remove_handle(multi.get(), c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);

        if (rc != CURLE_OK || !transfer.following || !transfer.isRedirect())
            break;
        const QUrl next = current.resolved(QUrl::fromEncoded(reply.header("Location")));
        // With maxRedirects_ at 2, hops 0 and 1 may be followed, and a redirect answering hop 2
        // ends in this error.
        if (hop >= maxRedirects_) {
            live_ = nullptr;
            reply.code = CURLE_TOO_MANY_REDIRECTS;
            reply.error = QStringLiteral("More than %1 redirects from %2").arg(maxRedirects_).arg(url_.toString(QUrl::RemovePassword));
            return reply;
        }
        // Needed besides allows(), which would accept a step from https to plain http on this
        // machine. Going from local http to https is fine.
        const bool downgrade = current.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https");
        if (downgrade || !allows(next)) {
            live_ = nullptr;
            reply.outcome = HttpReply::Refused;
            reply.error = QStringLiteral("The redirect from %1 to %2 is refused: %3")
                              .arg(current.toString(QUrl::RemovePassword), next.toString(QUrl::RemovePassword),
                                   downgrade ? QStringLiteral("it leaves https")
                                             : QStringLiteral("only https is used, and plain http only to this machine"));
            return reply;
        }
        current = next;
    }
    live_ = nullptr;

    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    reply.contentLength = qint64(length);
    reply.code = int(rc);
    if (rc == CURLE_OK) {
        reply.outcome = HttpReply::Completed;
        return reply;
    }
    // An oversized body is discarded rather than returned in part. After other failures without a
    // sink, the bytes received so far stay in the reply.
    if (sink_ || transfer.tooLarge)
        reply.body.clear();
    // The flags are tested before rc because an abort from a callback reaches this point as a
    // general libcurl error that does not tell the reason.
    if (transfer.tooLarge) {
        reply.outcome = HttpReply::TooLarge;
        reply.error = QStringLiteral("The reply from %1 is larger than %2 bytes").arg(current.toString(QUrl::RemovePassword)).arg(limit_);
    } else if (transfer.cancelled) {
        reply.outcome = HttpReply::Cancelled;
        reply.code = HttpReply::kCancelledCode;
        reply.error = QStringLiteral("The transfer was cancelled");
    } else {
        reply.outcome = rc == CURLE_OPERATION_TIMEDOUT ? HttpReply::TimedOut : HttpReply::Failed;
        // The error buffer usually holds more detail than the fixed text for the code, but libcurl
        // may leave it empty.
        reply.error = errorBuffer[0] ? QString::fromUtf8(errorBuffer).trimmed() : describeCode(rc);
    }
    return reply;
}
