#pragma once
// The worker's status page: the service's name and port, the jobs waiting or running, the
// stored records and the registered clients, as an HTML page that reloads every second.

#include <QByteArray>

class ServerProtocolManager;
class VMRQuicktimeProcess;

class ServerStatus {
public:
    static QByteArray statusFor(const VMRQuicktimeProcess& worker, const ServerProtocolManager& manager);
};
