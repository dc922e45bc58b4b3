#pragma once
// One support ticket as a multipart form POST (HttpRequest): every field is a literal text
// part and every attachment a file part read by the HTTP client, so no text the user typed
// or the server sent is ever read as an option or a file name. The reply is a property list
// dictionary with "message" and "status" ("ok" when the ticket was accepted).
//
// Only https to the configured support host is allowed (certificates and names checked, no
// redirects), or plain http when both the address and the configured support host are loopback
// (a test server on this machine). runCurl() blocks the calling thread; progress reports reach
// the delegate on that thread.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <atomic>

class CurlDataLoad;

class CurlDataLoadDelegate {
public:
    virtual ~CurlDataLoadDelegate() = default;
    // Percent of the whole exchange (request and reply), 0 to 100, one decimal.
    virtual void curlDataLoadProgressPercent(CurlDataLoad*, double) {}
};

class CurlDataLoad {
public:
    CurlDataLoad(const QUrl& url, const QVariantMap& keyValuePairs, const QStringList& filesToAttach,
                 const QString& attachmentBaseName);

    // The transfer to its end; true when the server accepted the ticket.
    bool runCurl();
    QString outputMessage() const { return errorMessage_; }
    bool succeeded() const { return success_; }
    int terminationStatus() const { return termStatus_; }
    void setDelegate(CurlDataLoadDelegate* delegate) { delegate_ = delegate; }
    // While the flag is set the transfer stops (at the next progress check).
    void setCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    // The host the ticket may go to: the support configuration's host.
    void setSupportHost(const QUrl& supportDataURL) { supportDataURL_ = supportDataURL; }
    void setCertificateAuthorityFile(const QString& path) { caFile_ = path; }

    // Whether url may receive a ticket when the configuration came from supportDataURL.
    static bool allowsURL(const QUrl& url, const QUrl& supportDataURL, QString* why);

    // Reads the reply from the output buffer; false (bytes kept) while it is not a dictionary.
    bool handleOutput();

private:
    void setErrorMessage(const QString& message) { errorMessage_ = message; }
    void handleProgress(long long dltotal, long long dlnow, long long ultotal, long long ulnow);

    QUrl url_;
    QVariantMap keyValuePairs_;
    QByteArray outputBuffer_;
    QStringList filesToAttach_;
    QString attachmentBaseName_;
    CurlDataLoadDelegate* delegate_ = nullptr;
    QString errorMessage_;
    bool success_ = false;
    int termStatus_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
    QUrl supportDataURL_;
    QString caFile_;
    double lastPercent_ = -1;
};
