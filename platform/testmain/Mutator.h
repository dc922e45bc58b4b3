#pragma once
// A small seeded mutator for tests that feed readers damaged input (files, archives, replies).
// The same seed gives the same sequence of inputs on every machine, so a failure names the seed
// and the round that reproduce it. Not thread-safe: one per test.

#include <QByteArray>
#include <cstdint>

namespace testsupport {

class Mutator {
public:
    explicit Mutator(uint64_t seed) : state_(seed) {}

    // A copy of input with 1..maxEdits edits: bit flips; bytes and big-endian 16/32/64-bit words
    // set to boundary values (0, 1, 0x7F.., 0x80.., 0xFF..); runs of bytes removed, repeated or
    // overwritten; the tail cut. With a range, edits land inside [from, to) of the input (the
    // part a reader interprets, e.g. a movie's header), cuts excepted.
    QByteArray mutate(const QByteArray& input, int maxEdits = 4);
    QByteArray mutate(const QByteArray& input, qsizetype from, qsizetype to, int maxEdits = 4);
    // For text formats (XML): also replaces runs of digits with boundary numbers
    // ("9223372036854775807", "-1", "1e308", ...) and duplicates or drops tags.
    QByteArray mutateText(const QByteArray& input, int maxEdits = 4);

    uint64_t next();
    // 0 <= result < n (n > 0).
    uint64_t below(uint64_t n) { return next() % n; }

private:
    uint64_t state_;
};

// A test's seed and number of rounds: its own fixed ones, or GLIMTRA_MUTATION_SEED and
// GLIMTRA_MUTATION_ROUNDS when set, to try other or more inputs by hand.
uint64_t mutationSeed(uint64_t fixed);
int mutationRounds(int fixed);

} // namespace testsupport
