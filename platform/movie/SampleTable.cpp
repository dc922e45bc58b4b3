/*
 * Keeps a medium's samples as two run-length lists: runs_ groups consecutive samples alike in
 * size, duration, display offset and flags, and chunks_ groups samples lying back to back in the
 * data. Samples enter through append, which extends both lists and the running totals, and lookups
 * then binary-search the lists by sample number or time. The cumulative byte counts in both lists
 * are what tie a sample to its file offset. writeStbl turns the lists into the atoms of an 'stbl',
 * and parseStbl rebuilds them from such atoms, fixing the chunks first and then walking the
 * samples. Lookups by display time use a sorted index that is built on demand and dropped when
 * samples are added.
 */
#include "SampleTable.h"

#include "AtomReader.h"
#include "AtomWriter.h"
#include "Format.h"

#include <algorithm>
#include <limits>

namespace {

// Packs the flags into three two-bit fields: bits 5-4 say whether the sample depends on others,
// 3-2 whether others depend on it, 1-0 whether it has redundant coding. In each field 1 is yes, 2
// is no and 0 is unknown. DependsOnOthers with IsNotDependedOnByOthers gives 0x10 | 0x08 = 0x18.
// If both flags of a pair are set, the first one tested wins.
uint8_t sdtpByte(uint32_t flags)
{
    uint8_t b = 0;
    if (flags & SampleFlag::DependsOnOthers)
        b |= 1 << 4;
    else if (flags & SampleFlag::DoesNotDependOnOthers)
        b |= 2 << 4;
    if (flags & SampleFlag::IsDependedOnByOthers)
        b |= 1 << 2;
    else if (flags & SampleFlag::IsNotDependedOnByOthers)
        b |= 2 << 2;
    if (flags & SampleFlag::HasRedundantCoding)
        b |= 1;
    else if (flags & SampleFlag::HasNoRedundantCoding)
        b |= 2;
    return b;
}

// The inverse of sdtpByte: 0x18 gives DependsOnOthers and IsNotDependedOnByOthers again. Field
// values 0 and 3 set no flag, and the top two bits are ignored.
uint32_t flagsFromSdtp(uint8_t b)
{
    uint32_t f = 0;
    switch ((b >> 4) & 3) {
    case 1: f |= SampleFlag::DependsOnOthers; break;
    case 2: f |= SampleFlag::DoesNotDependOnOthers; break;
    }
    switch ((b >> 2) & 3) {
    case 1: f |= SampleFlag::IsDependedOnByOthers; break;
    case 2: f |= SampleFlag::IsNotDependedOnByOthers; break;
    }
    switch (b & 3) {
    case 1: f |= SampleFlag::HasRedundantCoding; break;
    case 2: f |= SampleFlag::HasNoRedundantCoding; break;
    }
    return f;
}

} // namespace

// Adds samples to the runs and totals but leaves chunks_ alone; the caller must have the chunks
// cover the same samples.
void SampleTable::appendRun(uint32_t size, uint32_t count, uint32_t duration, int32_t displayOffset, uint32_t flags)
{
    // Compared with the first run before the new one is pushed; once sizes differ, the flag stays
    // false for this table.
    if (!runs_.empty() && size != runs_.front().size)
        oneSize_ = false;
    Run* last = runs_.empty() ? nullptr : &runs_.back();
    // A run's count is 32 bits wide, so a merge that would overflow it starts a new run with the
    // same values.
    if (last && last->size == size && last->duration == duration && last->displayOffset == displayOffset &&
        last->flags == flags && uint64_t(last->count) + count <= std::numeric_limits<uint32_t>::max())
        last->count += count;
    else
        runs_.push_back(Run{count_, duration_, bytes_, count, size, duration, displayOffset, flags});
    // The totals move only after the push, because a new run records them as its first sample,
    // first time and bytes before it.
    count_ += count;
    duration_ += int64_t(duration) * count;
    bytes_ += uint64_t(size) * count;
    // duration_ is now the decode end of the new samples. They share one offset, so the last of
    // them also ends last in display time.
    displayEnd_ = std::max(displayEnd_, duration_ + displayOffset);
    if (displayOffset != 0)
        hasDisplayOffsets_ = true;
    if (displayOffset < 0)
        hasNegativeOffsets_ = true;
    if (flags & SampleFlag::NotSync)
        hasNonSync_ = true;
    if (flags & SampleFlag::DependencyMask)
        hasDependencyFlags_ = true;
    // The cached display order lacks the new samples, so the next display lookup must rebuild it.
    displayOrderValid_ = false;
}

