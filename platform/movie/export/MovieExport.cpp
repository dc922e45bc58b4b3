/*
 * Turns a document into the figures and callbacks that MovieExportJob::run() works from. The first
 * enabled video track with segments feeds a VideoFrameReader, and a MovieAudioExtraction over the
 * movie supplies the sound when at least one enabled sound track has segments. Both are locals of
 * exportMovie() that the callbacks refer to, so the callbacks must not be kept beyond the call. An
 * exception during this setup becomes a failure status that names the destination.
 */
#include "MovieExport.h"

#include "CodecTypes.h"
#include "MovieAudioExtraction.h"
#include "MovieDocument.h"
#include "MovieExportJob.h"
#include "VideoFrameReader.h"
#include "VMRException.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace MovieExport {

MovieStatus exportMovie(MovieDocument& movie, const QString& path, FourCC type, const QByteArray& settings,
                        const std::function<bool(double)>& progress)
{
    // Types and settings are checked before any decoder is set up.
    if (type != kQuickTimeMovie && type != kIPodMovie && type != kIPadMovie)
        return MovieExportJob::run({}, path, type, settings, progress);

    MovieExportSources sources;
    sources.timeScale = movie.timeScale();
    sources.duration = movie.duration();

    // Readers are made only for what the movie has; a failure to set one up is the movie's,
    // reported like a read failure.
    std::optional<VideoFrameReader> reader;
    std::optional<MovieAudioExtraction> extraction;
    try {
        const DocumentTrack* video = nullptr;
        for (DocumentTrack* t : movie.tracksOfMediaType(MediaType::Video)) {
            if (t->isEnabled() && !t->segments().isEmpty()) {
                video = t;
                break;
            }
        }
        if (video) {
            const TrackSegment& first = video->segments().first();
            // Without a usable media time scale the movie's own is taken, and both timelines then
            // tick alike.
            const int32_t scale = first.track && first.track->media() ? first.track->media()->timeScale() : 0;
            sources.videoTimeScale = scale > 0 ? scale : sources.timeScale;
            const QSizeF size = video->dimensions();
            sources.videoSize = QSize(int(std::lround(size.width())), int(std::lround(size.height())));
            // The reader's timeline is in the video's own time scale; segments are placed in the movie's.
            SegmentList segments = video->segments();
            // This changes a copy, not the document. With a movie scale of 600 and a video scale
            // of 30000, a segment placed at 1200 (two seconds) moves to 60000.
            for (TrackSegment& segment : segments)
                segment.destinationStart = rescaleTime(segment.destinationStart, sources.timeScale, sources.videoTimeScale);
            reader.emplace(std::move(segments), sources.videoTimeScale,
                           ExportVideoSource::decoderFormatFor(video->sampleDescription().format));
            // An average over the track's whole length, gaps included: 300 frames in 10 seconds
            // give 30. The job uses it as the encoder's expected rate, not for timing.
            const double length = double(video->rangeDuration()) / sources.timeScale;
            if (length > 0)
                sources.videoFrameRate = double(reader->frameCount()) / length;
            sources.nextFrame = [&reader](VideoFrameReader::Frame* f) { return reader->next(f); };
        }

        bool sound = false;
        for (DocumentTrack* t : movie.tracksOfMediaType(MediaType::Sound)) {
            if (t->isEnabled() && !t->segments().isEmpty()) {
                sound = true;
                // The highest rate among the enabled tracks is kept, and each codec is listed
                // once, for the job's messages about unreadable sound.
                sources.soundSampleRate = std::max(sources.soundSampleRate, t->sampleDescription().sampleRate);
                if (const QString codec = codec::fourCCString(t->sampleDescription().format); !sources.soundCodecs.contains(codec))
                    sources.soundCodecs.append(codec);
            }
        }
        if (sound) {
            extraction.emplace(movie);
            // Choosing the format also rewinds to the start of the movie; the caller gets the
            // first code that is not zero.
            sources.setSoundFormat = [&extraction](const codec::PCMFormat& f) {
                const int err = extraction->setStreamFormat(f);
                return err != 0 ? err : extraction->setCurrentTime(0);
            };
            sources.fillSound = [&extraction](int64_t* frames, uint8_t* const* buffers, int count, bool* complete) {
                return extraction->fill(frames, buffers, count, complete);
            };
        }
    } catch (const std::exception& e) {
        // A VMRException has its readable sentence in reason(); for the others what() has to do.
        const auto* named = dynamic_cast<const VMRException*>(&e);
        return MovieStatus::failure(movieErrorCode(e), QStringLiteral("The movie could not be exported to %1: %2")
                                                           .arg(path, named ? named->reason() : QString::fromUtf8(e.what())));
    }
    return MovieExportJob::run(sources, path, type, settings, progress);
}

} // namespace MovieExport
