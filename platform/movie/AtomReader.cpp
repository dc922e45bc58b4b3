/*
 * Decodes big-endian numbers, strings and child atoms from a window of a byte array, moving one
 * shared position forward. The fixed-width reads pass through need(), which on the first read that
 * does not fit sets a lasting failure flag and moves the position to the end. A caller can
 * therefore parse a whole record and test failed() once afterwards. children() splits the rest of
 * the window into atom positions without copying payloads.
 */
#include "AtomReader.h"

#include <cstring>

// A negative end means the end of the array, and a larger one is cut to it. The array is held by
// reference, so it must outlive the reader.
AtomReader::AtomReader(const QByteArray& data, qsizetype begin, qsizetype end)
    : data_(data), pos_(begin), end_(end < 0 ? data.size() : std::min(end, data.size()))
{
    if (pos_ > end_)
        pos_ = end_;
}

bool AtomReader::need(qsizetype n)
{
    // Subtracting instead of adding n to the position keeps a huge n from overflowing.
    if (n < 0 || end_ - pos_ < n) {
        failed_ = true;
        pos_ = end_;
        return false;
    }
    return true;
}

uint8_t AtomReader::u8()
{
    if (!need(1))
        return 0;
    return uint8_t(data_[pos_++]);
}

uint16_t AtomReader::u16()
{
    if (!need(2))
        return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data_.constData() + pos_);
    pos_ += 2;
    return uint16_t((p[0] << 8) | p[1]);
}

uint32_t AtomReader::u24()
{
    if (!need(3))
        return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data_.constData() + pos_);
    pos_ += 3;
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

uint32_t AtomReader::u32()
{
    if (!need(4))
        return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data_.constData() + pos_);
    pos_ += 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint64_t AtomReader::u64()
{
    // The high half is read in its own statement because operands of one expression have no fixed
    // evaluation order.
    const uint64_t hi = u32();
    return (hi << 32) | u32();
}

double AtomReader::f64()
{
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

QByteArray AtomReader::bytes(qsizetype n)
{
    if (!need(n))
        return {};
    QByteArray b = data_.mid(pos_, n);
    pos_ += n;
    return b;
}

QByteArray AtomReader::pascalString(int fieldSize)
{
    const qsizetype start = pos_;
    const int n = u8();
    QByteArray s = bytes(std::min(n, fieldSize - 1));
    // The position moves by the whole field, whatever the text length: a 32-byte field holding 5
    // characters still advances 32.
    pos_ = std::min(end_, start + fieldSize);
    return s;
}

MovieMatrix AtomReader::matrix()
{
    MovieMatrix m;
    m.a = fixed16_16();
    m.b = fixed16_16();
    m.u = fixed2_30();
    m.c = fixed16_16();
    m.d = fixed16_16();
    m.v = fixed2_30();
    m.x = fixed16_16();
    m.y = fixed16_16();
    m.w = fixed2_30();
    return m;
}

void AtomReader::skip(qsizetype n)
{
    if (need(n))
        pos_ += n;
}

QList<AtomRef> AtomReader::children()
{
    QList<AtomRef> list;
    while (end_ - pos_ >= 8) {
        const qsizetype start = pos_;
        uint64_t size = u32();
        const FourCC type = u32();
        qsizetype header = 8;
        // Size 1 announces a 64-bit size after the type, making the header 16 bytes.
        if (size == 1) {
            size = u64();
            header = 16;
        } else if (size == 0) {
            size = uint64_t(end_ - start);
        }
        if (size < uint64_t(header) || size > uint64_t(end_ - start)) {
            // A zero terminator (as inside 'wave') ends the list quietly.
            if (!(type == 0 && size < 8))
                failed_ = true;
            pos_ = end_;
            break;
        }
        list.append(AtomRef{type, start, start + header, qsizetype(size) - header});
        pos_ = start + qsizetype(size);
    }
    return list;
}

AtomRef AtomReader::find(const QList<AtomRef>& list, FourCC type)
{
    for (const AtomRef& a : list)
        if (a.type == type)
            return a;
    return {};
}
