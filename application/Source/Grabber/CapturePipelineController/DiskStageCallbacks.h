#pragma once
// How the disk stage talks to its pipeline. Called on the disk-stage thread.

#include <QString>
#include <cstdint>
#include <memory>

class RawFrame;

class DiskStageCallbacks {
public:
    virtual ~DiskStageCallbacks() = default;
    // The pipeline's disk-stage mode, copied into the stage when it is set up.
    virtual int32_t diskMode() const = 0;
    // The stage's thread keeps going while this is true.
    virtual bool running() = 0;
    virtual uint32_t preDiskStageFrames() const = 0;
    virtual uint32_t maxDiskStageFrames() const = 0;
    // Takes a grabbed frame back into the pool.
    virtual void returnFrameToIdlePile(const std::shared_ptr<RawFrame>& frame) = 0;
    // Queues a (proxy) frame for the compressor.
    virtual void pushFrameOntoPreCompressQueue(const std::shared_ptr<RawFrame>& frame) = 0;
    // The oldest frame of the pre-disk queue, or null when it is empty.
    virtual std::shared_ptr<RawFrame> getFrameForDiskStage() = 0;
    // The recording's movie path; raises "Pipeline" when there is none.
    virtual QString filename() const = 0;
    // After a frame could not be stored: the next stored frame must be a keyframe, or the later
    // deltas would be built on a picture the compressor never sees.
    virtual void askForKeyframe() {}
    // The stage's files can take no more frames: the volume that holds them (folder) is full.
    // Called once, from the stage's thread; the frames stored until then stay in the files.
    virtual void diskStageCannotStore(const QString& folder) { (void)folder; }
};
