/*
 * Sends the account's commands to the media server and turns its JSON answers into results, errors
 * and links. A typical command checks the credentials, adds them with withAccount, goes through
 * sendCommand and has its reply judged by commandWasUnsuccessful, which leaves the reason in
 * error_. For an upload, mediaObjectFor must come first, because it obtains the key that the
 * storage upload needs and completeUpload sends. Server addresses and the availability result are
 * shared by all uploaders in the process, while error_, the last parameters and the last response
 * belong to one uploader and are overwritten by its next command.
 */
#include "VMRUploader.h"

#include "Format.h"
#include "HttpRequest.h"
#include "Log.h"
#include "UserDefaults.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

// Server addresses set by the program, shared by the whole process. The mutex guards all three
// strings and is not recursive, so the static getters that lock it must not be called while it is
// held.
struct Endpoints {
    std::mutex mutex;
    QString mediaServer, s3Host, authServer;
};
Endpoints& endpoints()
{
    // Built on first use, which C++ makes thread-safe, so setters called during static
    // initialisation elsewhere still find a constructed object.
    static Endpoints e;
    return e;
}

// Guards gLastCheck. It is a timed lock so that mediaServerHostIsAvailable can give up after a
// short wait instead of queueing.
std::recursive_timed_mutex gAvailabilityLock;
// Atomic because setDefaultMediaServerHost clears it without taking the availability lock.
std::atomic<bool> gServerSeen{false};
std::chrono::steady_clock::time_point gLastCheck;

// https, or plain http that never leaves the machine; anything else is refused with a log line.
QString acceptableURL(const QString& text)
{
    // No address at all is a normal state, so it is passed on without the log line a refused one
    // gets.
    if (text.isEmpty())
        return {};
    if (HttpRequest::allows(QUrl(text)))
        return text;
    VMR_LOG_ERROR(Uploader, "Refusing hosting server %@: only https (or http to this machine) is used", text);
    return {};
}

// A value in the user defaults overrides the one set by the program; a missing or empty value
// falls back to it.
QString configured(const QString& key, const QString& fallback)
{
    const QString v = UserDefaults::standard().objectForKey(key).toString();
    return v.isEmpty() ? fallback : v;
}

// The outcome of one exchange. A status of 0 means that no HTTP answer came. transportError stays
// empty when the exchange completed, so status 200 with an error text marks an answer that broke
// off.
struct Response {
    long status = 0;
    QByteArray body;
    QVariantMap headers;
    QString transportError;
};

// Makes one blocking request. A null postBody sends no body, while a pointer to an empty one still
// sets it. The same number of seconds limits the connection and the exchange as a whole, so a slow
// but steady answer can also run out of time.
Response perform(const QString& url, const QByteArray* postBody, int timeoutSeconds)
{
    HttpRequest request{QUrl(url)};
    request.setConnectTimeout(timeoutSeconds);
    request.setTimeoutMs(qint64(timeoutSeconds) * 1000);
    request.addHeader("Cache-Control: no-cache");
    if (postBody)
        request.setBody(*postBody);
    const HttpReply reply = request.perform();
    Response r;
    r.status = reply.status;
    r.body = reply.body;
    // Inserting into the map replaces, so of several headers with the same name the last one is
    // kept.
    for (const auto& [name, value] : reply.headers)
        r.headers.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    if (!reply.completed())
        r.transportError = reply.error;
    return r;
}

struct ErrorText {
    const char* value;
    const char* title;
    const char* text;
};
// commandWasUnsuccessful looks up the reply's "error" value in the first column. A code that is
// not listed still counts as a failure and gets a general text.
const ErrorText kErrorTexts[] = {
    {"server_ill", "Server failure",
     "Our server failed while being accessed. Sorry about this, an administrator has been informed and will deal with it ASAP."},
    {"already_have_extension", "Already have this extension", "The extension is already in use."},
    {"user_disabled", "User disabled", "It appears this account has been disabled. Please contact support for assistance."},
    {"didnt_validate", "Didn't validate", "Our server apparently doesn't think your user account exists."},
    {"too_much_stored", "Too much stored", "Our server apparently thinks this upload would exceed your storage limit."},
    {"object_too_large", "Object too large", "Our server apparently thinks this upload is too large."},
    {"namespace_collision", "Name used already",
     "You already have a file of that name being served. Please either change the name of this file or remove the old one first."},
    {"no_object", "No object",
     "Hmmm. The server reckons we've just told it an object has been uploaded that we didn't warn it about."},
    {"no_connectivity", "No Internet connection",
     "We could not contact the publishing server. Are you sure you are connected to the Internet? If there is a problem with the "
     "server itself this will be resolved soon..."},
};

