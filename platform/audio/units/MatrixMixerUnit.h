#pragma once
// The matrix mixer: every input channel (over all input buses) reaches every output channel (over
// all output buses) through a crosspoint gain; each input channel, each output channel and the
// whole matrix have a volume, and each bus can be switched off. Starts with every gain at 0 and
// every bus on.
//
// Parameters (kMatrixMixerParam_Volume): global scope element (in << 16 | out) a crosspoint,
// global element 0xFFFFFFFF the master; input scope element = input channel; output scope element
// = output channel. kMatrixMixerParam_Enable on the input or output scope, element = bus.
// Properties besides the base ones: kAudioUnitProperty_MatrixDimensions (two counts),
// kAudioUnitProperty_MatrixLevels ((in + 1) x (out + 1) floats, row i: the crosspoints of input i
// and its volume; last row: the output volumes and the master), kAudioUnitProperty_MeteringMode.
// Bus counts and formats may change until initialize().

#include "AudioUnit.h"

class MatrixMixerUnit : public AudioUnit {
public:
    MatrixMixerUnit();

    AudioStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                            uint32_t* ioSize) override;
    AudioStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                            const void* data, uint32_t size) override;
    AudioStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                             AudioUnitParameterValue* value) override;
    AudioStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                             AudioUnitParameterValue value) override;

    uint32_t inputChannels() const { return inChannels_; }
    uint32_t outputChannels() const { return outChannels_; }

protected:
    AudioStatus renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp, uint32_t bus,
                             uint32_t frames, AudioBufferList* ioData) override;
    bool elementCountSettable(AudioUnitScope) const override { return true; }
    void formatsChanged() override;

private:
    std::atomic<float>* gain(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element);

    uint32_t inChannels_ = 0;
    uint32_t outChannels_ = 0;
    std::unique_ptr<std::atomic<float>[]> crosspoints_; // inChannels_ x outChannels_
    std::unique_ptr<std::atomic<float>[]> inputVolumes_;
    std::unique_ptr<std::atomic<float>[]> outputVolumes_;
    std::unique_ptr<std::atomic<float>[]> inputEnables_;  // per bus
    std::unique_ptr<std::atomic<float>[]> outputEnables_; // per bus
    std::atomic<float> master_{0.0f};
    uint32_t meteringMode_ = 0;
};
