/*
 * Wraps one movie file on disk, from the recording of its samples to the final flattened copy. The
 * file is opened or created when first needed and then shared by the methods that edit it. During
 * a recording, samples go into a medium between beginEdits() and endEdits(), checkpoints make the
 * track show what the medium has gathered, and header writes put that state on disk. Where locks
 * nest, the general QuickTime lock comes first, then openLock_, then pathLock_; the first is taken
 * again by methods called under it, so it has to be recursive. Closing the movie destroys the
 * MovieFile, and with it the Track and Media pointers handed out earlier.
 */
#include "VMRMovie.h"

#include "Compressor.h"
#include "Device.h"
#include "HostTime.h"
#include "NSFileManager+NameForTempFile.h"
#include "Log.h"
#include "NSString+MacTypes.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "QTMovie+VMR_Additions.h"
#include "VMRException.h"
#include "VideoDecompressionSession.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

using QTLockGuard = std::lock_guard<QTLock>;

const QString kVMRMovie = QStringLiteral("VMRMovie");

// Largest 16.16 fixed-point value: track sizes beyond it saturate.
constexpr double kMaxFixed = 32767.0 + 65535.0 / 65536.0;

} // namespace

// ---- Creating and opening

std::unique_ptr<VMRMovie> VMRMovie::createNewMovie(const QString& path, double frameRate)
{
    if (path.isEmpty())
        throw VMRException(QStringLiteral("NoMovieFile"), QStringLiteral("[VMRMovie createNewMovie] called without filename"));
    auto movie = std::make_unique<VMRMovie>(path);
    movie->setExpectedFrameRate(float(frameRate));
    // Asks for the movie file only after the rate has been accepted, so a rate that gives no time
    // scale throws before a file is made.
    movie->setupTimeScaleFromExpectedFrameRate();
    return movie;
}

std::unique_ptr<VMRMovie> VMRMovie::openMovieForReadWrite(const QString& path)
{
    // Nothing is opened here, since the constructor just stores the path. A missing or unreadable
    // file shows at the first call that needs the movie.
    return std::make_unique<VMRMovie>(path);
}

std::optional<bool> VMRMovie::canMovieBeOpenedUnlessLockBusy(const QString& path)
{
    // Never waits: a take holds the lock for each append and header write, and the caller may be
    // the main thread.
    std::unique_lock lock(Device::generalQTLock(), std::try_to_lock);
    // No answer is different from a refusal: the caller learns that the lock was busy and may ask
    // again.
    if (!lock.owns_lock())
        return std::nullopt;
    return MovieFile::canOpen(path);
}

bool VMRMovie::canMovieBeOpened(const QString& path)
{
    // A busy lock counts as yes, so a movie is not reported as unusable merely because a recording
    // is writing at that moment.
    return canMovieBeOpenedUnlessLockBusy(path).value_or(true);
}

VMRMovie::VMRMovie(const QString& path) : pathToMovie_(path) {}

VMRMovie::~VMRMovie()
{
    // No edits are ended here: their records go first, then the header is written.
    mediaEdits_.clear();
    // With both records empty, the endAllMediaEdits() inside closeMovieStorage() finds nothing to
    // end. The path is cleared last because the calls before it name the movie in their error
    // messages.
    mediaEditOrder_.clear();
    progressDelegate_ = nullptr;
    closeMovieStorage();
    disposeMovie();
    setPathToMovie(QString());
}

QString VMRMovie::pathToMovie() const
{
    std::lock_guard l(pathLock_);
    return pathToMovie_;
}

void VMRMovie::setPathToMovie(const QString& path)
{
    std::lock_guard l(pathLock_);
    pathToMovie_ = path;
}

QString VMRMovie::description() const
{
    return stringWithFormat("<VMRMovie %@>", pathToMovie());
}

MovieFile* VMRMovie::qtImmutableMovie()
{
    // Held through the whole opening, so that two threads asking at once get the same MovieFile
    // and do not both create it. The returned pointer stays owned by movie_ and dies in
    // closeMovieLocked().
    std::lock_guard l(openLock_);
    if (movie_)
        return movie_.get();
    const QString path = pathToMovie();
    try {
        const QFileInfo file(path);
        // An empty file reached through a symbolic link does not count as a reservation; it takes
        // the next branch and is opened like an ordinary movie.
        if (file.isFile() && !file.isSymLink() && file.size() == 0) {
            // The empty file a name finder made to reserve the name: the movie is made in it, so
            // that the name is never free between the reservation and the movie.
            movie_ = MovieFile::create(path, 600, MovieFile::CreateMode::OverReservation);
        } else if (file.exists()) {
            try {
                movie_ = MovieFile::open(path, MovieFile::OpenMode::ReadWrite);
            } catch (const std::exception& e) {
                // Only a permission error leads to the read-only attempt. Any other error leaves
                // this block, as does a failure of that second attempt, and a VMRException is
                // renamed below. Because a movie may end up read-only, header writes elsewhere ask
                // isWritable() first.
                if (movieErrorCode(e) != MovieErr::permErr)
                    throw;
                movie_ = MovieFile::open(path, MovieFile::OpenMode::ReadOnly);
            }
        } else {
            movie_ = MovieFile::create(path);
        }
    } catch (const VMRException& e) {
        throw VMRException(QStringLiteral("NoMmovie"),
                           stringWithFormat("We tried to create the movie but failed with %@", e.reason()));
    }
    // The wish is kept in recordsSamples_ and applied at each opening, so it also holds for a file
    // that was closed and opened again.
    if (recordsSamples_)
        movie_->setRecordsSamples(true);
    return movie_.get();
}

void VMRMovie::recordSamplesForRecovery()
{
    // Works before or after the opening: with no movie yet, the flag alone is set and
    // qtImmutableMovie() passes it on. The lock keeps an opening on another thread from missing
    // it.
    std::lock_guard l(openLock_);
    recordsSamples_ = true;
    if (movie_)
        movie_->setRecordsSamples(true);
}

