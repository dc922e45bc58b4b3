/*
 * Answers questions about one track's medium and changes it, on top of its sample table and the
 * movie's file. The methods take the owning movie's recursive mutex, so they can call each other
 * and can be called by MovieFile while it holds that lock. Setters change a field and mark the
 * movie dirty, and the next header write carries the change to the file. Lookups translate between
 * the callers' 1-based sample numbers and the table's 0-based indexes, and sample data comes from
 * the file through MovieFile::readAt.
 */
#include "Media.h"

#include "Format.h"
#include "MovieFile.h"
#include "Track.h"

#include <cmath>

using Lock = std::lock_guard<std::recursive_mutex>;

// The handler name set here is a default for new tracks; MovieFile::parseTrack overwrites it with
// the name found in the file.
Media::Media(MovieFile* movie, Track* track, MediaType type, int32_t timeScale)
    : movie_(movie), track_(track), type_(type), timeScale_(timeScale)
{
    switch (type) {
    case MediaType::Video: handlerName_ = QStringLiteral("VideoHandler"); break;
    case MediaType::Sound: handlerName_ = QStringLiteral("SoundHandler"); break;
    case MediaType::TimeCode: handlerName_ = QStringLiteral("TimeCodeHandler"); break;
    }
}

int32_t Media::timeScale() const
{
    Lock l(movie_->mutex_);
    return timeScale_;
}

int64_t Media::duration() const
{
    Lock l(movie_->mutex_);
    return table_.duration();
}

int64_t Media::sampleCount() const
{
    Lock l(movie_->mutex_);
    return int64_t(table_.sampleCount());
}

// Only the table is shortened: with 10 samples, a count of 3 keeps numbers 1 to 3, and the bytes
// of the others stay in the file without an index. A negative count, or one that is not below the
// present count, changes nothing and does not mark the movie dirty.
void Media::truncateSamples(int64_t count)
{
    Lock l(movie_->mutex_);
    if (count < 0 || uint64_t(count) >= table_.sampleCount())
        return;
    table_.truncate(uint64_t(count));
    movie_->markDirty();
}

bool Media::isBeingEdited() const
{
    Lock l(movie_->mutex_);
    return editing_;
}

uint16_t Media::language() const
{
    Lock l(movie_->mutex_);
    return language_;
}

void Media::setLanguage(uint16_t packed)
{
    Lock l(movie_->mutex_);
    language_ = packed;
    movie_->markDirty();
}

uint16_t Media::quality() const
{
    Lock l(movie_->mutex_);
    return quality_;
}

void Media::setQuality(uint16_t q)
{
    Lock l(movie_->mutex_);
    quality_ = q;
    movie_->markDirty();
}

QString Media::handlerName() const
{
    Lock l(movie_->mutex_);
    return handlerName_;
}

void Media::setHandlerName(const QString& name)
{
    Lock l(movie_->mutex_);
    handlerName_ = name;
    movie_->markDirty();
}

int Media::sampleDescriptionCount() const
{
    Lock l(movie_->mutex_);
    return int(descriptions_.size());
}

// Answers a copy, which stays valid after the lock is released and the list changes.
SampleDescription Media::sampleDescription(int index) const
{
    Lock l(movie_->mutex_);
    if (index < 1 || index > descriptions_.size())
        throwMovieError(MovieErr::invalidSampleDescIndex,
                        stringWithFormat("Sample description %d does not exist (the medium has %ld)", index,
                                         long(descriptions_.size())));
    return descriptions_[index - 1];
}

static bool kindFits(MediaType type, SampleDescription::Kind kind)
{
    switch (type) {
    case MediaType::Video: return kind == SampleDescription::Kind::Video;
    case MediaType::Sound: return kind == SampleDescription::Kind::Sound;
    case MediaType::TimeCode: return kind == SampleDescription::Kind::TimeCode;
    }
    return false;
}

int Media::addSampleDescription(const SampleDescription& description)
{
    Lock l(movie_->mutex_);
    if (!kindFits(type_, description.kind) || description.format == 0)
        throwMovieError(MovieErr::invalidSampleDescription,
                        stringWithFormat("Sample description %@ does not fit a '%@' medium", description.description(),
                                         fourCCString(FourCC(type_))));
    // Only the last description is compared, so adding A, B, A gives the indexes 1, 2 and 3.
    // Indexes already handed out keep their meaning because descriptions are appended and not
    // reordered.
    if (!descriptions_.isEmpty() && descriptions_.back() == description)
        return int(descriptions_.size());
    descriptions_.append(description);
    movie_->markDirty();
    return int(descriptions_.size());
}

// Reports a refusal through the status, where sampleDescription and addSampleDescription throw.
MovieStatus Media::setSampleDescription(int index, const SampleDescription& description)
{
    Lock l(movie_->mutex_);
    if (index < 1 || index > descriptions_.size())
        return MovieStatus::failure(MovieErr::invalidSampleDescIndex,
                                    stringWithFormat("Sample description %d does not exist", index));
    const SampleDescription& old = descriptions_[index - 1];
    // For linear PCM the bytes per frame must stay as well, since MovieFile::checkSamples accepted
    // the samples already written by that size.
    if (old.kind != description.kind || old.format != description.format ||
        (old.isLinearPCM() && old.pcmBytesPerFrame() != description.pcmBytesPerFrame()))
        return MovieStatus::failure(MovieErr::invalidSampleDescription,
                                    stringWithFormat("Sample description %d cannot change from %@ to %@", index,
                                                     old.description(), description.description()));
    descriptions_[index - 1] = description;
    movie_->markDirty();
    return {};
}

