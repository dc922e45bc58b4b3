#include "VMRMovie.h"

#include "Device.h"
#include "Log.h"
#include "NSString+MacTypes.h"
#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "QTMovie+VMR_Additions.h"
#include "VMRException.h"
#include "VideoDecompressionSession.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <cstring>
#include <optional>

namespace {

using QTLockGuard = std::lock_guard<QTLock>;

const QString kVMRMovie = QStringLiteral("VMRMovie");

// Largest 16.16 fixed-point value: track sizes beyond it saturate.
constexpr double kMaxFixed = 32767.0 + 65535.0 / 65536.0;

std::optional<codec::PixelFormat> codecFormatFor(uint32_t pixelFormat)
{
    switch (pixelFormat) {
    case kPixelFormat422YpCbCr8:
        return codec::PixelFormat::UYVY422;
    case kPixelFormat422YpCbCr8_yuvs:
        return codec::PixelFormat::YUYV422;
    case kPixelFormat32BGRA:
        return codec::PixelFormat::BGRA;
    case kPixelFormat32ARGB:
        return codec::PixelFormat::ARGB;
    default:
        return std::nullopt;
    }
}

} // namespace

// ---- Creating and opening

std::unique_ptr<VMRMovie> VMRMovie::createNewMovie(const QString& path, double frameRate)
{
    if (path.isEmpty())
        throw VMRException(QStringLiteral("NoMovieFile"), QStringLiteral("[VMRMovie createNewMovie] called without filename"));
    auto movie = std::make_unique<VMRMovie>(path);
    movie->setExpectedFrameRate(float(frameRate));
    movie->setupTimeScaleFromExpectedFrameRate();
    return movie;
}

std::unique_ptr<VMRMovie> VMRMovie::openMovieForReadWrite(const QString& path)
{
    return std::make_unique<VMRMovie>(path);
}

bool VMRMovie::canMovieBeOpened(const QString& path)
{
    // The file can be read at any moment (every header write leaves it readable); the lock only
    // lets a header write that is under way finish first.
    std::unique_lock lock(Device::generalQTLock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(kCanOpenLockTimeoutMs)))
        VMR_LOG_WARN(Legacy, "QuickTime lock still held after %d ms, checking %@ without it", kCanOpenLockTimeoutMs,
                     path);
    return MovieFile::canOpen(path);
}

VMRMovie::VMRMovie(const QString& path) : pathToMovie_(path) {}

