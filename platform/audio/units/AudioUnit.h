#pragma once
// One audio unit: a processing block with input and output elements (buses), each with a stream
// format, pulled by whoever renders its outputs. Properties and parameters are addressed by
// number, scope and element, and every call answers a status (0 = done), as the audio engine's
// wrappers expect. Concrete units: HALOutputUnit (a device's record or playback stream),
// VarispeedUnit, TimePitchUnit, SplitterUnit, MatrixMixerUnit; AudioComponent makes them.
//
// Formats: 32-bit float, packed, one buffer per channel (the engine's only format inside pipes);
// others answer kAudioUnitErr_FormatNotSupported.
//
// Threads: set-up calls (properties, initialize, uninitialize, start, stop) come from one owner
// thread at a time. render() and everything it pulls run on the I/O thread of the output that
// drives the chain; it takes no lock and allocates nothing (buffers are made by initialize()).
// Parameters, render callbacks and render notifications may be changed while rendering, also
// from inside a callback.

#include "AudioUnitTypes.h"

#include <atomic>
#include <memory>
#include <vector>

class AudioUnit {
public:
    AudioUnit(const AudioComponentDescription& description, uint32_t inputElements, uint32_t outputElements);
    virtual ~AudioUnit();
    AudioUnit(const AudioUnit&) = delete;
    AudioUnit& operator=(const AudioUnit&) = delete;

    const AudioComponentDescription& componentDescription() const { return description_; }

    // ioSize: in, the room at data; out, the bytes written. A null data answers the size only.
    virtual AudioStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                    void* data, uint32_t* ioSize);
    virtual AudioStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                    const void* data, uint32_t size);
    virtual AudioStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                     AudioUnitParameterValue* value);
    virtual AudioStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                     AudioUnitParameterValue value);

    // Makes the buffers for the formats and maximum slice; formats and element counts are fixed
    // until uninitialize().
    AudioStatus initialize();
    AudioStatus uninitialize();
    bool isInitialized() const { return initialized_; }

    // Output units only (others: kAudioUnitErr_CannotDoInCurrentContext).
    virtual AudioStatus start();
    virtual AudioStatus stop();
    // Output units: their stream runs. Others: the graph that holds them runs.
    virtual bool isRunning() const { return runningInGraph_.load(); }
    void setRunningInGraph(bool running) { runningInGraph_.store(running); }

    // At most kMaxRenderNotifications at once; the same pair twice is stored once.
    AudioStatus addRenderNotify(AURenderCallback proc, void* refCon);
    AudioStatus removeRenderNotify(AURenderCallback proc, void* refCon);

    // I/O thread: renders `frames` of output element `bus` into ioData's buffers (one per channel
    // of that element's format, each at least frames x 4 bytes). Pre- and post-render
    // notifications run around it.
    AudioStatus render(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp, uint32_t bus,
                       uint32_t frames, AudioBufferList* ioData);

    uint32_t elementCount(AudioUnitScope scope) const;
    uint32_t maximumFramesPerSlice() const { return maxFrames_; }
    AudioStreamBasicDescription format(AudioUnitScope scope, AudioUnitElement element) const;

    static constexpr int kMaxRenderNotifications = 8;
    // A slice of 4096 frames is the most a stream of this layer hands over at once.
    static constexpr uint32_t kDefaultMaximumFramesPerSlice = 4096;

protected:
    // The unit's own work; formats are those of the elements.
    virtual AudioStatus renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp,
                                     uint32_t bus, uint32_t frames, AudioBufferList* ioData) = 0;
    virtual AudioStatus initializeUnit() { return kAudioNoError; }
    virtual void uninitializeUnit() {}
    // Whether this format may be set on the element; the default takes the canonical format.
    virtual AudioStatus validateFormat(AudioUnitScope scope, AudioUnitElement element,
                                       const AudioStreamBasicDescription& format);
    // Element counts are fixed unless a unit says otherwise.
    virtual bool elementCountSettable(AudioUnitScope) const { return false; }
    // Called after a format or element count changed (set-up thread).
    virtual void formatsChanged() {}

    // I/O thread: pulls `frames` of input element `element` from its render callback or its
    // connection into the element's own buffers; *list points at them afterwards.
    AudioStatus pullInput(AudioUnitElement element, AudioUnitRenderActionFlags* ioActionFlags,
                          const AudioTimeStamp* timeStamp, uint32_t frames, AudioBufferList** list);
    bool hasInputSource(AudioUnitElement element) const;
    // Zero-fills `frames` of every buffer of the list.
    static void silence(AudioBufferList* list, uint32_t frames);

private:
    struct InputSource {
        std::atomic<AURenderCallback> proc{nullptr};
        std::atomic<void*> refCon{nullptr};
        std::atomic<AudioUnit*> source{nullptr};
        std::atomic<uint32_t> sourceOutput{0};
    };
    struct InputBuffer {
        std::vector<float> samples;
        std::unique_ptr<unsigned char[]> listStorage;
        AudioBufferList* list = nullptr;
    };
    struct Notification {
        std::atomic<AURenderCallback> proc{nullptr};
        std::atomic<void*> refCon{nullptr};
    };
    std::vector<AudioStreamBasicDescription>& formats(AudioUnitScope scope);
    const std::vector<AudioStreamBasicDescription>& formats(AudioUnitScope scope) const;
    AudioStatus setElementCount(AudioUnitScope scope, uint32_t count);
    void notify(AudioUnitRenderActionFlags flags, const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                AudioBufferList* ioData);

    AudioComponentDescription description_;
    std::vector<AudioStreamBasicDescription> inputFormats_;
    std::vector<AudioStreamBasicDescription> outputFormats_;
    std::unique_ptr<InputSource[]> inputs_;
    std::vector<InputBuffer> inputBuffers_;
    Notification notifications_[kMaxRenderNotifications];
    uint32_t maxFrames_ = kDefaultMaximumFramesPerSlice;
    bool initialized_ = false;
    std::atomic<bool> runningInGraph_{false};
};
