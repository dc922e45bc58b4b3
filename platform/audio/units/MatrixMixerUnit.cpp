/*
 * Mixes all input buses into the requested output bus through a matrix of gains, one per pair of
 * input and output channel. formatsChanged sizes the gain arrays from the current stream formats,
 * and gain() maps a parameter address to its slot for getParameter and setParameter. renderOutput
 * reads the same slots while it pulls the inputs and adds them up. The slots are atomics, so a
 * level can be changed during rendering without a lock. Channels are numbered across all buses of
 * a side, while enables are per bus.
 */
#include "MatrixMixerUnit.h"

#include <cstring>
#include <vector>

namespace {
// Atomics cannot be copied, so each slot is stored on its own. At least one slot is made, even for
// n = 0.
template <typename T>
std::unique_ptr<std::atomic<float>[]> filled(T n, float v)
{
    std::unique_ptr<std::atomic<float>[]> a(new std::atomic<float>[n ? n : 1]);
    for (T i = 0; i < (n ? n : 1); ++i)
        a[i].store(v);
    return a;
}
} // namespace

MatrixMixerUnit::MatrixMixerUnit()
    : AudioUnit({kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, kAudioUnitManufacturer_Apple, 0, 0}, 1, 1)
{
    // Makes the gain arrays for the starting one-by-one element setup, so that parameter calls
    // have slots to work on at once.
    formatsChanged();
}

// Replaces every array, so earlier settings are lost: crosspoints and volumes return to 0 and
// enables to 1, while master_ is kept. Levels must therefore be set after the formats, and nothing
// is heard until they are. It must not overlap a render, which reads these arrays.
void MatrixMixerUnit::formatsChanged()
{
    inChannels_ = 0;
    for (uint32_t e = 0; e < elementCount(kAudioUnitScope_Input); ++e)
        inChannels_ += format(kAudioUnitScope_Input, e).mChannelsPerFrame;
    outChannels_ = 0;
    for (uint32_t e = 0; e < elementCount(kAudioUnitScope_Output); ++e)
        outChannels_ += format(kAudioUnitScope_Output, e).mChannelsPerFrame;
    crosspoints_ = filled(size_t(inChannels_) * outChannels_, 0.0f);
    inputVolumes_ = filled(inChannels_, 0.0f);
    outputVolumes_ = filled(outChannels_, 0.0f);
    inputEnables_ = filled(elementCount(kAudioUnitScope_Input), 1.0f);
    outputEnables_ = filled(elementCount(kAudioUnitScope_Output), 1.0f);
}

std::atomic<float>* MatrixMixerUnit::gain(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element)
{
    if (id == kMatrixMixerParam_Volume) {
        switch (scope) {
        case kAudioUnitScope_Global: {
            // Tested before decoding, since the master element would otherwise read as input 65535
            // and output 65535.
            if (element == kMatrixMixerMasterElement)
                return &master_;
            // The input channel sits in the high 16 bits and the output channel in the low 16.
            // 0x00010003 is input 1 to output 3; with 4 output channels that is slot 1 * 4 + 3 =
            // 7.
            const uint32_t in = element >> 16, out = element & 0xFFFF;
            if (in >= inChannels_ || out >= outChannels_)
                return nullptr;
            return &crosspoints_[size_t(in) * outChannels_ + out];
        }
        // Volumes are addressed by channel, counted across buses, but enables below by bus. Two
        // stereo input buses take volume elements 0 to 3 and enable elements 0 and 1.
        case kAudioUnitScope_Input:
            return element < inChannels_ ? &inputVolumes_[element] : nullptr;
        case kAudioUnitScope_Output:
            return element < outChannels_ ? &outputVolumes_[element] : nullptr;
        default:
            return nullptr;
        }
    }
    if (id == kMatrixMixerParam_Enable) {
        if (scope == kAudioUnitScope_Input && element < elementCount(scope))
            return &inputEnables_[element];
        if (scope == kAudioUnitScope_Output && element < elementCount(scope))
            return &outputEnables_[element];
    }
    return nullptr;
}

