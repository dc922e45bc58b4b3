#pragma once
// How the worker client reaches the worker: one request message in, the reply's raw data out.

#include <QByteArray>

#include <exception>

class VMROperationBase;

class VMRTransport {
public:
    virtual ~VMRTransport() = default;
    // The reply (an archived message) for the request. Blocks the calling thread; raises a
    // VMRException that isThisACommunicationsFailure() recognises when the worker cannot be reached.
    virtual QByteArray sendOperation(const VMROperationBase& operation) = 0;
    virtual bool isThisACommunicationsFailure(const std::exception& exception) const = 0;
    // The worker can be reached now.
    virtual bool serviceReadyToRock() = 0;
};
