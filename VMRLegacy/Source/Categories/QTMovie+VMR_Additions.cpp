/*
 * Answers questions about a movie file (measured frame rate, frame size, codec names, time codes),
 * opens movies, and stretches short video tracks to the movie's end. Most functions only read from
 * the MovieFile passed in; extendVideoToEnd edits it, using getLastVideoSampleTimeFor to find the
 * sample to stretch and storing the result once after its loop. Time codes come either from a
 * time-code track, through timeCodeText, or are computed from a time and a rate. Failures are
 * reported as null or zero values in some functions and as VMRException in others, so callers must
 * check which applies.
 */
#include "QTMovie+VMR_Additions.h"

#include "CodecRegistry.h"
#include "Log.h"
#include "NSString+Pascal.h"
#include "VMRException.h"

#include <QtEndian>
#include <cmath>

QString QTTimeRange::description() const
{
    return stringWithFormat("%lld/%ld~%lld/%ld", (long long)time.timeValue, time.timeScale,
                            (long long)duration.timeValue, duration.timeScale);
}

namespace QTMovieVMRAdditions {

float frameRate(MovieFile* movie)
{
    if (!movie)
        return 0;
    Track* track = movie->firstTrack(MediaType::Video);
    if (!track || !track->media())
        return 0;
    Media* media = track->media();
    const int64_t count = media->sampleCount();
    if (count == 0)
        return 0;
    const int64_t duration = media->duration();
    if (duration == 0) {
        VMR_LOG_ERROR(Legacy, "Could not get duration (%ld), %d - track %d, movie %d", long(duration),
                      MovieErr::invalidDuration, int(track->trackID()), 0);
        return 0;
    }
    // This is an average over the whole media, computed in double so the product cannot overflow
    // an integer. 300 samples lasting 300300 units at scale 30000 give about 29.97.
    const double rate = double(count) * double(media->timeScale()) / double(duration);
    // Through 16.16 fixed point, as the rate is stored in movie headers.
    return float(double(std::lround(rate * 65536.0)) / 65536.0);
}

QSizeF videoFrameSize(MovieFile* movie)
{
    if (!movie)
        return {};
    QSizeF size = movie->naturalSize();
    // One zero side is enough to fall back to the first video track's own dimensions.
    if (size.width() == 0 || size.height() == 0)
        if (Track* t = movie->firstTrack(MediaType::Video))
            size = t->dimensions();
    return size;
}

QString getComponentName(OSType type, OSType subtype, OSType manufacturer)
{
    const bool anyMaker = manufacturer == 0 || manufacturer == kAppleManufacturer;
    std::optional<CodecInfo> info;
    // The lookup goes by subtype alone, so the switch below must still check that the codec
    // handles the medium and direction the component type asks for.
    if (anyMaker)
        info = CodecRegistry::find(subtype);
    bool installed = false;
    if (info) {
        switch (type) {
        case kCompressorComponentType:
            installed = info->mediaType == CodecMediaType::Video && info->canCompress;
            break;
        case kDecompressorComponentType:
            installed = info->mediaType == CodecMediaType::Video && info->canDecompress;
            break;
        case kAudioEncoderComponentType:
            installed = info->mediaType == CodecMediaType::Audio && info->canCompress;
            break;
        case kAudioDecoderComponentType:
            installed = info->mediaType == CodecMediaType::Audio && info->canDecompress;
            break;
        default:
            break;
        }
    }
    if (!installed) {
        VMR_LOG_VERBOSE(Legacy, "No component of type %@/%@, from %@ installed", NSStringPascal::osTypeToString(type),
                        NSStringPascal::osTypeToString(subtype), NSStringPascal::osTypeToString(manufacturer));
        return QString();
    }
    // Reached only when installed is true, which requires info to hold a value.
    return info->name;
}

QString getComponentNameFromString(const QString& type, const QString& subtype, const QString& manufacturer)
{
    return getComponentName(NSStringPascal::stringToOSType(type), NSStringPascal::stringToOSType(subtype),
                            NSStringPascal::stringToOSType(manufacturer));
}

Track* getTimeCodeMediaHandler(MovieFile* movie)
{
    return movie ? movie->firstTrack(MediaType::TimeCode) : nullptr;
}

namespace {

// Frame number -> clock, dropping frame numbers 0 and 1 (2 and 3 at 59.94, ...) of every minute
// but each tenth when the code drops frames.
QString timeCodeText(int64_t frames, int fps, bool dropFrame, bool wrap24)
{
    if (fps <= 0)
        return QString();
    if (dropFrame) {
        // At 30 frames this gives 2 dropped numbers, 1798 frames in a dropping minute and 17982 in
        // ten minutes.
        const int64_t drop = std::lround(fps / 15.0); // 2 at 30, 4 at 60
        const int64_t perMinute = fps * 60 - drop;
        const int64_t perTenMinutes = perMinute * 10 + drop;
        const int64_t tens = frames / perTenMinutes;
        const int64_t rest = frames % perTenMinutes;
        // Adds back the skipped numbers: nine minutes' worth per full ten minutes, then one drop
        // for each later minute begun. Subtracting drop from rest makes the first minute of each
        // ten its full 1800 frames long. At 30, frame 1799 stays 00:00:59;29, frame 1800 becomes
        // 1802 and shows 00:01:00;02, and frame 17982 becomes 18000 and shows 00:10:00;00.
        frames += drop * 9 * tens + (rest > drop ? drop * ((rest - drop) / perMinute) : 0);
    }
    const int64_t ff = frames % fps;
    const int64_t totalSeconds = frames / fps;
    int64_t hours = totalSeconds / 3600;
    if (wrap24)
        hours %= 24;
    return stringWithFormat("%02lld:%02lld:%02lld%@%02lld", (long long)hours, (long long)((totalSeconds / 60) % 60),
                            (long long)(totalSeconds % 60), QString(dropFrame ? u';' : u':'), (long long)ff);
}

} // namespace

QString timeCodeForCurrentTime(MovieFile* movie, int64_t movieTime)
{
    Track* track = getTimeCodeMediaHandler(movie);
    if (!track)
        return QString();
    Media* media = track->media();
    const int64_t mediaTime = track->trackTimeToMediaTime(movieTime);
    MediaSample sample;
    // The sample must hold at least the 4 bytes of the frame number read below.
    if (mediaTime < 0 || !media->sampleAtTime(mediaTime, &sample).ok() || sample.data.size() < 4)
        return QString();
    SampleDescription desc;
    // A description that cannot be fetched means no time code, so the exception ends here as a
    // null string.
    try {
        desc = media->sampleDescription(sample.descriptionIndex);
    } catch (const std::exception&) {
        return QString();
    }
    // The frame duration is a divisor below, so zero must not get past this point.
    if (desc.timeCodeFrameDuration == 0 || desc.timeCodeTimeScale == 0)
        return QString();
    const int64_t base = qFromBigEndian<int32_t>(sample.data.constData());
    // One sample can cover many frames: it stores the number of its first frame, and the time
    // elapsed since its start supplies the rest. With base 108000, 30 frames a second, a frame
    // duration of 100 at scale 3000 and 450 units elapsed, 4 frames are added and the result is
    // 01:00:00:04.
    const int64_t into = rescaleTimeFloor(mediaTime - sample.decodeTime, media->timeScale(), desc.timeCodeTimeScale);
    return timeCodeText(base + into / desc.timeCodeFrameDuration, desc.timeCodeFramesPerSecond,
                        desc.timeCodeFlags & TimeCodeFlag::DropFrame, desc.timeCodeFlags & TimeCodeFlag::Max24Hour);
}

QString synthesizeTimeCodeForCurrentTime(float frameRate, const QTTime& currentTime)
{
    if (currentTime.timeScale == 0)
        return QStringLiteral("00:00:00:00");
    const int64_t seconds = currentTime.timeValue / currentTime.timeScale;
    const int64_t rest = currentTime.timeValue % currentTime.timeScale;
    // Truncates to the frame already begun. At 29.97, time 1234 at scale 600 is 2 seconds and 34
    // units; 34/600 of 30 is 1.7, so the text is 00:00:02:01.
    const auto frame = int(float(rest) / float(currentTime.timeScale) * std::ceil(frameRate));
    return stringWithFormat("%02d:%02d:%02d:%02d", int(seconds / 3600), int((seconds / 60) % 60), int(seconds % 60),
                            frame);
}

std::unique_ptr<MovieFile> openThreadSafe(const QString& path, VMRError* error, MovieFile::OpenMode mode)
{
    // Outside the try block, so an empty path raises even when the caller passed no error slot.
    if (path.isEmpty())
        throw VMRException(QStringLiteral("QTKitAdditions"), QStringLiteral("Cannot open movie with a nil name"));
    VMR_LOG_INFO(Legacy, "Attempting to open movie %@... ", path);
    try {
        return MovieFile::open(path, mode);
    } catch (const std::exception& e) {
        // The error slot selects how failure is reported: without one the caller gets null and
        // nothing is logged as an error.
        if (!error)
            return nullptr;
        const int code = movieErrorCode(e);
        const auto* ve = dynamic_cast<const VMRException*>(&e);
        *error = MovieStatus::failure(code, ve ? ve->reason() : QString::fromUtf8(e.what())).toError();
        VMR_LOG_ERROR(Legacy, "Got error %@ when loading movie", *error);
        // The slot is filled before this throw, so a caller that catches the exception can still
        // read the error.
        throw VMRException(QStringLiteral("Server"), stringWithFormat("Unable to setup the QTMovie, %@", *error));
    }
}

QTTimeRange getLastVideoSampleTimeFor(MovieFile* movie, Track* track, const QTTimeRange& trackRange)
{
    const long scale = movie->timeScale();
    // A zero time scale in the range is taken to mean the movie's own scale. Start and duration
    // are converted separately because their scales may differ.
    const int64_t end = rescaleTime(trackRange.time.timeValue, trackRange.time.timeScale ? trackRange.time.timeScale : scale,
                                    scale) +
                        rescaleTime(trackRange.duration.timeValue,
                                    trackRange.duration.timeScale ? trackRange.duration.timeScale : scale, scale);
    VMR_LOG_VERBOSE(Legacy, "Track has range %@", trackRange);
    int64_t duration = 0;
    // Searches backward from the end of the range, and the call also fills in the sample's
    // duration. A null track takes the same path as finding nothing.
    const int64_t time = track ? track->nextInterestingTime(NextTime::MediaSample, end, -1.0, &duration) : -1;
    if (time < 0)
        throw VMRException(QStringLiteral("QTKitVMRAdditions"),
                           stringWithFormat("Unable to get the last sample information in order to scale it, %d",
                                            MovieErr::timeNotInTrack));
    VMR_LOG_VERBOSE(Legacy, "Start searching at %ld, last interesting time for this track is %ld with dur %ld", long(end),
                    long(time), long(duration));
    return QTTimeRange{QTTime{time, scale, 0}, QTTime{duration, scale, 0}};
}

void extendVideoToEnd(MovieFile* movie)
{
    const long scale = movie->timeScale();
    // Read once before the loop, so stretching one track past the end does not move the target for
    // the tracks after it.
    const QTTime duration{movie->duration(), scale, 0};
    if (duration.timeValue == 0) {
        VMR_LOG_VERBOSE(Legacy, "Movie has zero duration - not bothering to extend");
        return;
    }
    VMR_LOG_INFO(Legacy, "Video has total duration %@", QTTimeAsDuration::formatQTTimeAsHMS(duration));
    bool changed = false;
    for (Track* track : movie->tracks()) {
        if (track->mediaType() != MediaType::Video)
            continue;
        const int64_t offset = track->offset();
        // The track's duration is treated as its end in movie time, with the leading offset
        // included; hence the subtraction when the range is built.
        const int64_t end = track->duration();
        if (end >= duration.timeValue)
            continue;
        const QTTimeRange range{QTTime{offset, scale, 0}, QTTime{end - offset, scale, 0}};
        // Raises when the track has no such sample, which leaves the loop before anything is
        // written to storage.
        const QTTimeRange last = getLastVideoSampleTimeFor(movie, track, range);
        const int64_t lastEnd = last.time.timeValue + last.duration.timeValue;
        VMR_LOG_INFO(Legacy, "Total duration %@, last frame: %@", QTTimeAsDuration::formatQTTimeAsHMS(duration), last);
        VMR_LOG_INFO(Legacy, "Track ends at %lld", (long long)lastEnd);
        if (lastEnd < duration.timeValue) {
            // Measured from the start of the last sample, not its end. In a movie of 1000 units
            // whose last sample starts at 960 and lasts 20, the new duration is 42 and the sample
            // ends at 1002.
            const int64_t newDuration = duration.timeValue - last.time.timeValue + 2;
            VMR_LOG_VERBOSE(Legacy, "Scaling track %d, giving segment %@ new duration %@ (%lld)", int(track->trackID()),
                            last, QTTimeAsDuration::formatQTTimeAsHMS(QTTime{newDuration, scale, 0}),
                            (long long)newDuration);
            if (movie->scaleTrackSegment(track, last.time.timeValue, last.duration.timeValue, newDuration).ok())
                changed = true;
        }
    }
    // One write covers all stretched tracks, and none happens when no scaling succeeded.
    if (changed && !movie->updateMovieInStorage().ok())
        throw VMRException(QStringLiteral("UpdateFail"), QStringLiteral("Failed to update the movie file"));
}

} // namespace QTMovieVMRAdditions
