/*
 * Implements what the units share: property access, set-up state, render notifications and the
 * pulling of input. Set-up calls store formats, sources and the maximum slice, and initialize()
 * turns these into input buffers before a unit may render. render() checks the request and calls
 * the unit's renderOutput(), which can fetch its input through pullInput(); that calls a render
 * callback or the render() of a connected unit, so one call at the end of a chain runs back
 * through it on the same thread. Sources and notifications are held in atomics because rendering
 * reads them while they may change.
 */
#include "AudioUnit.h"

#include <algorithm>
#include <cstring>

namespace {
// Answers a property read in the two steps callers use: with null data it reports only the size,
// otherwise it copies the value and sets the size to the bytes written. Room for 8 bytes is enough
// for a 4-byte value and comes back as 4; room for 2 is refused with nothing copied.
template <typename T>
AudioStatus readValue(const T& value, void* data, uint32_t* ioSize)
{
    if (!ioSize)
        return kAudioUnitErr_InvalidPropertyValue;
    if (!data) {
        *ioSize = sizeof(T);
        return kAudioNoError;
    }
    if (*ioSize < sizeof(T))
        return kAudioUnitErr_InvalidPropertyValue;
    std::memcpy(data, &value, sizeof(T));
    *ioSize = sizeof(T);
    return kAudioNoError;
}

// Copies a property value out of the caller's bytes. Too few bytes or null data leave *out
// untouched and return false; extra bytes are ignored. memcpy is used because the data pointer
// need not be aligned for T.
template <typename T>
bool takeValue(const void* data, uint32_t size, T* out)
{
    if (!data || size < sizeof(T))
        return false;
    std::memcpy(out, data, sizeof(T));
    return true;
}
} // namespace

// Elements start out as 44.1 kHz stereo in the canonical format. The source array has at least one
// entry, even for a unit without inputs.
AudioUnit::AudioUnit(const AudioComponentDescription& description, uint32_t inputElements, uint32_t outputElements)
    : description_(description)
    , inputFormats_(inputElements, canonicalAudioFormat(44100, 2))
    , outputFormats_(outputElements, canonicalAudioFormat(44100, 2))
    , inputs_(new InputSource[std::max<uint32_t>(inputElements, 1)])
{
}

AudioUnit::~AudioUnit() = default;

// Any scope other than input yields the output formats, global included, so callers must deal with
// the global scope before they index the result.
std::vector<AudioStreamBasicDescription>& AudioUnit::formats(AudioUnitScope scope)
{
    return scope == kAudioUnitScope_Input ? inputFormats_ : outputFormats_;
}

const std::vector<AudioStreamBasicDescription>& AudioUnit::formats(AudioUnitScope scope) const
{
    return scope == kAudioUnitScope_Input ? inputFormats_ : outputFormats_;
}

uint32_t AudioUnit::elementCount(AudioUnitScope scope) const
{
    if (scope == kAudioUnitScope_Global)
        return 1;
    return uint32_t(formats(scope).size());
}

// A global scope or an element out of range gives a zeroed format rather than an error, so callers
// can recognise it by its zero sample rate or channel count.
AudioStreamBasicDescription AudioUnit::format(AudioUnitScope scope, AudioUnitElement element) const
{
    if (scope == kAudioUnitScope_Global || element >= elementCount(scope))
        return {};
    return formats(scope)[element];
}

// Accepts 32-bit float linear PCM with separate channel buffers and 1 to 64 channels. The rate
// test is written as a negated comparison so that NaN is refused along with zero and negative
// rates.
AudioStatus AudioUnit::validateFormat(AudioUnitScope, AudioUnitElement, const AudioStreamBasicDescription& f)
{
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mFormatFlags & kAudioFormatFlagIsFloat)
        || !(f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) || f.mBitsPerChannel != 32 || f.mChannelsPerFrame == 0
        || f.mChannelsPerFrame > 64 || !(f.mSampleRate > 0))
        return kAudioUnitErr_FormatNotSupported;
    return kAudioNoError;
}

