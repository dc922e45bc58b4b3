/*
 * Runs one export from the callbacks of its sources to the file at the destination. run() checks
 * the type, settings and sources, works out what the encoders should produce, prepares temporary
 * files and makes the writer. Its loop then gives the turn to whichever of video and sound is
 * behind on the movie's time scale. Completing the writer comes before committing the destination,
 * which is the last step. Once the writer is being set up, most trouble travels as exceptions,
 * cancelling included, and the handlers at the end turn them into a MovieStatus.
 */
#include "MovieExportJob.h"

#include "DestinationFile.h"
#include "ExportSettings.h"
#include "ExportVideoProducer.h"
#include "MPEG4ExportWriter.h"
#include "MovieExport.h"
#include "ProgressPace.h"
#include "QuickTimeExportWriter.h"
#include "VMRException.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <vector>

namespace {

// Sound is pulled in pieces of this many frames: under a tenth of a second, so that sound and
// pictures reach the writer close together.
constexpr int kSoundChunk = 4096;
// Share of the progress the encoding takes; the rest is the writer's finishing pass (the header
// moved to the front).
constexpr double kEncodeShare = 0.98;

// Not derived from std::exception, so the handlers for real failures cannot catch a cancelled
// export by mistake.
struct Cancelled {};

// Passes progress on at the pace that ProgressPace allows and turns a false answer into a
// cancellation. The callback is held by reference and must outlive this object.
class Progress {
public:
    explicit Progress(const std::function<bool(double)>& fn) : fn_(fn) {}
    // Throws Cancelled when the caller says stop.
    void report(double fraction, bool force = false)
    {
        fraction = std::clamp(fraction, 0.0, 1.0);
        // A fraction that is not due never reaches the callback, so a wish to cancel is noticed
        // only at the next step that is.
        if (!pace_.due(fraction, force))
            return;
        if (fn_ && !fn_(fraction))
            throw Cancelled{};
    }
    // For a writer's own pass: false cancels it.
    bool reportFinishing(double fraction)
    {
        // The exception is caught here so that it does not unwind through a writer's finishing
        // pass; the writer gets false and can stop in its own way. Half of that pass reports 0.98
        // + 0.02 * 0.5 = 0.99.
        try {
            report(kEncodeShare + (1.0 - kEncodeShare) * fraction);
            return true;
        } catch (const Cancelled&) {
            return false;
        }
    }

private:
    const std::function<bool(double)>& fn_;
    ProgressPace pace_;
};

// The exceptions that mean "these settings cannot be used here" when they come from setting up
// the encoders.
bool isSetupRefusal(const VMRException& e)
{
    return e.name() == QLatin1String("CodecNotAvailable") || e.name() == QLatin1String("InvalidArgument");
}

} // namespace