// ---- Movie properties

long VMRMovie::timeScale()
{
    return qtImmutableMovie()->timeScale();
}

float VMRMovie::frameRate()
{
    return QTMovieVMRAdditions::frameRate(qtImmutableMovie());
}

QSizeF VMRMovie::naturalSize()
{
    return qtImmutableMovie()->naturalSize();
}

QTTime VMRMovie::videoDuration()
{
    MovieFile* m = qtImmutableMovie();
    return QTTime{m->duration(), long(m->timeScale()), 0};
}

Track* VMRMovie::firstVideoTrack()
{
    return qtImmutableMovie()->firstTrack(MediaType::Video);
}

Media* VMRMovie::firstVideoMedia()
{
    Track* t = firstVideoTrack();
    return t ? t->media() : nullptr;
}

int64_t VMRMovie::firstVideoFrameTime()
{
    // The edge counts: a frame at time 0 is the first one.
    return qtImmutableMovie()->nextInterestingTime(NextTime::MediaSample | NextTime::EdgeOK, {MediaType::Video}, 0, 1.0);
}

int64_t VMRMovie::lastVideoFrameTime()
{
    MovieFile* m = qtImmutableMovie();
    // Searches backwards from the end of the movie, so the answer is the time of a sample and not
    // the movie's duration.
    return m->nextInterestingTime(NextTime::MediaSample, {MediaType::Video}, m->duration(), -1.0);
}

void VMRMovie::setupTimeScaleFromExpectedFrameRate()
{
    // 32-bit float arithmetic throughout, so that 23.976 and 29.97 are recognised as typed.
    const float r = expectedFrameRate_;
    // The scale is a hundred units per frame number, which makes a frame about 100 units long: 25
    // frames per second give p = 2500, a scale of 2500 and a frame of 2500 / 25 = 100 units. Two
    // rates are replaced by exact pairs: 23.976 and 23.98 become 23976 with frames of 1000, and
    // 29.97 becomes 30000 with frames of 1001.
    const float p = 100.0f * r;
    auto scale = int32_t(p);
    int64_t frameDuration = r > 0 ? int64_t(float(scale) / r) : 0;
    if (p == 2397.6f || scale == 2398) {
        scale = 23976;
        frameDuration = 1000;
    } else if (p == 2997.0f || scale == 2997) {
        scale = 30000;
        frameDuration = 1001;
    }
    // Catches zero and negative rates, and also rates too small to leave a whole unit: 0.005 gives
    // p = 0.5, which truncates to 0. Nothing has been stored in the movie at this point.
    if (scale <= 0)
        throw VMRException(kVMRMovie, stringWithFormat("Cannot set up a time scale for the frame rate %f", double(r)));
    computedFrameDuration_ = frameDuration;
    qtEditableMovie()->setTimeScale(scale);
}

// ---- Tracks and media

void VMRMovie::newVideoTrack(long timeScale, const QSizeF& size, Track** track, Media** media)
{
    if (size.width() <= 0 || size.height() <= 0)
        throw VMRException(QStringLiteral("Movie"), QStringLiteral("Cannot create video track with zero width/height"));
    VMR_LOG_INFO(Legacy, "Creating %ld x %ld video track", long(size.width()), long(size.height()));
    // The upper bound matters because the scale is narrowed to 32 bits in the newTrack() call
    // below.
    if (timeScale <= 0 || timeScale > INT32_MAX)
        throw VMRException(QStringLiteral("NoTrackMedia"), stringWithFormat("NewTrackMedia() failed (%d)", MovieErr::paramErr));
    const QSizeF fixed(std::min(size.width(), kMaxFixed), std::min(size.height(), kMaxFixed));
    Track* t = nullptr;
    try {
        t = qtEditableMovie()->newTrack(MediaType::Video, int32_t(timeScale), fixed);
    } catch (const VMRException& e) {
        // This name means that the movie file itself could not be opened or created, and callers
        // get it unchanged. Other failures concern the track and are renamed, keeping their error
        // code.
        if (e.name() == QLatin1String("NoMmovie"))
            throw;
        throw VMRException(QStringLiteral("NoTrack"), stringWithFormat("NewMovieTrack() failed (%d)", movieErrorCode(e)));
    }
    // Both results are optional, and a null pointer means that the caller does not want that one.
    // The objects belong to the movie, not to the caller.
    if (track)
        *track = t;
    if (media)
        *media = t->media();
}

void VMRMovie::newAudioTrack(double sampleRate, Track** track, Media** media)
{
    Track* t = nullptr;
    // The medium's time scale is the sample rate rounded to a whole number, so one time unit is
    // one sample frame: 44100.0 gives 44100. A rate under 0.5 rounds to 0 and is refused below.
    const auto scale = int32_t(std::lround(sampleRate));
    if (scale <= 0)
        throw VMRException(kVMRMovie, stringWithFormat("Unable to create the new movie track, error %ld", long(MovieErr::paramErr)));
    try {
        t = qtEditableMovie()->newTrack(MediaType::Sound, scale, {}, 1.0);
    } catch (const VMRException& e) {
        if (e.name() == QLatin1String("NoMmovie"))
            throw;
        throw VMRException(kVMRMovie, stringWithFormat("Unable to create the new movie track, error %ld", long(movieErrorCode(e))));
    }
    // The medium already exists, made together with the track. This call checks that it fits the
    // rate and returns it.
    Media* m = newTrackAudioMedia(t, sampleRate);
    if (track)
        *track = t;
    if (media)
        *media = m;
}

