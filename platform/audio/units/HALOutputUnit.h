#pragma once
// The unit bound to one device (kAudioOutputUnitProperty_CurrentDevice): it records from the
// device's input (kAudioOutputUnitProperty_EnableIO on the input scope, element 1) or plays to its
// output (EnableIO on the output scope, element 0; on at creation), through a stream of the audio
// backend. Elements as the engine knows them: input scope 0 = what the application plays,
// output scope 1 = what the application records; input scope 1 and output scope 0 are the
// device's side (read only, set from the device). kAudioDevicePropertyBufferFrameSize answers the
// figure the stream was granted once it is open (asked for before). The default-output kind binds
// to the default output device at initialize when no device was set.
//
// Recording: on each block of the stream, the input callback (SetInputCallback) is called with
// bus 1 and the block's frames; inside it the application renders bus 1 to fetch them.
// Playing: on each block the unit renders itself (render notifications included), pulling input
// element 0. Both on the stream's I/O thread, allocation-free.
//
// initialize() opens the stream (stopped), start()/stop() run it, uninitialize() closes it.

#include "AudioStream.h"
#include "AudioUnit.h"

class AudioBackend;

class HALOutputUnit : public AudioUnit, private AudioStreamClient {
public:
    explicit HALOutputUnit(bool defaultOutput = false, std::shared_ptr<AudioBackend> backend = nullptr);
    ~HALOutputUnit() override;

    AudioStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                            uint32_t* ioSize) override;
    AudioStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                            const void* data, uint32_t size) override;
    AudioStatus start() override;
    AudioStatus stop() override;
    bool isRunning() const override;

    AudioDeviceID device() const { return device_; }
    // The open stream (nullptr before initialize), for the device's figures and clock.
    AudioStream* stream() const { return stream_.get(); }
    // Why the last initialize or start failed; empty after success.
    QString lastError() const { return lastError_; }

protected:
    AudioStatus renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp, uint32_t bus,
                             uint32_t frames, AudioBufferList* ioData) override;
    AudioStatus initializeUnit() override;
    void uninitializeUnit() override;
    AudioStatus validateFormat(AudioUnitScope scope, AudioUnitElement element,
                               const AudioStreamBasicDescription& format) override;

private:
    void streamDidRecord(const float* samples, uint32_t frames, const AudioTimeStamp& time) override;
    void streamWillPlay(float* samples, uint32_t frames, const AudioTimeStamp& time) override;
    AudioStatus bindDevice(AudioDeviceID device);
    std::shared_ptr<AudioBackend> backend();

    bool defaultOutput_;
    std::shared_ptr<AudioBackend> backend_;
    AudioDeviceID device_ = 0;
    bool inputEnabled_ = false;
    bool outputEnabled_ = true;
    uint32_t requestedBufferFrames_ = 512;
    AURenderCallbackStruct inputCallback_;
    std::atomic<AURenderCallback> inputProc_{nullptr};
    std::atomic<void*> inputRefCon_{nullptr};
    std::unique_ptr<AudioStream> stream_;
    QString lastError_;
    // Deinterleaved block of the stream in flight (recording) or being rendered (playing).
    std::vector<float> block_;
    std::unique_ptr<unsigned char[]> blockListStorage_;
    AudioBufferList* blockList_ = nullptr;
    uint32_t blockFrames_ = 0;
};