namespace MovieExportJob {

// Shrinks the source to fit the box with its aspect kept, but never enlarges it; an empty box sets
// no limit. For 1920x1080 in 640x480, 1920 * 480 is more than 1080 * 640, so the width limits and
// the result is 640x360. For 480x640 the height limits, which gives 360x480.
QSize fitSize(QSize source, QSize box)
{
    const int w = std::max(1, source.width());
    const int h = std::max(1, source.height());
    // Rounds down to even, so 481 becomes 480, but never below 2, so that a source one pixel wide
    // still gives a picture.
    auto even = [](int v) { return std::max(2, v & ~1); };
    if (box.isEmpty() || (w <= box.width() && h <= box.height()))
        return QSize(even(w), even(h));
    // Exact in integers which side limits; the other is rounded to the nearest even size, which
    // stays inside the (even) box.
    if (int64_t(w) * box.height() >= int64_t(h) * box.width())
        return QSize(even(box.width()), even(2 * int(std::lround(double(h) * box.width() / (2.0 * w)))));
    return QSize(even(2 * int(std::lround(double(w) * box.height() / (2.0 * h)))), even(box.height()));
}

MovieStatus run(const MovieExportSources& sources, const QString& path, FourCC type, const QByteArray& settingsData,
                const std::function<bool(double)>& progressFn)
{
    auto failure = [&](int code, const QString& why) {
        return MovieStatus::failure(code, QStringLiteral("The movie could not be exported to %1: %2").arg(path, why));
    };
    const bool quickTime = type == MovieExport::kQuickTimeMovie;
    if (!quickTime && type != MovieExport::kIPodMovie && type != MovieExport::kIPadMovie)
        return failure(MovieErr::paramErr, QStringLiteral("no movie exporter writes the type '%1'").arg(fourCCString(type)));

    // The device exporters have fixed settings of their own.
    ExportSettings settings;
    if (quickTime) {
        const MovieStatus st = ExportSettings::parse(settingsData, &settings);
        if (!st.ok())
            return failure(st.code, st.message);
    }
    const auto device = type == MovieExport::kIPodMovie ? MPEG4ExportWriter::Device::IPod : MPEG4ExportWriter::Device::IPad;

    const bool hasVideo = bool(sources.nextFrame) && !sources.videoSize.isEmpty();
    const bool hasSound = bool(sources.fillSound) && bool(sources.setSoundFormat);
    if (!hasVideo && !hasSound)
        return failure(MovieErr::invalidMovie, QStringLiteral("the movie has neither video nor sound"));
    if (sources.timeScale <= 0)
        return failure(MovieErr::paramErr, QStringLiteral("the movie's time scale is %1").arg(sources.timeScale));

    std::optional<ExportVideoSpec> videoSpec;
    double maxFrameRate = 0;
    if (hasVideo) {
        ExportVideoSpec v;
        // The empty size for a QuickTime movie makes fitSize() keep the source's dimensions, apart
        // from making them even.
        v.size = fitSize(sources.videoSize, quickTime ? QSize() : MPEG4ExportWriter::maximumSize(device));
        v.timeScale = sources.videoTimeScale > 0 ? sources.videoTimeScale : sources.timeScale;
        maxFrameRate = quickTime ? settings.video.maxFrameRate : MPEG4ExportWriter::maximumFrameRate(device);
        v.frameRate = sources.videoFrameRate > 0 ? sources.videoFrameRate : 30.0;
        // The encoder should expect the rate left after thinning: a source of 60 frames per second
        // limited to 30 is announced as 30.
        if (maxFrameRate > 0)
            v.frameRate = std::min(v.frameRate, maxFrameRate);
        videoSpec = v;
    }
    std::optional<ExportSoundSpec> soundSpec;
    if (hasSound) {
        ExportSoundSpec a;
        // A rate in the settings wins. Failing that, uncompressed sound keeps the source's own
        // rate, and the rest gets the one exportSampleRate() picks for it.
        const bool pcm = quickTime && settings.audio.format == codec::fourCC("lpcm");
        if (quickTime && settings.audio.sampleRate > 0)
            a.sampleRate = settings.audio.sampleRate;
        else if (pcm && sources.soundSampleRate > 0)
            a.sampleRate = sources.soundSampleRate;
        else
            a.sampleRate = exportSampleRate(sources.soundSampleRate);
        a.channels = quickTime ? settings.audio.channels : 2;
        soundSpec = a;
    }

    DestinationFile destination(path);
    MovieStatus st = destination.prepare();
    if (!st.ok())
        return st;
    // A fast-start movie is written beside the destination first and flattened into it.
    std::optional<DestinationFile> scratch;
    QString workPath = destination.temporaryPath();
    if (quickTime && settings.fastStart) {
        scratch.emplace(path);
        if (!(st = scratch->prepare()).ok())
            return st;
        workPath = scratch->temporaryPath();
    }

    Progress progress(progressFn);
    // While this is true, an encoder exception accepted by isSetupRefusal() is put down to the
    // settings and reported as paramErr; the same exception during the loop becomes codecErr.
    bool settingUp = true;
    try {
        progress.report(0.0, true);
        std::unique_ptr<ExportWriter> writer;
        if (quickTime)
            writer = std::make_unique<QuickTimeExportWriter>(workPath, destination.temporaryPath(), sources.timeScale,
                                                             settings, videoSpec, soundSpec);
        else
            writer = std::make_unique<MPEG4ExportWriter>(workPath, device, videoSpec, soundSpec);

        // Reading and converting the pictures runs ahead on a thread of its own; it stops when
        // this goes out of scope.
        std::optional<ExportVideoProducer> video;
        // The producer calls sources.nextFrame on its own thread while the loop calls
        // sources.fillSound on this one, so the two callbacks must be able to run at the same
        // time.
        if (videoSpec)
            video.emplace(sources.nextFrame, videoSpec->timeScale, writer->videoInputFormat(), videoSpec->size,
                          maxFrameRate);

        codec::PCMFormat soundFormat;
        std::vector<std::vector<uint8_t>> soundStorage;
        std::vector<uint8_t*> soundBuffers;
        if (soundSpec) {
            soundFormat = writer->soundInputFormat();
            if (const int err = sources.setSoundFormat(soundFormat); err != 0)
                return failure(MovieErr::paramErr,
                               QStringLiteral("the sound cannot be mixed to %1 (%2)").arg(soundFormat.description()).arg(err));
            // The pointers stay good while soundStorage grows: growing moves the inner vectors,
            // but their heap blocks remain where they are.
            for (int i = 0; i < soundFormat.bufferCount(); ++i) {
                soundStorage.emplace_back(size_t(kSoundChunk) * size_t(soundFormat.bytesPerFrameInBuffer()));
                soundBuffers.push_back(soundStorage.back().data());
            }
        }
        settingUp = false;

        // At least 1, because the progress is divided by it.
        const int64_t duration = std::max<int64_t>(1, sources.duration);
        bool videoActive = video.has_value();
        bool soundActive = soundSpec.has_value();
        int64_t videoPosition = 0, soundPosition = 0, soundFrames = 0, videoFrames = 0;
        while (videoActive || soundActive) {
            // Both positions are in the movie's time scale, and a tie goes to the picture. At
            // scale 600, with pictures of 20 units and sound at 48000, a picture moves video to
            // 20, one sound chunk moves sound to about 51, and two more pictures follow before
            // sound is behind again.
            if (videoActive && (!soundActive || videoPosition <= soundPosition)) {
                ExportVideoSource::Frame f;
                if (!video->next(&f)) {
                    videoActive = false;
                } else {
                    // The image lies in the producer's ring and is valid only until the next call
                    // of next(), so the writer must be done with its pixels on return.
                    writer->addVideoFrame(*f.image, f.time, f.duration);
                    ++videoFrames;
                    videoPosition = rescaleTime(f.time + f.duration, videoSpec->timeScale, sources.timeScale);
                }
            } else {
                // Holds the number of frames wanted going in and the number delivered coming out.
                int64_t frames = kSoundChunk;
                bool complete = false;
                const int err = sources.fillSound(&frames, soundBuffers.data(), int(soundBuffers.size()), &complete);
                if (err != 0) {
                    // Named by its codec: a sound no decoder here takes is told as such.
                    const QString codecs = sources.soundCodecs.join(QStringLiteral("', '"));
                    if (err == MovieErr::invalidSampleDescription && !codecs.isEmpty())
                        throwMovieError(err, QStringLiteral("the sound could not be read: The codec '%1' of its sound is not available: "
                                                            "no decoder for it in this libavcodec (%2)")
                                                 .arg(codecs)
                                                 .arg(err));
                    throwMovieError(err, codecs.isEmpty() ? QStringLiteral("the sound could not be read (%1)").arg(err)
                                                          : QStringLiteral("the sound ('%1') could not be read (%2)").arg(codecs).arg(err));
                }
                if (frames > 0) {
                    writer->addSound(soundBuffers.data(), int(frames));
                    soundFrames += frames;
                    // Worked out from the total so far instead of added up per chunk, so that
                    // rounding errors do not pile up over a long movie.
                    soundPosition = rescaleTime(soundFrames, int64_t(soundFormat.sampleRate), sources.timeScale);
                }
                // The last frames may arrive together with the complete flag, so they are written
                // before this test. An answer without frames ends the sound too, or the loop could
                // turn forever.
                if (complete || frames <= 0)
                    soundActive = false;
            }
            // A finished stream counts as the full duration, so the one that lags behind sets the
            // progress.
            const int64_t done = std::min(videoActive ? videoPosition : duration, soundActive ? soundPosition : duration);
            progress.report(kEncodeShare * double(done) / double(duration));
        }

        // Tracks whose media hold nothing (a header without its samples) give a movie without
        // a stream: no conversion.
        if (videoFrames == 0 && soundFrames == 0)
            return failure(MovieErr::invalidMovie, QStringLiteral("the movie's tracks hold no pictures and no sound"));
        writer->finish([&](double f) { return progress.reportFinishing(f); });
        // Destroyed before the commit, so that the writer has let go of its files when the result
        // is put in place.
        writer.reset();
        // Reported before the commit, so that a caller who cancels at this last step still finds
        // the destination as it was.
        progress.report(1.0, true);
        if (!(st = destination.commit()).ok())
            return st;
        return {};
    } catch (const Cancelled&) {
        return MovieStatus::failure(MovieErr::userCanceledErr, QStringLiteral("The export to %1 was cancelled").arg(path));
    } catch (const VMRException& e) {
        if (e.name() == kMovieExceptionName) {
            const int code = movieErrorCode(e);
            // A finishing pass that was told to stop can end in a movie exception with this code
            // instead of Cancelled; both give the same message.
            if (code == MovieErr::userCanceledErr)
                return MovieStatus::failure(code, QStringLiteral("The export to %1 was cancelled").arg(path));
            return failure(code, e.reason());
        }
        return failure(settingUp && isSetupRefusal(e) ? MovieErr::paramErr : MovieExport::codecErr, e.reason());
    } catch (const std::bad_alloc&) {
        return failure(MovieErr::memFullErr, QStringLiteral("out of memory"));
    } catch (const std::exception& e) {
        return failure(MovieExport::codecErr, QString::fromUtf8(e.what()));
    }
}

} // namespace MovieExportJob
