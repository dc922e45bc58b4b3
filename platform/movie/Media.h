#pragma once
// The medium of one track: its time scale, language, sample descriptions and sample table.
// Owned by its Track (and so by the MovieFile); callers keep plain pointers while the movie lives.
// Thread-safe: every call takes the movie's lock.

#include "MovieTypes.h"
#include "SampleDescription.h"
#include "SampleTable.h"

#include <QByteArray>
#include <QList>

class MovieFile;
class Track;

// Samples read back from a medium. Times are in the medium's time scale.
struct MediaSample {
    QByteArray data;             // empty when the data was not asked for
    int64_t sampleNumber = 0;    // 1-based number of the first sample
    int64_t numberOfSamples = 0; // alike samples read together (PCM frames, for instance)
    int64_t size = 0;            // bytes of all of them
    int64_t decodeTime = 0;      // of the first one
    int64_t displayOffset = 0;
    int64_t duration = 0;        // decode duration of each one
    int descriptionIndex = 0;    // 1-based
    uint32_t flags = 0;          // SampleFlag
    uint64_t fileOffset = 0;
    bool isSync() const { return !(flags & SampleFlag::NotSync); }
};

class Media {
public:
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    Track* track() const { return track_; }
    MediaType type() const { return type_; }
    int32_t timeScale() const;
    // Decode duration of all samples appended so far.
    int64_t duration() const;
    int64_t sampleCount() const;
    // Keeps the first count samples (decode order), as when a resumed recording drops what it
    // appended after its last checkpoint.
    void truncateSamples(int64_t count);
    bool isBeingEdited() const;

    uint16_t language() const;
    void setLanguage(uint16_t packed);
    QString languageCode() const { return unpackLanguage(language()); }
    void setLanguageCode(const QString& iso639) { setLanguage(packLanguage(iso639)); }
    uint16_t quality() const;
    void setQuality(uint16_t q);
    // Name written into the media handler atom.
    QString handlerName() const;
    void setHandlerName(const QString& name);

    int sampleDescriptionCount() const;
    // 1-based; throws VMRException(invalidSampleDescIndex) for an index out of range.
    SampleDescription sampleDescription(int index) const;
    // Adds a description and answers its 1-based index; a description equal to the last one
    // added answers that one's index. Throws (invalidSampleDescription) for a description whose
    // kind does not fit the medium.
    int addSampleDescription(const SampleDescription& description);
    // Replaces a description (e.g. to add 'pasp' or 'clap' after a recording); the kind and the
    // format must stay, since samples were written for them.
    MovieStatus setSampleDescription(int index, const SampleDescription& description);

    // Reads sample `sampleNumber` (1-based) and, up to maxSamples, the alike samples stored right
    // after it (same size, duration, offset, flags and chunk).
    MovieStatus sample(int64_t sampleNumber, MediaSample* out, int64_t maxSamples = 1, bool wantData = true) const;
    // The same for the sample whose decode interval holds the time.
    MovieStatus sampleAtTime(int64_t decodeTime, MediaSample* out, int64_t maxSamples = 1, bool wantData = true) const;
    // 1-based number of the sample displayed at a time (display time = decode time + offset), 0 for none.
    int64_t sampleNumberAtDisplayTime(int64_t displayTime) const;
    // Next sample start (NextTime::MediaSample, Step) or sync sample start (NextTime::SyncSample)
    // after the time for a positive rate, before it for a negative one; the time itself counts
    // with NextTime::EdgeOK. Answers -1 when there is none; the sample's duration goes to
    // *sampleDuration.
    int64_t nextInterestingTime(uint32_t flags, int64_t time, double rate, int64_t* sampleDuration = nullptr) const;

    QString description() const;

private:
    friend class MovieFile;
    friend class Track;
    Media(MovieFile* movie, Track* track, MediaType type, int32_t timeScale);

    MovieFile* movie_;
    Track* track_;
    MediaType type_;
    int32_t timeScale_;
    uint16_t language_ = 0x55C4; // "und"
    uint16_t quality_ = 0;
    QString handlerName_;
    int64_t creationTime_ = 0;
    int64_t modificationTime_ = 0;
    QList<SampleDescription> descriptions_;
    SampleTable table_;
    bool editing_ = false;
};
