/*
 * Renders by turning the playback rate and the two sample rates into one conversion ratio, then
 * running one of two converters that fetch input on demand. Both fetch through pullSlice(), which
 * pulls from the unit's input and advances inputSampleTime_. renderOutput() leaves the flags, time
 * stamp and status of the current render in members, because the converters' callbacks cannot be
 * handed them. The converters and buffers exist only between initializeUnit() and
 * uninitializeUnit(). The pitch variant adds one fixed parameter and passes the rest on.
 */
#include "VarispeedUnit.h"

#include <samplerate.h>

#include <algorithm>
#include <cstring>

VarispeedUnit::VarispeedUnit() : VarispeedUnit(kAudioUnitSubType_Varispeed) {}

VarispeedUnit::VarispeedUnit(uint32_t subType)
    : AudioUnit({kAudioUnitType_FormatConverter, subType, kAudioUnitManufacturer_Apple, 0, 0}, 1, 1)
{
}

VarispeedUnit::~VarispeedUnit()
{
    // Called here because the base destructor can no longer reach this override, and the converter
    // would leak.
    uninitializeUnit();
}

AudioStatus VarispeedUnit::getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                        AudioUnitParameterValue* value)
{
    if (id != kVarispeedParam_PlaybackRate && id != kVarispeedParam_BufferedInputFrames)
        return kAudioUnitErr_InvalidParameter;
    if (scope != kAudioUnitScope_Global || element != 0)
        return kAudioUnitErr_InvalidElement;
    // A null value pointer is accepted, so a caller can just test whether the parameter exists.
    if (value)
        *value = id == kVarispeedParam_PlaybackRate ? rate_.load() : float(bufferedInput_.load());
    return kAudioNoError;
}

AudioStatus VarispeedUnit::setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                        AudioUnitParameterValue value)
{
    if (id != kVarispeedParam_PlaybackRate)
        return kAudioUnitErr_InvalidParameter;
    if (scope != kAudioUnitScope_Global || element != 0)
        return kAudioUnitErr_InvalidElement;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(value >= 0.25f && value <= 4.0f))
        return kAudioUnitErr_InvalidPropertyValue;
    rate_.store(value);
    return kAudioNoError;
}

AudioStatus VarispeedUnit::initializeUnit()
{
    const AudioStreamBasicDescription in = format(kAudioUnitScope_Input, 0);
    const AudioStreamBasicDescription out = format(kAudioUnitScope_Output, 0);
    // Channels are carried one to one and never mixed, so the counts must match.
    if (in.mChannelsPerFrame != out.mChannelsPerFrame)
        return kAudioUnitErr_FormatNotSupported;
    channels_ = in.mChannelsPerFrame;
    int error = 0;
    // The fastest band-limited converter: clean enough for monitoring and recording, and cheap
    // enough for several channels on the I/O thread.
    converter_ = src_callback_new(&VarispeedUnit::supplyInput, SRC_SINC_FASTEST, int(channels_), &error, this);
    if (!converter_)
        return kAudioUnitErr_FailedInitialization;
    // A new object starts with an empty history, so nothing from an earlier initialization is
    // heard. Its room is reserved here for the largest render, to keep allocation off the I/O
    // thread.
    nearUnity_ = NearUnitySinc(channels_);
    nearUnity_.reserve(maximumFramesPerSlice(), kInputSlice);
    onLibsamplerate_ = false;
    interleavedIn_.reset(new float[size_t(kInputSlice) * channels_]());
    interleavedOut_.reset(new float[size_t(maximumFramesPerSlice()) * channels_]());
    inputSampleTime_ = 0;
    consumedInput_ = 0;
    bufferedInput_ = 0;
    return kAudioNoError;
}

void VarispeedUnit::uninitializeUnit()
{
    if (converter_)
        src_delete(converter_);
    // Cleared so that a second call, such as the destructor's after an explicit uninitialize,
    // deletes nothing twice.
    converter_ = nullptr;
    interleavedIn_.reset();
    interleavedOut_.reset();
}

// libsamplerate's input callback. It always reports a full slice, since pullSlice() pads with
// silence; a count of 0 would tell the library that the input has ended. The buffer stays valid
// until the next call overwrites it.
long VarispeedUnit::supplyInput(void* selfPtr, float** data)
{
    auto* self = static_cast<VarispeedUnit*>(selfPtr);
    self->pullSlice(nullptr, self->interleavedIn_.get());
    *data = self->interleavedIn_.get();
    return long(kInputSlice);
}

