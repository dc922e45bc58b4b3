#pragma once
// The splitter: one input, two outputs that each carry the input unchanged. The input is pulled
// once per render cycle (per sample time) and handed to both outputs.

#include "AudioUnit.h"

class SplitterUnit : public AudioUnit {
public:
    SplitterUnit();

protected:
    AudioStatus renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp, uint32_t bus,
                             uint32_t frames, AudioBufferList* ioData) override;
    void formatsChanged() override;

private:
    AudioBufferList* last_ = nullptr;
    double lastSampleTime_ = -1;
    uint32_t lastFrames_ = 0;
    AudioStatus lastStatus_ = kAudioNoError;
};