Media* VMRMovie::newTrackAudioMedia(Track* track, double sampleRate)
{
    // Makes nothing new: the track must be a sound track whose medium has the time scale that
    // newAudioTrack() derives from the same rate. A null track, another media type or a different
    // scale raises invalidTrack.
    if (!track || !track->media() || track->mediaType() != MediaType::Sound ||
        track->media()->timeScale() != int32_t(std::lround(sampleRate)))
        throw VMRException(kVMRMovie, stringWithFormat("Unable to create the new track media, error %ld", long(MovieErr::invalidTrack)));
    return track->media();
}

// ---- Media edits

QString VMRMovie::keyForMedia(Media* media) const
{
    // The key is the medium's address in decimal. It identifies the medium while the movie stays
    // open and says nothing once the movie has been closed, which is why disposeMovie() drops the
    // records.
    return stringWithFormat("%ld", long(reinterpret_cast<intptr_t>(media)));
}

Media* VMRMovie::mediaForKey(const QString& key) const
{
    bool ok = false;
    // The number is compared with the media of the open movie's tracks and not turned back into a
    // pointer, so a key whose medium is gone gives null and is not dereferenced. Text that is not
    // a number gives null too.
    const auto id = intptr_t(key.toLongLong(&ok));
    if (!ok || !movie_)
        return nullptr;
    for (Track* t : movie_->tracks())
        if (reinterpret_cast<intptr_t>(t->media()) == id)
            return t->media();
    return nullptr;
}

void VMRMovie::beginEdits(Media* media)
{
    QTLockGuard lock(Device::generalQTLock());
    // A null medium is turned into a failed status, so that it raises the same exception as a
    // refusal by the movie file.
    const MovieStatus s = media ? qtEditableMovie()->beginEdits(media)
                                : MovieStatus::failure(MovieErr::invalidMedia, QStringLiteral("no medium"));
    if (!s.ok())
        throw VMRException(kVMRMovie, stringWithFormat("Unable to begin edits on %ld, error %ld",
                                                       long(reinterpret_cast<intptr_t>(media)), long(s.code)));
    // Recorded after success only. A refused beginEdits() must not leave a record that
    // endAllMediaEdits() would later try to end.
    recordEdits(media, true);
}

void VMRMovie::endEdits(Media* media)
{
    QTLockGuard lock(Device::generalQTLock());
    const MovieStatus s = media ? qtEditableMovie()->endEdits(media)
                                : MovieStatus::failure(MovieErr::invalidMedia, QStringLiteral("no medium"));
    if (!s.ok())
        throw VMRException(kVMRMovie, stringWithFormat("Unable to end edits on %ld, error %ld",
                                                       long(reinterpret_cast<intptr_t>(media)), long(s.code)));
    recordEdits(media, false);
}

void VMRMovie::recordEdits(Media* media, bool editing)
{
    // A key enters the order list once, at its first edit, and stays there after the edits end;
    // just its flag in mediaEdits_ changes. The list therefore keeps the order in which media were
    // first edited, however often a checkpoint ends and resumes them.
    const QString key = keyForMedia(media);
    if (!mediaEdits_.contains(key))
        mediaEditOrder_.append(key);
    mediaEdits_.insert(key, editing);
}

bool VMRMovie::mediaBeingEdited(Media* media) const
{
    QTLockGuard lock(Device::generalQTLock());
    // A medium that has no record counts as not being edited.
    return mediaEdits_.value(keyForMedia(media), false);
}

// ---- Samples

int VMRMovie::addMediaSample(Media* media, const void* data, int64_t size, int64_t decodeDurationPerSample,
                             int64_t displayOffset, int sampleDescriptionIndex, int64_t numSamples, uint32_t sampleFlags)
{
    // Missing arguments raise an exception, while a refusal by the movie file comes back as its
    // error code, so a caller has to check the result as well. An empty sample is a success with
    // nothing added, and returns before the lock is taken.
    if (!media)
        throw VMRException(QStringLiteral("NoMedia"), QStringLiteral("Cannot add sample to movie, the media is nil"));
    if (!data)
        throw VMRException(QStringLiteral("NoMedia"), QStringLiteral("Cannot add sample to movie, the input data is nil"));
    if (size == 0 || numSamples == 0)
        return 0;
    // Keeps appends apart from checkpoints and header writes, which hold the same lock.
    QTLockGuard lock(Device::generalQTLock());
    const MovieStatus s = qtEditableMovie()->addMediaSample(media, data, size, decodeDurationPerSample, displayOffset,
                                                            sampleDescriptionIndex, numSamples, sampleFlags);
    if (!s.ok()) {
        VMR_LOG_ERROR(Legacy, "Unable to add media sample, err %ld", long(s.code));
        return s.code;
    }
    return 0;
}

// ---- One decoded frame

