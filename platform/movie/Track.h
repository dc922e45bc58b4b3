#pragma once
// One track of a movie: its header (enabled, size, layer, volume, matrix, aperture sizes), its
// edit list and its medium. Owned by the MovieFile; callers keep plain pointers while the movie
// lives. Edits are made through MovieFile (insertMediaIntoTrack, deleteTrackSegment, ...).
// Thread-safe: every call takes the movie's lock.

#include "MovieTypes.h"

#include <QList>
#include <QSizeF>
#include <memory>
#include <vector>

class Media;
class MovieFile;

// One segment of a track's edit list. Track times in the movie's time scale, media times in the
// medium's; an empty segment has mediaTime -1.
struct EditSegment {
    int64_t trackStart = 0;
    int64_t trackDuration = 0;
    int64_t mediaTime = -1;
    int64_t mediaDuration = 0;
    double rate = 1.0;
    bool isEmpty() const { return mediaTime < 0; }
    bool operator==(const EditSegment&) const = default;
};

class Track {
public:
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;
    ~Track();

    enum class ApertureMode { Clean, Production, Encoded };

    MovieFile* movie() const { return movie_; }
    Media* media() const { return media_.get(); }
    uint32_t trackID() const { return trackID_; }
    MediaType mediaType() const { return type_; }

    bool isEnabled() const;
    void setEnabled(bool enabled);
    QSizeF dimensions() const;
    void setDimensions(const QSizeF& size);
    int16_t layer() const;
    void setLayer(int16_t layer);
    int16_t alternateGroup() const;
    void setAlternateGroup(int16_t group);
    double volume() const;
    void setVolume(double volume);
    MovieMatrix matrix() const;
    void setMatrix(const MovieMatrix& m);

    // Aperture sizes ('tapt': clean 'clef', production 'prof', encoded 'enof'); a track without
    // them answers its dimensions.
    bool hasApertureDimensions() const;
    QSizeF apertureDimensions(ApertureMode mode) const;
    void setApertureDimensions(ApertureMode mode, const QSizeF& size);
    void removeApertureDimensions();
    // Sets all three from the first video description: encoded = pixel size, production = pixel
    // size corrected by 'pasp', clean = 'clap' size corrected by 'pasp'.
    void generateApertureModeDimensions();

    // Movie time scale.
    int64_t duration() const;
    // Length of the empty segments at the start of the track.
    int64_t offset() const;
    QList<EditSegment> edits() const;
    // Media time shown at a movie time, -1 when the time falls into an empty segment or outside
    // the track; *segmentEnd gets the movie time at which that segment ends.
    int64_t trackTimeToMediaTime(int64_t movieTime, int64_t* segmentEnd = nullptr) const;

    // Next interesting time in movie time: sample starts (NextTime::MediaSample, Step), sync
    // sample starts (SyncSample), segment boundaries (TrackEdit, MediaEdit); forward for a
    // positive rate, backward for a negative one; -1 when there is none. *duration gets the
    // found sample's visible duration in movie time (or the segment's length).
    int64_t nextInterestingTime(uint32_t flags, int64_t time, double rate, int64_t* duration = nullptr) const;

    // Track references ('tref'), e.g. a video track's 'tmcd' reference to its time code track.
    void addReference(FourCC type, const Track* target);
    QList<uint32_t> references(FourCC type) const;

    QString description() const;

private:
    friend class MovieFile;
    struct Edit {
        int64_t duration = 0; // movie scale
        int64_t mediaTime = -1;
        int64_t mediaDuration = 0;
        double rate = 1.0;
    };
    Track(MovieFile* movie, uint32_t id, MediaType type);

    int64_t durationLocked() const;
    int32_t movieScale() const;
    int32_t mediaScale() const;
    int64_t mediaSpanToMovie(int64_t mediaDuration, double rate) const;
    int64_t movieSpanToMedia(int64_t movieDuration, double rate) const;
    void splitAt(int64_t t);
    void mergeEdits();
    MovieStatus insertSegment(int64_t at, const Edit& e);
    MovieStatus deleteSegment(int64_t start, int64_t duration);
    MovieStatus scaleSegment(int64_t start, int64_t oldDuration, int64_t newDuration);
    void rescaleEdits(int32_t fromScale, int32_t toScale);
    int64_t nextSampleTimeLocked(uint32_t flags, int64_t time, bool forward, int64_t* duration) const;

    MovieFile* movie_;
    uint32_t trackID_;
    MediaType type_;
    std::unique_ptr<Media> media_;
    bool enabled_ = true;
    uint32_t headerFlags_ = 0; // in-movie / in-preview bits as read from a file
    QSizeF dimensions_;
    int16_t layer_ = 0;
    int16_t alternateGroup_ = 0;
    double volume_ = 0;
    MovieMatrix matrix_;
    bool hasAperture_ = false;
    QSizeF clean_, production_, encoded_;
    int64_t creationTime_ = 0;
    int64_t modificationTime_ = 0;
    std::vector<Edit> edits_;
    QList<QPair<FourCC, uint32_t>> references_;
};
