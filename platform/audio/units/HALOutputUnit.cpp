/*
 * Joins a device stream of the audio backend to the render model of AudioUnit. Properties choose
 * the device, direction and buffer size while the unit is uninitialized; initializeUnit then
 * allocates the block buffers and opens the stream with this unit as its client. When recording,
 * streamDidRecord splits each block into per-channel buffers and calls the input callback, which
 * fetches them through renderOutput on bus 1. When playing, streamWillPlay renders bus 0, which
 * pulls input element 0, and interleaves the result for the device. Both paths share blockList_,
 * so it must outlive the stream.
 */
#include "HALOutputUnit.h"

#include "AudioBackend.h"

#include <algorithm>
#include <cstring>

namespace {
// Copies the bytes instead of casting the pointer, so data needs no alignment. Bytes past the
// fourth are ignored, and *out is untouched on failure.
bool takeUInt32(const void* data, uint32_t size, uint32_t* out)
{
    if (!data || size < 4)
        return false;
    std::memcpy(out, data, 4);
    return true;
}
// Null data is a size query: only *ioSize is set. With data, *ioSize must first hold the room
// there, at least 4.
AudioStatus answerUInt32(uint32_t v, void* data, uint32_t* ioSize)
{
    if (!ioSize)
        return kAudioUnitErr_InvalidPropertyValue;
    if (data) {
        if (*ioSize < 4)
            return kAudioUnitErr_InvalidPropertyValue;
        std::memcpy(data, &v, 4);
    }
    *ioSize = 4;
    return kAudioNoError;
}
} // namespace

HALOutputUnit::HALOutputUnit(bool defaultOutput, std::shared_ptr<AudioBackend> backend)
    : AudioUnit({kAudioUnitType_Output, defaultOutput ? kAudioUnitSubType_DefaultOutput : kAudioUnitSubType_HALOutput,
                 kAudioUnitManufacturer_Apple, 0, 0},
                2, 2)
    , defaultOutput_(defaultOutput)
    , backend_(std::move(backend))
{
}

// Once the base destructor runs, a virtual call no longer reaches this class's uninitializeUnit,
// so the teardown has to start here, while the stream and its buffers are still members.
HALOutputUnit::~HALOutputUnit()
{
    uninitialize();
}

// The shared backend is fetched on first need and then kept, so a unit constructed without one
// uses the same backend for all later calls.
std::shared_ptr<AudioBackend> HALOutputUnit::backend()
{
    if (!backend_)
        backend_ = AudioBackend::shared();
    return backend_;
}

AudioStatus HALOutputUnit::validateFormat(AudioUnitScope scope, AudioUnitElement element,
                                          const AudioStreamBasicDescription& format)
{
    // The device's side follows the device.
    if ((scope == kAudioUnitScope_Input && element == 1) || (scope == kAudioUnitScope_Output && element == 0))
        return kAudioUnitErr_PropertyNotWritable;
    return AudioUnit::validateFormat(scope, element, format);
}

// Stores the device only after the backend reports it alive, so a failed bind leaves the earlier
// device in place. Hardware exceptions become statuses here, because setProperty and
// initializeUnit answer with statuses.
AudioStatus HALOutputUnit::bindDevice(AudioDeviceID device)
{
    try {
        auto b = backend();
        if (!b->isAlive(device))
            return kAudioBadDeviceError;
        device_ = device;
        return kAudioNoError;
    } catch (const AudioHardwareError& e) {
        return e.status();
    }
}