// The link the server gives a published object when it is a web address; a damaged one is never
// taken as the item's link.
QString webLinkIn(const QVariantMap& reply)
{
    // Strict mode does not repair malformed text, so a damaged address shows up as invalid instead
    // of being turned into some other link.
    const QString text = reply.value(QStringLiteral("url")).toString();
    const QUrl url(text, QUrl::StrictMode);
    if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) && !url.host().isEmpty())
        return text;
    // A reply without "url" is ordinary and stays silent; just a link that is present but unusable
    // is logged. Both give an empty string.
    if (reply.contains(QStringLiteral("url")))
        VMR_LOG_ERROR(Uploader, "Ignoring the server's link %@: it is no web address", text);
    return {};
}

QVariantMap toMap(const VMRUploader::Parameters& p)
{
    QVariantMap m;
    // If a name occurs twice, the last value wins here. The request itself is built from the list
    // and still carries both.
    for (const auto& [k, v] : p)
        m.insert(k, v);
    return m;
}

} // namespace

// Builds the text used both as query string and as form body, in the order of the list. Values are
// percent-encoded as UTF-8, so "a b&c" under "key" gives "key=a%20b%26c". Keys go in unchanged and
// must therefore be plain names without "&", "=" or spaces.
QString asQuotedString(const QList<QPair<QString, QString>>& parameters)
{
    QStringList pairs;
    for (const auto& [key, value] : parameters)
        pairs.append(key + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value, "-._~", "+&=;'\\")));
    return pairs.join(QLatin1Char('&'));
}

// An empty name is refused at once with an exception. The password is not tested here;
// usernameAndPasswordValid looks at it before a command is sent.
VMRUploader::VMRUploader(const QString& publishName, const QString& password)
{
    if (publishName.isEmpty()) {
        VMR_LOG_ERROR(Uploader, "publishName cannot be nil");
        throw VMRException(QStringLiteral("VMRUploaderException"), QStringLiteral("publishName cannot be empty"));
    }
    publishName_ = publishName;
    password_ = password;
}

VMRUploader::~VMRUploader() = default;

void VMRUploader::setDefaultMediaServerHost(const QString& url)
{
    {
        std::lock_guard lock(endpoints().mutex);
        endpoints().mediaServer = url;
    }
    // A positive result cached for the former server must not answer for the new one, so the next
    // availability check has to ask.
    gServerSeen = false;
    VMR_LOG_INFO(Uploader, "Media Server Host now: %@", url);
}

void VMRUploader::setDefaultMediaServerS3Host(const QString& host)
{
    std::lock_guard lock(endpoints().mutex);
    endpoints().s3Host = host;
    VMR_LOG_INFO(Uploader, "Media Server S3 Host now: %@", host);
}

void VMRUploader::setDefaultAuthServerHost(const QString& url)
{
    std::lock_guard lock(endpoints().mutex);
    endpoints().authServer = url;
    VMR_LOG_INFO(Uploader, "Media Auth Server Host now: %@", url);
}

QString VMRUploader::mediaServerURL()
{
    std::lock_guard lock(endpoints().mutex);
    return acceptableURL(configured(QStringLiteral("mediaServerURL"), endpoints().mediaServer));
}

QString VMRUploader::authServerURL()
{
    std::lock_guard lock(endpoints().mutex);
    return acceptableURL(configured(QStringLiteral("authServerURL"), endpoints().authServer));
}

