/*
 * Damages test input in a repeatable way. Each choice is drawn from one 64-bit state through
 * next() and below(), so the order and number of draws are part of the result: an added draw
 * changes every later edit for the same seed. The text variant makes its own edits on numbers and
 * tags and hands the rest to the byte variant. Two free functions let the environment replace a
 * test's seed and rounds.
 */
#include "Mutator.h"

#include <QString>

#include <algorithm>

namespace testsupport {

namespace {

// Values that sit on the edges readers get wrong: sign bits, all ones, small counts.
constexpr uint64_t kBoundaries[] = {0,          1,          2,          0x7F,       0x80,       0xFF,
                                    0x7FFF,     0x8000,     0xFFFF,     0x20000000, 0x7FFFFFFF, 0x80000000,
                                    0xFFFFFFFF, 0x100000000ULL, 0x7FFFFFFFFFFFFFFFULL, 0x8000000000000000ULL,
                                    0xFFFFFFFFFFFFFFFFULL};

const char* const kNumbers[] = {"0", "-1", "1", "2147483647", "2147483648", "4294967295", "4294967296",
                                "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                "1e308", "-1e308", "nan", "9223372036854000.0", "00000000000000000001"};

// Writes the low bytes of v, highest first, and stops at the end of the array. 0x7FFF in 2 bytes
// gives 7F FF; 0x100000000 in 4 bytes gives four zeros, as its set bit lies above them.
void putBigEndian(QByteArray& b, qsizetype at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes && at + i < b.size(); ++i)
        b[at + i] = char((v >> (8 * (bytes - 1 - i))) & 0xFF);
}

} // namespace

uint64_t Mutator::next()
{
    // splitmix64: tiny, and good enough to spread edits over an input.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    // Only this copy is mixed; the state itself just moves on by the constant, so a seed of 0
    // works as well as another.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

QByteArray Mutator::mutate(const QByteArray& input, int maxEdits)
{
    return mutate(input, 0, input.size(), maxEdits);
}

QByteArray Mutator::mutate(const QByteArray& input, qsizetype from, qsizetype to, int maxEdits)
{
    QByteArray b = input;
    // With maxEdits 4 this gives 1 to 4 edits; 0 or less counts as 1.
    const int edits = 1 + int(below(uint64_t(std::max(1, maxEdits))));
    for (int e = 0; e < edits; ++e) {
        // Earlier edits may have shortened the array, so the range is fitted to its present size
        // before a position is drawn.
        from = std::clamp<qsizetype>(from, 0, b.size());
        to = std::clamp<qsizetype>(to, from, b.size());
        const qsizetype span = to - from;
        // An empty range has no byte to change, and below(0) would divide by zero, so a byte is
        // added at the end of the array instead.
        if (span == 0) {
            b.append(char(next()));
            continue;
        }
        const qsizetype at = from + qsizetype(below(uint64_t(span)));
        switch (below(10)) {
        case 0:
        case 1:
            b[at] = char(uint8_t(b[at]) ^ (1u << below(8)));
            break;
        case 2:
            // Only the low byte is kept: 0x7FFF becomes FF and 0x8000 becomes 00.
            b[at] = char(kBoundaries[below(std::size(kBoundaries))]);
            break;
        case 3:
            putBigEndian(b, at, kBoundaries[below(std::size(kBoundaries))], 2);
            break;
        case 4:
        case 5:
            putBigEndian(b, at, kBoundaries[below(std::size(kBoundaries))], 4);
            break;
        case 6:
            putBigEndian(b, at, kBoundaries[below(std::size(kBoundaries))], 8);
            break;
        case 7: { // remove a run
            const qsizetype n = std::min<qsizetype>(to - at, qsizetype(1 + below(16)));
            // The end of the range moves with the bytes behind it, here and in the next case, so
            // later edits stay in the same part.
            b.remove(at, n);
            to -= n;
            break;
        }
        case 8: { // repeat a run in place
            const qsizetype n = std::min<qsizetype>(to - at, qsizetype(1 + below(32)));
            b.insert(at, b.mid(at, n));
            to += n;
            break;
        }
        default: // cut the tail (a torn write, a short reply)
            // One in four of these cuts, so about one edit in forty; the others overwrite a byte.
            if (below(4) == 0)
                b.truncate(at);
            else
                b[at] = char(next());
            break;
        }
    }
    return b;
}

QByteArray Mutator::mutateText(const QByteArray& input, int maxEdits)
{
    QByteArray b = input;
    const int edits = 1 + int(below(uint64_t(std::max(1, maxEdits))));
    // Stops once nothing is left, as below(0) is not allowed; empty text therefore stays empty.
    for (int e = 0; e < edits && !b.isEmpty(); ++e) {
        const qsizetype at = qsizetype(below(uint64_t(b.size())));
        switch (below(4)) {
        case 0:
        case 1: { // the next number becomes a boundary number
            // The search starts at a random place, which may be inside a number: from the third
            // digit of 12345 only 345 is replaced. Without a digit further on, the edit does
            // nothing.
            qsizetype s = at;
            while (s < b.size() && !(b[s] >= '0' && b[s] <= '9'))
                ++s;
            qsizetype end = s;
            while (end < b.size() && b[end] >= '0' && b[end] <= '9')
                ++end;
            if (s < b.size())
                b.replace(s, end - s, kNumbers[below(std::size(kNumbers))]);
            break;
        }
        case 2: { // an element repeated or dropped
            const qsizetype open = b.indexOf('<', at);
            const qsizetype close = open < 0 ? -1 : b.indexOf('>', open);
            if (close > open && open >= 0) {
                const QByteArray tag = b.mid(open, close - open + 1);
                if (below(2))
                    b.insert(open, tag);
                else
                    b.remove(open, tag.size());
            }
            break;
        }
        default:
            b = mutate(b, 1);
            break;
        }
    }
    return b;
}

uint64_t mutationSeed(uint64_t fixed)
{
    bool ok = false;
    // Read as a decimal number. Unset or unreadable text leaves ok false and the fixed seed in
    // use, while 0 is accepted as a seed.
    const qulonglong seed = qEnvironmentVariable("GLIMTRA_MUTATION_SEED").toULongLong(&ok);
    return ok ? seed : fixed;
}

int mutationRounds(int fixed)
{
    bool ok = false;
    const int rounds = qEnvironmentVariableIntValue("GLIMTRA_MUTATION_ROUNDS", &ok);
    return ok && rounds > 0 ? rounds : fixed;
}

} // namespace testsupport
