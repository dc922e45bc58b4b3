#pragma once
// Builds atoms (boxes) in memory: big-endian fields, nested atoms whose sizes are patched when
// they end. Not thread-safe; one writer per thread.

#include "MovieTypes.h"

#include <QByteArray>
#include <cstdint>

class AtomWriter {
public:
    explicit AtomWriter(qsizetype reserve = 0) { data_.reserve(reserve); }

    void u8(uint8_t v) { data_.append(char(v)); }
    void u16(uint16_t v);
    void u24(uint32_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void i16(int16_t v) { u16(uint16_t(v)); }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void f64(double v);
    void fixed16_16(double v); // signed 16.16
    void fixed8_8(double v);   // signed 8.8
    void fixed2_30(double v);
    void fourcc(FourCC v) { u32(v); }
    void zeros(qsizetype n) { data_.append(n, '\0'); }
    void bytes(const QByteArray& b) { data_.append(b); }
    void bytes(const char* p, qsizetype n) { data_.append(p, n); }
    // A counted string in a field of fieldSize bytes (length byte included, zero padded); the
    // text is cut to fit.
    void pascalString(const QByteArray& text, int fieldSize);
    void matrix(const MovieMatrix& m);

    // Starts an atom; answers its start for end().
    qsizetype begin(FourCC type);
    qsizetype beginFull(FourCC type, uint8_t version, uint32_t flags);
    void end(qsizetype start);

    qsizetype size() const { return data_.size(); }
    const QByteArray& data() const { return data_; }
    QByteArray take() { return std::move(data_); }
    // Overwrites a 32-bit field written before.
    void patchU32(qsizetype at, uint32_t v);

    // A whole atom of the type around a payload.
    static QByteArray atom(FourCC type, const QByteArray& payload);

private:
    QByteArray data_;
};
