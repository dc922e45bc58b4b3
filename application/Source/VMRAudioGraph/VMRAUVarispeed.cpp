/*
 * Controls the playback rate of a converter unit and keeps its formats from changing while it
 * runs. Parameter access goes through parameterOr1() and setParameterLogged(), which absorb
 * failures instead of raising them. A derived converter passes its own description to the
 * protected constructors and reuses both helpers.
 */
#include "VMRAUVarispeed.h"

#include "Log.h"

VMRAUVarispeed::VMRAUVarispeed(std::shared_ptr<VMRAUGraph> graph) : VMRAUVarispeed(std::move(graph), kDescription) {}

VMRAUVarispeed::VMRAUVarispeed() : VMRAUVarispeed(kDescription) {}

VMRAUVarispeed::VMRAUVarispeed(std::shared_ptr<VMRAUGraph> graph, const AudioComponentDescription& description)
    : VMRAUClass(std::move(graph), description)
{
    setRate(1.0); // the unit appears only at instantiation; the unit's own start value is 1.0
}

VMRAUVarispeed::VMRAUVarispeed(const AudioComponentDescription& description) : VMRAUClass(description)
{
    // A virtual call made in a constructor reaches this class's setRate(), not an override in a
    // derived class.
    setRate(1.0);
}

double VMRAUVarispeed::parameterOr1(AudioUnitParameterID id) const
{
    AudioUnitParameterValue v = 1.0f;
    if (!audioUnit() || audioUnit()->getParameter(id, kAudioUnitScope_Global, 0, &v) != kAudioNoError)
        return 1.0;
    return double(v);
}

void VMRAUVarispeed::setParameterLogged(AudioUnitParameterID id, double value, const char* failure)
{
    if (!isValid())
        return;
    // A status other than 0 is a failure. The text must take a double and then a long, in that
    // order.
    if (const AudioStatus s = audioUnit()->setParameter(id, kAudioUnitScope_Global, 0, AudioUnitParameterValue(value)))
        VMR_LOG_ERROR(Application, failure, value, long(s));
}

void VMRAUVarispeed::setRate(double rate)
{
    if (!isValid() || rate == this->rate())
        return;
    setParameterLogged(kVarispeedParam_PlaybackRate, rate, "Unable to change the playback rate to %2.2f, err: %ld");
}

double VMRAUVarispeed::rate() const
{
    return parameterOr1(kVarispeedParam_PlaybackRate);
}

double VMRAUVarispeed::bufferedInputFrames() const
{
    AudioUnitParameterValue v = 0;
    if (!audioUnit() || audioUnit()->getParameter(kVarispeedParam_BufferedInputFrames, kAudioUnitScope_Global, 0, &v) != kAudioNoError)
        return 0;
    return double(v);
}

void VMRAUVarispeed::setOutputAudioFormat(const AudioStreamBasicDescription& format)
{
    // The caller is not told: the method returns normally with the old format still in force, so
    // formats have to be set before the unit starts.
    if (isAudioUnitRunning()) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Skipping set of output format on the AU - it's running");
        return;
    }
    VMRAUClass::setOutputAudioFormat(format, 0);
}

void VMRAUVarispeed::setInputAudioFormat(const AudioStreamBasicDescription& format)
{
    if (isAudioUnitRunning()) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Skipping set of input format on the AU - it's running");
        return;
    }
    VMRAUClass::setInputAudioFormat(format, 0);
}