// This is a bare host, with a port if needed, and not a URL, so acceptableURL does not apply.
// performActualUpload chooses the scheme when it builds the address.
QString VMRUploader::mediaServerS3Host()
{
    std::lock_guard lock(endpoints().mutex);
    return configured(QStringLiteral("mediaServerS3Host"), endpoints().s3Host);
}

QString VMRUploader::mediaServerPublicURL()
{
    const QString base = mediaServerURL();
    if (base.isEmpty())
        return {};
    const QUrl u(base);
    // Links keep the server's scheme: an https server never hands out http links.
    return u.scheme() + QStringLiteral("://") + u.authority();
}

// Asks the server whether it answers, and reuses a positive result for five seconds. A negative
// result is not reused, so a server that comes back is noticed on the next call. The request runs
// outside the lock; the caller may wait up to the timeout, but others are not blocked on the lock
// meanwhile.
bool VMRUploader::mediaServerHostIsAvailable()
{
    const QString base = mediaServerURL();
    if (base.isEmpty())
        return false;
    {
        // If another thread holds the lock for more than 10 ms, the cached result is skipped and
        // the server is asked directly.
        std::unique_lock lock(gAvailabilityLock, std::chrono::milliseconds(10));
        if (lock.owns_lock() && gServerSeen && std::chrono::steady_clock::now() - gLastCheck < std::chrono::seconds(5))
            return true;
    }
    bool seen = false;
    try {
        const Response r = perform(stringWithFormat("%@/can_upload?username=foo", base), nullptr, kVMRUploaderTimeout);
        // An error page is no sign of a working server.
        seen = !r.body.isEmpty() && r.status >= 200 && r.status < 300;
    } catch (const std::exception& e) {
        // An exception is logged and counts as "not available", since seen is still false.
        VMR_LOG_ERROR(Uploader, "Exception while seeing if server is online. %@", QString::fromUtf8(e.what()));
    }
    gServerSeen = seen;
    std::lock_guard lock(gAvailabilityLock);
    gLastCheck = std::chrono::steady_clock::now();
    return seen;
}

VMRUploader::Parameters VMRUploader::withAccount(const Parameters& parameters) const
{
    // Every account command names the account first.
    Parameters all{{QStringLiteral("username"), publishName_}, {QStringLiteral("password"), password_}};
    all += parameters;
    return all;
}

// Sends one command and waits for the answer. When ok comes back true there is a reply to examine,
// which may itself describe a failure under "error"; when it is false the map is empty and error_
// holds the reason. Connection and HTTP failures are put into the form of a server error, so
// callers need a single check, commandWasUnsuccessful.
QVariantMap VMRUploader::sendCommand(const QString& command, const Parameters& parameters, bool usePost, bool* ok)
{
    // Everything left by the previous command is cleared first, so that an early return cannot
    // show old values.
    error_ = {};
    lastParameters_ = toMap(parameters);
    lastResponse_ = {};
    if (ok)
        *ok = false;
    const QString base = mediaServerURL();
    if (base.isEmpty()) {
        error_ = VMRError{VMRUploaderErrorDomain, -1,
                          {{kErrorDescriptionKey, QStringLiteral("No publishing server is configured")},
                           {VMRUploaderErrorType, VMRUploaderNoConnectivity}}};
        return {};
    }
    const QString encoded = asQuotedString(parameters);
    QString relative = command;
    // With POST the parameters travel in the body and stay out of the URL.
    if (!usePost && !parameters.isEmpty())
        relative = stringWithFormat("%@?%@", command, encoded);
    const QUrl baseUrl(base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/'));
    const QString url = QString::fromUtf8(baseUrl.resolved(QUrl(relative, QUrl::StrictMode)).toEncoded());
    const QByteArray body = encoded.toUtf8();
    const Response r = perform(url, usePost ? &body : nullptr, kVMRUploaderTimeout);

    QVariantMap reply;
    // Just 200 is read as an answer. Another success status, such as 204, ends in the last branch
    // and is reported as a server failure.
    if (r.status == 200 && r.transportError.isEmpty()) {
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(r.body, &pe);
        // Valid JSON that is not an object, such as "[1]", is refused too. The error code is then
        // -1, while a syntax error passes on the parser's own number.
        if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
            error_ = VMRError{VMRUploaderErrorDomain, pe.error == QJsonParseError::NoError ? -1 : long(pe.error),
                              {{kErrorDescriptionKey, QStringLiteral("JSON Error")},
                               {kErrorFailureReasonKey, pe.errorString()},
                               {VMRUploaderErrorType, VMRUploaderInternal}}};
            return {};
        }
        reply = doc.object().toVariantMap();
    } else if (r.status == 0) {
        // No status means that no answer arrived. The "error" entry lets commandWasUnsuccessful
        // treat this like a refusal by the server.
        reply = {{QStringLiteral("error"), VMRUploaderNoConnectivity}, {QStringLiteral("description"), QStringLiteral("No Internet connectivity")}};
    } else if (r.status == 200) {
        // An answer that broke off (shorter than it said, cut mid-chunk): what came is not used,
        // even where it reads as a whole object.
        reply = {{QStringLiteral("error"), VMRUploaderNoConnectivity},
                 {QStringLiteral("description"), stringWithFormat("The server's answer broke off: %@", r.transportError)}};
    } else {
        // The body of such an answer is dropped. The status goes into the description, and the
        // headers are kept for whoever examines the error.
        reply = {{QStringLiteral("error"), VMRUploaderServerIll},
                 {QStringLiteral("description"), stringWithFormat("URL: %@, Response: %ld", url, r.status)},
                 {VMRUploaderErrorAllHeaderFields, r.headers}};
    }
    lastResponse_ = reply;
    if (ok)
        *ok = true;
    return reply;
}