std::shared_ptr<PixelBuffer> VMRMovie::cvBufferImageForTime(const QTTime& time, uint32_t pixelFormat)
{
    // Finds the sample shown at the given time, goes back to the sync sample it depends on and
    // decodes forward from there, keeping the one frame asked for. The decoding session lives for
    // this call alone, so each call pays for the whole run from the sync sample.
    MovieFile* m = qtImmutableMovie();
    const QSizeF bounds = m->naturalSize();
    const std::optional<codec::PixelFormat> outFormat = Compressor::codecPixelFormat(pixelFormat);
    // The size is tested after truncation to whole pixels, so a width of 0.5 counts as empty.
    if (pixelFormat == 0 || int(bounds.width()) <= 0 || int(bounds.height()) <= 0)
        throw VMRException(QStringLiteral("Format"), QStringLiteral("Bounds is null, or format is nil"));
    if (!outFormat)
        throw VMRException(QStringLiteral("Format"), stringWithFormat("Cannot decode frames into pixel format %@",
                                                                      NSStringMacTypes::printableOSType(pixelFormat)));

    // Only the value counts: it is taken as movie time. The frame shown then, or past the end
    // of the video the last one before it.
    Track* track = nullptr;
    int64_t mediaTime = -1;
    // Takes the first enabled video track that has a sample at the time, and sets track and
    // mediaTime together. Negative times match nothing, so a negative result from the backward
    // search below also ends in the exception.
    auto frameAt = [&](int64_t movieTime) {
        for (Track* candidate : m->tracks()) {
            if (candidate->mediaType() != MediaType::Video || !candidate->isEnabled() || movieTime < 0)
                continue;
            const int64_t mt = candidate->trackTimeToMediaTime(movieTime);
            if (mt >= 0 && candidate->media()->sampleNumberAtDisplayTime(mt) > 0) {
                track = candidate;
                mediaTime = mt;
                return true;
            }
        }
        return false;
    };
    // The second attempt runs when no track shows a frame at the time itself, as in a gap or past
    // the end, and looks backwards for the nearest earlier sample.
    if (!frameAt(time.timeValue))
        frameAt(m->nextInterestingTime(NextTime::MediaSample, {MediaType::Video}, time.timeValue, -1.0));
    if (!track)
        throw VMRException(QStringLiteral("CantFindTime"),
                           stringWithFormat("Cannot find a video frame time close to %ld", long(time.timeValue)));

    Media* media = track->media();
    const int64_t number = media->sampleNumberAtDisplayTime(mediaTime);
    MediaSample target;
    // Sample numbers start at 1, so zero or less means that there is no sample.
    if (number <= 0 || !media->sample(number, &target, 1, false).ok())
        throw VMRException(QStringLiteral("CantFindTime"),
                           stringWithFormat("Cannot find a video frame time close to %ld", long(time.timeValue)));
    int64_t first = number;
    // Steps back until a sync sample or sample 1 is reached. For target 7 with a sync sample at 5,
    // it reads 6, then 5, and stops with first = 5, so that 5, 6 and 7 are decoded. If the target
    // is itself a sync sample, the loop does not run and that sample alone is decoded.
    for (MediaSample s = target; first > 1 && !s.isSync();) {
        --first;
        if (!media->sample(first, &s, 1, false).ok())
            break;
    }

    const SampleDescription desc = media->sampleDescription(target.descriptionIndex);
    VideoDecompressionSettings settings = VideoDecompressionSettings::forDescription(desc, *outFormat);
    // The same sum is passed as display time to decodeSample() below, so the wanted frame can be
    // recognised by exact comparison among the frames the session delivers.
    const int64_t wanted = target.decodeTime + target.displayOffset;
    std::shared_ptr<PixelBuffer> buffer;
    try {
        VideoDecompressionSession session(settings, [&](const DecodedFrame& f) {
            // Frames that were decoded just because the target depends on them are dropped here,
            // as is a second frame with the same display time.
            if (f.displayTime != wanted || buffer)
                return;
            buffer = PixelBuffer::create(f.width, f.height, pixelFormat, 16);
            if (!buffer)
                return;
            buffer->lockBaseAddress();
            auto* dst = static_cast<uint8_t*>(buffer->baseAddress());
            // The two images may pad their rows differently. Copying the smaller of the two
            // lengths row by row keeps within both, where one copy of the whole image would shift
            // the rows.
            const qsizetype rowBytes = std::min<qsizetype>(buffer->bytesPerRow(), f.stride());
            for (int y = 0; y < f.height; ++y)
                std::memcpy(dst + y * buffer->bytesPerRow(), f.data() + qsizetype(y) * f.stride(), size_t(rowBytes));
            buffer->unlockBaseAddress();
        });
        for (int64_t n = first; n <= number; ++n) {
            MediaSample s;
            // A sample that cannot be read ends the feeding without an exception of its own; if
            // the target has not been decoded by then, the missing buffer is reported below.
            if (!media->sample(n, &s).ok())
                break;
            session.decodeSample(s.data, s.decodeTime, s.decodeTime + s.displayOffset, s.duration, s.isSync());
        }
        // A decoder may hold frames back to put them in display order, so the target may come out
        // only now. The check of buffer has to wait until after this call.
        session.flush();
    } catch (const VMRException& e) {
        throw VMRException(QStringLiteral("Movie"), stringWithFormat("Failed to get image for time %lld, error %@",
                                                                     (long long)time.timeValue, e.reason()));
    }
    if (!buffer)
        throw VMRException(QStringLiteral("Movie"), QStringLiteral("Didn't get frame from movie within timeout period"));
    return buffer;
}

// ---- Ending

void VMRMovie::closeMovieLocked()
{
    // The caller holds the general QuickTime lock; openLock_ is taken here so that no other thread
    // is opening the movie meanwhile. A failed close is logged and the MovieFile is still
    // released.
    std::lock_guard l(openLock_);
    if (movie_) {
        if (MovieStatus s = movie_->close(); !s.ok())
            VMR_LOG_ERROR(Legacy, "Unable to close movie %@: %@", pathToMovie(), s.description());
        movie_.reset();
    }
}

void VMRMovie::disposeMovie()
{
    QTLockGuard lock(Device::generalQTLock());
    // The keys are addresses of media that are destroyed with the movie, so they are forgotten
    // together with it.
    mediaEdits_.clear();
    mediaEditOrder_.clear();
    closeMovieLocked();
}

void VMRMovie::freeQTMovieInstance()
{
    // Closes the file but keeps the path, so the next call that needs the movie opens it again.
    QTLockGuard lock(Device::generalQTLock());
    closeMovieLocked();
}

void VMRMovie::removeMovieFromDisk()
{
    const QString path = pathToMovie();
    if (path.isEmpty())
        return;
    // The file is closed before it is deleted. The path stays set, so a later call that needs the
    // movie would create a new file there.
    freeQTMovieInstance();
    QFile f(path);
    if (!f.remove())
        VMR_LOG_ERROR(Legacy, "*** Warning: Could not remove movie file %@. Error: %@", path, f.errorString());
}

// ---- Checkpoints

