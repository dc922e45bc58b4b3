/*
 * Turns the fragments of a movie into entries of an ordinary sample table, one track per call. The
 * defaults for each track and the fragments are collected first, because appendSamples only reads
 * what setDefaults and addFragment stored. It then walks the fragments in the order they were
 * added and resolves for each sample a file offset, size, duration and flags, falling back from
 * the run to the track fragment to the movie's defaults. Samples of the wanted track go through a
 * TrackSink, which writes them to the table one step late. Sizes and offsets of other tracks are
 * followed too, since the place of a track's data can depend on them.
 */
#include "MovieFragments.h"

#include "Format.h"
#include "SampleTable.h"

#include <algorithm>
#include <limits>

namespace {

// 'tfhd' flags
constexpr uint32_t kBaseDataOffset = 0x1;
// A set bit means that the optional field is in the atom. The fields follow one another without
// tags, so they must be read in ascending order of their bits. kDefaultBaseIsMoof adds no field
// and only changes where offsets count from.
constexpr uint32_t kDescriptionIndex = 0x2;
constexpr uint32_t kDefaultDuration = 0x8;
constexpr uint32_t kDefaultSize = 0x10;
constexpr uint32_t kDefaultFlags = 0x20;
constexpr uint32_t kDefaultBaseIsMoof = 0x20000;
// 'trun' flags
constexpr uint32_t kDataOffset = 0x1;
// This field comes once per run, ahead of the samples, while the four bits below each add a 4-byte
// field to every sample.
constexpr uint32_t kFirstSampleFlags = 0x4;
constexpr uint32_t kSampleDuration = 0x100;
constexpr uint32_t kSampleSize = 0x200;
constexpr uint32_t kSampleFlagsPresent = 0x400;
constexpr uint32_t kSampleDisplayOffset = 0x800;
// A sample table counts its samples in 32 bits ('stsz').
constexpr uint64_t kMaxSamples = 0xFFFFFFFFull;

using Position = __int128; // file offsets summed from 64-bit bases and 32-bit sizes never overflow

// The fragment's sample flags (ISO sample_flags) as the layer's.
uint32_t sampleFlags(uint32_t f)
{
    // The three two-bit groups below hold 1 or 2 for a definite answer; 0 and 3 set nothing. For
    // example, 0x01010000 gives NotSync and DependsOnOthers, and 0x02000000 gives
    // DoesNotDependOnOthers alone, a sync sample.
    uint32_t out = (f & 0x10000) ? SampleFlag::NotSync : 0;
    switch ((f >> 24) & 3) {
    case 1: out |= SampleFlag::DependsOnOthers; break;
    case 2: out |= SampleFlag::DoesNotDependOnOthers; break;
    }
    switch ((f >> 22) & 3) {
    case 1: out |= SampleFlag::IsDependedOnByOthers; break;
    case 2: out |= SampleFlag::IsNotDependedOnByOthers; break;
    }
    switch ((f >> 20) & 3) {
    case 1: out |= SampleFlag::HasRedundantCoding; break;
    case 2: out |= SampleFlag::HasNoRedundantCoding; break;
    }
    return out;
}

// Appends one track's samples, holding the last one back: a fragment whose decode time lies past
// the end of the samples before it lengthens that last sample over the gap, as a sample table
// without holes can say it.
class TrackSink {
public:
    TrackSink(SampleTable* table, uint32_t trackID) : table_(table), trackID_(trackID) {}

    // Adds count samples lying back to back from offset. Every limit is checked before the table
    // or the held sample changes, so a refused call adds nothing.
    MovieStatus add(uint64_t offset, uint32_t size, uint64_t count, uint32_t duration, int32_t displayOffset,
                    uint32_t flags, uint32_t descIndex)
    {
        if (count == 0)
            return {};
        // The held sample is not in the table yet, so it is counted separately.
        if (table_->sampleCount() + (pending_ ? 1 : 0) + count > kMaxSamples)
            return failure(QStringLiteral("more samples than a track can hold"));
        // The product is taken in 128 bits and compared with the time that is left, so neither
        // side can overflow.
        if (__int128(duration) * count > kMaxMovieTime - decodeEnd())
            return failure(QStringLiteral("samples that last longer than a medium can"));
        if (displayOffset != 0 || table_->hasDisplayOffsets())
            if (table_->sampleCount() + (pending_ ? 1 : 0) + count > SampleTable::kMaxReorderedSamples)
                return failure(QStringLiteral("more samples with display offsets than a medium can hold"));
        // The earlier held sample must reach the table before these, as the table is filled in
        // decode order.
        flush();
        // All but the last go in as one entry. Three samples of 4 bytes at 1000 append two at 1000
        // and hold the third, at 1008.
        if (count > 1)
            table_->append(offset, size, uint32_t(count - 1), duration, displayOffset, flags, descIndex);
        pending_ = true;
        last_ = Last{offset + uint64_t(size) * (count - 1), size, duration, displayOffset, flags, descIndex};
        return {};
    }
    // Decode time (from where the track's samples begin) that the next fragment says it starts at.
    void startAt(int64_t decodeTime)
    {
        // If the samples end at 3000, the last one lasting 1000, a start at 3500 makes that last
        // one 1500 long. A start at or before the end changes nothing, and neither does a gap that
        // would push the duration past 32 bits.
        const int64_t gap = decodeTime - decodeEnd();
        if (pending_ && gap > 0 && gap <= int64_t(std::numeric_limits<uint32_t>::max() - last_.duration))
            last_.duration += uint32_t(gap);
    }
    // Includes the held sample, so that limits and gaps are measured from the true end of what was
    // added.
    int64_t decodeEnd() const { return table_->duration() + (pending_ ? last_.duration : 0); }
    // Must run once more after the last add, or the final sample never reaches the table. Calling
    // it with nothing held does nothing.
    void flush()
    {
        if (pending_)
            table_->append(last_.offset, last_.size, 1, last_.duration, last_.displayOffset, last_.flags, last_.descIndex);
        pending_ = false;
    }