// Adds count samples of one kind, stored back to back from offset. They join the last chunk when
// they start exactly where it ends and use the same description.
void SampleTable::append(uint64_t offset, uint32_t size, uint32_t count, uint32_t duration, int32_t displayOffset,
                         uint32_t flags, uint32_t descIndex)
{
    if (count == 0)
        return;
    bool merged = false;
    if (!chunks_.empty()) {
        Chunk& last = chunks_.back();
        // bytes_ - cumBytes is what the last chunk holds so far. With a chunk at 1000, cumBytes
        // 400 and bytes_ 700, the chunk ends at 1300.
        const uint64_t lastEnd = last.offset + (bytes_ - last.cumBytes);
        if (lastEnd == offset && last.descIndex == descIndex &&
            uint64_t(last.count) + count <= std::numeric_limits<uint32_t>::max()) {
            last.count += count;
            merged = true;
        }
    }
    if (!merged)
        chunks_.push_back(Chunk{offset, count_, bytes_, count, descIndex});
    // Must come after the chunk work, which needs count_ and bytes_ as they were before these
    // samples.
    appendRun(size, count, duration, displayOffset, flags);
}

// Keeps the first count samples by appending them one at a time to a fresh table, so the totals
// and the has... flags describe only what is left. Time grows with the number kept. A count at or
// above the present one changes nothing.
void SampleTable::truncate(uint64_t count)
{
    if (count >= count_)
        return;
    SampleTable kept;
    SampleInfo s;
    for (uint64_t i = 0; i < count && sampleInfo(i, &s); ++i)
        kept.append(s.offset, s.size, 1, s.duration, s.displayOffset, s.flags, s.descIndex);
    *this = std::move(kept);
}

// Bytes that appending these samples may add to the tables writeStbl writes. Call it before the
// append, since it compares the new samples with the present state. Going from 100 equal sizes to
// 10 samples of another size costs 4 * (10 + 100) = 440 bytes for the size list alone.
uint64_t SampleTable::stblGrowthBound(uint32_t size, uint32_t count, int32_t displayOffset, uint32_t flags) const
{
    // A time-to-sample, a display-offset, a sample-to-chunk and a 64-bit chunk-offset entry.
    uint64_t bound = 8 + 8 + 12 + 8;
    // Sizes: one for all while every sample is of one size; leaving that form lists every sample.
    if (!runs_.empty() && (!oneSize_ || size != runs_.front().size))
        bound += 4 * (uint64_t(count) + (oneSize_ ? count_ : 0));
    // Sync samples: listed once the first one that is not sync comes.
    if (flags & SampleFlag::NotSync)
        bound += hasNonSync_ ? 0 : 16 + 4 * count_;
    else if (hasNonSync_)
        bound += 4 * uint64_t(count);
    // Dependency flags: a byte a sample once any sample has them.
    if (hasDependencyFlags_ || (flags & SampleFlag::DependencyMask))
        bound += count + (hasDependencyFlags_ ? 0 : 12 + count_);
    // Display offsets: their atoms appear with the first offset.
    if (displayOffset != 0 && !hasDisplayOffsets_)
        bound += 16 + 8 * runs_.size() + 32;
    return bound;
}

// Copies samples first to end - 1 into a new table. Data offsets stay as they are, but append
// takes no start time, so the part counts its samples and times from its own beginning. An end
// past the table is clamped, and an empty range gives an empty table.
SampleTable SampleTable::slice(uint64_t first, uint64_t end) const
{
    SampleTable part;
    end = std::min(end, count_);
    SampleInfo s;
    for (uint64_t i = first; i < end && sampleInfo(i, &s);) {
        // contiguousAlike counts the sample itself, so n is at least 1 and the loop advances. The
        // third bound keeps n within append's 32-bit count.
        const auto n = uint32_t(std::min<uint64_t>({s.contiguousAlike, end - i, std::numeric_limits<uint32_t>::max()}));
        part.append(s.offset, s.size, n, s.duration, s.displayOffset, s.flags, s.descIndex);
        i += n;
    }
    return part;
}

// A chunk stores no size of its own: it is the distance to the next chunk's cumBytes, or to the
// table's total for the last chunk. c must be a valid index.
uint64_t SampleTable::chunkBytes(size_t c) const
{
    const uint64_t next = c + 1 < chunks_.size() ? chunks_[c + 1].cumBytes : bytes_;
    return next - chunks_[c].cumBytes;
}

// Finds the first run starting after the sample and steps back one. The table must not be empty,
// or the step back would wrap around; sampleInfo ensures this by checking the index against count_
// first.
size_t SampleTable::runIndexOf(uint64_t sample) const
{
    auto it = std::upper_bound(runs_.begin(), runs_.end(), sample,
                               [](uint64_t s, const Run& r) { return s < r.firstSample; });
    return size_t(it - runs_.begin()) - 1;
}