namespace {

// "Dd:HH:MM:SS.units/scale", as movie times are printed in log lines.
QString timeString(int64_t value, long scale)
{
    // Avoids a division by zero and prints the raw numbers. With a valid scale, 54036900 at 600 is
    // 90061 seconds and 300 units, printed as 1:01:01:01.300/600.
    if (scale <= 0)
        return stringWithFormat("%lld/%ld", (long long)value, scale);
    const int64_t seconds = value / scale;
    return stringWithFormat("%lld:%02lld:%02lld:%02lld.%02lld/%ld", (long long)(seconds / 86400),
                            (long long)(seconds / 3600 % 24), (long long)(seconds / 60 % 60), (long long)(seconds % 60),
                            (long long)(value % scale), scale);
}

} // namespace

MovieStatus VMRMovie::insertWhole(Track* track, int64_t mediaStart, int64_t duration)
{
    MovieFile* m = qtEditableMovie();
    // If the track showed 100 units and the new segment adds 150, the track is 250 long for a
    // moment, and the old part, now at 150 with length 100, is deleted. An empty track needs no
    // deletion. A refused insertion is returned as a status, so that the caller can try a shorter
    // one, whereas a failed deletion raises an exception.
    const int64_t before = track->duration();
    // The new segment goes in front first, so that the track shows the medium at every step.
    MovieStatus s = m->insertMediaIntoTrack(track, 0, mediaStart, duration, 1.0);
    if (!s.ok() || before <= 0)
        return s;
    // Measured on the track, because the duration argument counts in the medium's time scale and
    // the deletion in the movie's.
    const int64_t added = track->duration() - before;
    s = m->deleteTrackSegment(track, added, before);
    if (!s.ok()) {
        // Back to what the track showed before.
        if (MovieStatus undo = m->deleteTrackSegment(track, 0, added); !undo.ok())
            VMR_LOG_ERROR(Legacy, "Unable to restore the track segment after a failed replacement, error %ld",
                          long(undo.code));
        throw VMRException(kVMRMovie, stringWithFormat("Unable to remove existing track segment, error %ld", long(s.code)));
    }
    return s;
}

int64_t VMRMovie::replaceMediaOnTrack(Media* media, Track* track, int64_t lastUpdate, int64_t leadIn)
{
    if (!media || !track)
        throw VMRException(QStringLiteral("Movie"), QStringLiteral("Media or track is nil, cannot replace media in track"));
    // Positions here are durations of the medium: lastUpdate is how far the track already shows
    // it, and the result is how far it does afterwards. A medium that has not grown leaves the
    // track untouched.
    int64_t duration = media->duration();
    if (duration <= 0) {
        VMR_LOG_VERBOSE(Legacy, "Nothing appended - the duration of the segment was zero");
        return duration;
    }
    if (duration <= lastUpdate)
        return lastUpdate;
    leadIn = std::max<int64_t>(leadIn, 0);
    if (duration <= leadIn)
        return lastUpdate; // nothing to show yet
    // Reordered frames are shown from the first frame's display time on.
    MediaSample first;
    // With a first display offset of 200 and a lead-in of 100, the track starts at media time 300.
    // Only the lead-in is taken off the inserted length.
    const int64_t mediaStart = (media->sample(1, &first, 1, false).ok() ? first.displayOffset : 0) + leadIn;

    MovieStatus s = insertWhole(track, mediaStart, duration - leadIn);
    if (s.ok())
        return duration;
    // Only invalidDuration suggests that a shorter segment may succeed; other errors would come
    // back at each attempt.
    if (s.code != MovieErr::invalidDuration)
        throw VMRException(kVMRMovie, stringWithFormat("Unable to insert the media into the track, error %ld", long(s.code)));

    // The newest samples may not be complete yet: try up to five frames shorter.
    const float rate = expectedFrameRate_ > 0 ? expectedFrameRate_ : 30.0f;
    const float frame = float(qtImmutableMovie()->timeScale()) / rate;
    // At least one unit, so that the loop always advances. With a time scale of 2500 and a rate of
    // 25 a frame is 100 units: from a duration of 1000 the attempts are 900, 800, 700, 600 and
    // 500.
    const auto step = std::max<int64_t>(1, int64_t(frame));
    const auto minimum = int64_t(std::max(0.0f, float(duration) - 5.0f * frame));
    while (duration > minimum) {
        const int64_t tried = duration - step;
        // A shorter segment must still show more than the track does now. With lastUpdate at 750,
        // the attempts above end after 800 and the track keeps its present contents.
        if (tried <= lastUpdate || tried <= leadIn)
            break;
        s = insertWhole(track, mediaStart, tried - leadIn);
        if (s.ok())
            return tried;
        if (s.code != MovieErr::invalidDuration)
            throw VMRException(kVMRMovie, stringWithFormat("Unable to reinsert the media into the track. Duration %ld, "
                                                           "minimumRetryDuration %ld, error %ld",
                                                           long(tried), long(minimum), long(s.code)));
        duration = tried;
    }
    VMR_LOG_WARN(Legacy, "Media %ld not checkpointed: every shorter duration was refused; the track keeps %ld",
                 long(reinterpret_cast<intptr_t>(media)), long(lastUpdate));
    return lastUpdate;
}

int64_t VMRMovie::appendMedia(Media* media, Track* track, int64_t mediaStart)
{
    const int64_t mediaDuration = media->duration();
    // Unlike replaceMediaOnTrack(), this adds just the part from mediaStart on, behind what the
    // track already has. From 600 with a medium of 900, it inserts 300 and returns 900, which is
    // the mediaStart for the next call. An unchanged medium adds nothing and returns the same
    // position.
    const int64_t length = mediaDuration - mediaStart;
    if (length <= 0) {
        VMR_LOG_VERBOSE(Legacy, "Nothing appended - the duration of the segment was zero");
        return mediaStart;
    }
    MovieFile* m = qtEditableMovie();
    VMR_LOG_VERBOSE(Legacy, "Inserting media at %lld from %ld with length %ld (end at %ld), media ts: %ld, movie ts: %ld",
                    (long long)rescaleTime(mediaStart, media->timeScale(), m->timeScale()), long(mediaStart),
                    long(length), long(mediaDuration), long(media->timeScale()), long(m->timeScale()));
    if (MovieStatus s = m->insertMediaIntoTrack(track, -1, mediaStart, length, 1.0); !s.ok())
        throw VMRException(kVMRMovie, stringWithFormat("Unable to insert the media into the track, error %ld", long(s.code)));
    return mediaDuration;
}

