#pragma once
// Big-endian numbers in byte arrays, as QuickTime stores them in atoms and settings. Readers
// take an offset the caller has checked against the size.

#include <QByteArray>
#include <cstdint>

inline uint32_t readBE32(const QByteArray& d, qsizetype at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(d.constData()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint16_t readBE16(const QByteArray& d, qsizetype at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(d.constData()) + at;
    return uint16_t((p[0] << 8) | p[1]);
}

inline void appendBE32(QByteArray& out, uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

inline void appendBE16(QByteArray& out, uint16_t v)
{
    const char b[2] = {char(v >> 8), char(v)};
    out.append(b, 2);
}
