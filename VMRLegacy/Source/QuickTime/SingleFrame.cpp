/*
 * Produces still images from one movie, either through the movie's own frame call or by stepping
 * the movie and waiting for a visual context to deliver the frame. The constructor opens the
 * movie, takes its duration and aspect ratio, and creates the context only for the second way.
 * imageAtTime() clamps the time, picks the way and turns a VMRException into a log entry. On the
 * context path lastImage_ is both the result and the cache, and the context's frame number tells a
 * new frame from the one already there.
 */
#include "SingleFrame.h"

#include "Log.h"
#include "MovieDocument.h"
#include "PixelConverter.h"
#include "QTMovie+TimeAdditions.h"
#include "QTMovieCreator.h"
#include "VMRException.h"
#include "VisualContext.h"

#include <chrono>
#include <cmath>
#include <thread>

using namespace QTMovieTimeAdditions;

namespace {

// How often the visual-context path looks for the frame it waits for.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Copies row by row because a buffer row may be longer than its pixels: row y starts at y x
// stride. The source bytes are in the order alpha, red, green, blue, so 255, 10, 20, 30 becomes
// qRgba(10, 20, 30, 255). `converted` is declared outside the branch because `argb` may point to
// it until the copy is done.
QImage imageFromBuffer(const ImageBuffer& buffer)
{
    const ImageBuffer* argb = &buffer;
    ImageBuffer converted;
    if (buffer.format() != codec::PixelFormat::ARGB) {
        converted = ImageBuffer(codec::PixelFormat::ARGB, buffer.width(), buffer.height());
        PixelConverter(buffer.format(), codec::PixelFormat::ARGB, buffer.width(), buffer.height()).convert(buffer, converted);
        argb = &converted;
    }
    QImage image(argb->width(), argb->height(), QImage::Format_ARGB32);
    for (int y = 0; y < argb->height(); ++y) {
        const uint8_t* src = argb->data() + qsizetype(y) * argb->stride();
        auto* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < argb->width(); ++x, src += 4)
            dst[x] = qRgba(src[1], src[2], src[3], src[0]);
    }
    return image;
}

QString sizeText(const QSizeF& size) { return QStringLiteral("{%1, %2}").arg(size.width()).arg(size.height()); }

} // namespace

SingleFrame::SingleFrame(const QUrl& url, float targetHeight, bool detachFromMainThread, bool useQTKit)
    : movieCreator_(std::make_unique<QTMovieCreator>(url.toLocalFile())), useQTKit_(useQTKit), height_(targetHeight)
{
    const std::shared_ptr<MovieDocument> m = movieCreator_->open(detachFromMainThread);
    if (m) {
        // Duration is in time-scale units: 1800 units at scale 600 make 3.0 seconds. A scale or
        // height of zero gives 0 instead of a division by zero.
        duration_ = m->timeScale() > 0 ? double(m->duration()) / double(m->timeScale()) : 0.0;
        const QSizeF natural = m->naturalSize();
        ar_ = natural.height() > 0 ? float(natural.width() / natural.height()) : 0.0f;
    }
    VMR_LOG_INFO(QtClient, "Creating SingleFrame for movie %@, with size %@, duration: %2.2fs (using QTKit:%@)",
                 url.toLocalFile(), sizeText(size()), duration_, useQTKit ? "Yes" : "No");
    if (useQTKit_ || !m)
        return; // without a movie there is nothing to render; every image is null

    lastImage_ = QImage();
    // A failure to construct the context is swallowed here so that it surfaces as the single
    // "NoVisualContext" exception below.
    try {
        vc_ = std::make_unique<VisualContext>(size());
    } catch (const VMRException&) {
    }
    if (!vc_)
        throw VMRException(QStringLiteral("NoVisualContext"), QStringLiteral("Could not create visual context"));
    vc_->associateWithMovie(m, detachFromMainThread);
}

// The context is unbound from the movie before it is destroyed, and exceptions are caught because
// one leaving a destructor would end the program.
SingleFrame::~SingleFrame()
{
    if (vc_) {
        try {
            vc_->disassociateFromMovie();
        } catch (const std::exception&) {
        }
        vc_.reset(); // before the opener, so that the movie is freed on the main thread
    }
    lastImage_ = QImage();
    movieCreator_.reset();
}

// For a 1920 x 1080 movie and a target height of 120, the width is floor(213.33), so the size is
// 213 x 120.
QSizeF SingleFrame::size() const { return QSizeF(std::floor(height_ * ar_), height_); }

std::shared_ptr<MovieDocument> SingleFrame::movie() const { return movieCreator_->movie(); }

void SingleFrame::setLastImage(const QImage& image)
{
    // Copies of a QImage that share their data have the same cache key, so setting the image
    // already held does nothing.
    if (image.cacheKey() != lastImage_.cacheKey() || image.isNull() != lastImage_.isNull())
        lastImage_ = image;
}

QTTime SingleFrame::timeFromSeconds(double seconds) const
{
    const std::shared_ptr<MovieDocument> m = movie();
    if (!m)
        return kQTZeroTime;
    // Written as a negated comparison so that NaN also becomes 0. With a duration of 3 seconds at
    // scale 600, 5.0 is cut to 3.0 and gives 1800.
    if (!(seconds > 0))
        seconds = 0;
    if (seconds > duration_)
        seconds = duration_;
    const long scale = m->timeScale();
    // Truncated, with a hair of tolerance so that 0.7 s x 600 is 420 and not 419.999.
    return QTTime{int64_t(double(scale) * seconds + 1e-6), scale, 0};
}