    MovieStatus failure(const QString& what) const
    {
        return MovieStatus::failure(MovieErr::invalidSampleTable,
                                    stringWithFormat("the fragments of track %u hold %@", trackID_, what));
    }

private:
    struct Last {
        uint64_t offset = 0;
        uint32_t size = 0, duration = 0;
        int32_t displayOffset = 0;
        uint32_t flags = 0, descIndex = 1;
    };
    // Not owned; the table has to outlive the sink.
    SampleTable* table_;
    uint32_t trackID_;
    // True while last_ holds a sample that the table lacks.
    bool pending_ = false;
    Last last_;
};

} // namespace

// Collects the per-track defaults that fragments fall back on. An entry that is cut short is left
// out as a whole, so no half-read defaults are used.
void MovieFragments::setDefaults(const QByteArray& moov, const AtomRef& mvex)
{
    AtomReader r(moov, mvex);
    for (const AtomRef& a : r.children()) {
        if (a.type != fourCC("trex"))
            continue;
        AtomReader t(moov, a);
        // Skips the version and flags.
        t.u32();
        const uint32_t id = t.u32();
        Defaults d;
        d.descIndex = t.u32();
        d.duration = t.u32();
        d.size = t.u32();
        d.flags = t.u32();
        if (!t.failed())
            defaults_.insert(id, d);
    }
}

// The offset is the file position of the atom's first byte, from which data offsets may count.
// Fragments must be added in file order, because decode times build on one another and only the
// last one added may run past the end of the file.
void MovieFragments::addFragment(qint64 offset, QByteArray atom) { fragments_.append(Fragment{offset, std::move(atom)}); }

