/*
 * Works out what an interrupted movie lacks and gets those frames from the disk stage. The video
 * medium is first cut back to what can be continued without a gap, which yields the last kept
 * frame's movie time. windowFor compares that time with the newest stored frame and turns the
 * difference into a start on both clocks, movie time and host ticks. The reconstruction then asks
 * the stage for the frames from there on. The cut must come before the reconstruction, because
 * appended frames follow the samples that remain.
 */
#include "PipelineResume.h"

#include "DBStateStore.h"
#include "DiskStage.h"
#include "HostTime.h"
#include "Media.h"
#include "Log.h"
#include "PixelBuffer.h"
#include "ProxyRawFrame.h"
#include "QTMovie+VMR_Additions.h"
#include "VMRException.h"
#include "VMRMovie.h"

#include <QFile>

#include <cmath>
#include <limits>

namespace {

// The host clock's rate is known once the clock has been read.
double ticksPerSecond()
{
    // The rate is a divisor in ticksToMovieTime, so it must not be zero there.
    if (VMR_USECONDS_TIMESCALE == 0)
        (void)vmr_useconds();
    return VMR_USECONDS_TIMESCALE;
}

int64_t ticksToMovieTime(uint64_t ticks, long timeScale)
{
    // Rounds down, so a partial unit does not count: at 1,000,000 ticks per second and time scale
    // 600, 33,333 ticks are 19.9998 units and give 19.
    return int64_t(std::floor(double(ticks) * double(timeScale) / ticksPerSecond()));
}

uint64_t movieTimeToTicks(int64_t time, long timeScale)
{
    return uint64_t(std::llround(double(time) * ticksPerSecond() / double(timeScale)));
}

// The movie as the stored-frame reader sees it: its last picture starts the chain when the first
// missing frame is a delta.
class MovieFrames : public StoredFrameMovie {
public:
    // Keeps only a reference, so the movie must outlive this object.
    explicit MovieFrames(VMRMovie& movie) : movie_(movie) {}
    int64_t lastVideoFrameTime() override { return movie_.lastVideoFrameTime(); }
    long timeScale() override { return movie_.timeScale(); }
    std::shared_ptr<PixelBuffer> imageAtTime(int64_t time, long scale, uint32_t format) override
    {
        return movie_.cvBufferImageForTime(QTTime{time, scale, 0}, format);
    }

private:
    VMRMovie& movie_;
};

} // namespace

int64_t PipelineResume::keepWholeShownFrames(VMRMovie& movie)
{
    // Works in the medium's time scale until the final conversion. A movie without a video medium,
    // samples or usable time scales is left unchanged and answers -1.
    Media* media = movie.firstVideoMedia();
    if (!media)
        return -1;
    const int64_t count = media->sampleCount();
    const int32_t mediaScale = media->timeScale();
    const QTTime shown = movie.videoDuration();
    if (count <= 0 || mediaScale <= 0 || shown.timeScale <= 0)
        return -1;
    MediaSample s;
    // The track shows the medium from its earliest display time on.
    int64_t editStart = std::numeric_limits<int64_t>::max();
    // Every sample is looked at, because with reordered frames the first one in decode order need
    // not be the earliest displayed.
    for (int64_t n = 1; n <= count; ++n)
        if (media->sample(n, &s, 1, false).ok())
            editStart = std::min(editStart, s.decodeTime + s.displayOffset);
    const int64_t shownEnd = editStart + int64_t(std::floor(double(shown.timeValue) * mediaScale / double(shown.timeScale)));
    // kept moves only at points where the samples so far leave no gap; samples read after the last
    // such point are cut off.
    int64_t kept = 0, keptLastStart = -1;
    int64_t first = std::numeric_limits<int64_t>::max(), end = std::numeric_limits<int64_t>::min(), covered = 0, lastStart = -1;
    for (int64_t n = 1; n <= count; ++n) {
        // An unreadable sample ends the run, since nothing after it can be shown to join on.
        if (!media->sample(n, &s, 1, false).ok())
            break;
        const int64_t start = s.decodeTime + s.displayOffset;
        first = std::min(first, start);
        end = std::max(end, start + s.duration);
        lastStart = std::max(lastStart, start);
        covered += s.duration;
        // The first sample reaching past the shown end stops the search, even if later ones in
        // decode order would still fit.
        if (end > shownEnd)
            break;
        // The durations add up to the whole span only when no display interval is missing. With
        // durations of 10 and starts 0, 30, 10, 20, the sums are 10, 20, 30, 40 and the spans 10,
        // 40, 40, 40, so kept is 1 and then 4. Were the shown end 30, the second sample would stop
        // the loop with kept at 1.
        if (covered == end - first) {
            kept = n;
            keptLastStart = lastStart;
        }
    }
    if (kept < count) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "Dropping %lld of %lld video samples that the movie does not show whole",
                          (long long)(count - kept), (long long)count);
        // This also runs with kept at 0, which empties the medium before -1 is answered.
        media->truncateSamples(kept);
    }
    if (kept == 0)
        return -1;
    // Measured from the edit's start, because movie time 0 shows the medium at editStart.
    return int64_t(std::floor(double(keptLastStart - editStart) * double(shown.timeScale) / mediaScale));
}

