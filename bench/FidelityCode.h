#pragma once
// The frame-number code shared by the fidelity scene (which draws it) and its checker (which reads
// it back from a movie): one row of squares on a grey strip, white = 1, black = 0.
//   [white][black] 16 number bits (most significant first) 4 check bits [black][white]

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fidelitycode {

// Squares large enough that H.264 at usual qualities and 4:2:0 chroma keep their centres clean.
constexpr int kSquare = 24;
constexpr int kNumberBits = 16;
constexpr int kCheckBits = 4;
constexpr int kCells = 2 + kNumberBits + kCheckBits + 2;
constexpr int kRowWidth = kCells * kSquare;
// Where the row sits in the scene window, and the grey strip behind it (the whole window's width).
constexpr int kRowX = 32;
constexpr int kRowY = 16;
constexpr int kStripY = 8;
constexpr int kStripHeight = kSquare + 16;
constexpr int kStripGrey = 128;
constexpr int kMinWindowWidth = kRowX + kRowWidth + 32;

inline unsigned checkNibble(unsigned number)
{
    number &= 0xffff;
    // Never 0 for number 0, so an all-black row is not a valid code.
    return ((number ^ (number >> 4) ^ (number >> 8) ^ (number >> 12)) & 0xf) ^ 0xa;
}

// The cells' bits, left to right, markers included.
inline void cells(unsigned number, bool out[kCells])
{
    out[0] = true;
    out[1] = false;
    for (int i = 0; i < kNumberBits; ++i)
        out[2 + i] = (number >> (kNumberBits - 1 - i)) & 1;
    const unsigned check = checkNibble(number);
    for (int i = 0; i < kCheckBits; ++i)
        out[2 + kNumberBits + i] = (check >> (kCheckBits - 1 - i)) & 1;
    out[kCells - 2] = false;
    out[kCells - 1] = true;
}

// The body's grey level (0..255) for a frame that does not flash: every frame differs from the
// one before by a step that survives compression, and never comes near white.
inline int bodyGrey(unsigned number) { return 40 + int((number * 23u) % 120u); }

// The moving bar: black, 40 px wide, across the body.
constexpr int kBarWidth = 40;
inline int barX(unsigned number, int windowWidth) { return int((number * 16u) % unsigned(windowWidth - kBarWidth)); }

// Flashes begin 1 s in and come every 2 s, 0.2 s long; frame n is due at t0 + n / rate.
constexpr double kFlashPeriod = 2.0;
constexpr double kFlashLength = 0.2;
inline int64_t flashPeriodFrames(int rate) { return int64_t(kFlashPeriod * rate + 0.5); }
inline int64_t flashFrames(int rate) { return std::max<int64_t>(1, int64_t(kFlashLength * rate + 0.5)); }
inline bool flashes(int64_t n, int rate) { return n >= rate && (n - rate) % flashPeriodFrames(rate) < flashFrames(rate); }
inline int64_t flashOnsetFrame(int64_t k, int rate) { return rate + k * flashPeriodFrames(rate); }

// The number of a row read from 32-bit BGRx pixels, whose first marker's top left is at (x0, y0)
// and which lies wholly in the picture; -1 when it does not read. For uncompressed pictures only
// (a cell's centre pixel decides), such as a screen-cast stream's.
inline int readBgrx(const uint8_t* pixels, int bytesPerRow, int x0, int y0)
{
    const int cy = y0 + kSquare / 2;
    auto bit = [&](int i) { return pixels[size_t(cy) * size_t(bytesPerRow) + size_t(x0 + i * kSquare + kSquare / 2) * 4 + 1] > 128; };
    if (!bit(0) || bit(1) || bit(kCells - 2) || !bit(kCells - 1))
        return -1;
    unsigned value = 0, check = 0;
    for (int i = 0; i < kNumberBits; ++i)
        value = value << 1 | unsigned(bit(2 + i));
    for (int i = 0; i < kCheckBits; ++i)
        check = check << 1 | unsigned(bit(2 + kNumberBits + i));
    return check == checkNibble(value) ? int(value) : -1;
}

} // namespace fidelitycode
