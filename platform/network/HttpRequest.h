#pragma once
// One HTTP exchange through libcurl with the rules every request of the product shares:
//  - https, with the server's certificate and name checked, or plain http to this machine only
//    (127.0.0.0/8, ::1, "localhost"); any other address is refused before a connection is made;
//  - certificate authorities from the process-wide file when one is set (else the system's);
//  - a connect time-out, and optionally an overall one and a stall limit (no byte for N s);
//  - a cap on the reply body kept in memory (or a sink that takes the body as it comes);
//  - no proxy for loopback, no signals, no "100 Continue" wait unless asked for, and redirects
//    followed only when asked for, each hop under the same rules and never from https to http.
// A request is used from one thread; perform() blocks that thread until the exchange ends. The
// callbacks run on that thread, inside perform().

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>

struct HttpProgress {
    qint64 downloadTotal = 0; // 0 while not known
    qint64 downloaded = 0;
    qint64 uploadTotal = 0;
    qint64 uploaded = 0;
};

struct HttpReply {
    enum Outcome {
        Completed, // a response came in full (any status)
        Refused,   // the address breaks the rules; nothing was sent
        Failed,    // the transfer failed (connection, TLS, a broken-off reply, the sink stopped it)
        TimedOut,
        Cancelled, // the progress or waiting callback asked to stop
        TooLarge,  // the reply body went beyond the cap
    };
    // The code of a Cancelled reply: libcurl's "aborted by callback", which callers report.
    static constexpr int kCancelledCode = 42;

    Outcome outcome = Failed;
    int code = 0;      // libcurl's result code; 0 when completed or refused
    QString error;     // why it did not complete; empty when it did
    long status = 0;   // the HTTP status of the last response; 0 when none came
    qint64 contentLength = -1; // as announced by the last response; -1 when not
    QList<QPair<QByteArray, QByteArray>> headers; // of the last response, in order
    QByteArray body;   // the kept body (not with a sink)

    bool completed() const { return outcome == Completed; }
    // The value of the last header of that name (case-insensitive); empty when none.
    QByteArray header(const QByteArray& name) const;
};

// Ends a request from any thread: perform() returns Cancelled at once, also while it waits on a
// silent server. One switch may serve several requests, one after another or at once; once
// thrown it stays thrown.
class HttpCancel {
public:
    HttpCancel() = default;
    HttpCancel(const HttpCancel&) = delete;
    HttpCancel& operator=(const HttpCancel&) = delete;

    void cancel();
    bool cancelled() const;

private:
    friend class HttpRequest;
    // The waits of the requests under way, woken by cancel(); false when cancelled already.
    bool attach(void* multi);
    void detach(void* multi);

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    QList<void*> waiting_;
};

class HttpRequest {
public:
    // The body kept in memory when the caller sets no cap of its own.
    static constexpr qsizetype kDefaultReplyLimit = 16 * 1024 * 1024;
    static constexpr int kDefaultConnectTimeoutSeconds = 30;

    explicit HttpRequest(const QUrl& url = {});
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // True for 127.0.0.0/8, ::1 and "localhost" (as QUrl::host() gives them).
    static bool isLoopbackHost(const QString& host);
    // Whether a request may go to url; *why says why not.
    static bool allows(const QUrl& url, QString* why = nullptr);
    // A PEM file of certificate authorities that every request trusts instead of the system's
    // (empty: the system's). Any thread.
    static void setDefaultCertificateAuthorityFile(const QString& path);
    static QString defaultCertificateAuthorityFile();
    // libcurl's words for one of its result codes.
    static QString describeCode(int code);