// Judges the result of sendCommand; true means failure. Without a reply, error_ already holds the
// reason and is left alone. Otherwise the mere presence of "error" decides, whatever its value,
// and error_ is filled with a readable text, the server's code, the parameters and the reply.
bool VMRUploader::commandWasUnsuccessful(const QString& command, const QVariantMap& reply, bool replyPresent)
{
    (void)command;
    if (!replyPresent)
        return true;
    if (!reply.contains(QStringLiteral("error")))
        return false;
    const QString value = reply.value(QStringLiteral("error")).toString();
    QString description;
    for (const auto& t : kErrorTexts)
        if (value == QLatin1String(t.value))
            description = stringWithFormat("%@ : %@", QString::fromUtf8(t.title), QString::fromUtf8(t.text));
    // An unlisted code such as "xyz" ends up in brackets at the end of the text, so it can still
    // be identified.
    if (description.isEmpty())
        description = stringWithFormat("%@ : %@ [%@]", QStringLiteral("Protocol error"),
                                       QStringLiteral("Something funny happened and the server gave an error I've never heard before."), value);
    VMR_LOG_ERROR(Uploader, "Error description: %@", description);
    // The password never goes into an error that may be logged or shown.
    QVariantMap params = lastParameters_;
    if (params.contains(QStringLiteral("password")))
        params.insert(QStringLiteral("password"), QStringLiteral("<hidden>"));
    error_ = VMRError{VMRUploaderErrorDomain, -1,
                      {{kErrorDescriptionKey, description},
                       {VMRUploaderErrorType, value},
                       {QStringLiteral("parameters"), params.isEmpty() ? QVariant(QStringLiteral("<none>")) : QVariant(params)},
                       {QStringLiteral("response"), lastResponse_.isEmpty() ? QVariant(QStringLiteral("<none>")) : QVariant(lastResponse_)}}};
    return true;
}

// Sets error_ but notifies nobody, so a caller that reports to the delegate, such as uploadFile,
// does that itself. The test is for null strings: an empty password that is not null passes.
bool VMRUploader::usernameAndPasswordValid()
{
    if (!publishName_.isNull() && !password_.isNull())
        return true;
    error_ = VMRError{VMRUploaderErrorDomain, -1,
                      {{kErrorDescriptionKey, QStringLiteral("Publishing name and password must not be blank")},
                       {VMRUploaderErrorType, VMRUploaderDidntValidate}}};
    return false;
}

