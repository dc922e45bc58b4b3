#pragma once
// Hardware addresses of the machine's network interfaces, from /sys/class/net. Thread-safe.

#include <QByteArray>
#include <QString>

class NetworkInterfaces {
public:
    // The hardware address of one interface (6 bytes for Ethernet and Wi-Fi); empty when the
    // interface does not exist or has no address.
    static QByteArray hardwareAddress(const QString& interfaceName);
    // The address that names this machine: that of the first interface, by name, that is not the
    // loopback and has a non-zero address of 6 bytes. Empty when there is none. interfaceName,
    // when given, receives the interface's name.
    static QByteArray primaryHardwareAddress(QString* interfaceName = nullptr);
};
