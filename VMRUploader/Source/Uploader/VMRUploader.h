#pragma once
// The hosting framework's client of the media server: one synchronous command per call (one HTTP
// request with a form-encoded body, a JSON object as reply), the server's error values mapped to
// errors, and the state of one publishing conversation. An instance is used by one thread at a
// time; the endpoint class methods are thread-safe.
//
// Endpoints come from the user defaults "mediaServerURL", "mediaServerS3Host" and "authServerURL"
// (or the set-default methods). Only https is accepted, plain http only to a loopback host; with
// no acceptable media server the service counts as not available.

#include "VMRException.h"

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <QMap>

#include <atomic>
#include <optional>

class VMRUploader;

class VMRUploaderFeedback {
public:
    virtual ~VMRUploaderFeedback() = default;
    virtual void uploadFinished(VMRUploader* uploader) { (void)uploader; }
    virtual void uploadFailed(VMRUploader* uploader) { (void)uploader; }
    virtual void updateUploadProgressAsNumber(double fraction) { (void)fraction; }
};

inline constexpr int kVMRUploaderTimeout = 60;
inline const QString VMRUploaderErrorDomain = QStringLiteral("VMRUploaderErrorDomain");
inline const QString VMRUploaderErrorType = QStringLiteral("VMRUploaderErrorType");
inline const QString VMRUploaderErrorAllHeaderFields = QStringLiteral("VMRUploaderErrorAllHeaderFields");
inline const QString VMRUploaderServerNotAvailable = QStringLiteral("VMRUploaderServerNotAvailable");

inline const QString VMRUploaderServerIll = QStringLiteral("server_ill");
inline const QString VMRUploaderUserDisabled = QStringLiteral("user_disabled");
inline const QString VMRUploaderDidntValidate = QStringLiteral("didnt_validate");
inline const QString VMRUploaderTooMuchStored = QStringLiteral("too_much_stored");
inline const QString VMRUploaderObjectTooLarge = QStringLiteral("object_too_large");
inline const QString VMRUploaderAlreadyHaveExtension = QStringLiteral("already_have_extension");
inline const QString VMRUploaderNamespaceCollision = QStringLiteral("namespace_collision");
inline const QString VMRUploaderNoObject = QStringLiteral("no_object");
inline const QString VMRUploaderNoConnectivity = QStringLiteral("no_connectivity");
inline const QString VMRUploaderProtocolError = QStringLiteral("protocol_error");
inline const QString VMRUploaderInvalidFile = QStringLiteral("invalid_file");
inline const QString VMRUploaderInternal = QStringLiteral("internal_error");
inline const QString VMRUploaderStorage = QStringLiteral("storage_error");

// The form encoding of the media server: "key=value&..." in the given order, values percent-escaped
// (UTF-8) including + & = ; ' and backslash; keys as they are.
QString asQuotedString(const QList<QPair<QString, QString>>& parameters);

class VMRUploader {
public:
    // A parameter list keeps its order on the wire.
    using Parameters = QList<QPair<QString, QString>>;

    // Throws "VMRUploaderException" for an empty publishing name.
    VMRUploader(const QString& publishName, const QString& password);
    virtual ~VMRUploader();

    static bool mediaServerHostIsAvailable();
    static void setDefaultMediaServerHost(const QString& url);
    static void setDefaultMediaServerS3Host(const QString& host);
    static void setDefaultAuthServerHost(const QString& url);
    // Empty when nothing acceptable is configured.
    static QString mediaServerURL();
    static QString mediaServerS3Host();
    static QString authServerURL();
    // Scheme and host of the media server: the base of public links (the scheme is kept).
    static QString mediaServerPublicURL();

    QString publishName() const { return publishName_; }
    void setPublishName(const QString& v) { publishName_ = v; }
    QString password() const { return password_; }
    void setPassword(const QString& v) { password_ = v; }
    QString filepath() const { return filepath_; }
    void setFilepath(const QString& v) { filepath_ = v; }
    QString url() const { return url_; }
    void setUrl(const QString& v) { url_ = v; }
    QString objectName() const { return objectName_; }
    void setObjectName(const QString& v) { objectName_ = v; }
    QString mediaKey() const { return mediaKey_; }
    void setMediaKey(const QString& v) { mediaKey_ = v; }
    VMRError error() const { return error_; }
    void setError(const VMRError& e) { error_ = e; }
    QVariantMap lastParameters() const { return lastParameters_; }
    QVariantMap lastResponse() const { return lastResponse_; }
    VMRUploaderFeedback* delegate() const { return delegate_; }
    void setDelegate(VMRUploaderFeedback* d) { delegate_ = d; }

    bool usernameAndPasswordValid();
    bool changeUsernameTo(const QString& newName);
    bool replaceMetadataFor(const QString& objectName, const QVariantMap& metadata);
    bool remove(const QString& objectName);
    QVariantMap list();
    QVariantList listOfServerObjects();
    bool renameObject(const QString& objectName, const QString& newName);
    static QString posterFrameAsBase64(const QImage& image);
    bool completeUpload(const QVariantMap& metadata, const QImage& posterFrame);
    long mediaObjectFor();

    // The storage upload: asks the media server for a target, then posts the file to the storage
    // service. The outcome and the progress reach the delegate on the uploading thread; read
    // error() afterwards.
    void uploadFile(const QString& path, const QString& extension);
    // From any thread; also stops an upload whose transfer has not started yet.
    void cancelUpload() { shouldCancelUpload_ = true; }
    bool shouldCancelUpload() const { return shouldCancelUpload_; }
    void checkForTimeout(double fraction);
    bool checkKeysExist(const QStringList& keys, const QVariantMap& within);
    int performActualUpload(const QVariantMap& target);
    static QString curlCodeToDescription(int code);
    void upload(const QVariantMap& target);
    void sendUploadedNotification();
    double lastProgress() const { return lastProgress_; }
    // The storage service takes at most this many bytes in one form upload.
    static constexpr qint64 kMaximumUploadSize = 5368709120LL;

    // The proxy for a storage host from proxy variables (http_proxy, https_proxy, all_proxy,
    // socks_proxy, no_proxy and their upper-case forms): *socks5 tells a SOCKS proxy. Empty for
    // loopback hosts and when none applies.
    static QString proxyFor(const QString& host, bool https, const QMap<QString, QString>& environment, bool* socks5);
    // The process environment, as proxyFor reads it.
    static QMap<QString, QString> proxyEnvironment();

    void setErrorWithReason(const QString& description, const QString& reason, bool sendFailed, const QString& type);
    void setInternalError(const QString& description, const QString& reason, bool sendFailed);
    void sendUploadFailedNotification();

    // One request; nil (an empty map with ok false) on a transport or JSON failure.
    QVariantMap sendCommand(const QString& command, const Parameters& parameters, bool usePost, bool* ok = nullptr);
    // The parameters after the account's name and password.
    Parameters withAccount(const Parameters& parameters) const;
    bool commandWasUnsuccessful(const QString& command, const QVariantMap& reply, bool replyPresent);

protected:
    QString publishName_, password_, filepath_, url_, objectName_;
    QString mediaKey_;
    VMRError error_;
    QVariantMap lastParameters_, lastResponse_;
    VMRUploaderFeedback* delegate_ = nullptr;
    std::atomic<bool> shouldCancelUpload_{false};
    double lastProgress_ = 0;
    std::optional<QDateTime> lastProgressDate_;
    long lastStatus_ = 0;
};
