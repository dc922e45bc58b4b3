#pragma once
// Completing an interrupted recording from its disk-stage files: which part of the recording the
// movie is missing, and the stored frames that fill it, rebuilt as proxy frames for the
// compressor.
//
// Threads: runs on the thread that resumes the recording; the frames are rebuilt later by the
// compressor thread.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class DBStateStore;
class DiskStage;
class ProxyRawFrame;
class VMRMovie;

// Where a resume starts: nothing is missing, or the movie time one frame after the movie's last
// frame and the host time that corresponds to it. The missing frames are those captured after
// firstFrameTicks, half a frame before startTicks: the compressor puts a frame in the slot
// nearest its capture time, so a frame captured a little early (jitter, or a frame duration
// that is not a whole number of ticks) still belongs to the first missing slot.
struct ResumeWindow {
    bool framesMissing = false;
    int64_t startMovieTime = 0;
    uint64_t startTicks = 0;
    uint64_t firstFrameTicks = 0;
};

class PipelineResume {
public:
    // Cuts the movie's video medium back to its longest run of whole frames (in decode order:
    // frames whose display intervals leave no gap) that the track shows. Samples appended after
    // the last checkpoint are in the medium but not shown, and with reordered frames some of
    // them wait for frames the encoder never handed out; the resumed frames are appended after
    // the kept ones. Answers the movie time of the last kept frame, -1 without one.
    static int64_t keepWholeShownFrames(VMRMovie& movie);

    // movieLastFrame: movie time of the movie's last video frame (-1 without frames);
    // lastStoredTicks: the newest stored frame's time stamp; firstCompressedTicks: the host time
    // of the recording's first compressed frame (movie time 0).
    static ResumeWindow windowFor(int64_t movieLastFrame, long timeScale, float expectedFrameRate, uint64_t lastStoredTicks,
                                  uint64_t firstCompressedTicks);

    // The stored frames the movie is missing, oldest first. Raises "Resume" when the bulk file
    // does not exist, or when frames are missing and every stored one of them had to be left out
    // (nothing could be completed), and passes on the reader's exceptions.
    // progress gets each rebuilt frame's number.
    // movieLastFrame: the movie time of the movie's last kept frame (keepWholeShownFrames), or
    // below -1 to ask the movie.
    static std::vector<std::shared_ptr<ProxyRawFrame>> reconstructFramesFromDB(const QString& bulkPath,
                                                                               const std::shared_ptr<DBStateStore>& db,
                                                                               DiskStage& stage, VMRMovie& movie,
                                                                               uint64_t firstCompressedTicks,
                                                                               const std::function<void(int32_t)>& progress,
                                                                               int32_t* firstResumeFrame, int32_t* lastResumeFrame,
                                                                               int64_t movieLastFrame = -2);
};