// The same search over the chunks, with the same precondition. It relies on firstSample rising
// from chunk to chunk.
size_t SampleTable::chunkIndexOf(uint64_t sample) const
{
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), sample,
                               [](uint64_t s, const Chunk& c) { return s < c.firstSample; });
    return size_t(it - chunks_.begin()) - 1;
}

// Answers false and leaves out untouched when the index is past the end.
bool SampleTable::sampleInfo(uint64_t index, SampleInfo* out) const
{
    if (index >= count_)
        return false;
    const Run& r = runs_[runIndexOf(index)];
    const Chunk& c = chunks_[chunkIndexOf(index)];
    const uint64_t k = index - r.firstSample;
    out->index = index;
    out->decodeTime = r.firstTime + int64_t(k) * r.duration;
    out->displayOffset = r.displayOffset;
    out->duration = r.duration;
    out->size = r.size;
    // Bytes before this sample in the whole table; subtracting the chunk's cumBytes gives its
    // place in the chunk. A run with cumBytes 800 and size 100 puts k = 5 at 1300; in a chunk at
    // offset 5000 with cumBytes 1000 the sample lies at 5300.
    const uint64_t cum = r.cumBytes + k * r.size;
    out->offset = c.offset + (cum - c.cumBytes);
    out->descIndex = c.descIndex;
    out->flags = r.flags;
    // How many samples from here on share both the run and the chunk. For index 7 in a run ending
    // before 10 and a chunk ending before 20 it is 10 - 7 = 3.
    out->contiguousAlike = std::min<uint64_t>(r.firstSample + r.count, c.firstSample + c.count) - index;
    return true;
}

// The sample whose decode span holds t, or -1 outside 0 to duration_ (end excluded).
int64_t SampleTable::indexAtDecodeTime(int64_t t) const
{
    if (t < 0 || t >= duration_ || runs_.empty())
        return -1;
    auto it = std::upper_bound(runs_.begin(), runs_.end(), t, [](int64_t v, const Run& r) { return v < r.firstTime; });
    // Zero-length runs cannot hold a time; step back over none since durations are positive.
    const Run& r = *(it - 1);
    // With firstSample 100, firstTime 1000 and duration 40, t = 1090 gives 100 + 90 / 40 = 102.
    return int64_t(r.firstSample) + (r.duration ? (t - r.firstTime) / r.duration : 0);
}