MovieStatus Media::sample(int64_t sampleNumber, MediaSample* out, int64_t maxSamples, bool wantData) const
{
    Lock l(movie_->mutex_);
    SampleTable::SampleInfo info;
    // The test for numbers below 1 comes first, because sample 0 would otherwise turn into a huge
    // unsigned index.
    if (sampleNumber < 1 || !table_.sampleInfo(uint64_t(sampleNumber - 1), &info))
        return MovieStatus::failure(MovieErr::invalidSampleNum,
                                    stringWithFormat("Sample %lld does not exist (the medium has %llu)",
                                                     (long long)sampleNumber,
                                                     (unsigned long long)table_.sampleCount()));
    // A sample lies inside the file that holds it: the data of one that a damaged table puts
    // elsewhere is refused before anything is allocated for it. Its place and size are still
    // answered to a caller that does not want the data.
    const uint64_t fileEnd = uint64_t(std::max<int64_t>(0, movie_->fileEnd_));
    // Written as a subtraction so that a huge offset plus a size cannot wrap around. With a file
    // end of 1000, a sample of 150 bytes at 900 fails, as only 100 bytes are left.
    const bool inFile = info.offset <= fileEnd && info.size <= fileEnd - info.offset;
    if (wantData && !inFile)
        return MovieStatus::failure(MovieErr::invalidSampleTable,
                                    stringWithFormat("Sample %lld (%u bytes at %llu) lies past the end of the file (%llu bytes)",
                                                     (long long)sampleNumber, info.size,
                                                     (unsigned long long)info.offset, (unsigned long long)fileEnd));
    // At least one sample is answered even when maxSamples is 0 or negative. Asking for 1024 where
    // 300 alike samples lie together gives 300.
    int64_t n = std::max<int64_t>(1, std::min<uint64_t>(uint64_t(std::max<int64_t>(1, maxSamples)), info.contiguousAlike));
    // The group is cut to the samples that fit whole: with a file end of 1000, samples of 30 bytes
    // from offset 900 give at most 3. The test above makes sure that this quotient is at least 1.
    if (!inFile)
        n = 1;
    else if (info.size > 0)
        n = std::min<int64_t>(n, int64_t((fileEnd - info.offset) / info.size));
    out->sampleNumber = sampleNumber;
    out->numberOfSamples = n;
    out->size = int64_t(info.size) * n;
    out->decodeTime = info.decodeTime;
    out->displayOffset = info.displayOffset;
    out->duration = info.duration;
    out->descriptionIndex = int(info.descIndex);
    out->flags = info.flags;
    out->fileOffset = info.offset;
    out->data.clear();
    if (wantData && out->size > 0) {
        out->data.resize(out->size);
        // When the read fails the data is emptied, while the other fields of *out keep the
        // sample's place and size.
        if (MovieStatus s = movie_->readAt(int64_t(info.offset), out->data.data(), out->size); !s.ok()) {
            out->data.clear();
            return s;
        }
    }
    return {};
}

MovieStatus Media::sampleAtTime(int64_t decodeTime, MediaSample* out, int64_t maxSamples, bool wantData) const
{
    Lock l(movie_->mutex_);
    const int64_t i = table_.indexAtDecodeTime(decodeTime);
    if (i < 0)
        return MovieStatus::failure(MovieErr::timeNotInMedia,
                                    stringWithFormat("Time %lld is not in the medium (duration %lld)",
                                                     (long long)decodeTime, (long long)table_.duration()));
    // The lock is held across both lookups, so the index still names the same sample when sample()
    // takes the lock a second time.
    return sample(i + 1, out, maxSamples, wantData);
}

int64_t Media::sampleNumberAtDisplayTime(int64_t displayTime) const
{
    Lock l(movie_->mutex_);
    // The table's answer of -1 for no sample becomes 0, which is no valid sample number.
    return table_.indexAtDisplayTime(displayTime) + 1;
}

int64_t Media::nextInterestingTime(uint32_t flags, int64_t time, double rate, int64_t* sampleDuration) const
{
    Lock l(movie_->mutex_);
    // A rate of 0 gives no direction to search in, so it answers -1 like flags that ask for
    // nothing known here. In both cases *sampleDuration is left untouched.
    if (!(flags & (NextTime::MediaSample | NextTime::SyncSample | NextTime::Step)) || rate == 0)
        return -1;
    int64_t start = -1, dur = 0;
    if (!table_.nextSampleTime(time, rate > 0, flags & NextTime::EdgeOK, flags & NextTime::SyncSample, &start, &dur))
        return -1;
    if (sampleDuration)
        *sampleDuration = dur;
    return start;
}

QString Media::description() const
{
    Lock l(movie_->mutex_);
    return stringWithFormat("<Media '%@' scale %d, %llu samples, duration %lld>", fourCCString(FourCC(type_)),
                            timeScale_, (unsigned long long)table_.sampleCount(), (long long)table_.duration());
}
