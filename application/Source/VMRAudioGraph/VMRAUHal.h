#pragma once
// The device unit bound to one AudioDevice, recording from it (input on, output off) or playing to
// it. On the recording unit, output bus 1 is the format in which recorded audio reaches the
// application. In a graph the unit is bound to its device when it is instantiated; the owner of a
// stand-alone unit calls setupAudioUnit() before audioUnitInitialize().

#include "VMRAUClass.h"

#include <memory>

class AudioDevice;

class VMRAUHal : public VMRAUClass {
public:
    static constexpr AudioComponentDescription kDescription{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                            kAudioUnitManufacturer_Apple, 0, 0};

    VMRAUHal(std::shared_ptr<VMRAUGraph> graph, std::shared_ptr<AudioDevice> device, bool forRecording);
    VMRAUHal(std::shared_ptr<AudioDevice> device, bool forRecording);
    ~VMRAUHal() override;

    void instantiateAudioUnit() override;
    void setupAudioUnit();
    void setOutputFormat(const AudioStreamBasicDescription& format, uint32_t bus);
    // The device's own current format on the unit's side (32-bit float, one buffer per channel,
    // at the device's rate); all zero for a side without streams. Raises "AUHAl".
    AudioStreamBasicDescription deviceAudioFormat();
    // Side code: 1 input, 0 output (2 "global", 255 "Wildcard").
    void describeStreams(uint32_t side);
    uint32_t bufferFrameSize();
    // The device's block, in frames, asked for when the unit is set up (0: the device's own).
    void setRequestedBufferFrames(uint32_t frames) { requestedBufferFrames_ = frames; }
    uint32_t sourceOutputNumber() const override { return 1; }

    bool forRecording() const { return forRecording_; }
    std::shared_ptr<AudioDevice> device() const { return device_; }
    void setDevice(std::shared_ptr<AudioDevice> device) { device_ = std::move(device); }

private:
    bool forRecording_;
    std::shared_ptr<AudioDevice> device_;
    uint32_t requestedBufferFrames_ = 0;
};
