#pragma once
// Varispeed: plays its input faster or slower (parameter kVarispeedParam_PlaybackRate, 0.25..4,
// 1.0 at creation) and converts between the input and the output sample rate: near and above a
// ratio of 1 (output frames per input frame) by NearUnitySinc, below it on libsamplerate.
// A rate above 1 consumes input faster than real time, so the pitch rises with it. Input and
// output carry the same channels. The input is pulled in slices of kInputSlice frames, stamped with
// the count of input frames pulled so far; kVarispeedParam_BufferedInputFrames reads how many of
// them are still to be played.
//
// TimePitchUnit: the same rate parameter (kTimePitchParam_Rate) and a pitch parameter
// (kTimePitchParam_Pitch) that takes only 1.0: this layer has no pitch shifter, and a pitch it
// cannot make is refused rather than ignored.

#include "AudioUnit.h"
#include "NearUnitySinc.h"

struct SRC_STATE_tag;

class VarispeedUnit : public AudioUnit {
public:
    VarispeedUnit();
    ~VarispeedUnit() override;

    AudioStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                             AudioUnitParameterValue* value) override;
    AudioStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                             AudioUnitParameterValue value) override;

    static constexpr uint32_t kInputSlice = 256;

protected:
    explicit VarispeedUnit(uint32_t subType);
    AudioStatus renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp, uint32_t bus,
                             uint32_t frames, AudioBufferList* ioData) override;
    AudioStatus initializeUnit() override;
    void uninitializeUnit() override;

private:
    static long supplyInput(void* self, float** data);
    // Pulls the next kInputSlice input frames: planar into `planes`, or interleaved when
    // `planes` is null.
    void pullSlice(float* const* planes, float* interleaved);

    std::atomic<float> rate_{1.0f};
    SRC_STATE_tag* converter_ = nullptr;
    NearUnitySinc nearUnity_;
    bool onLibsamplerate_ = false; // which converter holds the stream
    uint32_t channels_ = 0;
    std::unique_ptr<float[]> interleavedIn_;
    std::unique_ptr<float[]> interleavedOut_;
    double inputSampleTime_ = 0;
    double consumedInput_ = 0;
    std::atomic<double> bufferedInput_{0};
    // The render in progress, for the converter's input callback.
    AudioUnitRenderActionFlags* renderFlags_ = nullptr;
    const AudioTimeStamp* renderTimeStamp_ = nullptr;
    AudioStatus inputStatus_ = kAudioNoError;
};

class TimePitchUnit : public VarispeedUnit {
public:
    TimePitchUnit();
    AudioStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                             AudioUnitParameterValue* value) override;
    AudioStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                             AudioUnitParameterValue value) override;
};