// Gets one slice in either layout. A failed pull is noted in inputStatus_ and replaced by silence,
// so the converter always receives kInputSlice frames and the stream's time keeps advancing.
void VarispeedUnit::pullSlice(float* const* planes, float* interleaved)
{
    AudioTimeStamp ts;
    ts.sampleTime = inputSampleTime_;
    ts.hostTime = renderTimeStamp_ ? renderTimeStamp_->hostTime : 0;
    ts.rateScalar = 1.0;
    ts.flags = kAudioTimeStampSampleTimeValid | (ts.hostTime ? kAudioTimeStampHostTimeValid : 0);
    AudioBufferList* list = nullptr;
    const AudioStatus s = pullInput(0, renderFlags_, &ts, kInputSlice, &list);
    if (s != kAudioNoError || !list)
        inputStatus_ = s;
    const uint32_t ch = channels_;
    for (uint32_t c = 0; c < ch; ++c) {
        const float* src = s == kAudioNoError && list && c < list->mNumberBuffers
                               ? static_cast<const float*>(list->mBuffers[c].mData)
                               : nullptr;
        // A short buffer is used as far as it goes: 800 bytes give 200 samples, and the other 56
        // are zeros.
        const uint32_t n = src ? std::min(kInputSlice, list->mBuffers[c].mDataByteSize / 4) : 0;
        if (planes) {
            if (n)
                std::memcpy(planes[c], src, sizeof(float) * n);
            std::fill(planes[c] + n, planes[c] + kInputSlice, 0.0f);
        } else {
            for (uint32_t f = 0; f < kInputSlice; ++f)
                interleaved[size_t(f) * ch + c] = f < n ? src[f] : 0.0f;
        }
    }
    inputSampleTime_ += kInputSlice;
}

AudioStatus VarispeedUnit::renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp,
                                        uint32_t, uint32_t frames, AudioBufferList* ioData)
{
    if (ioData->mNumberBuffers < channels_)
        return kAudioUnitErr_FormatNotSupported;
    const double inRate = format(kAudioUnitScope_Input, 0).mSampleRate;
    const double outRate = format(kAudioUnitScope_Output, 0).mSampleRate;
    // The rate is read once, so a change takes effect at the next render. From 44100 to 48000 Hz
    // at rate 1 the ratio is 1.088 and NearUnitySinc runs; at rate 2 it is 0.544 and libsamplerate
    // runs.
    const double ratio = outRate / (inRate * double(rate_.load(std::memory_order_relaxed)));
    renderFlags_ = ioActionFlags;
    renderTimeStamp_ = timeStamp;
    inputStatus_ = kAudioNoError;
    long done = 0;
    const bool libsamplerate = ratio < NearUnitySinc::kMinimumRatio;
    if (libsamplerate != onLibsamplerate_) {
        // A rate far from the last: the other converter starts afresh, and what this one still
        // held of the input is left out.
        if (libsamplerate)
            src_reset(converter_);
        else
            nearUnity_.reset();
        // Input pulled for the other converter counts as consumed, or the buffered count would
        // include frames that are never played.
        consumedInput_ = inputSampleTime_;
        onLibsamplerate_ = libsamplerate;
    }
    if (libsamplerate) {
        // A read may return fewer frames than asked for, so it is repeated from where it stopped;
        // 0 or a negative count ends the loop.
        while (done < long(frames)) {
            const long got = src_callback_read(converter_, ratio, long(frames) - done,
                                               interleavedOut_.get() + size_t(done) * channels_);
            if (got <= 0)
                break;
            done += got;
        }
    } else {
        nearUnity_.process(ratio, interleavedOut_.get(), frames, kInputSlice,
                           [this](float* const* planes, uint32_t) { pullSlice(planes, nullptr); });
        done = long(frames);
    }
    // Both pointers belong to the caller and must not outlive this render.
    renderFlags_ = nullptr;
    renderTimeStamp_ = nullptr;
    // Each output frame stands for 1 / ratio input frames: the converter itself adds no delay.
    consumedInput_ += double(done) / ratio;
    // A first render of 512 frames at ratio 1 needs input up to 32 frames past its last one, so
    // three slices (768 frames) are pulled and 256 remain buffered.
    bufferedInput_.store(std::max(0.0, inputSampleTime_ - consumedInput_), std::memory_order_relaxed);
    const float* src = interleavedOut_.get();
    for (uint32_t c = 0; c < channels_; ++c) {
        auto* dst = static_cast<float*>(ioData->mBuffers[c].mData);
        if (!dst)
            continue;
        for (uint32_t f = 0; f < frames; ++f)
            dst[f] = long(f) < done ? src[size_t(f) * channels_ + c] : 0.0f;
        ioData->mBuffers[c].mDataByteSize = frames * 4;
    }
    // Missing frames were filled with silence and are reported as an error. Otherwise the input's
    // own status is returned, even though the converter ran to the end.
    return done < long(frames) ? kAudioUnitErr_CannotDoInCurrentContext : inputStatus_;
}

TimePitchUnit::TimePitchUnit() : VarispeedUnit(kAudioUnitSubType_TimePitch) {}

// Pitch reads as the constant 1, as setParameter() takes no other value; other ids go to the base
// class.
AudioStatus TimePitchUnit::getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                        AudioUnitParameterValue* value)
{
    if (id == kTimePitchParam_Pitch) {
        if (scope != kAudioUnitScope_Global || element != 0)
            return kAudioUnitErr_InvalidElement;
        if (value)
            *value = 1.0f;
        return kAudioNoError;
    }
    return VarispeedUnit::getParameter(id, scope, element, value);
}

AudioStatus TimePitchUnit::setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                        AudioUnitParameterValue value)
{
    if (id == kTimePitchParam_Pitch) {
        if (scope != kAudioUnitScope_Global || element != 0)
            return kAudioUnitErr_InvalidElement;
        // Nothing is stored: exactly 1.0 succeeds without effect, and anything else, NaN included,
        // is refused.
        return value == 1.0f ? kAudioNoError : kAudioUnitErr_InvalidPropertyValue;
    }
    return VarispeedUnit::setParameter(id, scope, element, value);
}
