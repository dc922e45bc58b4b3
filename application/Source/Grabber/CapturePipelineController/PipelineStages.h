#pragma once
// The three stages of a capture pipeline as the controller drives them: the screen grabber,
// the disk stage and the compressor. The controller makes them through a PipelineStageFactory,
// so that the capture session hands in the real stages and tests hand in small ones of their own.
//
// Ownership: the controller owns its stages and destroys them on the thread that disposes it,
// after their threads have ended.

#include "IntegerRectangles.h"

#include <QRectF>
#include <QSizeF>
#include <QVariantMap>

#include <cstdint>
#include <memory>

class CapturePipelineController;
class MediaCheckpointer;
class VMRMovie;

// The screen grabber, as the pipeline calls it. Lifecycle calls come from the session's thread;
// pause, askForKeyframe, queueTextureForDeletion, setAlwaysCaptureKeyframe and the queries may
// come from any thread.
class PipelineGrabber {
public:
    virtual ~PipelineGrabber() = default;
    // Starts the capture timer. Raises when the grab cannot start.
    virtual void start() = 0;
    // Toggles the pause; answers the new state (true: now paused).
    virtual bool pause() = 0;
    // No further frames; callable more than once.
    virtual void stop() = 0;
    // Drops the timers and the texture grabber and waits for a frame in progress.
    virtual void cleanUp() = 0;

    // Seconds paused so far, a pause in progress included.
    virtual float elapsedPauseTime() const = 0;
    // Host ticks the finished pauses have left out of the frames' timestamps (a pause in
    // progress not counted); -1 when the grabber cannot say.
    virtual int64_t pausedTicksLeftOut() const { return -1; }
    // The timestamp a frame grabbed now would have, on the frames' own time line; 0 when the
    // grabber cannot say (nothing grabbed yet).
    virtual int64_t timestampOfNow() const { return 0; }
    virtual double screenRefreshRate() const = 0;
    virtual void setAlwaysCaptureKeyframe(bool always) = 0;
    virtual void askForKeyframe() = 0;
    // Host ticks when the OpenGL contexts were last made; textures of pooled frames made before
    // then belong to contexts that are gone.
    virtual uint64_t contextCreationTime() const = 0;
    // Deletes the texture on the grabber's context at the end of its next frame; the name with
    // all bits set stands for none and is ignored.
    virtual void queueTextureForDeletion(uint32_t textureName) = 0;
    // The largest texture a grab of the screens uses, at the origin.
    virtual QRectF maximumTextureSizeRect() const = 0;
    // An output size limited to the largest picture the grabber makes (larger than the screens
    // it may be: a grab is scaled up to it).
    virtual QSizeF constrainToMaxCaptureSize(const QSizeF& size) const = 0;
    // Frames are read back straight into their pixel buffers.
    virtual bool canDMA() const = 0;
    virtual uint32_t rendererID() const = 0;
    // Frames captured so far.
    virtual int32_t frame_number() const = 0;
    virtual QRectF captureBounds() const = 0;
    virtual void setCheckForCaptureGuideInUpdates(bool check) = 0;
};

// The disk stage: spools frames to disk when the compressor falls behind. Its thread runs from
// start() until the pipeline stops running and its queue is empty.
class PipelineDiskStage {
public:
    virtual ~PipelineDiskStage() = default;
    // Starts the stage's thread; returns without waiting for the disk (called on the capture thread).
    virtual void start() = 0;
    // The stage's thread is running (it was started by a keyframe).
    virtual bool going() const = 0;
    virtual void blockTillStopped() = 0;
    virtual int32_t diskMode() const = 0;
    // 0: the stage's files are temporary; any other value keeps them for a later resume.
    virtual void setDiskMode(int32_t mode) = 0;
    virtual void removeDBFiles() = 0;
    // Commits the frame database and forces the bulk file to disk.
    virtual void checkpoint() = 0;
    // A state row of the pipeline in the frame database.
    virtual void storeState(const QString& name, const QByteArray& data) = 0;
    // Frames that are in the stage's files (and nowhere else until the compressor wrote them).
    virtual int storedFrames() const { return 0; }
};

// The compressor stage of a recording: encodes the pre-compress queue on its own thread and
// writes the movie's video track through its writer.
class PipelineCompressor {
public:
    virtual ~PipelineCompressor() = default;
    virtual void start() = 0;
    virtual void blockTillStopped() = 0;

    // The checkpoint calls are passed on to the video writer.
    virtual void acceptCheckpointer(MediaCheckpointer* checkpointer) = 0;
    virtual void releaseCheckpointer() = 0;
    virtual void checkpointYourMediaPlease() = 0;
    // A checkpoint outside the rounds; final: the last one, editing ends.
    virtual void checkpoint(bool final) = 0;
    virtual void prerollRequired() = 0;
    virtual void prerollCompleted() = 0;

    virtual uint64_t ignoreFramesWithTimestampLessThan() const = 0;
    virtual void setIgnoreFramesWithTimestampLessThan(uint64_t hostTime) = 0;
    // Frames the writer has passed to the movie.
    virtual int64_t numberOfFramesWritten() const = 0;
    // A preroll (outside the always-on disk stage) can end once the writer has passed more frames
    // than this: half a second of them at the requested rate.
    static float prerollFrameThreshold(float requestedRate) { return 0.5f * requestedRate; }
    // Host ticks of the frame the movie's video starts with (since the last preroll); 0: none yet.
    virtual uint64_t timeOfFirstCompressedFrame() const { return 0; }
    // Smoothed rates of encoded frames and of distinct frames placed in the movie.
    virtual double framesPerSecond() const { return 0; }
    virtual double uniqueFramesPerSecond() const { return 0; }
};

class PipelineStageFactory {
public:
    virtual ~PipelineStageFactory() = default;
    // Null when the grabber cannot be made (the OpenGL set-up failed); may raise.
    virtual std::unique_ptr<PipelineGrabber> createGrabber(CapturePipelineController& controller) = 0;
    virtual std::unique_ptr<PipelineDiskStage> createDiskStage(CapturePipelineController& controller) = 0;
    virtual std::unique_ptr<PipelineCompressor> createCompressor(CapturePipelineController& controller,
                                                                 const std::shared_ptr<VMRMovie>& movie,
                                                                 bool duplicateMissingFrames) = 0;
    // The frame-buffer width for an output width (the grabber's rounding rule).
    virtual int roundedResolutionForOS(int width) { return width; }

    // The displays, for the bounds of the capture rectangle, and whether the watched display is
    // taken by another program (every frame is a keyframe then). The defaults ask the display
    // provider.
    virtual QList<QRectF> connectedDisplayFrames();
    virtual bool displaysCaptured();
};