QImage SingleFrame::imageAtTime(double seconds)
{
    QImage obtained;
    try {
        const std::shared_ptr<MovieDocument> m = movie();
        if (!m) {
            VMR_LOG_VERBOSE(QtClient, "Not returning image at time %2.2fs, movie is nil", seconds);
            return {};
        }
        if (m->duration() == 0) {
            VMR_LOG_VERBOSE(QtClient, "Not returning image at time %2.2fs, movie has zero duration", seconds);
            return {};
        }
        const QTTime time = timeFromSeconds(seconds);
        if (useQTKit_) {
            VMRError error;
            const QSizeF target = size();
            obtained = m->frameImageAtTime(valueInScale(time, m->timeScale()),
                                           QSize(int(target.width()), int(target.height())), &error);
            if (!error.isNull() || obtained.isNull())
                throw VMRException(QStringLiteral("imageAtTime"),
                                   stringWithFormat("Cannot get image at time %@. Err: %@", stringFromTime(time), error));
            return obtained;
        }
        return imageThroughVisualContext(time, seconds);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(QtClient, "Error getting frame at time %2.2fs. Error: %@", seconds, e.description());
        return obtained;
    }
}

// There are three cases. A time inside the frame already shown returns lastImage_; the same
// without a cached image accepts the current frame, waiting if the context lacks it; a time in
// another frame moves the movie and waits for the frame number to change.
QImage SingleFrame::imageThroughVisualContext(const QTTime& time, double seconds)
{
    if (!vc_)
        throw VMRException(QStringLiteral("NoVisualContext"), QStringLiteral("No visual context has been setup"));

    bool step = false;
    bool ready = false;
    unsigned noted = 0;
    QTTime target = time;
    // Deciding, noting the frame number and asking for the time happen with no refresh in
    // between, so that the next new frame is the one asked for.
    vc_->performWithMovie([&](MovieDocument* m) {
        if (!m)
            return; // nothing arrives: reported as a time-out
        step = shouldSampleTimeResultInANewVideoFrame(m, time);
        if (!step) {
            if (!lastImage_.isNull())
                return;
            // No image yet (a first request, or the last one failed): the frame shown now is
            // the one asked for. The context may hold it already.
            target = prevInterestingTimeIncludingEdgesFrom(m, currentTime(m));
            noted = vc_->lastFrameNumber();
            const int64_t copiedAt = vc_->currentFrameMovieTime();
            // The context's frame is usable only if one has arrived, its movie time is known and
            // it belongs to the target frame. Both times are taken back to the start of their
            // frame before comparing: with frames starting every 20 units, 47 and 55 both give 40
            // and match.
            ready = noted > 0 && copiedAt >= 0 && vc_->currentFrame()
                    && prevInterestingTimeIncludingEdgesFrom(m, QTTime{copiedAt, long(m->timeScale()), 0}).timeValue
                           == target.timeValue;
            return;
        }
        target = prevInterestingTimeIncludingEdgesFrom(m, time);
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingDebug, "Expecting a frame at %2.2fs, %@", seconds, stringFromTime(target));
        // The number must be read before the movie is moved. Read afterwards, it might already
        // include the new frame, and the loop below would wait for a change that had already
        // happened.
        noted = vc_->lastFrameNumber();
        vc_->setMovieTime(target);
    });

    if (!step && !lastImage_.isNull()) {
        VMR_LOG_AREA_INFO(QtClient, kLoggingDebug, "No next interesting time '%2.2fs', returning last frame", seconds);
        return lastImage_;
    }

    if (!ready) {
        const auto start = std::chrono::steady_clock::now();
        const auto limit = std::chrono::duration<double>(double(timeout_));
        unsigned now = noted;
        // The frame number is read before the clock is checked, so even a timeout of 0 looks once,
        // and a frame that arrives during the last sleep still counts. At 20 ms a look, the
        // default 8 seconds allow about 400.
        for (;;) {
            VMR_LOG_AREA_VERBOSE(QtClient, kLoggingDebug, "Looking for image at time %2.2f, %@", seconds, stringFromTime(target));
            now = vc_->lastFrameNumber();
            if (now != noted || std::chrono::steady_clock::now() - start >= limit)
                break;
            std::this_thread::sleep_for(kPollInterval);
        }
        if (now == noted) {
            // The text is the one log readers know; nothing cached is handed out any more.
            VMR_LOG_WARN(QtClient, "** Didn't get last frame (timedout) - returning last cached frame");
            vc_->discardPendingOperations();
            // The movie may already stand at the target, so the next request can find no step
            // needed. With the image cleared, that request checks the context's current frame
            // instead of returning a picture of an earlier one.
            setLastImage(QImage());
            VMR_LOG_INFO(QtClient, "Couldn't get image at time %2.2fs, returning nil", seconds);
            return {};
        }
        VMR_LOG_AREA_VERBOSE(QtClient, kLoggingDebug, "Incremented from %ld to %ld", long(noted), long(now));
    }

    if (vc_->bufferIsAnOpenGLTexture())
        return {};
    const MovieVisualContext::Image frame = vc_->currentFrame();
    if (!frame || frame->isNull()) {
        VMR_LOG_WARN(QtClient, "Got no image back for time %2.2f", seconds);
        setLastImage(QImage());
        return {};
    }
    // Keeping the converted image lets later requests inside the same frame return early, without
    // waiting or converting again.
    setLastImage(imageFromBuffer(*frame));
    return lastImage_;
}
