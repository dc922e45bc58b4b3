#pragma once
// Joins the two device clocks of a pipe. The input unit's callback (input device's I/O thread)
// renders each recorded block into a ring keyed by the input device's sample time; the render
// callback installed as the varispeed's input (output device's I/O thread) fetches from the ring
// targetBufferSize() frames (the latency and half as much again) behind the input, mapped onto
// its own time line by the offset seen at its first render. Until the input has delivered, the
// time lines are aligned and the ring holds that many frames, the output is silence. The drift
// correction of the pipe keeps the queued frame count near the same figure, so that it has only
// the clocks' drift to follow.
//
// Threads: made, stopped and destroyed by the pipe's owner. Each callback holds its own lock for
// its body; stop() takes each lock only to set one flag. The ring is written by the input side
// only and read by the render side only. The callbacks allocate nothing.
//
// Lifetime: a callback may still be between its shut-down test and its lock when stop() returns;
// the owner destroys the pump only after the input unit and the graph have stopped (their streams
// guarantee that no call runs after that).

#include "AudioDevice.h"
#include "AudioUnitTypes.h"
#include "VMRRingBuffer.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class VMRAUClass;
class VMRAUHal;

class VMRAudioPump {
public:
    // Raises "VMRAudio", "The input unit for %@ is not intialized" when the input unit has no
    // audio unit. Installs both callbacks.
    VMRAudioPump(std::shared_ptr<VMRAUHal> inputUnit, std::shared_ptr<VMRAUClass> toAU, AudioDevice::Ptr inDevice,
                 AudioDevice::Ptr outDevice);
    ~VMRAudioPump();
    VMRAudioPump(const VMRAudioPump&) = delete;
    VMRAudioPump& operator=(const VMRAudioPump&) = delete;

    // Shuts both callbacks down and removes them; waits at most 2 s for both to acknowledge.
    // Harmless when repeated.
    void stop();

    int32_t queuedFrameCount() const;
    int32_t targetBufferSize() const { return latency_ + latency_ / 2; }
    // How late the input may come (frames past what it delivered) before the renders stop
    // waiting for it and align the time lines again: half a second.
    int64_t lateInputTolerance() const { return int64_t(inputSampleRate_ > 0 ? inputSampleRate_ / 2 : 24000); }
    int32_t latency() const { return latency_; }
    int32_t minimumQueueSize() const { return minimumQueueSize_; }
    double inputSampleRate() const { return inputSampleRate_; }
    double outputSampleRate() const { return outputSampleRate_; }
    uint32_t maxFrameCount() const { return totalBufferFrames_; }
    uint32_t queueSizeInFrames() const { return totalBufferFrames_; }
    AudioBufferList* inputBufferList() const { return inputBufferList_; }
    uint64_t inputIOProcCounter() const { return inputIOProcCounter_; }
    uint64_t outputIOProcCounter() const { return outputIOProcCounter_; }
    AudioStatus lastAURenderFailureCode() const { return lastAURenderFailureCode_; }
    // The input device's sample time just past the last frames a render fetched; -1 while the
    // renders are silent (before the time lines are aligned, or after a failed fetch).
    int64_t lastFetchEnd() const { return lastFetchEnd_.load(std::memory_order_acquire); }
    // The renders read by time (the ring has held the queue since the time lines were aligned).
    bool primed() const { return primed_.load(std::memory_order_acquire); }
    // The next renders play `frames` of silence and read on where they were, so that the queue
    // grows by that much and nothing the input delivered is left out (the output's I/O thread).
    void holdBack(int64_t frames)
    {
        if (!holdBackEnded_.load(std::memory_order_acquire))
            holdBack_.store(std::max<int64_t>(0, frames), std::memory_order_release);
    }
    // No more silence held back from here on, also none asked for already: what the pipe
    // delivers is being recorded at its place (any thread).
    void endHoldBack()
    {
        holdBackEnded_.store(true, std::memory_order_release);
        holdBack_.store(0, std::memory_order_release);
    }
    void setLastAURenderFailureCode(AudioStatus code) { lastAURenderFailureCode_ = code; }