AudioStatus HALOutputUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                       void* data, uint32_t* ioSize)
{
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice:
        return answerUInt32(device_, data, ioSize);
    case kAudioOutputUnitProperty_EnableIO:
        if (scope == kAudioUnitScope_Input && element == 1)
            return answerUInt32(inputEnabled_, data, ioSize);
        if (scope == kAudioUnitScope_Output && element == 0)
            return answerUInt32(outputEnabled_, data, ioSize);
        return kAudioUnitErr_InvalidElement;
    case kAudioDevicePropertyBufferFrameSize:
        if (stream_) {
            try {
                return answerUInt32(stream_->figures().bufferFrames, data, ioSize);
            } catch (const AudioHardwareError& e) {
                return e.status();
            }
        }
        return answerUInt32(requestedBufferFrames_, data, ioSize);
    case kAudioUnitProperty_StreamFormat:
        if (device_ && ((scope == kAudioUnitScope_Input && element == 1) || (scope == kAudioUnitScope_Output && element == 0))) {
            // The device's side: its nominal rate and the section's channels.
            try {
                auto b = backend();
                uint32_t channels = 0;
                // A device may spread its channels over several streams; streams of 2 and 6
                // channels answer as 8.
                for (uint32_t c : b->streamChannels(device_, audioSection(scope == kAudioUnitScope_Input)))
                    channels += c;
                const AudioStreamBasicDescription f = canonicalAudioFormat(b->nominalSampleRate(device_), channels);
                if (!ioSize)
                    return kAudioUnitErr_InvalidPropertyValue;
                if (data) {
                    if (*ioSize < sizeof f)
                        return kAudioUnitErr_InvalidPropertyValue;
                    std::memcpy(data, &f, sizeof f);
                }
                *ioSize = sizeof f;
                return kAudioNoError;
            } catch (const AudioHardwareError& e) {
                return e.status();
            }
        }
        return AudioUnit::getProperty(id, scope, element, data, ioSize);
    case kAudioOutputUnitProperty_SetInputCallback: {
        if (!ioSize)
            return kAudioUnitErr_InvalidPropertyValue;
        AURenderCallbackStruct cb{inputProc_.load(), inputRefCon_.load()};
        if (data) {
            if (*ioSize < sizeof cb)
                return kAudioUnitErr_InvalidPropertyValue;
            std::memcpy(data, &cb, sizeof cb);
        }
        *ioSize = sizeof cb;
        return kAudioNoError;
    }
    default:
        return AudioUnit::getProperty(id, scope, element, data, ioSize);
    }
}

AudioStatus HALOutputUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                       const void* data, uint32_t size)
{
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
        uint32_t dev = 0;
        if (!takeUInt32(data, size, &dev))
            return kAudioUnitErr_InvalidPropertyValue;
        // An open stream belongs to the device it was opened on, so the device can change only
        // after uninitialize().
        if (isInitialized())
            return kAudioUnitErr_Initialized;
        return bindDevice(dev);
    }
    case kAudioOutputUnitProperty_EnableIO: {
        uint32_t on = 0;
        if (!takeUInt32(data, size, &on))
            return kAudioUnitErr_InvalidPropertyValue;
        if (isInitialized())
            return kAudioUnitErr_Initialized;
        if (scope == kAudioUnitScope_Input && element == 1)
            inputEnabled_ = on != 0;
        else if (scope == kAudioUnitScope_Output && element == 0)
            outputEnabled_ = on != 0;
        else
            return kAudioUnitErr_InvalidElement;
        return kAudioNoError;
    }
    case kAudioDevicePropertyBufferFrameSize: {
        uint32_t n = 0;
        // Accepts 16 up to and including kMaxBlockFrames. The figure is only a request, handed to
        // openStream at the next initialize.
        if (!takeUInt32(data, size, &n) || n < 16 || n > AudioStream::kMaxBlockFrames)
            return kAudioUnitErr_InvalidPropertyValue;
        if (isInitialized())
            return kAudioUnitErr_Initialized;
        requestedBufferFrames_ = n;
        return kAudioNoError;
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
        // Null data leaves this record at its null defaults, which removes the callback.
        AURenderCallbackStruct cb;
        if (data) {
            if (size < sizeof cb)
                return kAudioUnitErr_InvalidPropertyValue;
            std::memcpy(&cb, data, sizeof cb);
        }
        inputProc_.store(nullptr);
        inputRefCon_.store(cb.inputProcRefCon);
        inputProc_.store(cb.inputProc);
        return kAudioNoError;
    }
    default:
        return AudioUnit::setProperty(id, scope, element, data, size);
    }
}

