#pragma once
// The sample table of one medium, kept in memory as runs of alike samples and chunks of
// contiguous samples, so that an hour of PCM is a handful of entries and an hour of video one
// entry per frame. Builds and parses the 'stbl' atoms. Not thread-safe: MovieFile serialises use.

#include "MovieTypes.h"

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <functional>
#include <vector>

class AtomWriter;

class SampleTable {
public:
    // Samples alike in size, decode duration, display offset and flags.
    struct Run {
        uint64_t firstSample = 0; // 0-based
        int64_t firstTime = 0;    // decode time of the first sample
        uint64_t cumBytes = 0;    // bytes of all samples before this run
        uint32_t count = 0;
        uint32_t size = 0;
        uint32_t duration = 0;
        int32_t displayOffset = 0;
        uint32_t flags = 0; // SampleFlag
    };
    // Samples stored back to back in the file.
    struct Chunk {
        uint64_t offset = 0;
        uint64_t firstSample = 0;
        uint64_t cumBytes = 0; // bytes of all samples before the chunk
        uint32_t count = 0;
        uint32_t descIndex = 1;
    };
    struct SampleInfo {
        uint64_t index = 0; // 0-based
        int64_t decodeTime = 0;
        int32_t displayOffset = 0;
        uint32_t duration = 0;
        uint32_t size = 0;
        uint64_t offset = 0;
        uint32_t descIndex = 1;
        uint32_t flags = 0;
        // Samples from this one on that are alike and contiguous in the file (this one included).
        uint64_t contiguousAlike = 1;
    };

    // Tables with display offsets keep every sample's display time in memory (16 bytes each): more
    // samples than this (77 hours at 60 frames per second) are damage, not a movie.
    static constexpr uint64_t kMaxReorderedSamples = uint64_t(1) << 24;

    // Appends count samples of `size` bytes each, stored contiguously from `offset`.
    void append(uint64_t offset, uint32_t size, uint32_t count, uint32_t duration, int32_t displayOffset,
                uint32_t flags, uint32_t descIndex);

    // Keeps the first count samples (decode order); the later ones' bytes stay in the file, unused.
    void truncate(uint64_t count);
    // The samples [first, end) (decode order) as a table of their own: the same offsets, sizes,
    // durations, display offsets, flags and descriptions, decode times counted from 0.
    SampleTable slice(uint64_t first, uint64_t end) const;

    // At most how many bytes the 'stbl' grows by when count samples of `size` bytes with these
    // flags and display offset are appended (in a chunk of their own).
    uint64_t stblGrowthBound(uint32_t size, uint32_t count, int32_t displayOffset, uint32_t flags) const;

    uint64_t sampleCount() const { return count_; }
    int64_t duration() const { return duration_; }
    // End of the latest display interval (the decode duration when there are no display offsets).
    int64_t displayEnd() const { return displayEnd_; }
    uint64_t totalBytes() const { return bytes_; }
    const std::vector<Run>& runs() const { return runs_; }
    const std::vector<Chunk>& chunks() const { return chunks_; }
    uint64_t chunkBytes(size_t chunk) const;
    bool hasDisplayOffsets() const { return hasDisplayOffsets_; }

    bool sampleInfo(uint64_t index, SampleInfo* out) const;
    // Sample whose decode interval holds t; -1 outside the table.
    int64_t indexAtDecodeTime(int64_t t) const;
    // Sample whose display interval holds t; -1 when none does.
    int64_t indexAtDisplayTime(int64_t t) const;
    // Next sample start in display time after t (forward) or before t (backward); at t itself
    // when edgeOK. syncOnly looks at sync samples only. Answers false when there is none.
    bool nextSampleTime(int64_t t, bool forward, bool edgeOK, bool syncOnly, int64_t* start,
                        int64_t* sampleDuration) const;

    // Writes 'stbl' with the given stsd entries; chunk offsets go through mapOffset.
    void writeStbl(AtomWriter& w, const QList<QByteArray>& descriptions,
                   const std::function<uint64_t(uint64_t)>& mapOffset) const;
    // Builds a table from a parsed 'stbl' (the atom's payload range in `data`); answers false and
    // a reason when the tables contradict each other.
    static bool parseStbl(const QByteArray& data, qsizetype begin, qsizetype end, SampleTable* out,
                          QList<QByteArray>* descriptions, QString* why);

private:
    void appendRun(uint32_t size, uint32_t count, uint32_t duration, int32_t displayOffset, uint32_t flags);
    size_t runIndexOf(uint64_t sample) const;
    size_t chunkIndexOf(uint64_t sample) const;
    void buildDisplayOrder() const;

    std::vector<Run> runs_;
    std::vector<Chunk> chunks_;
    uint64_t count_ = 0;
    int64_t duration_ = 0;
    int64_t displayEnd_ = 0;
    uint64_t bytes_ = 0;
    bool oneSize_ = true; // every sample so far is of the size of the first
    bool hasDisplayOffsets_ = false;
    bool hasNegativeOffsets_ = false;
    bool hasNonSync_ = false;
    bool hasDependencyFlags_ = false;
    // Display start of every sample in display order, built on demand for tables with display
    // offsets.
    mutable std::vector<std::pair<int64_t, uint64_t>> displayOrder_;
    mutable bool displayOrderValid_ = false;
};