ResumeWindow PipelineResume::windowFor(int64_t movieLastFrame, long timeScale, float expectedFrameRate, uint64_t lastStoredTicks,
                                       uint64_t firstCompressedTicks)
{
    ResumeWindow w;
    if (timeScale <= 0 || !(expectedFrameRate > 0))
        return w;
    // The ticks are unsigned: a stored frame older than the first compressed one would otherwise
    // wrap to a huge time and look missing.
    const uint64_t stored = lastStoredTicks > firstCompressedTicks ? lastStoredTicks - firstCompressedTicks : 0;
    if (movieLastFrame >= 0 && ticksToMovieTime(stored, timeScale) <= movieLastFrame)
        return w;
    // Example with time scale 600, rate 30, 1,000,000 ticks per second and a last frame at 1000:
    // the duration is 20, the start 1020, or 1,700,000 ticks after the first compressed frame.
    // Half a frame is 16,666 ticks, so frames are wanted from 1,683,334 on.
    const int64_t duration = int64_t(float(timeScale) / expectedFrameRate);
    w.framesMissing = true;
    // A movie without frames misses its first frame too: the rebuild starts at time 0.
    w.startMovieTime = movieLastFrame < 0 ? 0 : movieLastFrame + duration;
    w.startTicks = movieTimeToTicks(w.startMovieTime, timeScale) + firstCompressedTicks;
    const uint64_t halfFrame = movieTimeToTicks(duration, timeScale) / 2;
    // Clamped at 0 so that the unsigned subtraction cannot wrap.
    w.firstFrameTicks = w.startTicks > halfFrame ? w.startTicks - halfFrame : 0;
    return w;
}

std::vector<std::shared_ptr<ProxyRawFrame>> PipelineResume::reconstructFramesFromDB(const QString& bulkPath,
                                                                                    const std::shared_ptr<DBStateStore>& db,
                                                                                    DiskStage& stage, VMRMovie& movie,
                                                                                    uint64_t firstCompressedTicks,
                                                                                    const std::function<void(int32_t)>& progress,
                                                                                    int32_t* firstResumeFrame, int32_t* lastResumeFrame,
                                                                                    int64_t movieLastFrame)
{
    // Without its bulk file the recording cannot be completed; saying so keeps the caller from
    // reporting a resume that restored nothing as a success.
    if (!QFile::exists(bulkPath))
        throw VMRException(QStringLiteral("Resume"), stringWithFormat("Cannot resurrect because bulk file %@ does not exist", bulkPath));
    stage.useDBStateStore(db);
    // -1 is a real answer here, a movie with no frames kept, and must not trigger the query; the
    // default of -2 does.
    const int64_t movieLast = movieLastFrame >= -1 ? movieLastFrame : movie.lastVideoFrameTime();
    if (movieLast < 0)
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "The movie has no frames.");
    const uint64_t dbLast = db->lastVideoFrameTime();
    VMR_LOG_AREA_INFO(Application, kLoggingResume, "Last video frame in %@ at time %lld", movie.pathToMovie(),
                      (long long)std::max<int64_t>(movieLast, 0));
    // Both frame numbers are reported even if nothing turns out to be missing; either pointer may
    // be null.
    if (firstResumeFrame)
        *firstResumeFrame = int32_t(db->firstRecordedFrameNo());
    if (lastResumeFrame)
        *lastResumeFrame = int32_t(db->lastRecordedFrameNo());
    const ResumeWindow w = windowFor(movieLast, movie.timeScale(), movie.expectedFrameRate(), dbLast, firstCompressedTicks);
    std::vector<std::shared_ptr<ProxyRawFrame>> frames;
    if (w.framesMissing) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "Will begin resuming from %lld", (long long)w.startMovieTime);
        MovieFrames source(movie);
        // An empty result raises only if stored frames were skipped; with none skipped, the caller
        // gets an empty list.
        frames = stage.reconstructProxyFrames(w.firstFrameTicks, progress, &source);
        // Stored frames are there, but not one of them can be rebuilt: completing the movie now
        // would end the recording without them, and delete the only copy. The caller keeps the
        // files and tells the user.
        if (const int skipped = db->framesSkippedByLastReconstruction(); frames.empty() && skipped > 0)
            throw VMRException(QStringLiteral("Resume"),
                               db->framesDamagedInLastReconstruction() == skipped
                                   ? stringWithFormat("None of the %d stored frames of %@ could be rebuilt: their pictures in the "
                                                      "bulk file %@ are damaged",
                                                      skipped, movie.pathToMovie(), bulkPath)
                                   : stringWithFormat("None of the %d stored frames of %@ could be rebuilt: their records do not fit "
                                                      "the recording's frames",
                                                      skipped, movie.pathToMovie()));
    }
    VMR_LOG_AREA_INFO(Application, kLoggingResume, "Done reconstructing frames");
    return frames;
}