// The command goes out under the current name and carries the new one beside it.
bool VMRUploader::changeUsernameTo(const QString& newName)
{
    if (!usernameAndPasswordValid())
        return false;
    if (newName.isEmpty()) {
        VMR_LOG_ERROR(Uploader, "New username cannot be nil");
        return false;
    }
    bool ok = false;
    const auto reply = sendCommand(QStringLiteral("change_username"),
                                   withAccount({{QStringLiteral("new_username"), newName}}),
                                   true, &ok);
    if (commandWasUnsuccessful(QStringLiteral("change_username"), reply, ok)) {
        VMR_LOG_ERROR(Uploader, "Error doing change: response: %@", reply);
        return false;
    }
    // Changed only after the server has accepted, so a refused change leaves the uploader working
    // under the old name.
    publishName_ = newName;
    return true;
}

// The metadata travels as compact JSON in a single form value. A failure is reported through the
// return value and error_, not through the delegate.
bool VMRUploader::replaceMetadataFor(const QString& objectName, const QVariantMap& metadata)
{
    if (!usernameAndPasswordValid())
        return false;
    if (objectName.isEmpty()) {
        VMR_LOG_ERROR(Uploader, "anObjectName cannot be nil");
        return false;
    }
    bool ok = false;
    const auto reply = sendCommand(
        QStringLiteral("replace_metadata"),
        withAccount({{QStringLiteral("obj_name"), objectName},
         {QStringLiteral("metadata"), QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(metadata)).toJson(QJsonDocument::Compact))}}),
        true, &ok);
    return !commandWasUnsuccessful(QStringLiteral("replace_metadata"), reply, ok);
}

bool VMRUploader::remove(const QString& objectName)
{
    if (!usernameAndPasswordValid())
        return false;
    if (objectName.isEmpty()) {
        VMR_LOG_ERROR(Uploader, "anObjectName cannot be nil");
        return false;
    }
    bool ok = false;
    const auto reply = sendCommand(QStringLiteral("remove"),
                                   withAccount({{QStringLiteral("obj_name"), objectName}}),
                                   true, &ok);
    return !commandWasUnsuccessful(QStringLiteral("remove"), reply, ok);
}

// Sent as a GET, so its parameters end up in the URL; it names the account but includes no
// password. The reply is returned unjudged: a server error comes back as a map with "error", and
// an empty map means that nothing usable was received.
QVariantMap VMRUploader::list()
{
    if (!usernameAndPasswordValid())
        return {};
    return sendCommand(QStringLiteral("list"), {{QStringLiteral("username"), publishName_}}, false);
}

// A reply without "objects", for instance after a lost connection, gives an empty list just like
// an account without media. A caller that must tell the two apart has to look at list() itself.
QVariantList VMRUploader::listOfServerObjects()
{
    return list().value(QStringLiteral("objects")).toList();
}

bool VMRUploader::renameObject(const QString& objectName, const QString& newName)
{
    if (objectName.isEmpty()) {
        VMR_LOG_ERROR(Uploader, "anObjectName cannot be nil");
        return false;
    }
    bool ok = false;
    const auto reply = sendCommand(QStringLiteral("rename"),
                                   withAccount({{QStringLiteral("obj_name"), objectName}, {QStringLiteral("obj_new_name"), newName}}),
                                   true, &ok);
    if (commandWasUnsuccessful(QStringLiteral("rename"), reply, ok)) {
        sendUploadFailedNotification();
        return false;
    }
    // The old link is replaced even when the reply has no usable one; url_ is then empty rather
    // than pointing at the former name.
    url_ = webLinkIn(reply);
    return true;
}

// Encodes the image as JPEG at quality 70. A null image gives an empty string, which makes
// completeUpload leave out the poster field.
QString VMRUploader::posterFrameAsBase64(const QImage& image)
{
    if (image.isNull())
        return {};
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 70);
    return QString::fromLatin1(jpeg.toBase64());
}

