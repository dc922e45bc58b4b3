#pragma once
// How the compressor stage talks to its pipeline. Called on the compressor thread (and the
// encoder's callbacks).

#include <QSizeF>
#include <QString>
#include <cstdint>
#include <memory>

class RawFrame;
class SavedSettings;

class QuicktimeCompressorCallbacks {
public:
    virtual ~QuicktimeCompressorCallbacks() = default;
    // The grabber makes 4:2:2 frames (with BT.709 when useRec709, else BT.601); otherwise its
    // frames are RGB, which the encoder converts with BT.709.
    virtual bool yuvFrames() const = 0;
    virtual bool useRec709() const = 0;
    virtual bool colourCorrection() const = 0;
    virtual bool gammaCorrection() const = 0;
    // One captured frame covered two or more slots of the movie's frame grid.
    virtual void frameSkipNotification(const std::shared_ptr<RawFrame>& frame, int32_t numSkipped, int32_t icmFrameNum) = 0;
    virtual int32_t framesRemainingToBeCompressed() const = 0;
    virtual bool diskStageOnWithWorkRemaining() const = 0;
    // Once, when the compressor has drained its queue and finished the movie.
    virtual void finalCompressorHasCompleted() = 0;
    virtual void returnFrameToIdlePile(const std::shared_ptr<RawFrame>& frame) = 0;
    // The next frame of the pre-compress queue, or null.
    virtual std::shared_ptr<RawFrame> getFrameForCompressor() = 0;
    virtual bool compressorIsPaused() const = 0;
    virtual bool isFrameForCompressor() = 0;
    virtual QString filename() const = 0;
    virtual std::shared_ptr<SavedSettings> videoSettings() const = 0;
    virtual QSizeF roundedOutputSize() const = 0;
    virtual QSizeF outputSize() const = 0;
    virtual float originalRequestedRate() const = 0;
    virtual float desiredCaptureRate() const = 0;
    virtual float actualCaptureRate() const = 0;
    virtual bool stopping() const = 0;
    // Counts the pipeline's pauses and resumes: the frames' times leave paused spans out, so a
    // span without frames that held one is no still screen.
    virtual uint32_t pauseChanges() const { return 0; }
    virtual bool pipelinePaused() const { return false; }
    // The frames' timestamp of the moment the recording stopped (the screen showed the last
    // picture grabbed until then); 0 while it runs or when it is not known.
    virtual uint64_t endOfRecordingTimestamp() const { return 0; }
    // The movie's video could not be written (an append failed, the disk is full): told once at
    // the failure (framesLost 0) and once at the end with the frames that are missing.
    virtual void videoWriteFailed(int status, int framesLost) { (void)status, (void)framesLost; }
};