VMRMovie::~VMRMovie()
{
    // No edits are ended here: their records go first; closing writes the header.
    mediaEdits_.clear();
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
    std::lock_guard l(openLock_);
    if (movie_)
        return movie_.get();
    const QString path = pathToMovie();
    try {
        if (QFileInfo::exists(path)) {
            try {
                movie_ = MovieFile::open(path, MovieFile::OpenMode::ReadWrite);
            } catch (const std::exception& e) {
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
    return movie_.get();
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
    return m->nextInterestingTime(NextTime::MediaSample, {MediaType::Video}, m->duration(), -1.0);
}

void VMRMovie::setupTimeScaleFromExpectedFrameRate()
{
    // 32-bit float arithmetic throughout, so that 23.976 and 29.97 are recognised as typed.
    const float r = expectedFrameRate_;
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
    if (timeScale <= 0 || timeScale > INT32_MAX)
        throw VMRException(QStringLiteral("NoTrackMedia"), stringWithFormat("NewTrackMedia() failed (%d)", MovieErr::paramErr));
    const QSizeF fixed(std::min(size.width(), kMaxFixed), std::min(size.height(), kMaxFixed));
    Track* t = nullptr;
    try {
        t = qtEditableMovie()->newTrack(MediaType::Video, int32_t(timeScale), fixed);
    } catch (const VMRException& e) {
        if (e.name() == QLatin1String("NoMmovie"))
            throw;
        throw VMRException(QStringLiteral("NoTrack"), stringWithFormat("NewMovieTrack() failed (%d)", movieErrorCode(e)));
    }
    if (track)
        *track = t;
    if (media)
        *media = t->media();
}

void VMRMovie::newAudioTrack(double sampleRate, Track** track, Media** media)
{
    Track* t = nullptr;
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
    Media* m = newTrackAudioMedia(t, sampleRate);
    if (track)
        *track = t;
    if (media)
        *media = m;
}

Media* VMRMovie::newTrackAudioMedia(Track* track, double sampleRate)
{
    if (!track || !track->media() || track->mediaType() != MediaType::Sound ||
        track->media()->timeScale() != int32_t(std::lround(sampleRate)))
        throw VMRException(kVMRMovie, stringWithFormat("Unable to create the new track media, error %ld", long(MovieErr::invalidTrack)));
    return track->media();
}

// ---- Media edits

QString VMRMovie::keyForMedia(Media* media) const
{
    return stringWithFormat("%ld", long(reinterpret_cast<intptr_t>(media)));
}

Media* VMRMovie::mediaForKey(const QString& key) const
{
    bool ok = false;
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
    const MovieStatus s = media ? qtEditableMovie()->beginEdits(media)
                                : MovieStatus::failure(MovieErr::invalidMedia, QStringLiteral("no medium"));
    if (!s.ok())
        throw VMRException(kVMRMovie, stringWithFormat("Unable to begin edits on %ld, error %ld",
                                                       long(reinterpret_cast<intptr_t>(media)), long(s.code)));
    mediaEdits_.insert(keyForMedia(media), true);
}

void VMRMovie::endEdits(Media* media)
{
    QTLockGuard lock(Device::generalQTLock());
    const MovieStatus s = media ? qtEditableMovie()->endEdits(media)
                                : MovieStatus::failure(MovieErr::invalidMedia, QStringLiteral("no medium"));
    if (!s.ok())
        throw VMRException(kVMRMovie, stringWithFormat("Unable to end edits on %ld, error %ld",
                                                       long(reinterpret_cast<intptr_t>(media)), long(s.code)));
    mediaEdits_.insert(keyForMedia(media), false);
}

bool VMRMovie::mediaBeingEdited(Media* media) const
{
    QTLockGuard lock(Device::generalQTLock());
    return mediaEdits_.value(keyForMedia(media), false);
}

// ---- Samples

int VMRMovie::addMediaSample(Media* media, const void* data, int64_t size, int64_t decodeDurationPerSample,
                             int64_t displayOffset, int sampleDescriptionIndex, int64_t numSamples, uint32_t sampleFlags)
{
    if (!media)
        throw VMRException(QStringLiteral("NoMedia"), QStringLiteral("Cannot add sample to movie, the media is nil"));
    if (!data)
        throw VMRException(QStringLiteral("NoMedia"), QStringLiteral("Cannot add sample to movie, the input data is nil"));
    if (size == 0 || numSamples == 0)
        return 0;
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
    MovieFile* m = qtImmutableMovie();
    const QSizeF bounds = m->naturalSize();
    const std::optional<codec::PixelFormat> outFormat = codecFormatFor(pixelFormat);
    if (pixelFormat == 0 || int(bounds.width()) <= 0 || int(bounds.height()) <= 0)
        throw VMRException(QStringLiteral("Format"), QStringLiteral("Bounds is null, or format is nil"));
    if (!outFormat)
        throw VMRException(QStringLiteral("Format"), stringWithFormat("Cannot decode frames into pixel format %@",
                                                                      NSStringMacTypes::printableOSType(pixelFormat)));

    // Only the value counts: it is taken as movie time. The frame shown then, or past the end
    // of the video the last one before it.
    Track* track = nullptr;
    int64_t mediaTime = -1;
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
    if (!frameAt(time.timeValue))
        frameAt(m->nextInterestingTime(NextTime::MediaSample, {MediaType::Video}, time.timeValue, -1.0));
    if (!track)
        throw VMRException(QStringLiteral("CantFindTime"),
                           stringWithFormat("Cannot find a video frame time close to %ld", long(time.timeValue)));

    Media* media = track->media();
    const int64_t number = media->sampleNumberAtDisplayTime(mediaTime);
    MediaSample target;
    if (number <= 0 || !media->sample(number, &target, 1, false).ok())
        throw VMRException(QStringLiteral("CantFindTime"),
                           stringWithFormat("Cannot find a video frame time close to %ld", long(time.timeValue)));
    int64_t first = number;
    for (MediaSample s = target; first > 1 && !s.isSync();) {
        --first;
        if (!media->sample(first, &s, 1, false).ok())
            break;
    }

    const SampleDescription desc = media->sampleDescription(target.descriptionIndex);
    VideoDecompressionSettings settings;
    settings.codec = desc.format;
    settings.width = desc.width;
    settings.height = desc.height;
    settings.depth = desc.depth;
    settings.extensions = desc.extensions;
    settings.outputFormat = *outFormat;
    const int64_t wanted = target.decodeTime + target.displayOffset;
    std::shared_ptr<PixelBuffer> buffer;
    try {
        VideoDecompressionSession session(settings, [&](const DecodedFrame& f) {
            if (f.displayTime != wanted || buffer)
                return;
            buffer = PixelBuffer::create(f.width, f.height, pixelFormat, 16);
            if (!buffer)
                return;
            buffer->lockBaseAddress();
            auto* dst = static_cast<uint8_t*>(buffer->baseAddress());
            const qsizetype rowBytes = std::min<qsizetype>(buffer->bytesPerRow(), f.stride());
            for (int y = 0; y < f.height; ++y)
                std::memcpy(dst + y * buffer->bytesPerRow(), f.data() + qsizetype(y) * f.stride(), size_t(rowBytes));
            buffer->unlockBaseAddress();
        });
        for (int64_t n = first; n <= number; ++n) {
            MediaSample s;
            if (!media->sample(n, &s).ok())
                break;
            session.decodeSample(s.data, s.decodeTime, s.decodeTime + s.displayOffset, s.duration, s.isSync());
        }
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
    mediaEdits_.clear();
    closeMovieLocked();
}

void VMRMovie::freeQTMovieInstance()
{
    QTLockGuard lock(Device::generalQTLock());
    closeMovieLocked();
}

void VMRMovie::removeMovieFromDisk()
{
    const QString path = pathToMovie();
    if (path.isEmpty())
        return;
    freeQTMovieInstance();
    QFile f(path);
    if (!f.remove())
        VMR_LOG_ERROR(Legacy, "*** Warning: Could not remove movie file %@. Error: %@", path, f.errorString());
}