AudioStatus HALOutputUnit::initializeUnit()
{
    lastError_.clear();
    // Output is on at creation, so a recording unit must switch input on and output off; enabling
    // input alone leaves both true and fails here, as does switching both off.
    if (inputEnabled_ == outputEnabled_) {
        // One direction per unit: the engine records and plays through separate units.
        lastError_ = QStringLiteral("A device unit either records or plays");
        return kAudioUnitErr_FailedInitialization;
    }
    // The default device is looked up only when none is set. The one found stays in device_ after
    // uninitialize, so a later initialize reuses it even if the system default has moved on. A
    // default of 0 falls through to the check below.
    if (!device_ && defaultOutput_ && outputEnabled_) {
        try {
            if (const AudioDeviceID def = backend()->defaultDevice(AudioDefaultDevice::Output))
                if (const AudioStatus s = bindDevice(def))
                    return s;
        } catch (const AudioHardwareError& e) {
            lastError_ = QString::fromUtf8(e.what());
            return e.status();
        }
    }
    if (!device_) {
        lastError_ = QStringLiteral("No device");
        return kAudioUnitErr_FailedInitialization;
    }
    // The application's side decides the rate and channel count asked of the stream, not the
    // device's own format.
    const AudioStreamBasicDescription f = inputEnabled_ ? format(kAudioUnitScope_Output, 1) : format(kAudioUnitScope_Input, 0);
    const uint32_t channels = f.mChannelsPerFrame;
    // One allocation holds all channels one after another: with 2 channels and 1024 frames per
    // slice, channel 1 starts at float 1024. Allocating here keeps the I/O thread free of
    // allocation.
    block_.assign(size_t(channels) * maximumFramesPerSlice(), 0.0f);
    // AudioBufferList ends in a variable number of buffers, so it is laid over zeroed raw bytes
    // sized for this channel count.
    blockListStorage_.reset(new unsigned char[audioBufferListSize(channels)]());
    blockList_ = reinterpret_cast<AudioBufferList*>(blockListStorage_.get());
    blockList_->mNumberBuffers = channels;
    for (uint32_t c = 0; c < channels; ++c)
        blockList_->mBuffers[c] = {1, 0, block_.data() + size_t(c) * maximumFramesPerSlice()};
    try {
        // Opened last, because the stream calls back into this unit and both callbacks use
        // blockList_ without a null check.
        stream_ = backend()->openStream(device_, audioSection(inputEnabled_), f.mSampleRate, channels,
                                        requestedBufferFrames_, this);
    } catch (const AudioHardwareError& e) {
        lastError_ = QString::fromUtf8(e.what());
        // A bad device keeps its own status so callers can tell it apart; other refusals are
        // folded into one stream error, with the detail left in lastError_.
        return e.status() == kAudioBadDeviceError ? kAudioBadDeviceError : kAudioUnitErr_DeviceStream;
    }
    return kAudioNoError;
}

void HALOutputUnit::uninitializeUnit()
{
    // The stream must go first: its callbacks read and write the buffers released below.
    stream_.reset(); // joins the I/O thread
    blockList_ = nullptr;
    blockListStorage_.reset();
    block_.clear();
}

AudioStatus HALOutputUnit::start()
{
    if (!isInitialized() || !stream_)
        return kAudioUnitErr_Uninitialized;
    try {
        stream_->start();
    } catch (const AudioHardwareError& e) {
        lastError_ = QString::fromUtf8(e.what());
        return e.status();
    }
    return kAudioNoError;
}

// Succeeds without a stream too, so it can be called in any state.
AudioStatus HALOutputUnit::stop()
{
    if (stream_)
        stream_->stop();
    return kAudioNoError;
}

bool HALOutputUnit::isRunning() const
{
    return stream_ && stream_->isRunning();
}

// Runs on the stream's I/O thread. A block longer than the slice limit is delivered in several
// callbacks: 1200 frames with a limit of 512 give slices of 512, 512 and 176, stamped 0, 512 and
// 1024 frames after the block's time.
void HALOutputUnit::streamDidRecord(const float* samples, uint32_t frames, const AudioTimeStamp& time)
{
    // In slices the unit's buffers hold; each slice stamped with its own first frame.
    const uint32_t channels = blockList_->mNumberBuffers;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, maximumFramesPerSlice());
        for (uint32_t c = 0; c < channels; ++c) {
            auto* dst = static_cast<float*>(blockList_->mBuffers[c].mData);
            // Undoes the interleaving. With 2 channels and done at 512, frame 3 of channel 1 is
            // read from (512 + 3) * 2 + 1 = 1031.
            for (uint32_t f = 0; f < n; ++f)
                dst[f] = samples[size_t(done + f) * channels + c];
            blockList_->mBuffers[c].mDataByteSize = n * 4;
        }
        // A non-zero blockFrames_ marks the time in which renderOutput may serve bus 1; it drops
        // back to 0 as soon as the callback returns.
        blockFrames_ = n;
        AudioTimeStamp ts = time;
        ts.sampleTime += done;
        void* ref = inputRefCon_.load(std::memory_order_acquire);
        if (AURenderCallback proc = inputProc_.load(std::memory_order_acquire)) {
            AudioUnitRenderActionFlags flags = 0;
            // ioData is null because the callback is only told that frames are there and must
            // render bus 1 to get them. Its status is ignored, so a failing callback does not hold
            // up later slices.
            proc(ref, &flags, &ts, 1, n, nullptr);
        }
        blockFrames_ = 0;
        done += n;
    }
}

