#pragma once
// Reads big-endian fields and child atoms out of a byte range. Reads past the end give 0 and
// mark the reader failed instead of touching memory outside the range. Not thread-safe.

#include "MovieTypes.h"

#include <QByteArray>
#include <QList>
#include <cstdint>

// One atom inside a buffer: its type and where its payload lies.
struct AtomRef {
    FourCC type = 0;
    qsizetype start = 0;   // the atom's first byte (its size field)
    qsizetype payload = 0; // first payload byte
    qsizetype size = 0;    // payload size
    qsizetype end() const { return payload + size; }
};

class AtomReader {
public:
    AtomReader(const QByteArray& data, qsizetype begin = 0, qsizetype end = -1);
    explicit AtomReader(const QByteArray& data, const AtomRef& atom) : AtomReader(data, atom.payload, atom.end()) {}

    uint8_t u8();
    uint16_t u16();
    uint32_t u24();
    uint32_t u32();
    uint64_t u64();
    int16_t i16() { return int16_t(u16()); }
    int32_t i32() { return int32_t(u32()); }
    double f64();
    double fixed16_16() { return i32() / 65536.0; }
    double ufixed16_16() { return u32() / 65536.0; }
    double fixed8_8() { return i16() / 256.0; }
    double fixed2_30() { return i32() / 1073741824.0; }
    QByteArray bytes(qsizetype n);
    QByteArray pascalString(int fieldSize);
    MovieMatrix matrix();
    void skip(qsizetype n);

    qsizetype pos() const { return pos_; }
    qsizetype remaining() const { return end_ - pos_; }
    bool failed() const { return failed_; }

    // The atoms from the current position to the end; a size that does not fit marks the reader
    // failed and ends the list.
    QList<AtomRef> children();
    // First child of a type in the list, or a null ref (type 0).
    static AtomRef find(const QList<AtomRef>& list, FourCC type);

private:
    bool need(qsizetype n);

    const QByteArray& data_;
    qsizetype pos_;
    qsizetype end_;
    bool failed_ = false;
};
