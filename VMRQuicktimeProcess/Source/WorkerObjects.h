#pragma once
// The worker's four long-lived objects, made once at launch on the main thread and connected:
// the endpoint, the dispatcher, the process monitor shared by the dispatcher and the watchdog,
// and the watchdog itself. Destroyed in reverse order when the application ends.

#include <memory>

class ServerProtocolManager;
class VMRProcessAutoTerminator;
class VMRProcessMonitor;
class VMRQuicktimeProcess;

class WorkerObjects {
public:
    // firstPort: the first port tried (8000 in normal use).
    explicit WorkerObjects(int firstPort);
    ~WorkerObjects();

    // Ends serving: the endpoint and its publication go, every job is cancelled, and the main
    // thread's events run while the jobs wind down (they hand movie work to it), for at most
    // drainMs. False when jobs still run then; the process should end without waiting for them.
    bool shutdown(int drainMs);

    VMRQuicktimeProcess& endpoint() { return *endpoint_; }
    ServerProtocolManager& protocolManager() { return *protocolManager_; }
    VMRProcessMonitor& processMonitor() { return *monitor_; }

private:
    std::unique_ptr<VMRProcessMonitor> monitor_;
    std::unique_ptr<ServerProtocolManager> protocolManager_;
    std::unique_ptr<VMRQuicktimeProcess> endpoint_;
    std::unique_ptr<VMRProcessAutoTerminator> terminator_;
};