void VMRMovie::deleteTrackSegments(Track* track, Media* media)
{
    MovieFile* m = qtEditableMovie();
    // The medium counts in its own time scale and the track segment in the movie's: 48000 units at
    // 48000 are 600 units at 600. A failed deletion is only logged.
    const int64_t length = rescaleTime(media->duration(), media->timeScale(), m->timeScale());
    if (MovieStatus s = m->deleteTrackSegment(track, 0, length); !s.ok())
        VMR_LOG_ERROR(Legacy, "Unable to delete the entire track segment to %ld, error %ld", long(length), long(s.code));
}

int64_t VMRMovie::checkPointMediaOnTrack(Media* media, Track* track, int64_t position, bool endEditsAfter, int64_t leadIn)
{
    // Held from the end of the edits to their resumption, so that no sample from another thread
    // arrives while the medium is closed for editing. The calls inside take the same lock again.
    QTLockGuard lock(Device::generalQTLock());
    endEdits(media);
    try {
        // The result may be lower than position, for example 0 for an empty medium. Only a larger
        // value is taken over, so the position does not move back.
        const int64_t now = replaceMediaOnTrack(media, track, position, leadIn);
        if (now > position) {
            VMR_LOG_VERBOSE(Legacy, "Media %ld checkpointed now at %@", long(reinterpret_cast<intptr_t>(media)),
                            timeString(rescaleTime(now, media->timeScale(), timeScale()), timeScale()));
            position = now;
        }
    } catch (const VMRException& e) {
        // A failed checkpoint does not stop the recording: the position stays as it was, the edits
        // resume below, and the next checkpoint tries again with the longer medium.
        VMR_LOG_ERROR(Legacy, "Error performing checkpoint: %@", e.description());
    }
    if (!endEditsAfter)
        beginEdits(media);
    return position;
}

QStringList VMRMovie::endAllMediaEdits()
{
    QTLockGuard lock(Device::generalQTLock());
    QStringList ended;
    // Goes through a copy of the order list, because endEdits() writes to these records while the
    // loop runs. Media whose edits have already ended are passed over, and so are keys that no
    // longer match a medium of the open movie.
    for (const QString& key : QStringList(mediaEditOrder_)) {
        if (!mediaEdits_.value(key, false))
            continue;
        if (Media* media = mediaForKey(key)) {
            endEdits(media);
            ended.append(key);
        }
    }
    return ended;
}

MovieStatus VMRMovie::addOrUpdateStorage()
{
    // Takes no lock itself; updateMovieInStorage() and stopEditsAndUpdateStorage() call it with
    // the general QuickTime lock held.
    return qtEditableMovie()->updateMovieInStorage();
}

void VMRMovie::syncMediaDataBeforeHeader()
{
    // Outside the QuickTime lock: the writers keep appending while the pending samples reach the
    // disk, and the sync inside the header write then covers little more than the header. A
    // failure here shows again in that sync, which reports it.
    if (MovieFile* m = qtEditableMovie(); m && m->isWritable())
        (void)m->syncMediaData();
}

bool VMRMovie::updateMovieInStorage()
{
    // Has to come before the lock is taken, otherwise writers would wait for the whole sync.
    syncMediaDataBeforeHeader();
    QTLockGuard lock(Device::generalQTLock());
    const MovieStatus s = addOrUpdateStorage();
    if (!s.ok()) {
        VMR_LOG_ERROR(Legacy, "Unable to update movie %@ in storage: %@", pathToMovie(), s.description());
        return false;
    }
    VMR_LOG_VERBOSE(Legacy, "Updated movie in storage");
    return true;
}

bool VMRMovie::stopEditsAndUpdateStorage(bool resume)
{
    syncMediaDataBeforeHeader();
    QTLockGuard lock(Device::generalQTLock());
    // Holds just the media that were being edited, so the resumption below does not start edits on
    // a medium that had already been ended.
    const QStringList ended = endAllMediaEdits();
    const MovieStatus s = addOrUpdateStorage();
    if (!s.ok())
        VMR_LOG_ERROR(Legacy, "Unable to update movie %@ in storage: %@", pathToMovie(), s.description());
    // The recording goes on either way; the next header write covers what this one missed.
    if (resume)
        for (const QString& key : ended)
            if (Media* media = mediaForKey(key))
                beginEdits(media);
    // Reports the header write alone; whether edits were resumed does not change the answer.
    return s.ok();
}

void VMRMovie::closeMovieStorage()
{
    QTLockGuard lock(Device::generalQTLock());
    // Ends the edits and writes the header, but leaves the file open; disposeMovie() or
    // freeQTMovieInstance() closes it.
    endAllMediaEdits();
    // Looks at movie_ directly, because asking for the movie could open or even create a file that
    // was never used. A read-only movie is skipped, as its header cannot be written.
    if (movie_ && movie_->isWritable())
        if (MovieStatus s = movie_->updateMovieInStorage(); !s.ok())
            VMR_LOG_ERROR(Legacy, "Unable to update movie %@ in storage: %@", pathToMovie(), s.description());
}

// ---- Finishing edits

