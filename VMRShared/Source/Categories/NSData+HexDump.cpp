/*
 * Turns bytes into hexadecimal text in three layouts: spaced pairs, bare pairs, and a dump with
 * offset, hex and character columns.
 */
#include "NSData+HexDump.h"

#include "Format.h"

namespace NSDataVMRAdditions {

QString dumpAsHex(const QByteArray& data)
{
    QString s;
    s.reserve(data.size() * 3);
    // Through uchar, because a signed char of 0xff would widen to -1 and print as ffffffff.
    for (const char c : data)
        s += stringWithFormat("%02x ", int(uchar(c)));
    return s;
}

QString hexval(const QByteArray& data)
{
    return QString::fromLatin1(data.toHex());
}

} // namespace NSDataVMRAdditions

namespace NSDataHexDump {

QString hexdump(const QByteArray& data)
{
    QString out;
    for (qsizetype offset = 0; offset < data.size(); offset += 16) {
        QString hex, chars;
        const qsizetype end = std::min(data.size(), offset + 16);
        for (qsizetype i = offset; i < end; ++i) {
            const uchar c = uchar(data.at(i));
            hex += stringWithFormat("%02X ", int(c));
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            chars += alnum ? QChar(char16_t(c)) : QLatin1Char('.');
            // The gap follows index 7, so a full line is 8*3 + 2 + 8*3 = 50 characters, just the
            // width of the hex column below.
            if (i - offset == 7) {
                hex += QStringLiteral("  ");
                chars += QLatin1Char(' ');
            }
        }
        out += stringWithFormat("[%4.4s]   %-50.50s  %s\n", stringWithFormat("%.4x", int(offset)), hex, chars);
    }
    return out;
}

} // namespace NSDataHexDump