// Expands the runs into one (display time, sample number) pair per sample, sorted by time. The
// result is kept until appendRun invalidates it.
void SampleTable::buildDisplayOrder() const
{
    if (displayOrderValid_)
        return;
    displayOrder_.clear();
    displayOrder_.reserve(count_);
    for (const Run& r : runs_)
        for (uint32_t k = 0; k < r.count; ++k)
            displayOrder_.emplace_back(r.firstTime + int64_t(k) * r.duration + r.displayOffset, r.firstSample + k);
    // A stable sort keeps samples with equal display times in decode order, so lookups give
    // repeatable answers.
    std::stable_sort(displayOrder_.begin(), displayOrder_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    displayOrderValid_ = true;
}

// Takes the last sample in display order that starts at or before t, and answers -1 when t is
// before the first one or at or past that sample's end, as in a gap between samples.
int64_t SampleTable::indexAtDisplayTime(int64_t t) const
{
    if (!hasDisplayOffsets_)
        return indexAtDecodeTime(t);
    buildDisplayOrder();
    auto it = std::upper_bound(displayOrder_.begin(), displayOrder_.end(), t,
                               [](int64_t v, const auto& e) { return v < e.first; });
    if (it == displayOrder_.begin())
        return -1;
    --it;
    const Run& r = runs_[runIndexOf(it->second)];
    return t < it->first + int64_t(r.duration) ? int64_t(it->second) : -1;
}

// Finds the nearest sample start after t, or before it when forward is false; edgeOK also admits a
// start exactly at t, and syncOnly passes over samples that are not sync. Times are display times
// when the table has offsets, decode times otherwise. When it answers false, start and
// sampleDuration are not written.
bool SampleTable::nextSampleTime(int64_t t, bool forward, bool edgeOK, bool syncOnly, int64_t* start,
                                 int64_t* sampleDuration) const
{
    if (runs_.empty())
        return false;
    auto accept = [&](int64_t s) { return forward ? (s > t || (edgeOK && s == t)) : (s < t || (edgeOK && s == t)); };

    if (hasDisplayOffsets_) {
        buildDisplayOrder();
        auto isSync = [&](uint64_t i) { return !(runs_[runIndexOf(i)].flags & SampleFlag::NotSync); };
        if (forward) {
            // Starts at the first entry not before t, so entries equal to t are still seen and
            // accept decides on them.
            auto it = std::lower_bound(displayOrder_.begin(), displayOrder_.end(), t,
                                       [](const auto& e, int64_t v) { return e.first < v; });
            for (; it != displayOrder_.end(); ++it)
                if (accept(it->first) && (!syncOnly || isSync(it->second)))
                    break;
            if (it == displayOrder_.end())
                return false;
            *start = it->first;
            *sampleDuration = runs_[runIndexOf(it->second)].duration;
            return true;
        }
        // Starts past the entries equal to t, so the backward walk meets them first and edgeOK can
        // admit them.
        auto it = std::upper_bound(displayOrder_.begin(), displayOrder_.end(), t,
                                   [](int64_t v, const auto& e) { return v < e.first; });
        while (it != displayOrder_.begin()) {
            --it;
            if (accept(it->first) && (!syncOnly || isSync(it->second))) {
                *start = it->first;
                *sampleDuration = runs_[runIndexOf(it->second)].duration;
                return true;
            }
        }
        return false;
    }

    // Index of the last run starting at or before v. Without offsets the runs are in time order,
    // so no per-sample index is needed.
    auto runOf = [&](int64_t v) -> int64_t {
        auto it = std::upper_bound(runs_.begin(), runs_.end(), v, [](int64_t x, const Run& r) { return x < r.firstTime; });
        return int64_t(it - runs_.begin()) - 1; // -1 when v is before the first run
    };
    if (forward) {
        int64_t ri = std::max<int64_t>(0, runOf(t));
        for (; ri < int64_t(runs_.size()); ++ri) {
            const Run& r = runs_[size_t(ri)];
            // All samples of a run share their flags, so one test rules out the whole run.
            if (syncOnly && (r.flags & SampleFlag::NotSync))
                continue;
            int64_t k = 0;
            // The sample holding t, or a number past the run when t lies beyond it. With firstTime
            // 0, duration 10 and t = 25, k is 2; its start 20 is not after 25, so k becomes 3 and
            // the answer is 30.
            if (t >= r.firstTime && r.duration)
                k = (t - r.firstTime) / r.duration;
            if (!accept(r.firstTime + k * r.duration))
                ++k;
            // When k has left the run, the search goes on with the next run, whose first sample
            // then becomes the candidate.
            if (k < int64_t(r.count)) {
                *start = r.firstTime + k * r.duration;
                *sampleDuration = r.duration;
                return true;
            }
        }
        return false;
    }
    for (int64_t ri = std::min<int64_t>(runOf(t), int64_t(runs_.size()) - 1); ri >= 0; --ri) {
        const Run& r = runs_[size_t(ri)];
        if (syncOnly && (r.flags & SampleFlag::NotSync))
            continue;
        // A run that ends at or before t offers its last sample; only the run holding t needs the
        // division below.
        int64_t k = int64_t(r.count) - 1;
        if (r.duration && t < r.firstTime + int64_t(r.count) * r.duration)
            k = std::max<int64_t>(0, (t - r.firstTime) / r.duration);
        // With duration 10 and t = 20, k is 2 and starts exactly at t. Without edgeOK it steps
        // back to k = 1, start 10; from k = 0 it would reach -1 and the previous run is tried.
        if (!accept(r.firstTime + k * r.duration))
            --k;
        if (k >= 0) {
            *start = r.firstTime + k * r.duration;
            *sampleDuration = r.duration;
            return true;
        }
    }
    return false;
}

// Writes the complete 'stbl' atom. The descriptions go out as given, so each must be a whole stsd
// entry. mapOffset turns a chunk offset of this table into the one to store.
void SampleTable::writeStbl(AtomWriter& w, const QList<QByteArray>& descriptions,
                            const std::function<uint64_t(uint64_t)>& mapOffset) const
{
    const qsizetype stbl = w.begin(fourCC("stbl"));

    qsizetype a = w.beginFull(fourCC("stsd"), 0, 0);
    w.u32(uint32_t(descriptions.size()));
    for (const QByteArray& d : descriptions)
        w.bytes(d);
    w.end(a);

    // stts
    a = w.beginFull(fourCC("stts"), 0, 0);
    // The number of entries is known only after merging, so a zero holds its place until patchU32
    // fills it in; the other counted tables do the same.
    qsizetype countAt = w.size();
    w.u32(0);
    uint32_t entries = 0;
    for (size_t i = 0; i < runs_.size();) {
        uint64_t n = runs_[i].count;
        const uint32_t d = runs_[i].duration;
        size_t j = i + 1;
        // Runs that differ only in size, offset or flags share a duration entry: runs of 3, 1 and
        // 4 samples, each lasting 1001, become one entry of 8. The limit keeps the sum in its
        // 32-bit field.
        while (j < runs_.size() && runs_[j].duration == d && n + runs_[j].count <= 0xFFFFFFFFu)
            n += runs_[j++].count;
        w.u32(uint32_t(n));
        w.u32(d);
        ++entries;
        i = j;
    }
    w.patchU32(countAt, entries);
    w.end(a);

    if (hasDisplayOffsets_) {
        // Version 1 of 'ctts' holds signed offsets, version 0 unsigned ones, so a negative offset
        // calls for version 1.
        a = w.beginFull(fourCC("ctts"), hasNegativeOffsets_ ? 1 : 0, 0);
        countAt = w.size();
        w.u32(0);
        entries = 0;
        for (size_t i = 0; i < runs_.size();) {
            uint64_t n = runs_[i].count;
            const int32_t o = runs_[i].displayOffset;
            size_t j = i + 1;
            while (j < runs_.size() && runs_[j].displayOffset == o && n + runs_[j].count <= 0xFFFFFFFFu)
                n += runs_[j++].count;
            w.u32(uint32_t(n));
            w.i32(o);
            ++entries;
            i = j;
        }
        w.patchU32(countAt, entries);
        w.end(a);
    }
    // The composition time line next to the decode one: the edits of a track with display
    // offsets lie on it, reaching past the media's decode duration by up to its greatest offset.
    if (hasDisplayOffsets_) {
        int64_t least = std::numeric_limits<int32_t>::max(), greatest = std::numeric_limits<int32_t>::min();
        int64_t first = std::numeric_limits<int64_t>::max(), last = std::numeric_limits<int64_t>::min();
        // Offsets are constant within a run, so its first start and last end bound all its display
        // times and single samples need no visit.
        for (const Run& r : runs_) {
            least = std::min<int64_t>(least, r.displayOffset);
            greatest = std::max<int64_t>(greatest, r.displayOffset);
            first = std::min(first, r.firstTime + r.displayOffset);
            last = std::max(last, r.firstTime + int64_t(r.count) * r.duration + r.displayOffset);
        }
        a = w.beginFull(fourCC("cslg"), 0, 0);
        // The shift that keeps display times from falling before decode times: a least offset of
        // -512 gives 512, and a least offset of 0 or more gives 0.
        w.i32(int32_t(std::max<int64_t>(0, -least)));
        w.i32(int32_t(least));
        w.i32(int32_t(greatest));
        // Version 0 of 'cslg' has 32-bit fields, so longer times are clamped rather than cut to
        // their low bits.
        w.i32(int32_t(std::clamp<int64_t>(first, INT32_MIN, INT32_MAX)));
        w.i32(int32_t(std::clamp<int64_t>(last, INT32_MIN, INT32_MAX)));
        w.end(a);
    }

    // Without an 'stss' every sample counts as sync, so the atom is written only once some sample
    // is not. If none is sync, an empty table says so.
    if (hasNonSync_) {
        a = w.beginFull(fourCC("stss"), 0, 0);
        countAt = w.size();
        w.u32(0);
        entries = 0;
        for (const Run& r : runs_) {
            if (r.flags & SampleFlag::NotSync)
                continue;
            for (uint32_t k = 0; k < r.count; ++k) {
                // Sample numbers in 'stss' start at 1, those of the table at 0.
                w.u32(uint32_t(r.firstSample + k + 1));
                ++entries;
            }
        }
        w.patchU32(countAt, entries);
        w.end(a);
    }

    if (hasDependencyFlags_) {
        a = w.beginFull(fourCC("sdtp"), 0, 0);
        for (const Run& r : runs_)
            w.bytes(QByteArray(qsizetype(r.count), char(sdtpByte(r.flags))));
        w.end(a);
    }

    // stsc
    a = w.beginFull(fourCC("stsc"), 0, 0);
    countAt = w.size();
    w.u32(0);
    entries = 0;
    for (size_t c = 0; c < chunks_.size(); ++c) {
        // An entry holds until the next one's first chunk, so only changes are written. Chunks of
        // 10, 10, 10 and 4 samples with one description give entries for chunk 1 (10) and chunk 4
        // (4).
        if (c > 0 && chunks_[c].count == chunks_[c - 1].count && chunks_[c].descIndex == chunks_[c - 1].descIndex)
            continue;
        w.u32(uint32_t(c + 1));
        w.u32(chunks_[c].count);
        w.u32(chunks_[c].descIndex);
        ++entries;
    }
    w.patchU32(countAt, entries);
    w.end(a);

    // stsz
    a = w.beginFull(fourCC("stsz"), 0, 0);
    bool constant = true;
    for (const Run& r : runs_)
        if (r.size != runs_.front().size)
            constant = false;
    if (constant) {
        w.u32(runs_.empty() ? 0 : runs_.front().size);
        w.u32(uint32_t(count_));
    } else {
        w.u32(0);
        w.u32(uint32_t(count_));
        for (const Run& r : runs_)
            for (uint32_t k = 0; k < r.count; ++k)
                w.u32(r.size);
    }
    w.end(a);

    // stco or co64
    std::vector<uint64_t> offsets;
    offsets.reserve(chunks_.size());
    // One width applies to the whole table and its atom type comes first, so all offsets are
    // mapped before anything is written. A single one above 32 bits switches the table to 'co64'.
    bool wide = false;
    for (const Chunk& c : chunks_) {
        offsets.push_back(mapOffset(c.offset));
        if (offsets.back() > 0xFFFFFFFFull)
            wide = true;
    }
    a = w.beginFull(wide ? fourCC("co64") : fourCC("stco"), 0, 0);
    w.u32(uint32_t(offsets.size()));
    for (uint64_t o : offsets) {
        if (wide)
            w.u64(o);
        else
            w.u32(uint32_t(o));
    }
    w.end(a);

    w.end(stbl);
}

// Reads the child atoms of an 'stbl' lying between begin and end. On failure it puts the reason in
// why and leaves out unchanged, though descriptions may already have gained entries.
bool SampleTable::parseStbl(const QByteArray& data, qsizetype begin, qsizetype end, SampleTable* out,
                            QList<QByteArray>* descriptions, QString* why)
{
    auto fail = [&](const QString& reason) {
        *why = reason;
        return false;
    };
    AtomReader stbl(data, begin, end);
    const QList<AtomRef> kids = stbl.children();

    // Sample descriptions, kept as raw entries.
    const AtomRef stsd = AtomReader::find(kids, fourCC("stsd"));
    if (!stsd.type)
        return fail(QStringLiteral("no sample description table"));
    {
        AtomReader r(data, stsd);
        r.u32();
        const uint32_t n = r.u32();
        for (uint32_t i = 0; i < n && !r.failed(); ++i) {
            const qsizetype at = r.pos();
            const uint32_t size = r.u32();
            // 16 bytes is the smallest entry: size, format, six reserved bytes and the data
            // reference index. The size counts its own four bytes, already read, hence the + 4.
            if (size < 16 || size > uint32_t(r.remaining() + 4))
                return fail(QStringLiteral("sample description entry runs past its table"));
            descriptions->append(data.mid(at, size));
            r.skip(size - 4);
        }
    }

    // 64 bits hold both the unsigned durations of 'stts' and the signed offsets of 'ctts'.
    struct CountValue {
        uint32_t count;
        int64_t value;
    };
    auto readPairs = [&](FourCC type, bool signedValues, std::vector<CountValue>* list) {
        const AtomRef atom = AtomReader::find(kids, type);
        if (!atom.type)
            return false;
        AtomReader r(data, atom);
        r.u32();
        const uint32_t n = r.u32();
        // The count is checked against the bytes present before reserving, so a false count cannot
        // ask for a huge allocation.
        if (uint64_t(n) * 8 > uint64_t(r.remaining()))
            return false;
        list->reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = r.u32();
            const uint32_t v = r.u32();
            list->push_back({c, signedValues ? int64_t(int32_t(v)) : int64_t(v)});
        }
        return true;
    };

    std::vector<CountValue> stts, ctts;
    if (!readPairs(fourCC("stts"), false, &stts))
        return fail(QStringLiteral("no time-to-sample table"));
    // The result is ignored: with no usable 'ctts' the list stays empty and every offset is 0.
    // Values are read as signed whatever the atom's version.
    readPairs(fourCC("ctts"), true, &ctts);

    std::vector<uint32_t> syncs;
    // Tells an empty table, where no sample is sync, from an absent one, where all are.
    bool haveStss = false;
    if (const AtomRef a = AtomReader::find(kids, fourCC("stss")); a.type) {
        haveStss = true;
        AtomReader r(data, a);
        r.u32();
        const uint32_t n = r.u32();
        if (uint64_t(n) * 4 > uint64_t(r.remaining()))
            return fail(QStringLiteral("sync sample table runs past its atom"));
        syncs.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            syncs.push_back(r.u32());
        // The walk below only moves forward through this list, so it must be in ascending order.
        std::sort(syncs.begin(), syncs.end());
    }

    const AtomRef stszAtom = AtomReader::find(kids, fourCC("stsz"));
    if (!stszAtom.type)
        return fail(QStringLiteral("no sample size table"));
    AtomReader stsz(data, stszAtom);
    stsz.u32();
    const uint32_t constantSize = stsz.u32();
    const uint32_t sampleCount = stsz.u32();
    if (constantSize == 0 && uint64_t(sampleCount) * 4 > uint64_t(stsz.remaining()))
        return fail(QStringLiteral("sample size table runs past its atom"));
    const qsizetype sizesAt = stsz.pos();
    // Reads the big-endian size straight from the data instead of copying the list. i must be
    // below sampleCount, which the check above has matched to the bytes present.
    auto sizeOf = [&](uint64_t i) -> uint32_t {
        if (constantSize)
            return constantSize;
        const auto* p = reinterpret_cast<const uint8_t*>(data.constData() + sizesAt + qsizetype(i) * 4);
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };

    QByteArray sdtp;
    if (const AtomRef a = AtomReader::find(kids, fourCC("sdtp")); a.type)
        sdtp = data.mid(a.payload + 4, a.size - 4);

    std::vector<uint64_t> chunkOffsets;
    {
        AtomRef a = AtomReader::find(kids, fourCC("stco"));
        const bool wide = !a.type;
        if (wide)
            a = AtomReader::find(kids, fourCC("co64"));
        if (!a.type)
            return fail(QStringLiteral("no chunk offset table"));
        AtomReader r(data, a);
        r.u32();
        const uint32_t n = r.u32();
        if (uint64_t(n) * (wide ? 8 : 4) > uint64_t(r.remaining()))
            return fail(QStringLiteral("chunk offset table runs past its atom"));
        chunkOffsets.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            chunkOffsets.push_back(wide ? r.u64() : r.u32());
    }

    struct StscEntry {
        uint32_t firstChunk, samplesPerChunk, descIndex;
    };
    std::vector<StscEntry> stsc;
    {
        const AtomRef a = AtomReader::find(kids, fourCC("stsc"));
        if (!a.type)
            return fail(QStringLiteral("no sample-to-chunk table"));
        AtomReader r(data, a);
        r.u32();
        const uint32_t n = r.u32();
        if (uint64_t(n) * 12 > uint64_t(r.remaining()))
            return fail(QStringLiteral("sample-to-chunk table runs past its atom"));
        for (uint32_t i = 0; i < n; ++i) {
            // Braces evaluate the three reads from left to right; as ordinary function arguments
            // their order would not be guaranteed.
            StscEntry e{r.u32(), r.u32(), r.u32()};
            // Chunk numbers start at 1 and must rise strictly, because the chunk loop below steps
            // through the entries only once.
            if (e.firstChunk == 0 || (!stsc.empty() && e.firstChunk <= stsc.back().firstChunk))
                return fail(QStringLiteral("sample-to-chunk table is out of order"));
            stsc.push_back(e);
        }
    }

    SampleTable t;
    // Chunks with their sample counts.
    uint64_t assigned = 0;
    // Gives each chunk the count of the last entry starting at or before it: entries (1, 10) and
    // (4, 4) over five chunks give 10, 10, 10, 4, 4.
    for (size_t c = 0, e = 0; c < chunkOffsets.size(); ++c) {
        while (e + 1 < stsc.size() && stsc[e + 1].firstChunk <= c + 1)
            ++e;
        if (stsc.empty() || stsc[e].firstChunk > c + 1)
            return fail(QStringLiteral("chunk without a sample-to-chunk entry"));
        const uint32_t n = stsc[e].samplesPerChunk;
        if (assigned >= sampleCount)
            break;
        const uint32_t take = uint32_t(std::min<uint64_t>(n, sampleCount - assigned));
        // Empty chunks are left out, so firstSample rises strictly and chunkIndexOf has one answer
        // for each sample.
        if (take == 0)
            continue;
        // cumBytes stays 0 here; the walk sets it once the sizes before the chunk are known.
        t.chunks_.push_back(Chunk{chunkOffsets[c], assigned, 0, take, stsc[e].descIndex});
        assigned += take;
    }
    if (assigned < sampleCount)
        return fail(stringWithFormat("chunks hold %llu of %u samples", (unsigned long long)assigned, sampleCount));

    // Walk the samples, cutting runs where any table changes.
    uint64_t sttsTotal = 0;
    for (const CountValue& e : stts)
        sttsTotal += e.count;
    // Samples beyond the time-to-sample table have no duration and are left out; the chunks are
    // trimmed to match after the walk.
    const uint64_t total = std::min<uint64_t>(sampleCount, sttsTotal);
    size_t si = 0, ci = 0, ki = 0, chunk = 0;
    uint64_t sLeft = stts.empty() ? 0 : stts[0].count;
    uint64_t cLeft = ctts.empty() ? std::numeric_limits<uint64_t>::max() : ctts[0].count;
    uint64_t idx = 0;
    // Each turn takes the longest stretch from idx on which no table changes. With 100 samples
    // left in the duration entry, 30 in the offset entry and 12 in the chunk, n starts at 12;
    // sizes, sync samples and dependency bytes may shorten it further.
    while (idx < total) {
        // Entries with a count of 0 are skipped. total does not exceed the sum of the counts, so
        // an entry with samples is found.
        while (sLeft == 0 && si + 1 < stts.size())
            sLeft = stts[++si].count;
        while (!ctts.empty() && cLeft == 0) {
            if (ci + 1 < ctts.size())
                cLeft = ctts[++ci].count;
            else
                cLeft = std::numeric_limits<uint64_t>::max(), ci = ctts.size(); // past the table: offset 0
        }
        while (chunk + 1 < t.chunks_.size() && t.chunks_[chunk + 1].firstSample <= idx)
            ++chunk;
        // chunkLeft stops each stretch at the chunk's end, so the walk lands on every chunk's
        // first sample it reaches, and bytes_ then holds exactly the bytes before it.
        if (t.chunks_[chunk].firstSample == idx)
            t.chunks_[chunk].cumBytes = t.bytes_;
        const uint64_t chunkLeft = t.chunks_[chunk].firstSample + t.chunks_[chunk].count - idx;
        uint64_t n = std::min({sLeft, cLeft, chunkLeft, total - idx});
        const uint32_t size = sizeOf(idx);
        if (!constantSize) {
            uint64_t k = 1;
            while (k < n && sizeOf(idx + k) == size)
                ++k;
            n = k;
        }
        uint32_t flags = 0;
        if (haveStss) {
            while (ki < syncs.size() && syncs[ki] < idx + 1)
                ++ki;
            if (ki < syncs.size() && syncs[ki] == idx + 1) {
                uint64_t k = 1;
                while (k < n && ki + k < syncs.size() && syncs[ki + k] == idx + 1 + k)
                    ++k;
                n = k;
            } else {
                flags |= SampleFlag::NotSync;
                // Stops before the next sync sample: at idx 1 with sample 31 next, n is at most 31
                // - 1 - 1 = 29, which covers indexes 1 to 29.
                if (ki < syncs.size())
                    n = std::min<uint64_t>(n, syncs[ki] - 1 - idx);
            }
        }
        // Samples past the end of a short dependency table get no dependency flags.
        if (!sdtp.isEmpty() && idx < uint64_t(sdtp.size())) {
            const uint8_t b = uint8_t(sdtp[qsizetype(idx)]);
            uint64_t k = 1;
            while (k < n && idx + k < uint64_t(sdtp.size()) && uint8_t(sdtp[qsizetype(idx + k)]) == b)
                ++k;
            n = k;
            flags |= flagsFromSdtp(b);
        }
        // Keeps n within appendRun's 32-bit count and the product below within 64 bits.
        n = std::min<uint64_t>(n, 0xFFFFFFFFu);
        if (uint64_t(stts[si].value) * n > uint64_t(kMaxMovieTime - t.duration_))
            return fail(QStringLiteral("the samples last longer than a medium can"));
        const int32_t offset = (ctts.empty() || ci >= ctts.size()) ? 0 : int32_t(ctts[ci].value);
        // Calls appendRun, not append, because the chunks already exist and append would add to
        // them. Stretches cut only by a chunk border merge again into one run.
        t.appendRun(size, uint32_t(n), uint32_t(stts[si].value), offset, flags);
        idx += n;
        sLeft -= n;
        if (cLeft != std::numeric_limits<uint64_t>::max())
            cLeft -= n;
    }
    // Display lookups expand such a table to one entry per sample, so its sample count is limited
    // here.
    if (t.hasDisplayOffsets_ && t.count_ > kMaxReorderedSamples)
        return fail(stringWithFormat("%llu samples with display offsets are more than a medium can hold",
                                     (unsigned long long)t.count_));
    // Chunks past the timed samples are dropped so that every chunk holds samples of the runs.
    while (!t.chunks_.empty() && t.chunks_.back().firstSample >= t.count_)
        t.chunks_.pop_back();
    if (!t.chunks_.empty()) {
        Chunk& last = t.chunks_.back();
        // The last chunk may reach past the timed samples: one starting at sample 90 with 20
        // samples, in a table of 100, keeps 10.
        last.count = uint32_t(std::min<uint64_t>(last.count, t.count_ - last.firstSample));
    }
    *out = std::move(t);
    return true;
}
