#pragma once
// Bytes as hexadecimal text, for log lines and diagnostics. Pure functions, thread-safe.

#include <QByteArray>
#include <QString>

namespace NSDataVMRAdditions {

QString dumpAsHex(const QByteArray& data); // "%02x " per byte
QString hexval(const QByteArray& data);    // "%02x" per byte, nothing between

} // namespace NSDataVMRAdditions

namespace NSDataHexDump {

// 16 bytes a line: "[%4.4s]   %-50.50s  %s\n" with the offset ("%.4x"), the bytes ("%02X ", two
// extra blanks after the eighth) and the letters and digits (others as ".", a blank after the
// eighth). Empty data gives the empty text.
QString hexdump(const QByteArray& data);

} // namespace NSDataHexDump
