/*
 * Appends big-endian fields to one growing buffer and nests atoms in it. begin() writes a
 * placeholder size and returns its offset, the fields and child atoms follow, and end() patches in
 * the length. Each begin() needs its end() with the same offset, after the atom's content is
 * complete.
 */
#include "AtomWriter.h"

#include <cmath>
#include <cstring>

void AtomWriter::u16(uint16_t v)
{
    const char b[2] = {char(v >> 8), char(v)};
    data_.append(b, 2);
}

void AtomWriter::u24(uint32_t v)
{
    const char b[3] = {char(v >> 16), char(v >> 8), char(v)};
    data_.append(b, 3);
}

void AtomWriter::u32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    data_.append(b, 4);
}

void AtomWriter::u64(uint64_t v)
{
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
}

void AtomWriter::f64(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u64(bits);
}

void AtomWriter::fixed16_16(double v)
{
    // Rounds to the nearest step instead of truncating: 1.5 becomes 98304, or 0x00018000.
    i32(int32_t(std::lround(v * 65536.0)));
}

void AtomWriter::fixed8_8(double v)
{
    i16(int16_t(std::lround(v * 256.0)));
}

void AtomWriter::fixed2_30(double v)
{
    i32(int32_t(std::llround(v * 1073741824.0)));
}

void AtomWriter::pascalString(const QByteArray& text, int fieldSize)
{
    // One byte of the field is the length: 40 characters in a 32-byte field are cut to 31, and 5
    // characters are followed by 26 zeros.
    const int n = int(std::min<qsizetype>(text.size(), std::min(255, fieldSize - 1)));
    u8(uint8_t(n));
    data_.append(text.constData(), n);
    zeros(fieldSize - 1 - n);
}

void AtomWriter::matrix(const MovieMatrix& m)
{
    fixed16_16(m.a);
    fixed16_16(m.b);
    fixed2_30(m.u);
    fixed16_16(m.c);
    fixed16_16(m.d);
    fixed2_30(m.v);
    fixed16_16(m.x);
    fixed16_16(m.y);
    fixed2_30(m.w);
}

qsizetype AtomWriter::begin(FourCC type)
{
    // An offset is kept, not a pointer, since later appends may reallocate the buffer.
    const qsizetype start = data_.size();
    u32(0);
    u32(type);
    return start;
}

qsizetype AtomWriter::beginFull(FourCC type, uint8_t version, uint32_t flags)
{
    const qsizetype start = begin(type);
    u8(version);
    u24(flags);
    return start;
}

void AtomWriter::end(qsizetype start)
{
    // The size counts the 8 header bytes too, so an empty atom stores 8.
    patchU32(start, uint32_t(data_.size() - start));
}

void AtomWriter::patchU32(qsizetype at, uint32_t v)
{
    char* p = data_.data() + at;
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

QByteArray AtomWriter::atom(FourCC type, const QByteArray& payload)
{
    AtomWriter w(payload.size() + 8);
    const qsizetype s = w.begin(type);
    w.bytes(payload);
    w.end(s);
    return w.take();
}
