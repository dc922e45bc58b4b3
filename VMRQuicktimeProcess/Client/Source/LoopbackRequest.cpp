#include "LoopbackRequest.h"

#include "HttpRequest.h"
#include "VMROperationBase.h"
#include "WorkerAccess.h"

LoopbackReply LoopbackRequest::get(int port, const QString& path, const QByteArray& token, long timeoutMs,
                                   const QByteArray& challenge)
{
    return exchange(port, path, nullptr, token, timeoutMs, challenge);
}

LoopbackReply LoopbackRequest::post(int port, const QByteArray& body, const QByteArray& token, long timeoutMs)
{
    return exchange(port, QStringLiteral("/"), &body, token, timeoutMs, QByteArray());
}

LoopbackReply LoopbackRequest::exchange(int port, const QString& path, const QByteArray* body, const QByteArray& token,
                                        long timeoutMs, const QByteArray& challenge)
{
    LoopbackReply r;
    // Port 0 or 70000, for example, returns here with answered still false, before a request is
    // built.
    if (port <= 0 || port > 65535) {
        r.error = QStringLiteral("no port");
        return r;
    }
    HttpRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    if (!token.isEmpty())
        request.addHeader(kVMRQuicktimeProcessTokenHeader + ": " + token);
    if (!challenge.isEmpty())
        request.addHeader(kVMRQuicktimeProcessChallengeHeader + ": " + challenge);
    request.addHeader("Cache-Control: no-cache");
    request.addHeader("Pragma: no-cache");
    request.setTimeoutMs(timeoutMs);
    // The pointer tells no body (null, from get()) from an empty one, which post() still sets.
    if (body)
        request.setBody(*body);
    const HttpReply reply = request.perform();
    if (!reply.completed()) {
        r.error = reply.error;
        return r;
    }
    // Answered does not mean accepted: the status is passed on unjudged, so callers must check it
    // themselves.
    r.answered = true;
    r.status = reply.status;
    r.body = reply.body;
    r.proof = reply.header(kVMRQuicktimeProcessProofHeader);
    return r;
}