// Continues after the samples already in the table. firstDecodeTime becomes non-zero only when the
// table starts empty and the track's first fragment states a decode time. On failure the samples
// appended before the fault stay in the table.
MovieStatus MovieFragments::appendSamples(uint32_t trackID, int descriptions, SampleTable* table,
                                          int64_t* firstDecodeTime) const
{
    *firstDecodeTime = 0;
    const bool fromStart = table->sampleCount() == 0;
    bool seenOwn = false;
    TrackSink sink(table, trackID);
    auto malformed = [&](const char* what) {
        return MovieStatus::failure(MovieErr::invalidSampleTable,
                                    stringWithFormat("a fragment of track %u is malformed: %s", trackID, what));
    };

    for (qsizetype fi = 0; fi < fragments_.size(); ++fi) {
        const Fragment& f = fragments_[fi];
        const bool lastFragment = fi + 1 == fragments_.size();
        AtomReader outer(f.atom);
        const QList<AtomRef> top = outer.children();
        if (top.isEmpty())
            continue;
        AtomReader moof(f.atom, top.first());
        // Without an offset of its own, a track fragment's data follows the data of the one
        // before it in the fragment, the first one's the fragment's first byte.
        Position previousEnd = f.offset;
        for (const AtomRef& traf : moof.children()) {
            if (traf.type != fourCC("traf"))
                continue;
            AtomReader tr(f.atom, traf);
            const QList<AtomRef> kids = tr.children();
            const AtomRef tfhd = AtomReader::find(kids, fourCC("tfhd"));
            if (!tfhd.type)
                continue; // a track fragment that says nothing of its track
            AtomReader h(f.atom, tfhd);
            h.u8();
            const uint32_t flags = h.u24();
            const uint32_t id = h.u32();
            Defaults d = defaults_.value(id);
            // An explicit base offset, read next, overrides either choice.
            Position base = (flags & kDefaultBaseIsMoof) ? Position(f.offset) : previousEnd;
            if (flags & kBaseDataOffset)
                base = Position(h.u64());
            if (flags & kDescriptionIndex)
                d.descIndex = h.u32();
            if (flags & kDefaultDuration)
                d.duration = h.u32();
            if (flags & kDefaultSize)
                d.size = h.u32();
            if (flags & kDefaultFlags)
                d.flags = h.u32();
            if (h.failed())
                return malformed("its header is cut short");
            // Fragments of other tracks are still parsed to their end, since previousEnd must move
            // past their data. Damage in their headers or runs therefore fails this call as well.
            const bool own = id == trackID;
            if (own) {
                if (d.descIndex < 1 || d.descIndex > uint32_t(descriptions))
                    return MovieStatus::failure(MovieErr::invalidSampleTable,
                                                stringWithFormat("track %u refers to sample description %u of %ld", trackID,
                                                                 d.descIndex, long(descriptions)));
                if (const AtomRef tfdt = AtomReader::find(kids, fourCC("tfdt")); tfdt.type) {
                    AtomReader t(f.atom, tfdt);
                    const uint8_t version = t.u8();
                    t.u24();
                    const uint64_t time = version == 1 ? t.u64() : t.u32();
                    if (t.failed() || time > uint64_t(kMaxMovieTime))
                        return malformed("its decode time is out of range");
                    // The first fragment's time becomes the zero of an empty table: with fragments
                    // at 90000 and 93000, firstDecodeTime is 90000 and the second starts at 3000.
                    // With samples already present, times count from 0.
                    if (!seenOwn && fromStart)
                        *firstDecodeTime = int64_t(time);
                    else
                        sink.startAt(int64_t(time) - *firstDecodeTime);
                }
                seenOwn = true;
            }

            Position next = base;
            for (const AtomRef& a : kids) {
                if (a.type != fourCC("trun"))
                    continue;
                AtomReader r(f.atom, a);
                r.u8();
                const uint32_t rf = r.u24();
                const uint32_t count = r.u32();
                // A run without an offset of its own continues where the run before it ended.
                Position at = next;
                if (rf & kDataOffset)
                    at = base + r.i32();
                const uint32_t firstFlags = (rf & kFirstSampleFlags) ? r.u32() : d.flags;
                const int fields = ((rf & kSampleDuration) ? 1 : 0) + ((rf & kSampleSize) ? 1 : 0) +
                                   ((rf & kSampleFlagsPresent) ? 1 : 0) + ((rf & kSampleDisplayOffset) ? 1 : 0);
                // Checked before the loop, so that a damaged count cannot drive it beyond the
                // data. A run with no per-sample fields passes with any count and is handled below
                // without a loop.
                if (r.failed() || uint64_t(count) * uint64_t(fields) * 4 > uint64_t(r.remaining()))
                    return malformed("a run of samples does not fit its atom");
                if (at < 0)
                    return malformed("a run of samples begins before the file");
                // Bytes past the end of the file: a file cut short ends the track there; before
                // the last fragment it is damage.
                auto pastTheEnd = [&]() -> MovieStatus {
                    if (!lastFragment)
                        return malformed("its samples lie past the end of the file");
                    sink.flush();
                    return {};
                };
                if (fields == 0) {
                    // Every sample alike: one entry for all of them, the first with its own flags.
                    if (own && count > 0) {
                        uint64_t n = count;
                        // Keeps only the samples that lie wholly in the file. With 1000 bytes in
                        // the file, a run at 900 of five 30-byte samples keeps (1000 - 900) / 30 =
                        // 3. The test for size 0 prevents a division by zero.
                        if (at + Position(d.size) * n > fileSize_)
                            n = d.size == 0 || at >= fileSize_ ? 0 : uint64_t((Position(fileSize_) - at) / d.size);
                        // When the first sample's flags differ, the run splits into 1 and n - 1
                        // samples; otherwise the second add gets a count of 0 and does nothing.
                        const uint64_t alike = firstFlags == d.flags ? n : std::min<uint64_t>(n, 1);
                        if (MovieStatus s = sink.add(uint64_t(at), d.size, alike, d.duration, 0, sampleFlags(firstFlags), d.descIndex);
                            !s.ok())
                            return s;
                        if (MovieStatus s = sink.add(uint64_t(at + Position(d.size) * alike), d.size, n - alike, d.duration, 0,
                                                     sampleFlags(d.flags), d.descIndex);
                            !s.ok())
                            return s;
                        if (n < count)
                            return pastTheEnd();
                    }
                    at += Position(d.size) * count;
                } else {
                    // The fields are read for other tracks too, because their sizes move the
                    // position on.
                    for (uint32_t i = 0; i < count; ++i) {
                        const uint32_t duration = (rf & kSampleDuration) ? r.u32() : d.duration;
                        const uint32_t size = (rf & kSampleSize) ? r.u32() : d.size;
                        // Flags given per sample win over the separate flags for the first sample.
                        const uint32_t sflags = (rf & kSampleFlagsPresent) ? r.u32() : i == 0 ? firstFlags : d.flags;
                        const int32_t offset = (rf & kSampleDisplayOffset) ? r.i32() : 0;
                        if (own) {
                            // A sample that is only partly in the file is dropped whole.
                            if (at + size > fileSize_)
                                return pastTheEnd();
                            if (MovieStatus s = sink.add(uint64_t(at), size, 1, duration, offset, sampleFlags(sflags), d.descIndex);
                                !s.ok())
                                return s;
                        }
                        at += size;
                    }
                }
                next = at;
            }
            previousEnd = next;
        }
    }
    sink.flush();
    return {};
}
