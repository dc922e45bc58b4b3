/*
 * Turns a local file into one still image. A file the movie layer can open goes to the frame
 * decoder, and anything else goes to Qt's image reader. Failures come back as a null image with a
 * reason in the optional error string, including the standard and VMR exceptions thrown while a
 * movie is decoded.
 */
#include "PreviewImageLoader.h"

#include "Format.h"
#include "Media.h"
#include "MovieFile.h"
#include "SampleDescription.h"
#include "Track.h"
#include "VMRException.h"
#include "VideoDecompressionSession.h"

#include <QImageReader>

#include <algorithm>

namespace {

void fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
}

} // namespace

QImage PreviewImageLoader::imageForURL(const QUrl& url, QString* error)
{
    if (!url.isLocalFile()) {
        fail(error, stringWithFormat("Only files can be previewed: %@", url.toString()));
        return {};
    }
    const QString path = url.toLocalFile();
    if (MovieFile::canOpen(path))
        return movieFrame(path, error);
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull())
        fail(error, stringWithFormat("%@ is neither a picture nor a movie: %@", path, reader.errorString()));
    return image;
}

QImage PreviewImageLoader::movieFrame(const QString& path, QString* error)
{
    try {
        auto movie = MovieFile::open(path);
        Track* track = movie->firstTrack(MediaType::Video);
        Media* media = track ? track->media() : nullptr;
        if (!media || media->sampleCount() < 1) {
            fail(error, stringWithFormat("%@ has no video", path));
            return {};
        }
        // The poster frame: the sample shown at the poster time, decoded from the first sample
        // on so that frames it depends on are there.
        const int64_t mediaTime = track->trackTimeToMediaTime(
            rescaleTime(movie->posterTime(), movie->timeScale(), media->timeScale()));
        // A negative media time falls back to sample 1, and the clamp keeps the result within
        // 1..sampleCount: with 10 samples, 0 becomes 1 and 12 becomes 10.
        const int64_t target =
            std::clamp<int64_t>(mediaTime >= 0 ? media->sampleNumberAtDisplayTime(mediaTime) : 1, 1, media->sampleCount());
        MediaSample first;
        if (!media->sample(1, &first, 1, false).ok()) {
            fail(error, stringWithFormat("%@: cannot read its first sample", path));
            return {};
        }
        // The first sample's description sets up the decoder for the whole run; an index below 1
        // is raised to 1.
        const SampleDescription desc = media->sampleDescription(std::max(1, first.descriptionIndex));
        VideoDecompressionSettings settings = VideoDecompressionSettings::forDescription(desc, codec::PixelFormat::BGRA);
        QImage frame;
        // Each delivered frame replaces the one before, so the last one wins. copy() is needed
        // because a QImage built on outside memory only refers to it.
        VideoDecompressionSession session(settings, [&](const DecodedFrame& f) {
            // BGRA bytes are ARGB32 words on this (little-endian) machine.
            frame = QImage(f.data(), f.width, f.height, f.stride(), QImage::Format_ARGB32).copy();
        });
        for (int64_t n = 1; n <= target; ++n) {
            MediaSample s;
            // An unreadable sample ends the loop early, and the last frame decoded before it is
            // shown instead.
            if (!media->sample(n, &s).ok())
                break;
            session.decodeSample(s.data, s.decodeTime, s.decodeTime + s.displayOffset, s.duration, s.isSync(),
                                 n == target);
        }
        // Flush before testing the frame, since the callback may not have run until then.
        session.flush();
        if (frame.isNull())
            fail(error, stringWithFormat("%@: no frame could be decoded", path));
        return frame;
    } catch (const VMRException& e) {
        fail(error, stringWithFormat("%@: %@", path, e.reason()));
    } catch (const std::exception& e) {
        fail(error, stringWithFormat("%@: %s", path, e.what()));
    }
    return {};
}