    // The figures the pump derives from the devices' safety offsets and buffer sizes.
    static int32_t latencyFor(uint32_t inSafety, uint32_t inBuffer, uint32_t outSafety, uint32_t outBuffer);
    static int32_t minimumQueueSizeFor(uint32_t inBuffer, uint32_t outBuffer);

    void computeLatency();
    void resetTimestampOffsets();
    void allocateInputAudioBuffer(const AudioStreamBasicDescription& format, uint32_t frames);
    void deallocateInputAudioBuffer();

    QString srcName() const { return srcName_; }
    QString destName() const { return destName_; }
    QString inputDeviceSampleRateName() const { return inputDeviceSampleRateName_; }
    QString pullFromBufferName() const { return pullFromBufferName_; }
    QString framesPushedName() const { return framesPushedName_; }
    QString framesPulledName() const { return framesPulledName_; }
    AudioDevice::Ptr inDevice() const { return inDevice_; }
    AudioDevice::Ptr outDevice() const { return outDevice_; }

    AudioStatus bufferContentFromInput(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, uint32_t bus,
                                       uint32_t frames, AudioBufferList* data);
    AudioStatus pullDataFromBuffer(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, uint32_t bus,
                                   uint32_t frames, AudioBufferList* data);
    static AudioStatus BufferContentFromInput(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                              uint32_t bus, uint32_t frames, AudioBufferList* data);
    static AudioStatus PullDataFromBuffer(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                          uint32_t bus, uint32_t frames, AudioBufferList* data);

    QString description() const;

private:
    static void silence(AudioBufferList* data, uint32_t frames);

    std::shared_ptr<VMRAUHal> inputUnit_;
    std::shared_ptr<VMRAUClass> toAU_;
    std::recursive_mutex pullRenderLock_; // input callback
    std::recursive_mutex pushRenderLock_; // render callback
    uint32_t numInputChannels_ = 0;
    uint32_t totalBufferFrames_ = 0;
    uint32_t inputBufferFrames_ = 0;
    QString srcName_, destName_;
    int32_t minimumQueueSize_ = 0;
    std::atomic<bool> stopping_{false};
    AudioDevice::Ptr inDevice_, outDevice_;
    double inputSampleRate_ = 0, outputSampleRate_ = 0;
    std::atomic<uint64_t> inputIOProcCounter_{0}, outputIOProcCounter_{0};
    std::atomic<double> firstInputSampleTime_{-1}, firstRenderSampleTime_{-1};
    double lastInputTimestamp_ = -1;
    int32_t latency_ = 0;
    std::atomic<int64_t> delta_{0};
    std::atomic<int64_t> lastInputFrames_{0};
    uint64_t inputBlocksAtLastRender_ = 0; // the renders' own
    int64_t framesRenderedSinceInput_ = 0; // the renders' own
    bool refilling_ = false;               // the renders' own
    std::atomic<int64_t> holdBack_{0};
    std::atomic<bool> holdBackEnded_{false};
    // The ring has held targetBufferSize() frames since the time lines were aligned: from then
    // on a render reads by time, and only a failed fetch starts the alignment again.
    std::atomic<bool> primed_{false};
    std::atomic<int64_t> lastFetchEnd_{-1};
    std::unique_ptr<VMRRingBuffer> circularBuffer_;
    AudioBufferList* inputBufferList_ = nullptr;
    std::atomic<bool> pullHasBeenShutDown_{false}, pullIsShuttingDown_{false};
    std::atomic<bool> pushHasBeenShutDown_{false}, pushIsShuttingDown_{false};
    bool stopped_ = false;
    QString inputDeviceSampleRateName_, pullFromBufferName_, framesPushedName_, framesPulledName_;
    AudioStatus lastAURenderFailureCode_ = 0;
};