void VMRMovie::trimFrom(const QTTime& time)
{
    // Only the value is used, taken in the movie's time scale. The part before it stays: with a
    // duration of 1000 and a time of 400, the 600 units from 400 on are deleted. A negative time
    // raises an exception, while one past the end is logged and changes nothing.
    if (time.timeValue < 0)
        throw VMRException(kVMRMovie, stringWithFormat("Invalid time value, %lld", (long long)time.timeValue));
    MovieFile* m = qtEditableMovie();
    const long scale = m->timeScale();
    const int64_t duration = m->duration();
    VMR_LOG_VERBOSE(Legacy, "Movie has duration %@", timeString(duration, scale));
    if (time.timeValue > duration) {
        VMR_LOG_ERROR(Legacy, "Invalid time value %lld given to trim - nothing done to the video. Range is 0 .. %lld",
                      (long long)time.timeValue, (long long)duration);
        return;
    }
    const QString range = stringWithFormat("%@~%@", timeString(time.timeValue, scale),
                                           timeString(duration - time.timeValue, scale));
    VMR_LOG_VERBOSE(Legacy, "Deleting from %@ with duration %@", timeString(time.timeValue, scale),
                    timeString(duration - time.timeValue, scale));
    if (MovieStatus s = m->deleteMovieSegment(time.timeValue, duration - time.timeValue); !s.ok())
        throw VMRException(kVMRMovie, stringWithFormat("Unable to delete segment %@, error %ld", range, long(s.code)));
    // The segment is already gone from the open movie at this point, so the message says that only
    // the writing failed.
    if (!addOrUpdateStorage().ok())
        throw VMRException(kVMRMovie, stringWithFormat("Segment %@ deleted, but couldn't update movie", range));
}

void VMRMovie::shiftAudioTrack(long trackID, int64_t offset)
{
    // The offset is in ticks of the host clock. A positive one puts silence in front so that the
    // sound comes later; a negative one removes that much from the start so that it comes earlier.
    // A track ID of -1 means that there is no track to shift.
    if (offset == 0 || trackID == -1)
        return;
    if (VMR_USECONDS_TIMESCALE == 0)
        (void)vmr_useconds(); // the clock's rate is known once it has been read
    const auto ticksPerSecond = int64_t(VMR_USECONDS_TIMESCALE);
    MovieFile* m = qtEditableMovie();
    for (Track* track : m->tracks()) {
        if (track->mediaType() != MediaType::Sound || long(track->trackID()) != trackID)
            continue;
        // The length is made positive and converted to movie units: if the clock ran at 1000000
        // ticks per second, an offset of -500000 would give 300 units in a movie with a time scale
        // of 600. The sign is used again below to choose between inserting and deleting.
        const int64_t length = rescaleTime(offset < 0 ? -offset : offset, ticksPerSecond, m->timeScale());
        const QString shift = timeString(length, m->timeScale());
        MovieStatus s;
        if (offset > 0) {
            VMR_LOG_VERBOSE(Legacy, "Shifting track %@ by %@", track->description(), shift);
            s = m->insertEmptyTrackSegment(track, 0, length);
        } else {
            VMR_LOG_VERBOSE(Legacy, "Deleting audio from %@, %@", track->description(), shift);
            s = m->deleteTrackSegment(track, 0, length);
        }
        if (!s.ok())
            throw VMRException(kVMRMovie, stringWithFormat("Unable to shift audio track %ld by %@, error %ld", trackID,
                                                           shift, long(s.code)));
        if (!addOrUpdateStorage().ok())
            throw VMRException(kVMRMovie, stringWithFormat("Audio track %ld shifted, but couldn't update movie", trackID));
        // Only the matching sound track is shifted. If none matches, the loop ends without a
        // change or an error.
        return;
    }
}

void VMRMovie::setCleanApertureSize(const QSizeF& size)
{
    MovieFile* m = qtEditableMovie();
    for (Track* track : m->tracks()) {
        if (track->mediaType() != MediaType::Video)
            continue;
        VMR_LOG_VERBOSE(Legacy, "Setting clean aperture dimensions to %@",
                        stringWithFormat("%g x %g", size.width(), size.height()));
        try {
            // Generated before the clean size is set, so that the size given by the caller is the
            // one that stands. The header is written once, after all video tracks have been done.
            track->generateApertureModeDimensions();
            track->setApertureDimensions(Track::ApertureMode::Clean, size);
        } catch (const VMRException& e) {
            throw VMRException(kVMRMovie, stringWithFormat("Unable to set the aperture: %@", e.reason()));
        }
    }
    if (!addOrUpdateStorage().ok())
        throw VMRException(kVMRMovie, QStringLiteral("Unable to update the aperture"));
}

void VMRMovie::extendVideoToEnd()
{
    QTMovieVMRAdditions::extendVideoToEnd(qtEditableMovie());
}

// ---- Flatten

void VMRMovie::setupProgressProc(VMRMovieProgressDelegate* delegate)
{
    // Cleared first, so that a progress call arriving while the cancel flag is being reset finds
    // no delegate. A cancellation requested before this point is forgotten.
    progressDelegate_ = nullptr;
    cancel_ = false;
    progressDelegate_ = delegate;
}

void VMRMovie::cleanupProgressProc()
{
    progressDelegate_ = nullptr;
}

void VMRMovie::cancelOperationInProgress()
{
    // Only sets the flag. The operation stops when it next asks shouldContinueOperation(), and the
    // flag stays set until the next setupProgressProc().
    cancel_ = true;
}

double VMRMovie::progress() const
{
    return progress_;
}

void VMRMovie::setProgress(double progress)
{
    progress_ = progress;
}

bool VMRMovie::shouldContinueOperation(double fraction)
{
    // The stored value is a percentage: a fraction of 0.25 is kept as 25, and fractions outside 0
    // to 1 are clamped.
    setProgress(std::clamp(fraction, 0.0, 1.0) * 100.0);
    if (cancel_)
        return false;
    // Loaded once, so that a change by another thread between the test and the call cannot turn
    // the pointer into null.
    if (VMRMovieProgressDelegate* d = progressDelegate_.load())
        if (!d->movieOperationProgress(this, float(progress()))) {
            // A delegate's refusal is recorded as a cancellation, which lets flatten() tell it
            // from a failed write.
            cancel_ = true;
            return false;
        }
    return true;
}