AudioStatus MatrixMixerUnit::getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                          AudioUnitParameterValue* value)
{
    // gain() answers null for an unknown parameter as well, so this check is what separates a bad
    // parameter from a bad element. A scope without slots is reported as a bad element.
    if (id != kMatrixMixerParam_Volume && id != kMatrixMixerParam_Enable)
        return kAudioUnitErr_InvalidParameter;
    std::atomic<float>* g = gain(id, scope, element);
    if (!g)
        return kAudioUnitErr_InvalidElement;
    if (value)
        *value = g->load(std::memory_order_relaxed);
    return kAudioNoError;
}

AudioStatus MatrixMixerUnit::setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                                          AudioUnitParameterValue value)
{
    if (id != kMatrixMixerParam_Volume && id != kMatrixMixerParam_Enable)
        return kAudioUnitErr_InvalidParameter;
    std::atomic<float>* g = gain(id, scope, element);
    if (!g)
        return kAudioUnitErr_InvalidElement;
    if (!(value == value)) // a non-number would poison every sample it touches
        return kAudioUnitErr_InvalidPropertyValue;
    // Relaxed order is enough because each gain stands alone. Several gains set in a row may take
    // effect in different render slices. Values are not clamped.
    g->store(value, std::memory_order_relaxed);
    return kAudioNoError;
}

AudioStatus MatrixMixerUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                         void* data, uint32_t* ioSize)
{
    if (id == kAudioUnitProperty_MatrixDimensions || id == kAudioUnitProperty_MeteringMode) {
        if (!ioSize)
            return kAudioUnitErr_InvalidPropertyValue;
        const uint32_t dims[2] = {inChannels_, outChannels_};
        const uint32_t size = id == kAudioUnitProperty_MeteringMode ? 4 : 8;
        if (data) {
            if (*ioSize < size)
                return kAudioUnitErr_InvalidPropertyValue;
            std::memcpy(data, id == kAudioUnitProperty_MeteringMode ? &meteringMode_ : dims, size);
        }
        *ioSize = size;
        return kAudioNoError;
    }
    if (id == kAudioUnitProperty_MatrixLevels) {
        if (!ioSize)
            return kAudioUnitErr_InvalidPropertyValue;
        // One extra column holds the input volumes and one extra row the output volumes, with the
        // master in the corner. For 2 inputs and 3 outputs the table is 3 rows of 4 floats, 48
        // bytes: input volumes at 3 and 7, output volumes at 8 to 10, master at 11.
        const uint32_t cols = outChannels_ + 1;
        const uint32_t size = (inChannels_ + 1) * cols * 4;
        if (data) {
            if (*ioSize < size)
                return kAudioUnitErr_InvalidPropertyValue;
            auto* f = static_cast<float*>(data);
            for (uint32_t i = 0; i < inChannels_; ++i) {
                for (uint32_t o = 0; o < outChannels_; ++o)
                    f[i * cols + o] = crosspoints_[size_t(i) * outChannels_ + o].load();
                f[i * cols + outChannels_] = inputVolumes_[i].load();
            }
            for (uint32_t o = 0; o < outChannels_; ++o)
                f[inChannels_ * cols + o] = outputVolumes_[o].load();
            f[inChannels_ * cols + outChannels_] = master_.load();
        }
        *ioSize = size;
        return kAudioNoError;
    }
    return AudioUnit::getProperty(id, scope, element, data, ioSize);
}

AudioStatus MatrixMixerUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                         const void* data, uint32_t size)
{
    if (id == kAudioUnitProperty_MeteringMode) {
        if (!data || size < 4)
            return kAudioUnitErr_InvalidPropertyValue;
        std::memcpy(&meteringMode_, data, 4);
        return kAudioNoError;
    }
    // Both are read-only views; gains change through setParameter and dimensions through the
    // stream formats.
    if (id == kAudioUnitProperty_MatrixDimensions || id == kAudioUnitProperty_MatrixLevels)
        return kAudioUnitErr_PropertyNotWritable;
    return AudioUnit::setProperty(id, scope, element, data, size);
}