// Runs on the stream's I/O thread and fills the device's block slice by slice. It goes through
// render() and not straight to renderOutput, so that render notifications are sent.
void HALOutputUnit::streamWillPlay(float* samples, uint32_t frames, const AudioTimeStamp& time)
{
    const uint32_t channels = blockList_->mNumberBuffers;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, maximumFramesPerSlice());
        // Set again for each slice, since the last one may be shorter than those before it.
        for (uint32_t c = 0; c < channels; ++c)
            blockList_->mBuffers[c].mDataByteSize = n * 4;
        AudioTimeStamp ts = time;
        ts.sampleTime += done;
        AudioUnitRenderActionFlags flags = 0;
        // After a failed render the buffers could still hold the previous slice, which would be
        // heard as a repeat.
        if (render(&flags, &ts, 0, n, blockList_) != kAudioNoError)
            silence(blockList_, n);
        for (uint32_t c = 0; c < channels; ++c) {
            const auto* src = static_cast<const float*>(blockList_->mBuffers[c].mData);
            for (uint32_t f = 0; f < n; ++f)
                samples[size_t(done + f) * channels + c] = src[f];
        }
        done += n;
    }
}

// Bus 1 hands out the recorded slice; any other bus is served by pulling input element 0.
AudioStatus HALOutputUnit::renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp,
                                        uint32_t bus, uint32_t frames, AudioBufferList* ioData)
{
    if (bus == 1) {
        // Only inside the input callback: the block the stream just delivered.
        if (!inputEnabled_ || !blockList_)
            return kAudioUnitErr_NoConnection;
        // Outside the callback blockFrames_ is 0, so any request for frames fails here. A request
        // for fewer frames than the slice holds gets its beginning.
        if (frames > blockFrames_)
            return kAudioUnitErr_TooManyFramesToProcess;
        // A null buffer is lent the unit's own memory, which the next slice overwrites, so the
        // caller must use or copy it inside the callback. A caller passing that same memory back
        // needs no copy.
        for (uint32_t c = 0; c < ioData->mNumberBuffers && c < blockList_->mNumberBuffers; ++c) {
            if (!ioData->mBuffers[c].mData)
                ioData->mBuffers[c].mData = blockList_->mBuffers[c].mData;
            else if (ioData->mBuffers[c].mData != blockList_->mBuffers[c].mData)
                std::memcpy(ioData->mBuffers[c].mData, blockList_->mBuffers[c].mData, size_t(frames) * 4);
            ioData->mBuffers[c].mDataByteSize = frames * 4;
        }
        return kAudioNoError;
    }
    AudioBufferList* in = nullptr;
    const AudioStatus s = pullInput(0, ioActionFlags, timeStamp, frames, &in);
    // Every non-null destination is written in full, even when the pull fails. A channel the
    // source lacks becomes silence, so a mono source in a two-channel list sounds on the first
    // channel only.
    for (uint32_t c = 0; c < ioData->mNumberBuffers; ++c) {
        auto* dst = static_cast<float*>(ioData->mBuffers[c].mData);
        if (!dst)
            continue;
        if (s == kAudioNoError && in && c < in->mNumberBuffers && in->mBuffers[c].mData)
            std::memcpy(dst, in->mBuffers[c].mData, size_t(frames) * 4);
        else
            std::memset(dst, 0, size_t(frames) * 4);
        ioData->mBuffers[c].mDataByteSize = frames * 4;
    }
    return s;
}