namespace {

// Why a flattened copy does not stand for the movie; empty when it does.
QString flattenMismatch(MovieFile& original, const QString& copyPath)
{
    std::unique_ptr<MovieFile> copy;
    try {
        copy = MovieFile::open(copyPath);
    } catch (const VMRException& e) {
        return e.reason();
    }
    // Compared exactly, without rescaling, so a copy with another time scale is refused even if it
    // lasts equally long.
    if (copy->duration() != original.duration() || copy->timeScale() != original.timeScale())
        return stringWithFormat("its duration is %lld/%d, the movie's %lld/%d", (long long)copy->duration(),
                                copy->timeScale(), (long long)original.duration(), original.timeScale());
    const QList<Track*> a = original.tracks(), b = copy->tracks();
    if (a.size() != b.size())
        return stringWithFormat("it has %ld tracks, the movie %ld", long(b.size()), long(a.size()));
    // The copy keeps only the samples the edits show: never more than the movie, and some for a
    // track that shows something.
    auto showsMedia = [](const Track* t) {
        const QList<EditSegment> edits = t->edits();
        return t->media()->sampleCount() > 0 &&
               std::any_of(edits.cbegin(), edits.cend(), [](const EditSegment& e) { return !e.isEmpty(); });
    };
    // If a track has 1000 samples and its edits show some of them, a copy with 600 passes, while
    // one with 1001 or with none is refused. Tracks are compared by position, so their order must
    // be the same.
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i]->mediaType() != b[i]->mediaType() || a[i]->duration() != b[i]->duration() ||
            b[i]->media()->sampleCount() > a[i]->media()->sampleCount() ||
            (showsMedia(a[i]) && b[i]->media()->sampleCount() == 0))
            return stringWithFormat("its track %ld differs from the movie's", long(i + 1));
    return QString();
}

} // namespace

std::unique_ptr<VMRMovie> VMRMovie::flatten(VMRMovieProgressDelegate* delegate, bool removeBackupIfOK)
{
    // Writes the copy beside the movie, compares the two, closes the movie and then swaps the
    // files. Until the swap, a failure leaves the movie at its path, and the cancel, write and
    // comparison failures also delete the copy.
    const QString path = pathToMovie();
    const QString flattened = path + QStringLiteral("-flatten");
    MovieFile* m = qtEditableMovie();
    if (m->isWritable())
        if (MovieStatus s = addOrUpdateStorage(); !s.ok())
            throw VMRException(kVMRMovie, stringWithFormat("Unable to write the movie before flattening: %@", s.description()));
    setupProgressProc(delegate);
    // The copy is written during this call, and the callback both reports progress and carries a
    // cancellation into it.
    const MovieStatus written = m->flatten(flattened, [this](double f) { return shouldContinueOperation(f); });
    // Tested before the status, because a cancelled copy may also come back as a failed one. A
    // request that arrives when the copy is already complete still discards it.
    if (cancel_) {
        cleanupProgressProc();
        QFile::remove(flattened);
        throw VMRException(kVMRMovie, QStringLiteral("The flattening operation was cancelled"));
    }
    if (!written.ok()) {
        cleanupProgressProc();
        QFile::remove(flattened);
        throw VMRException(kVMRMovie, stringWithFormat("Unable to flatten the movie to %@: %@", flattened,
                                                       written.description()));
    }
    // Must run while the movie is open, since it reads the original through m. After
    // disposeMovie() below, that pointer is no longer valid.
    if (const QString why = flattenMismatch(*m, flattened); !why.isEmpty()) {
        cleanupProgressProc();
        QFile::remove(flattened);
        throw VMRException(kVMRMovie, stringWithFormat("The flattened movie %@ is not usable: %@", flattened, why));
    }

    closeMovieStorage();
    cleanupProgressProc();
    disposeMovie();

    const QFileInfo info(path);
    // For a movie named take.mov, the name asked for is built from take-backup and mov, in the
    // movie's own folder.
    const QString backup = NSFileManagerNameForTempFile::fileOn(info.absolutePath(),
                                                                info.completeBaseName() + QStringLiteral("-backup"),
                                                                info.suffix());
    // The movie's path names a complete movie at every instant, the recording or the copy.
    if (MovieStatus s = MovieFile::replaceKeepingBackup(path, flattened, backup); !s.ok()) {
        // The movie is closed but this object still has its path, so the next call that needs it
        // opens the file again.
        QFile::remove(flattened);
        throw VMRException(kVMRMovie, stringWithFormat("Unable to put the flattened movie in place of %@: %@", path,
                                                       s.description()));
    }
    // The new object opens the flattened file at its first use. Only the expected frame rate is
    // carried over; the delegate, edit records and sample recording flag are not.
    auto answer = openMovieForReadWrite(path);
    answer->setExpectedFrameRate(expectedFrameRate_);
    // One copy of the movie as it was is enough: a flattening done again (a recovery retried at
    // each start) finds its first backup in the Trash, and this one, whose samples the flattened
    // movie holds, goes.
    if (removeBackupIfOK && NSFileManagerNameForTempFile::trashHoldsItemFrom(backup)) {
        if (!QFile::remove(backup))
            VMR_LOG_WARN(Legacy, "Could not remove the backup %@", backup);
    } else if (removeBackupIfOK && !NSFileManagerNameForTempFile::moveFileToTrash(backup)) {
        // Failures with the backup are just logged, because the flattened movie is already in
        // place. Without removeBackupIfOK, the backup stays beside the movie.
        VMR_LOG_WARN(Legacy, "Could not move the backup %@ to the Trash", backup);
    }
    return answer;
}
