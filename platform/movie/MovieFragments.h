#pragma once
// The samples of a fragmented movie, as MP4 writers make them for streaming (ffmpeg's
// "-movflags frag_keyframe+empty_moov", DASH and CMAF segments): the header's 'mvex' holds each
// track's defaults ('trex'), and each 'moof' after the header adds samples to its tracks, one
// 'traf' per track ('tfhd' with the track's defaults and where its data lies, 'tfdt' with the
// decode time of its first sample, 'trun' runs of samples), their bytes in the media data that
// follows. MovieFile reads them once, at open, into the tracks' ordinary sample tables, so that
// everything after opening (reading, edits, flatten, export) sees an ordinary movie.
//
// Damage (a run that does not fit its atom, a description that does not exist, times past what
// a medium can last) is an error with the reason; samples whose bytes lie past the end of the
// file (a download cut short) end their track there, the samples before them kept.
// Plain value; not thread-safe.

#include "AtomReader.h"
#include "MovieTypes.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <cstdint>

class SampleTable;

class MovieFragments {
public:
    // Reads the track defaults of the header's 'mvex' (the atom at `mvex` inside `moov`).
    void setDefaults(const QByteArray& moov, const AtomRef& mvex);
    // One 'moof' atom as read from the file: its bytes from its size field on, and its offset.
    void addFragment(qint64 offset, QByteArray atom);
    void setFileSize(int64_t size) { fileSize_ = size; }
    bool isEmpty() const { return fragments_.isEmpty(); }

    // Appends the samples of track `trackID` that the fragments hold to its table (which holds
    // those of the header's own sample table, if any). descriptions: how many sample
    // descriptions the track has. *firstDecodeTime gets the decode time the first fragment
    // gives its first sample when the table was empty before (0 otherwise): where the track's
    // samples begin.
    MovieStatus appendSamples(uint32_t trackID, int descriptions, SampleTable* table, int64_t* firstDecodeTime) const;

private:
    struct Defaults {
        uint32_t descIndex = 1;
        uint32_t duration = 0;
        uint32_t size = 0;
        uint32_t flags = 0;
    };
    struct Fragment {
        qint64 offset = 0;
        QByteArray atom;
    };
    QHash<uint32_t, Defaults> defaults_;
    QList<Fragment> fragments_;
    int64_t fileSize_ = 0;
};
