#pragma once
// The worker client's transport: one request message as one synchronous HTTP POST to the worker
// on 127.0.0.1 at the port the discovery holds, with the worker's access token. Every failure to
// reach the worker, and a reply saying the worker does not know the job, raises a VMRException
// named kHTTPServerNSURLConnectionError.
//
// Threads: no state besides the discovery; any thread may call it. An exchange blocks for up to
// 60 s, the status probe for up to 1 s.

#include "VMRTransport.h"

#include <QString>

#include <memory>

class HTTPServerDiscovery;

inline const QString kHTTPServerNSURLConnectionError = QStringLiteral("kHTTPServerNSURLConnectionError");

class VMRHTTPClientTransport : public VMRTransport {
public:
    // The process-wide discovery (started on first use).
    VMRHTTPClientTransport();
    explicit VMRHTTPClientTransport(std::shared_ptr<HTTPServerDiscovery> discovery);
    ~VMRHTTPClientTransport() override;

    QByteArray sendOperation(const VMROperationBase& operation) override;
    bool isThisACommunicationsFailure(const std::exception& exception) const override;
    bool serviceReadyToRock() override;

    bool canWeGetStatusFromServer();
    QByteArray makeHTTPCallAndReturnData(const VMROperationBase& operation);
    HTTPServerDiscovery& discovery() const { return *discovery_; }
    std::shared_ptr<HTTPServerDiscovery> discoveryPointer() const { return discovery_; }

    static constexpr long kExchangeTimeoutMs = 60000;
    static constexpr long kStatusTimeoutMs = 1000;

private:
    std::shared_ptr<HTTPServerDiscovery> discovery_;
};
