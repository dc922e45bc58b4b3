/*
 * Assembles 1 to 8 raw bytes into a 64-bit integer, most significant byte first, and widens signed
 * values afterwards.
 */
#include "NSNumber+Endian.h"

#include "VMRException.h"

namespace NSNumberEndian {

QVariant numberWithBytes(const QByteArray& data, int byteOrder, bool isSigned)
{
    const qsizetype n = data.size();
    if (n > 8)
        throw VMRException(NSNumberFromDataException, QStringLiteral("Data too big to turn into an NSNumber"));
    if (n == 0)
        throw VMRException(NSNumberFromDataException, QStringLiteral("Data empty, can't be turned into a number"));

    // Unsigned bytes are needed: a negative char would set all the higher bits when combined.
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    const bool bigEndian = byteOrder == kByteOrderBigEndian;
    uint64_t value = 0;
    for (qsizetype i = 0; i < n; ++i)
        value = (value << 8) | bytes[bigEndian ? i : n - 1 - i];
    if (!isSigned)
        return QVariant::fromValue(quint64(value));
    const int bits = int(n) * 8;
    // Big-endian FF FE gives 0xFFFE with bit 15 set; filling the bits from 16 up yields -2. Eight
    // bytes skip this, as shifting by 64 is undefined.
    if (bits < 64 && (value >> (bits - 1)) & 1)
        value |= ~uint64_t(0) << bits;
    return QVariant::fromValue(qint64(value));
}

} // namespace NSNumberEndian