    void setUrl(const QUrl& url) { url_ = url; }
    QUrl url() const { return url_; }
    // A POST of these bytes; without a body or form fields the request is a GET.
    void setBody(const QByteArray& body);
    // A multipart form POST: text fields and files that libcurl reads itself.
    void addFormField(const QByteArray& name, const QByteArray& value);
    void addFormFile(const QByteArray& name, const QString& path);
    // A header line "Name: value" ("Name:" removes one libcurl would send).
    void addHeader(const QByteArray& line);
    void setUserAgent(const QByteArray& agent) { userAgent_ = agent; }
    // This request's authorities file, in place of the process-wide one.
    void setCertificateAuthorityFile(const QString& path) { caFile_ = path; caFileSet_ = true; }

    void setConnectTimeout(int seconds) { connectTimeout_ = seconds; }
    void setTimeoutMs(qint64 ms) { timeoutMs_ = ms; } // the whole exchange; 0: no limit
    void setStallTimeout(int seconds) { stallSeconds_ = seconds; } // no byte moved for that long; 0: none

    enum class Overflow { Fail, Truncate };
    // At most bytes of the body are kept: past it the transfer fails (TooLarge), or with Truncate
    // the rest is read and dropped (0 with Truncate: nothing is kept).
    void setReplyLimit(qsizetype bytes, Overflow overflow = Overflow::Fail)
    {
        limit_ = bytes;
        overflow_ = overflow;
    }
    // The body goes to the sink as it arrives, not into the reply; false from it ends the
    // transfer (Failed). responseStatus() and responseContentLength() tell what it belongs to.
    void setReplySink(std::function<bool(QByteArrayView)> sink) { sink_ = std::move(sink); }
    // Told as bytes move and at least once a second while none do; false cancels.
    void setProgress(std::function<bool(const HttpProgress&)> progress) { progress_ = std::move(progress); }
    // Called every sliceMs while the exchange lasts (so a waiting main thread can run its events);
    // false cancels.
    void setWhileWaiting(std::function<bool()> waiting, int sliceMs)
    {
        waiting_ = std::move(waiting);
        sliceMs_ = sliceMs;
    }
    // The switch that cancels this request from another thread.
    void setCancel(std::shared_ptr<HttpCancel> cancel) { cancel_ = std::move(cancel); }
    // Follows up to max redirects (only for a request without a body).
    void setFollowRedirects(int max) { maxRedirects_ = max; }
    // The proxy to use ("" none) in place of the one the environment names; socks5Hostname lets
    // the proxy resolve names.
    void setProxy(const QByteArray& proxy, bool socks5Hostname = false);
    // An answer of 400 or more ends as Failed, its body not kept.
    void setFailOnHttpError(bool fail) { failOnHttpError_ = fail; }
    // Lets libcurl wait for "100 Continue" before a large body, so a server can refuse it early.
    void setExpectContinue(bool expect) { expectContinue_ = expect; }

    // Inside the callbacks only: the status and announced length of the response now arriving.
    long responseStatus() const;
    qint64 responseContentLength() const;

    HttpReply perform();

private:
    struct Transfer;
    friend struct Transfer;

    QUrl url_;
    bool hasBody_ = false;
    QByteArray body_;
    struct FormPart {
        QByteArray name;
        QByteArray value;
        QString file;
    };
    QList<FormPart> form_;
    QList<QByteArray> headers_;
    QByteArray userAgent_;
    QString caFile_;
    bool caFileSet_ = false;
    int connectTimeout_ = kDefaultConnectTimeoutSeconds;
    qint64 timeoutMs_ = 0;
    int stallSeconds_ = 0;
    qsizetype limit_ = kDefaultReplyLimit;
    Overflow overflow_ = Overflow::Fail;
    std::function<bool(QByteArrayView)> sink_;
    std::function<bool(const HttpProgress&)> progress_;
    std::function<bool()> waiting_;
    int sliceMs_ = 1000;
    int maxRedirects_ = 0;
    bool proxySet_ = false;
    QByteArray proxy_;
    bool socks5Hostname_ = false;
    bool failOnHttpError_ = false;
    bool expectContinue_ = false;
    std::shared_ptr<HttpCancel> cancel_;
    Transfer* live_ = nullptr;
};