// Tells the server that the object has been stored. The upload is identified by the media key
// alone, without name or password, so mediaObjectFor must have succeeded on this uploader. A
// failure reaches the delegate as a failed upload.
bool VMRUploader::completeUpload(const QVariantMap& metadata, const QImage& posterFrame)
{
    Parameters p{{QStringLiteral("key"), mediaKey_},
                 {QStringLiteral("metadata"), QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(metadata)).toJson(QJsonDocument::Compact))}};
    const QString poster = posterFrameAsBase64(posterFrame);
    // Base64 may contain "+", "/" and "="; asQuotedString encodes all three, so the picture
    // survives form decoding.
    if (!poster.isEmpty())
        p.append({QStringLiteral("poster"), poster});
    bool ok = false;
    const auto reply = sendCommand(QStringLiteral("uploaded"), p, true, &ok);
    if (commandWasUnsuccessful(QStringLiteral("uploaded"), reply, ok)) {
        sendUploadFailedNotification();
        return false;
    }
    url_ = webLinkIn(reply);
    return true;
}

// Registers objectName_ with the server and returns the object's number, or 0 on failure; a valid
// number is at least 1, so the two cannot be confused. Each failure sends one notification. The
// media key is stored after all checks, so a failed call leaves the former key in place.
long VMRUploader::mediaObjectFor()
{
    if (objectName_.isEmpty()) {
        setInternalError(QStringLiteral("Unable to upload the video"),
                         QStringLiteral("no 'objectName' specified, must have one before we can do a media_object_for call"), true);
        return 0;
    }
    bool ok = false;
    const auto reply = sendCommand(QStringLiteral("media_object_for"),
                                   withAccount({{QStringLiteral("obj_name"), objectName_}}),
                                   true, &ok);
    if (commandWasUnsuccessful(QStringLiteral("media_object_for"), reply, ok)) {
        sendUploadFailedNotification();
        return 0;
    }
    const QString key = reply.value(QStringLiteral("key")).toString();
    if (key.isEmpty()) {
        setInternalError(QStringLiteral("Unable to upload the video"), QStringLiteral("no 'key' response returned by media_object_for"), true);
        return 0;
    }
    if (!reply.contains(QStringLiteral("oid"))) {
        setInternalError(QStringLiteral("Unable to upload the video"), QStringLiteral("no 'oid' response returned by media_object_for"), true);
        return 0;
    }
    // The number becomes the item's 32-bit server number: anything else is no object.
    bool number = false;
    const double oid = reply.value(QStringLiteral("oid")).toDouble(&number);
    // A double holds every 32-bit integer exactly, so the comparison loses nothing: 4294967295
    // passes, while 4294967296, 0 and 7.5 are refused. The range test is negated as a whole so
    // that NaN, for which each comparison is false, is refused as well.
    if (!number || !(oid >= 1 && oid <= double(std::numeric_limits<quint32>::max())) || oid != std::floor(oid)) {
        setInternalError(QStringLiteral("Unable to upload the video"), QStringLiteral("no valid 'oid' response returned by media_object_for"), true);
        return 0;
    }
    mediaKey_ = key;
    return long(oid);
}

// Replaces the current error and, if asked, notifies afterwards, so that the delegate finds the
// new error on the uploader. Callers whose own caller sends the notification pass false; otherwise
// the delegate would be told twice.
void VMRUploader::setErrorWithReason(const QString& description, const QString& reason, bool sendFailed, const QString& type)
{
    error_ = VMRError{VMRUploaderErrorDomain, -1, {{kErrorDescriptionKey, description}, {kErrorFailureReasonKey, reason}, {VMRUploaderErrorType, type}}};
    if (sendFailed)
        sendUploadFailedNotification();
}

void VMRUploader::setInternalError(const QString& description, const QString& reason, bool sendFailed)
{
    setErrorWithReason(description, reason, sendFailed, VMRUploaderInternal);
}

// Calls the delegate directly on the current thread and passes just the uploader, so error_ must
// be set beforehand. Without a delegate the failure shows only in error_ and the return values.
void VMRUploader::sendUploadFailedNotification()
{
    if (delegate_)
        delegate_->uploadFailed(this);
}