// Resizes one scope to between 1 and 64 elements. The order of the checks decides which error a
// caller sees: scope, then whether the unit allows it, then state, then range.
AudioStatus AudioUnit::setElementCount(AudioUnitScope scope, uint32_t count)
{
    if (scope == kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidScope;
    if (!elementCountSettable(scope))
        return kAudioUnitErr_PropertyNotWritable;
    if (initialized_)
        return kAudioUnitErr_Initialized;
    if (count == 0 || count > 64)
        return kAudioUnitErr_InvalidPropertyValue;
    auto& f = formats(scope);
    // Added elements copy the format of the last one: growing from 2 to 4 when element 1 is 48 kHz
    // mono makes elements 2 and 3 48 kHz mono as well. The copy is taken before resize() because
    // that may move the storage.
    const AudioStreamBasicDescription last = f.empty() ? canonicalAudioFormat(44100, 2) : f.back();
    f.resize(count, last);
    // Atomics can be neither copied nor moved, so the sources are made anew. Every render callback
    // and connection of the unit's inputs is lost and has to be set again after a change of count.
    if (scope == kAudioUnitScope_Input)
        inputs_.reset(new InputSource[count]);
    formatsChanged();
    return kAudioNoError;
}

AudioStatus AudioUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                                   uint32_t* ioSize)
{
    switch (id) {
    case kAudioUnitProperty_StreamFormat:
        // The global scope counts as having one element, so without this test element 0 would pass
        // the next check and read an output format.
        if (scope == kAudioUnitScope_Global)
            return kAudioUnitErr_InvalidScope;
        if (element >= elementCount(scope))
            return kAudioUnitErr_InvalidElement;
        return readValue(formats(scope)[element], data, ioSize);
    case kAudioUnitProperty_ElementCount:
        return readValue(elementCount(scope), data, ioSize);
    case kAudioUnitProperty_MaximumFramesPerSlice:
        return readValue(maxFrames_, data, ioSize);
    case kAudioOutputUnitProperty_IsRunning:
        return readValue(uint32_t(isRunning() ? 1 : 0), data, ioSize);
    case kAudioUnitProperty_SetRenderCallback: {
        if (scope != kAudioUnitScope_Input)
            return kAudioUnitErr_InvalidScope;
        if (element >= elementCount(scope))
            return kAudioUnitErr_InvalidElement;
        AURenderCallbackStruct cb{inputs_[element].proc.load(), inputs_[element].refCon.load()};
        return readValue(cb, data, ioSize);
    }
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

AudioStatus AudioUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                   const void* data, uint32_t size)
{
    switch (id) {
    case kAudioUnitProperty_StreamFormat: {
        if (scope == kAudioUnitScope_Global)
            return kAudioUnitErr_InvalidScope;
        if (element >= elementCount(scope))
            return kAudioUnitErr_InvalidElement;
        AudioStreamBasicDescription f;
        if (!takeValue(data, size, &f))
            return kAudioUnitErr_InvalidPropertyValue;
        // Setting the format already in place succeeds even on an initialized unit, so callers may
        // repeat their set-up; only a real change is refused in that state.
        if (f == formats(scope)[element])
            return kAudioNoError;
        if (initialized_)
            return kAudioUnitErr_Initialized;
        if (const AudioStatus s = validateFormat(scope, element, f))
            return s;
        formats(scope)[element] = f;
        // Called once the new format is stored, so a unit that overrides the hook reads the new
        // value from format().
        formatsChanged();
        return kAudioNoError;
    }
    case kAudioUnitProperty_ElementCount: {
        uint32_t n = 0;
        if (!takeValue(data, size, &n))
            return kAudioUnitErr_InvalidPropertyValue;
        // As with formats, asking for the present count succeeds even where the count is fixed or
        // the unit is initialized.
        if (n == elementCount(scope))
            return kAudioNoError;
        return setElementCount(scope, n);
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
        uint32_t n = 0;
        if (!takeValue(data, size, &n) || n == 0 || n > 65536)
            return kAudioUnitErr_InvalidPropertyValue;
        // initialize() sizes the input buffers by this value and pullInput() uses it as the
        // distance between channels, so it must not change while those buffers exist.
        if (initialized_)
            return kAudioUnitErr_Initialized;
        maxFrames_ = n;
        return kAudioNoError;
    }
    case kAudioUnitProperty_SetRenderCallback: {
        if (scope != kAudioUnitScope_Input)
            return kAudioUnitErr_InvalidScope;
        if (element >= elementCount(scope))
            return kAudioUnitErr_InvalidElement;
        AURenderCallbackStruct cb;
        if (data && !takeValue(data, size, &cb))
            return kAudioUnitErr_InvalidPropertyValue;
        InputSource& in = inputs_[element];
        // The procedure goes first, so that a render never sees a new refCon with an old procedure.
        in.proc.store(nullptr);
        in.refCon.store(cb.inputProcRefCon);
        in.proc.store(cb.inputProc);
        return kAudioNoError;
    }
    // The input is chosen by destInputNumber in the record; the element argument is not looked at.
    // A null source unit removes the connection, and its output number is then not checked.
    case kAudioUnitProperty_MakeConnection: {
        if (scope != kAudioUnitScope_Input)
            return kAudioUnitErr_InvalidScope;
        AudioUnitConnection c;
        if (!takeValue(data, size, &c))
            return kAudioUnitErr_InvalidPropertyValue;
        if (c.destInputNumber >= elementCount(kAudioUnitScope_Input))
            return kAudioUnitErr_InvalidElement;
        if (c.sourceAudioUnit == this)
            return kAUGraphErr_InvalidConnection;
        if (c.sourceAudioUnit && c.sourceOutputNumber >= c.sourceAudioUnit->elementCount(kAudioUnitScope_Output))
            return kAudioUnitErr_InvalidElement;
        InputSource& in = inputs_[c.destInputNumber];
        // The source is stored last, so a render that picks up the new unit also finds the output
        // number stored before it. The pointer is not owned: the source unit has to stay alive for
        // as long as this input may be pulled.
        in.source.store(nullptr);
        in.sourceOutput.store(c.sourceOutputNumber);
        in.source.store(c.sourceAudioUnit);
        return kAudioNoError;
    }
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

AudioStatus AudioUnit::getParameter(AudioUnitParameterID, AudioUnitScope, AudioUnitElement, AudioUnitParameterValue*)
{
    return kAudioUnitErr_InvalidParameter;
}

AudioStatus AudioUnit::setParameter(AudioUnitParameterID, AudioUnitScope, AudioUnitElement, AudioUnitParameterValue)
{
    return kAudioUnitErr_InvalidParameter;
}

// Allocates everything pullInput() needs, so that rendering does not have to. A second call does
// nothing.
AudioStatus AudioUnit::initialize()
{
    if (initialized_)
        return kAudioNoError;
    inputBuffers_.clear();
    inputBuffers_.resize(inputFormats_.size());
    for (size_t e = 0; e < inputFormats_.size(); ++e) {
        const uint32_t channels = inputFormats_[e].mChannelsPerFrame;
        InputBuffer& b = inputBuffers_[e];
        // One block holds all channels of the element, each with room for a full slice: 2 channels
        // at 4096 frames make 8192 floats, with channel 1 starting at index 4096.
        b.samples.assign(size_t(channels) * maxFrames_, 0.0f);
        // The list has a variable number of buffer entries, so it is laid out in zeroed raw bytes
        // sized for the channel count. Its sample pointers stay null until pullInput() fills them
        // in.
        b.listStorage.reset(new unsigned char[audioBufferListSize(channels)]());
        b.list = reinterpret_cast<AudioBufferList*>(b.listStorage.get());
        b.list->mNumberBuffers = channels;
    }
    // The unit's own set-up runs last and can rely on the input buffers. If it fails, they are
    // released and the unit stays uninitialized, so uninitialize() would do nothing and
    // initializeUnit() has to clean up after itself.
    if (const AudioStatus s = initializeUnit()) {
        inputBuffers_.clear();
        return s;
    }
    initialized_ = true;
    return kAudioNoError;
}

// Stops first, since the buffers freed below are the ones a render uses. For a unit that only runs
// as part of a graph, stop() answers an error that is ignored here, and clearing the flag is what
// ends its running state.
AudioStatus AudioUnit::uninitialize()
{
    if (!initialized_)
        return kAudioNoError;
    if (isRunning())
        stop();
    runningInGraph_.store(false);
    uninitializeUnit();
    initialized_ = false;
    inputBuffers_.clear();
    return kAudioNoError;
}

AudioStatus AudioUnit::start()
{
    return kAudioUnitErr_CannotDoInCurrentContext;
}

AudioStatus AudioUnit::stop()
{
    return kAudioUnitErr_CannotDoInCurrentContext;
}

// Looks through the slots for the same pair first, then takes the first free one. A slot is in use
// when its procedure is not null, which is why refCon is stored before the procedure claims the
// slot. If the exchange fails because another caller took the slot, the search goes on with the
// next; with all 8 in use an error is returned.
AudioStatus AudioUnit::addRenderNotify(AURenderCallback proc, void* refCon)
{
    if (!proc)
        return kAudioUnitErr_InvalidPropertyValue;
    for (auto& n : notifications_)
        if (n.proc.load() == proc && n.refCon.load() == refCon)
            return kAudioNoError;
    for (auto& n : notifications_) {
        AURenderCallback expected = nullptr;
        if (n.proc.load() == nullptr) {
            n.refCon.store(refCon);
            if (n.proc.compare_exchange_strong(expected, proc))
                return kAudioNoError;
        }
    }
    return kAudioUnitErr_CannotDoInCurrentContext;
}

// Clears only the procedure, which is what marks a slot as free; the refCon left behind is
// overwritten at the next use. Removing a pair that was not added also succeeds.
AudioStatus AudioUnit::removeRenderNotify(AURenderCallback proc, void* refCon)
{
    for (auto& n : notifications_) {
        if (n.proc.load() == proc && n.refCon.load() == refCon) {
            n.proc.store(nullptr);
            return kAudioNoError;
        }
    }
    return kAudioNoError;
}

void AudioUnit::notify(AudioUnitRenderActionFlags flags, const AudioTimeStamp* timeStamp, uint32_t bus,
                       uint32_t frames, AudioBufferList* ioData)
{
    for (auto& n : notifications_) {
        void* ref = n.refCon.load(std::memory_order_acquire);
        AURenderCallback proc = n.proc.load(std::memory_order_acquire);
        if (!proc)
            continue;
        // Each callback gets its own copy of the flags, so what one writes there reaches neither
        // the next callback nor the render.
        AudioUnitRenderActionFlags f = flags;
        proc(ref, &f, timeStamp, bus, frames, ioData);
    }
}

// Refuses a request before any callback runs if the unit is not initialized, the output does not
// exist, the slice is longer than the maximum or a needed pointer is null. After that both
// notifications run, the second one even when renderOutput() failed, so callbacks can count on the
// pair.
AudioStatus AudioUnit::render(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp, uint32_t bus,
                              uint32_t frames, AudioBufferList* ioData)
{
    if (!initialized_)
        return kAudioUnitErr_Uninitialized;
    if (bus >= outputFormats_.size())
        return kAudioUnitErr_InvalidElement;
    if (frames > maxFrames_)
        return kAudioUnitErr_TooManyFramesToProcess;
    if (!ioData || !timeStamp)
        return kAudioUnitErr_InvalidPropertyValue;
    // The unit works on a local copy, so renderOutput() gets a valid flags pointer even when the
    // caller passed null. The post-render notification sees the flags as the unit left them.
    AudioUnitRenderActionFlags flags = ioActionFlags ? *ioActionFlags : 0;
    notify(flags | kAudioUnitRenderAction_PreRender, timeStamp, bus, frames, ioData);
    const AudioStatus status = renderOutput(&flags, timeStamp, bus, frames, ioData);
    if (ioActionFlags)
        *ioActionFlags = flags;
    notify(flags | kAudioUnitRenderAction_PostRender, timeStamp, bus, frames, ioData);
    return status;
}

bool AudioUnit::hasInputSource(AudioUnitElement element) const
{
    if (element >= inputFormats_.size())
        return false;
    return inputs_[element].proc.load() || inputs_[element].source.load();
}

AudioStatus AudioUnit::pullInput(AudioUnitElement element, AudioUnitRenderActionFlags* ioActionFlags,
                                 const AudioTimeStamp* timeStamp, uint32_t frames, AudioBufferList** list)
{
    // The buffers exist only between initialize() and uninitialize(), so on an uninitialized unit
    // every element is refused here.
    if (element >= inputBuffers_.size())
        return kAudioUnitErr_InvalidElement;
    if (frames > maxFrames_)
        return kAudioUnitErr_TooManyFramesToProcess;
    InputBuffer& b = inputBuffers_[element];
    // The entries are set again for every pull, because the byte size depends on the slice and a
    // callback may have changed the pointers. Channels lie maxFrames_ apart whatever the slice:
    // with a maximum of 4096, a pull of 512 frames gives channel 1 the address of float 4096 and a
    // size of 2048 bytes.
    for (uint32_t c = 0; c < b.list->mNumberBuffers; ++c) {
        AudioBuffer& buf = b.list->mBuffers[c];
        buf.mNumberChannels = 1;
        buf.mDataByteSize = frames * 4;
        buf.mData = b.samples.data() + size_t(c) * maxFrames_;
    }
    *list = b.list;
    InputSource& in = inputs_[element];
    AudioUnitRenderActionFlags flags = 0;
    // A render callback takes precedence over a connection; the connected unit is not asked while
    // a callback is set.
    if (void* ref = in.refCon.load(std::memory_order_acquire); AURenderCallback proc = in.proc.load(std::memory_order_acquire))
        return proc(ref, &flags, timeStamp, element, frames, b.list);
    // The connected unit renders straight into this element's buffers, so the two formats need the
    // same number of channels. Its silence flag is added to the caller's flags and never clears
    // one already set.
    if (AudioUnit* source = in.source.load(std::memory_order_acquire)) {
        const AudioStatus s = source->render(&flags, timeStamp, in.sourceOutput.load(), frames, b.list);
        if (ioActionFlags && (flags & kAudioUnitRenderAction_OutputIsSilence))
            *ioActionFlags |= kAudioUnitRenderAction_OutputIsSilence;
        return s;
    }
    // An input without a source still leaves defined samples behind: callers that ignore the
    // status mix or copy zeros, not the previous slice.
    silence(b.list, frames);
    return kAudioUnitErr_NoConnection;
}

// Clears at most the byte size each buffer states, so a buffer shorter than the slice is not
// overrun. The factor 4 is one float sample, which fits lists with one channel per buffer. A null
// list and null sample pointers are skipped.
void AudioUnit::silence(AudioBufferList* list, uint32_t frames)
{
    if (!list)
        return;
    for (uint32_t c = 0; c < list->mNumberBuffers; ++c) {
        AudioBuffer& b = list->mBuffers[c];
        if (b.mData)
            std::memset(b.mData, 0, std::min<size_t>(b.mDataByteSize, size_t(frames) * 4));
    }
}
