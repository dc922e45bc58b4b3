#pragma once
// The worker's HTTP endpoint: opens the server on the first free port from 8000 (to 9000) on
// the loopback interface, publishes the service for the user's own processes (a record in the
// runtime folder carrying the port and this launch's access token), and hands every decoded
// request to the dispatcher. Paths containing "status" answer the status page.
//
// Threads: startServer() runs on its own named thread for the life of the endpoint; the request
// handler runs on the HTTP server's threads and keeps no state of its own. The destructor stops
// the thread, the server and the publication.

#include "HTTPServer.h"
#include "Logging.h"
#include "ServerNaming.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class NamedThread;
class ServerProtocolManager;

class VMRQuicktimeProcess : public HTTPRequestHandler, public LoggingChangeHandler {
public:
    VMRQuicktimeProcess();
    ~VMRQuicktimeProcess() override;

    void setProtocolManager(ServerProtocolManager* manager) { protocolManager_ = manager; }
    ServerProtocolManager* protocolManager() const { return protocolManager_; }

    // Registers for logging changes and starts startServer() on its own thread.
    void awakeFromNib();
    void loggingOptionsChanged(const Notification& notification) override;
    QByteArray handleRequest(const HTTPRequest& request, VMRError* error, QByteArray* contentType) override;
    // Opens the server and publishes it, then waits until the endpoint is destroyed.
    void startServer();

    // Blocks until startServer() has opened a port (true) or given up (false), or the time is up.
    bool waitUntilServing(int timeoutMs);
    int currentPort() const { return currentPort_.load(); }
    QString serviceName() const;
    QString serviceRecordPath() const;
    QByteArray token() const { return token_; }
    int firstPort() const { return firstPort_; }
    void setFirstPort(int port) { firstPort_ = port; }

    QString description() const override { return QStringLiteral("<VMRQuicktimeProcess>"); }

private:
    // Removes the records of this name whose process is not a worker any more.
    static void takeOverStaleRecords(const QString& name);

    ServerProtocolManager* protocolManager_ = nullptr;
    QByteArray token_;
    int firstPort_ = kMinPortNumber;
    std::atomic<int> currentPort_{0};
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool startDone_ = false;
    bool serving_ = false;
    QString serviceName_;
    QString recordPath_;
    std::unique_ptr<HTTPServer> server_;
    std::unique_ptr<NamedThread> thread_;
};
