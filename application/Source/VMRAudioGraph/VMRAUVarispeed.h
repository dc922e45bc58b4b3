#pragma once
// The varispeed converter whose playback rate the pipe's drift correction adjusts (parameter 0).
// Formats are kept while it runs. setRate() may be called on the output device's I/O thread: one
// parameter read and one write, no lock, no allocation.

#include "VMRAUClass.h"

class VMRAUVarispeed : public VMRAUClass {
public:
    static constexpr AudioComponentDescription kDescription{kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed,
                                                            kAudioUnitManufacturer_Apple, 0, 0};

    explicit VMRAUVarispeed(std::shared_ptr<VMRAUGraph> graph); // in-graph
    VMRAUVarispeed();                                          // stand-alone

    // Nothing when the rate is the current one or there is no unit; failures are logged.
    virtual void setRate(double rate);
    // 1.0 when the read fails.
    virtual double rate() const;
    // Input frames pulled and not yet played out (I/O thread or any); 0 when the read fails.
    double bufferedInputFrames() const;

    void setOutputAudioFormat(const AudioStreamBasicDescription& format) override;
    void setInputAudioFormat(const AudioStreamBasicDescription& format) override;
    using VMRAUClass::setInputAudioFormat;
    using VMRAUClass::setOutputAudioFormat;

protected:
    VMRAUVarispeed(std::shared_ptr<VMRAUGraph> graph, const AudioComponentDescription& description);
    explicit VMRAUVarispeed(const AudioComponentDescription& description);
    // Parameter write with the given failure text ("... %2.2f, err: %ld").
    void setParameterLogged(AudioUnitParameterID id, double value, const char* failure);
    double parameterOr1(AudioUnitParameterID id) const;
};
