#pragma once
// The machine-specific name under which the worker publishes itself and under which its clients
// look for it: the hardware address of the machine's primary network interface in lower-case
// hexadecimal, a hyphen, and a base name ("001b63aabbcc-VMRQuicktimeProcess").

#include <QString>

// Where the worker listens and how it is published; shared by the worker and its clients.
inline constexpr int kMinPortNumber = 8000;
inline constexpr int kMaxPortNumber = 9000;
// Argument-domain / user-default key that moves the port range (tests run several workers).
inline const QString kVMRQuicktimeProcessFirstPort = QStringLiteral("VMRQuicktimeProcessFirstPort");
inline const QString kVMRQuicktimeProcessServiceBaseName = QStringLiteral("VMRQuicktimeProcess");
inline const QString kVMRQuicktimeProcessServiceType = QStringLiteral("_http._tcp.");
inline const QString kVMRQuicktimeProcessServiceDomain = QStringLiteral("local.");
// The text keys of the service record.
inline const QString kVMRQuicktimeProcessTokenKey = QStringLiteral("token");

class ServerNaming {
public:
    // The base name alone when no interface address can be read. Thread-safe.
    static QString machineSpecificNameFor(const QString& baseName);
};
