/*
 * Encodes a map of values as a multipart form, posts it and holds the caller until there is a
 * reply, a failure or a time-out. makeRequest checks the host and the URL, has generateFormData
 * build the body, sends it through HttpRequest and hands a completed reply body to the virtual
 * handleReceivedData, where a subclass fills the result; allowsURL is the other point a subclass
 * can tighten. Apart from a missing host, failures it detects come back as a dictionary with
 * status "error". The last reply body and transport error stay in the object until the next
 * request is sent.
 */
#include "HTTPPoster.h"
#include "VariantUtils.h"

#include "HttpRequest.h"
#include "Log.h"
#include "NSString+Additions.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

namespace {

// How often the wait looks at the transfer and at the thread's events: a reply is noticed at
// most this long after its last byte, and the caller's own events wait no longer than this.
constexpr int kSliceMs = 1000 / 30;

// A reply is a property list of a few kilobytes; anything far larger is not one.
constexpr qsizetype kMaximumReplySize = 4 * 1024 * 1024;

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


// The key goes into the quoted header unescaped, so checkHeaderText must have accepted it first.
// The empty line after the headers separates them from the content.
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

    // Parts are collected without their delimiters, because the boundary can be settled only once
    // every part's bytes are known.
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
            // A true value is sent as "1" and false as "0"; QVariant's own text would be "true" or
            // "false".
            parts.append(textPart(key, text.toUtf8()));
        } else if (value.metaType().id() == QMetaType::QUrl && value.toUrl().isLocalFile()) {
            const QString path = value.toUrl().toLocalFile();
            // Only the last path component is sent and checked: a file /tmp/a.txt travels as
            // "a.txt". The path itself stays local.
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
            // The unsupported value still takes a place in the form, as a part with neither
            // headers nor content, and the remaining values are sent as usual.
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
    // Each try adds a new random suffix to the original boundary, not to the last candidate, so
    // the length stays fixed. A random value of 255 gives the boundary, "-" and
    // "00000000000000ff". Without a clash the given boundary is used unchanged.
    while (occurs(chosen.toUtf8()))
        chosen = boundary + QStringLiteral("-")
                 + QString::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, u'0');
    // The caller must announce this value in the Content-Type header, or the receiver could not
    // split the body.
    if (usedBoundary)
        *usedBoundary = chosen;

    const QByteArray b = chosen.toUtf8();
    QByteArray body;
    // With boundary B, one part P becomes "--B", P and the closing "--B--", each ended by CR LF.
    // An empty map leaves just the closing line.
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
    // While a request waits, Qt events run on this thread, so a slot may call makeRequest on the
    // same object again. The nested call is turned away here, before it can overwrite the state of
    // the outer one.
    if (waitingForCompletion_)
        return errorReply(QStringLiteral("Another request of this poster is still waiting for its reply"));

    const QString urlText = NSStringAdditions::urlencode(stringWithFormat("%@/%@", host_.toString(), path));
    const QString shown = shownURL(urlText);
    QString why;
    // Tested on the same text the request is built from, and before the form is encoded, so a
    // refused URL causes no file to be read.
    if (!allowsURL(QUrl(urlText), &why))
        return errorReply(why);

    QString boundary;
    QByteArray body;
    try {
        body = generateFormData(postVars, kHTTPPosterBoundary, &boundary);
    } catch (const VMRException& e) {
        return errorReply(e.reason());
    }

    HttpRequest request{QUrl(urlText)};
    request.setBody(body);
    request.addHeader(stringWithFormat("Content-Type: multipart/form-data; boundary=%@", boundary).toUtf8());
    request.addHeader(stringWithFormat("Content-Length: %lu", static_cast<unsigned long>(body.size())).toUtf8());
    request.setUserAgent("vmrHTTPPoster");
    // Widened before multiplying, so a large number of seconds cannot overflow int; 30 becomes
    // 30000.
    request.setTimeoutMs(qint64(timeout_) * 1000);
    request.setReplyLimit(kMaximumReplySize);
    // Events are pumped only if an application object exists and this thread has an event
    // dispatcher; otherwise the wait is a plain block.
    if (QCoreApplication::instance() && QThread::currentThread()->eventDispatcher())
        request.setWhileWaiting([] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, kSliceMs);
            return true;
        }, kSliceMs);

    QVariantMap result;
    // Cleared just before sending, so results of an earlier request cannot be taken for this
    // one's. The early returns above leave the earlier values in place.
    lastError_ = VMRError();
    resultData_ = QByteArray();
    waitingForCompletion_ = true;
    complete_ = false;
    VMR_LOG_VERBOSE(Shared, "Posting %lu bytes to %@", static_cast<unsigned long>(body.size()), shown);
    // At the time-out the transfer is closed, so nothing of it reaches a later request.
    const HttpReply reply = request.perform();
    waitingForCompletion_ = false;
    // Kept before the outcome is examined, so whatever body the reply carries can be read through
    // resultData() after a failure too.
    resultData_ = reply.body;
    if (reply.outcome == HttpReply::TimedOut) {
        VMR_LOG_WARN(Shared, "Timed out after %d s waiting for %@", timeout_, shown);
        return errorReply(stringWithFormat("Timed out while waiting for response to %@", shown));
    }
    if (reply.outcome == HttpReply::Refused)
        return errorReply(reply.error);
    if (!reply.completed()) {
        // Only this branch records lastError_; after a time-out or a refusal it stays cleared, and
        // the reply's message is the sole account.
        lastError_ = VMRError{kHTTPPosterErrorDomain, long(reply.code), {{kErrorDescriptionKey, reply.error}}};
        VMR_LOG_WARN(Shared, "Post to %@ failed: %@", shown, lastError_.localizedDescription());
        return errorReply(stringWithFormat("Completed, but had error: %@ with %@", lastError_.localizedDescription(), shown));
    }
    complete_ = true;
    handleReceivedData(resultData_, result);
    return result;
}

// With the plain poster a successful request therefore returns an empty map, and the body is read
// through resultData().
void HTTPPoster::handleReceivedData(const QByteArray&, QVariantMap&) {}

bool HTTPPoster::allowsURL(const QUrl& url, QString* why) const
{
    if (HttpRequest::allows(url))
        return true;
    if (why)
        *why = stringWithFormat("Cannot post to %@: only https is used, and plain http only to this machine",
                                shownURL(url.toString()));
    return false;
}
