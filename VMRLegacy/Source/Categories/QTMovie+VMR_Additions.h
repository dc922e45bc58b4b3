#pragma once
// Movie helpers of the recording movie, the recordings and the worker: measured frame rate,
// frame size, codec names, time codes, opening from any thread, the last video sample of a track
// and stretching the last video frame to the movie's end. Free functions on the movie layer's
// MovieFile; none of them takes the QuickTime lock (callers that edit run after recording).

#include "MacTypes.h"
#include "MovieFile.h"
#include "QTTimeAsDuration.h"

#include <QSizeF>
#include <QString>
#include <memory>

struct VMRError;

// A span of movie time.
struct QTTimeRange {
    QTTime time;
    QTTime duration;
    // "value/scale~value/scale"
    QString description() const;
};

namespace QTMovieVMRAdditions {

// Sample count x media time scale ÷ media duration of the first video track, to 1/65536; 0 for
// no movie, no video track or no samples.
float frameRate(MovieFile* movie);
// The natural size (the enabled video tracks' bounds).
QSizeF videoFrameSize(MovieFile* movie);

// Component types of the installed codecs.
inline constexpr OSType kCompressorComponentType = 0x696D636F;   // 'imco'
inline constexpr OSType kDecompressorComponentType = 0x696D6463; // 'imdc'
inline constexpr OSType kAudioEncoderComponentType = 0x61656E63; // 'aenc'
inline constexpr OSType kAudioDecoderComponentType = 0x61646563; // 'adec'
inline constexpr OSType kAppleManufacturer = 0x6170706C;         // 'appl'
// The name of the installed codec of that component type and subtype (the codec type); the
// built-in codecs answer to manufacturer 'appl' and to 0 (any). Null when none is installed.
QString getComponentName(OSType type, OSType subtype, OSType manufacturer);
QString getComponentNameFromString(const QString& type, const QString& subtype, const QString& manufacturer);

// The first time-code track, or null.
Track* getTimeCodeMediaHandler(MovieFile* movie);
// The time code shown at a movie time by the first time-code track ("01:00:00:12", ";" before
// the frames when it drops frames); null without such a track or sample.
QString timeCodeForCurrentTime(MovieFile* movie, int64_t movieTime);
// "HH:MM:SS:FF" of a time, frames counted from 0 within each second at the rate rounded up;
// "00:00:00:00" for a time scale of 0. Hours do not wrap.
QString synthesizeTimeCodeForCurrentTime(float frameRate, const QTTime& currentTime);

// Opens a movie from any thread (the movie layer is thread-safe). An empty path raises
// "QTKitAdditions". A failure with an error slot logs and raises "Server"; without one it
// answers null.
std::unique_ptr<MovieFile> openThreadSafe(const QString& path, VMRError* error,
                                          MovieFile::OpenMode mode = MovieFile::OpenMode::ReadOnly);

// The last video sample of the track that starts before the end of the range (movie time):
// its start and duration. Raises "QTKitVMRAdditions" when there is none.
QTTimeRange getLastVideoSampleTimeFor(MovieFile* movie, Track* track, const QTTimeRange& trackRange);
// Stretches the last sample of every video track that ends before the movie does to 2 units
// past the movie's end, and writes the header when something changed (raises "UpdateFail").
void extendVideoToEnd(MovieFile* movie);

} // namespace QTMovieVMRAdditions
