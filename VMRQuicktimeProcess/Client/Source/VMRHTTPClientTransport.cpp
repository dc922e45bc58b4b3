/*
 * Turns one request message into one blocking HTTP exchange and sorts the outcome in two: the raw
 * reply body, or a VMRException whose single name isThisACommunicationsFailure() tests for. Port
 * and token are read from the discovery for each exchange, so a change there counts from the next
 * call on. The status probe tells whether the worker answers without sending it a message. A body
 * that does not decode is still returned, and the caller judges it.
 */
#include "VMRHTTPClientTransport.h"

#include "HTTPServerDiscovery.h"
#include "Logging.h"
#include "LoopbackRequest.h"
#include "VMROperationBase.h"

#include <QUrl>

VMRHTTPClientTransport::VMRHTTPClientTransport() : VMRHTTPClientTransport(HTTPServerDiscovery::defaultInstance()) {}

VMRHTTPClientTransport::VMRHTTPClientTransport(std::shared_ptr<HTTPServerDiscovery> discovery)
    : discovery_(std::move(discovery))
{
}

VMRHTTPClientTransport::~VMRHTTPClientTransport() = default;

bool VMRHTTPClientTransport::canWeGetStatusFromServer()
{
    const long port = discovery_->servicePortNumber();
    const LoopbackReply r =
        LoopbackRequest::get(int(port), QStringLiteral("/status"), discovery_->serviceToken(), kStatusTimeoutMs);
    // A refusal (wrong or old token) is not the worker we know.
    return r.answered && r.status == 200 && !r.body.isEmpty();
}

bool VMRHTTPClientTransport::serviceReadyToRock()
{
    // The port test comes first, so without a known port the probe, which can block for a second,
    // is skipped.
    return discovery_->servicePortNumber() > 0 && canWeGetStatusFromServer();
}

QByteArray VMRHTTPClientTransport::sendOperation(const VMROperationBase& operation)
{
    return makeHTTPCallAndReturnData(operation);
}

bool VMRHTTPClientTransport::isThisACommunicationsFailure(const std::exception& exception) const
{
    // The cast gives null for an exception of another type, such as std::bad_alloc, which then
    // counts as no communications failure. The match is by name, so each throw in
    // makeHTTPCallAndReturnData() must use this one.
    const auto* e = dynamic_cast<const VMRException*>(&exception);
    return e && e->name() == kHTTPServerNSURLConnectionError;
}

QByteArray VMRHTTPClientTransport::makeHTTPCallAndReturnData(const VMROperationBase& operation)
{
    const long port = discovery_->servicePortNumber();
    if (port == -1)
        throw VMRException(kHTTPServerNSURLConnectionError, QStringLiteral("Unable to talk to server. No port number."));
    // Used for log lines only; the POST is given the port itself.
    const QString address = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    // Types from kEncodeVideo upward pass this test even without the verbose flag, so the order of
    // the type values matters here.
    if ((qtClientLogLevel & LOG_FLAG_VERBOSE) || operation.operationType() >= VMROperationBase::kEncodeVideo)
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingHTTPMessaging, "Making connection for %@ to %@", operation.operationName(),
                             address);

    const LoopbackReply r = LoopbackRequest::post(int(port), operation.convertToData(), discovery_->serviceToken(),
                                                  kExchangeTimeoutMs);
    // An empty body counts as no answer whatever the status, and this is tested before the 403
    // below.
    if (!r.answered || r.body.isEmpty()) {
        VMR_LOG_VERBOSE(QtClient, "Received back nil for url: %@", address);
        if (!r.error.isEmpty())
            throw VMRException(kHTTPServerNSURLConnectionError,
                               stringWithFormat("No data was returned from the sendSynchronousRequest. Error from "
                                                "NSURLConnection: %@",
                                                r.error));
        throw VMRException(kHTTPServerNSURLConnectionError,
                           QStringLiteral("No data was returned from the sendSynchronousRequest. Probably NSURLConnection "
                                          "problem."));
    }
    if (r.status == 403)
        // Whoever answers there does not take our token: not the worker the discovery found.
        throw VMRException(kHTTPServerNSURLConnectionError,
                           stringWithFormat("Unable to talk to server, error: %@", QString::fromUtf8(r.body).trimmed()));
    // Decoded here only to spot a job the worker does not know; the caller receives the bytes and
    // decodes them itself.
    if (const VMROperationPtr reply = VMROperationBase::operationFromData(r.body)) {
        if ((qtClientLogLevel & LOG_FLAG_VERBOSE))
            VMR_LOG_VERBOSE(QtClient, "Payload for %@ is %@", address, reply->description());
        const VMRError error = reply->error();
        // Domain and code must both match. Any other error in the reply is returned inside the
        // body, for the caller to read.
        if (error.domain == kVMRQuicktimeProcessErrorDomain && error.code == kVMRQuicktimeProcessUnknownJob) {
            const QString text = stringWithFormat("Command %@ failed with %@", operation.operationName(), error.description());
            VMR_LOG_WARN(QtClient, "%@", text);
            throw VMRException(kHTTPServerNSURLConnectionError, text);
        }
    } else {
        VMR_LOG_VERBOSE(QtClient, "Could not convert response: %@ into an operation payload", QString::fromUtf8(r.body.left(200)));
    }
    return r.body;
}