AudioStatus MatrixMixerUnit::renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp,
                                          uint32_t bus, uint32_t frames, AudioBufferList* ioData)
{
    // Turns a channel of this bus into its number across all buses: after a stereo bus 0, channel
    // 0 of bus 1 is output channel 2.
    uint32_t firstOut = 0;
    for (uint32_t b = 0; b < bus; ++b)
        firstOut += format(kAudioUnitScope_Output, b).mChannelsPerFrame;
    const uint32_t outCount = format(kAudioUnitScope_Output, bus).mChannelsPerFrame;
    if (ioData->mNumberBuffers < outCount)
        return kAudioUnitErr_FormatNotSupported;
    // The caller must bring memory for each channel of the bus; unlike a null buffer on a device
    // unit's recording bus, none is lent here.
    for (uint32_t o = 0; o < outCount; ++o)
        if (!ioData->mBuffers[o].mData || ioData->mBuffers[o].mDataByteSize < frames * 4)
            return kAudioUnitErr_InvalidPropertyValue;
    // Inputs are added into the buffers below, so they have to start at zero.
    silence(ioData, frames);
    for (uint32_t o = 0; o < outCount; ++o)
        ioData->mBuffers[o].mDataByteSize = frames * 4;

    const bool outOn = outputEnables_[bus].load(std::memory_order_relaxed) != 0.0f;
    const float master = master_.load(std::memory_order_relaxed);
    AudioStatus result = kAudioNoError;
    uint32_t firstIn = 0;
    for (uint32_t e = 0; e < elementCount(kAudioUnitScope_Input); ++e) {
        const uint32_t inCount = format(kAudioUnitScope_Input, e).mChannelsPerFrame;
        const bool inOn = inputEnables_[e].load(std::memory_order_relaxed) != 0.0f;
        // A disabled input is not pulled at all, so its source does not advance. firstIn must
        // still move past its channels on every early exit, or later buses would use the wrong
        // volumes and crosspoints.
        if (!hasInputSource(e) || !inOn) {
            firstIn += inCount;
            continue;
        }
        AudioBufferList* in = nullptr;
        // One failing input does not stop the mix: the others are still added, and the last
        // failure is the status returned.
        if (const AudioStatus s = pullInput(e, ioActionFlags, timeStamp, frames, &in)) {
            result = s;
            firstIn += inCount;
            continue;
        }
        // Checked after the pull, so the sources of enabled inputs keep running while this output
        // bus is off.
        if (!outOn) {
            firstIn += inCount;
            continue;
        }
        for (uint32_t i = 0; i < inCount && i < in->mNumberBuffers; ++i) {
            const float* src = static_cast<const float*>(in->mBuffers[i].mData);
            // An input that delivered fewer frames adds only those; the rest of the slice keeps
            // what the other inputs put there.
            const uint32_t n = std::min(frames, in->mBuffers[i].mDataByteSize / 4);
            const uint32_t ic = firstIn + i;
            const float inVol = inputVolumes_[ic].load(std::memory_order_relaxed);
            for (uint32_t o = 0; o < outCount; ++o) {
                const uint32_t oc = firstOut + o;
                // The four gains multiply: master 1, output 0.5, input 0.8 and crosspoint 0.5 give
                // 0.2. A zero in any of them mutes the pair, which is then skipped.
                const float g = master * outputVolumes_[oc].load(std::memory_order_relaxed) * inVol
                                * crosspoints_[size_t(ic) * outChannels_ + oc].load(std::memory_order_relaxed);
                if (g == 0.0f || !src)
                    continue;
                float* dst = static_cast<float*>(ioData->mBuffers[o].mData);
                for (uint32_t f = 0; f < n; ++f)
                    dst[f] += g * src[f];
            }
        }
        firstIn += inCount;
    }
    // The pulls share these flags, so a silent input may have set the silence mark, which does not
    // speak for the whole mix.
    if (ioActionFlags)
        *ioActionFlags &= ~kAudioUnitRenderAction_OutputIsSilence;
    return result;
}
