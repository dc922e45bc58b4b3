#include "VMRAudioPump.h"

#include "AudioStreamFormat.h"
#include "Log.h"
#include "MasterClock.h"
#include "VMRAUClass.h"
#include "VMRAUHal.h"
#include "VMRAudioLogging.h"
#include "VMRAudioUtils.h"
#include "VMRException.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

VMRAudioPump::VMRAudioPump(std::shared_ptr<VMRAUHal> inputUnit, std::shared_ptr<VMRAUClass> toAU,
                           AudioDevice::Ptr inDevice, AudioDevice::Ptr outDevice)
    : inDevice_(std::move(inDevice)), outDevice_(std::move(outDevice))
{
    computeLatency();
    toAU_ = std::move(toAU);
    srcName_ = inputUnit ? inputUnit->name() : QString();
    destName_ = toAU_ ? toAU_->name() : QString();
    const QString inName = inDevice_ ? inDevice_->deviceName() : QString();
    inputDeviceSampleRateName_ = stringWithFormat("%@ sample time", inName);
    pullFromBufferName_ = stringWithFormat("%@ Pull sample time", srcName_);
    framesPushedName_ = stringWithFormat("%@ Frames thru", srcName_);
    framesPulledName_ = stringWithFormat("%@ Frames in", srcName_);
    resetTimestampOffsets();
    inputUnit_ = std::move(inputUnit);
    if (!inputUnit_ || !inputUnit_->isValid())
        throw VMRException(QStringLiteral("VMRAudio"),
                           stringWithFormat("The input unit for %@ is not intialized", srcName_));
    inputSampleRate_ = inputUnit_->outputFormat(1).mSampleRate;
    outputSampleRate_ = toAU_ && toAU_->isValid() ? toAU_->outputAudioFormat().mSampleRate : 0;

    const uint32_t channels = inDevice_ ? uint32_t(inDevice_->recordingChannelCount()) : 0;
    const double rate = inDevice_ ? inDevice_->nominalSampleRate() : inputSampleRate_;
    const uint32_t maxFrames = inDevice_ ? inDevice_->deviceMaxVariableBufferSizeInFrames() : 0;
    // At least the block the input unit's stream was granted, which may exceed what the device
    // reports before that stream existed.
    const uint32_t granted = inputUnit_->bufferFrameSize();
    allocateInputAudioBuffer(canonicalAudioFormat(rate, channels),
                             std::max(uint32_t(std::ceil(1.1 * maxFrames)), granted));
    VMR_LOG_AREA_INFO(Application, kLoggingAudio,
                      "The input device has %ld channels (and that's how many we'll pull on input render)",
                      long(numInputChannels_));

    minimumQueueSize_ = minimumQueueSizeFor(inDevice_ ? inDevice_->bufferSizeInFrames() : 0,
                                            outDevice_ ? outDevice_->bufferSizeInFrames() : 0);
    totalBufferFrames_ = 10 * uint32_t(minimumQueueSize_);
    circularBuffer_ = std::make_unique<VMRRingBuffer>();
    circularBuffer_->Allocate(numInputChannels_, 4, totalBufferFrames_);
    VMR_LOG_AREA_INFO(Application, kLoggingAudio,
                      "Pump data from %@ to %@, %ld frames per packet. Total buffer space: %ld frames (max channels %ld)",
                      srcName_, destName_, long(inputBufferFrames_), long(totalBufferFrames_), long(numInputChannels_));

    inputUnit_->setInputCallback(&BufferContentFromInput, this);
    if (toAU_)
        toAU_->setInputRenderProc(&PullDataFromBuffer, this);
}

VMRAudioPump::~VMRAudioPump()
{
    if (!stopping_)
        stop();
    deallocateInputAudioBuffer();
}

int32_t VMRAudioPump::latencyFor(uint32_t inSafety, uint32_t inBuffer, uint32_t outSafety, uint32_t outBuffer)
{
    return int32_t(1.1 * double(uint64_t(inSafety) + inBuffer + outSafety + outBuffer));
}

int32_t VMRAudioPump::minimumQueueSizeFor(uint32_t inBuffer, uint32_t outBuffer)
{
    return int32_t(std::max<uint32_t>(std::max(inBuffer, outBuffer), 256));
}

void VMRAudioPump::computeLatency()
{
    if (!inDevice_ || !outDevice_) {
        latency_ = 0;
        return;
    }
    latency_ = latencyFor(inDevice_->safetyOffset(), inDevice_->bufferSizeInFrames(), outDevice_->safetyOffset(),
                          outDevice_->bufferSizeInFrames());
}

void VMRAudioPump::resetTimestampOffsets()
{
    delta_ = 0;
    firstInputSampleTime_ = -1;
    firstRenderSampleTime_ = -1;
    primed_ = false;
    lastFetchEnd_ = -1;
}

void VMRAudioPump::allocateInputAudioBuffer(const AudioStreamBasicDescription& format, uint32_t frames)
{
    deallocateInputAudioBuffer();
    inputBufferList_ = VMRAudioUtils::allocateAudioBuffer(&format, frames);
    inputBufferFrames_ = frames;
    numInputChannels_ = format.mChannelsPerFrame;
}

void VMRAudioPump::deallocateInputAudioBuffer()
{
    if (inputBufferList_)
        VMRAudioUtils::deallocateAudioBuffer(inputBufferList_);
    inputBufferList_ = nullptr;
    inputBufferFrames_ = 0;
}

int32_t VMRAudioPump::queuedFrameCount() const
{
    return circularBuffer_ ? int32_t(circularBuffer_->NumberOfFramesInBuffer()) : 0;
}

void VMRAudioPump::silence(AudioBufferList* data, uint32_t frames)
{
    if (!data)
        return;
    for (uint32_t b = 0; b < data->mNumberBuffers; ++b) {
        AudioBuffer& buffer = data->mBuffers[b];
        if (buffer.mData)
            std::memset(buffer.mData, 0, std::min<size_t>(buffer.mDataByteSize, size_t(frames) * 4 * buffer.mNumberChannels));
    }
}

AudioStatus VMRAudioPump::bufferContentFromInput(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                                 uint32_t bus, uint32_t frames, AudioBufferList*)
{
    if (pullHasBeenShutDown_)
        return 0;
    if (pullIsShuttingDown_) {
        pullHasBeenShutDown_ = true;
        return 0;
    }
    std::lock_guard lock(pullRenderLock_);
    AudioStatus result = 0;
    try {
        ++inputIOProcCounter_;
        if (stopping_)
            return 0;
        if (lastInputTimestamp_ != -1 && ts->sampleTime < lastInputTimestamp_) {
            resetTimestampOffsets();
            circularBuffer_->ResetNumberOfFramesInBuffer();
        }
        if (firstInputSampleTime_ < 0)
            firstInputSampleTime_ = ts->sampleTime;
        lastInputFrames_.store(int64_t(frames), std::memory_order_relaxed);
        if (frames > inputBufferFrames_) {
            result = kAudioUnitErr_TooManyFramesToProcess;
        } else {
            for (uint32_t b = 0; b < inputBufferList_->mNumberBuffers; ++b)
                inputBufferList_->mBuffers[b].mDataByteSize = inputBufferFrames_ * 4;
            result = inputUnit_->audioUnit()->render(flags, ts, bus, frames, inputBufferList_);
        }
        if (result != 0 && result != lastAURenderFailureCode_)
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Error %ld during AudioUnitRender for sampleTime: %llf, numFrames: %ld",
                              long(result), ts->sampleTime, long(frames));
        lastAURenderFailureCode_ = result;
        const bool stats = VMRAudioLogging::collectStatistics();
        if (inputSampleRate_ > 0 && stats)
            MasterClock::defaultClock().updateClock(inputDeviceSampleRateName_, int64_t(ts->sampleTime), int32_t(inputSampleRate_));
        if (result == 0) {
            const int st = circularBuffer_->Store(inputBufferList_, frames, int64_t(ts->sampleTime));
            if (st == 0 && stats)
                MasterClock::defaultClock().setStatistic(framesPulledName_, double(frames));
        }
        lastInputTimestamp_ = ts->sampleTime;
    } catch (const VMRException& e) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Error buffering content: %@", e.description());
    }
    return result;
}

AudioStatus VMRAudioPump::pullDataFromBuffer(AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, uint32_t,
                                             uint32_t frames, AudioBufferList* data)
{
    if (pushHasBeenShutDown_ || !circularBuffer_) {
        silence(data, frames);
        return 0;
    }
    if (pushIsShuttingDown_) {
        pushHasBeenShutDown_ = true;
        silence(data, frames);
        return 0;
    }
    std::lock_guard lock(pushRenderLock_);
    AudioStatus result = 0;
    try {
        ++outputIOProcCounter_;
        if (stopping_ || firstInputSampleTime_ < 0) {
            silence(data, frames);
            return 0;
        }
        const auto renderTime = int64_t(ts->sampleTime);
        if (firstRenderSampleTime_ < 0) {
            firstRenderSampleTime_ = double(renderTime);
            delta_ = int64_t(firstInputSampleTime_ - firstRenderSampleTime_);
            silence(data, frames);
            return 0;
        }
        // Silence until the ring first holds targetBufferSize() frames. Not at every render: input
        // that comes in blocks larger than the renders' leaves the count below that now
        // and then while the frames a render reads (that far behind) are there, and silencing
        // those renders would cut holes into the recorded sound.
        if (!primed_) {
            if (circularBuffer_->NumberOfFramesInBuffer() < long(targetBufferSize())) {
                silence(data, frames);
                return 0;
            }
            primed_ = true;
            // The fetches start targetBufferSize() behind the newest frame the input has
            // delivered, where the drift correction keeps the queue. Counted from the two sides'
            // first sample times instead, the queue started short by what the output asked for
            // ahead at its start (its whole buffer at once), and the correction, which moves the
            // rate by 0.05 % at most, spent the first half minute and more filling it while the
            // sound moved against the picture.
            int64_t start = 0, end = 0;
            if (circularBuffer_->GetTimeBounds(start, end))
                delta_ = end - renderTime;
        }
        // As far behind as the drift correction keeps the queue: started anywhere else, the
        // correction would spend the first half minute moving the sound against the picture.
        const int64_t fetchTime = renderTime + delta_ - targetBufferSize();
        const bool stats = VMRAudioLogging::collectStatistics();
        if (stats)
            MasterClock::defaultClock().updateClock(pullFromBufferName_, fetchTime, int32_t(outputSampleRate_));
        // Frames the input has not delivered yet are silence. An input that was held up (its
        // thread late on a busy machine: nothing came since the last render) delivers the same
        // sample times later, and those the renders have passed are left out, so that the time
        // lines stay as they are: aligning again would play part of the sound twice and move all
        // the sound after it later. An input that keeps delivering and is still behind runs
        // slower than the output: the output waits for it, one block of silence, and nothing it
        // brings is lost.
        const uint64_t inputBlocks = inputIOProcCounter_.load();
        if (inputBlocks != inputBlocksAtLastRender_)
            framesRenderedSinceInput_ = 0;
        inputBlocksAtLastRender_ = inputBlocks;
        // Held up: quiet for longer than two of its blocks (and two of the renders').
        const bool inputHeldUp =
            framesRenderedSinceInput_ > 2 * std::max<int64_t>(lastInputFrames_.load(std::memory_order_relaxed), frames);
        framesRenderedSinceInput_ += int64_t(frames);
        if (const int64_t hold = holdBack_.load(std::memory_order_acquire);
            hold > 0 && !holdBackEnded_.load(std::memory_order_acquire)) {
            silence(data, frames);
            delta_ -= int64_t(frames);
            holdBack_.store(std::max<int64_t>(0, hold - int64_t(frames)), std::memory_order_release);
            return 0;
        }
        // Waiting for a slow input: until the ring holds the queue again, so that the next wait
        // comes only once the drift has spent it. An input that has gone quiet meanwhile was
        // held up, not slow: the wait ends, or it would move the time line by all of the hold-up.
        if (refilling_ && inputHeldUp)
            refilling_ = false;
        if (refilling_) {
            if (circularBuffer_->NumberOfFramesInBuffer() < long(targetBufferSize())) {
                silence(data, frames);
                delta_ -= int64_t(frames);
                return 0;
            }
            refilling_ = false;
        }
        // A render that would run past the input's newest frame waits as well, unless the input
        // is held up: filled with silence past that frame, it would go on beyond frames that the
        // input delivers a moment later, and those would be left out.
        const int st = circularBuffer_->Fetch(data, frames, fetchTime, inputHeldUp);
        if (st == AudioRingBuffer::kSlightlyAhead
            || (st == AudioRingBuffer::kWayAhead && circularBuffer_->fetchIsAheadBy(fetchTime) <= lateInputTolerance())) {
            silence(data, frames);
            if (!inputHeldUp) {
                delta_ -= int64_t(frames);
                refilling_ = true;
                return 0;
            }
            circularBuffer_->passFetchTo(fetchTime + int64_t(frames));
            lastFetchEnd_.store(fetchTime + int64_t(frames), std::memory_order_release);
            return 0;
        }
        if (st != 0) {
            // Out of the ring's reach (the input's clock jumped, or it stopped for long): the
            // time lines are aligned again.
            resetTimestampOffsets();
            silence(data, frames);
            return st;
        }
        lastFetchEnd_.store(fetchTime + int64_t(frames), std::memory_order_release);
        if (stats)
            MasterClock::defaultClock().setStatistic(framesPushedName_, double(frames));
    } catch (const VMRException& e) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Exception while pulling samples: %@", e.description());
    }
    return result;
}

AudioStatus VMRAudioPump::BufferContentFromInput(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                                 uint32_t bus, uint32_t frames, AudioBufferList* data)
{
    return static_cast<VMRAudioPump*>(refCon)->bufferContentFromInput(flags, ts, bus, frames, data);
}

AudioStatus VMRAudioPump::PullDataFromBuffer(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                             uint32_t bus, uint32_t frames, AudioBufferList* data)
{
    return static_cast<VMRAudioPump*>(refCon)->pullDataFromBuffer(flags, ts, bus, frames, data);
}

void VMRAudioPump::stop()
{
    {
        std::lock_guard lock(pullRenderLock_);
        pullIsShuttingDown_ = true;
    }
    {
        std::lock_guard lock(pushRenderLock_);
        pushIsShuttingDown_ = true;
    }
    stopping_ = true;
    // A pump whose callbacks never ran (its devices never started) has nothing to wait for.
    if (!stopped_ && (inputIOProcCounter_ > 0 || outputIOProcCounter_ > 0)) {
        // Both sides, not either: a side that never acknowledges is one whose device stopped
        // calling, and the owner keeps the pump until the device has stopped for good.
        const auto start = std::chrono::steady_clock::now();
        bool timedOut = false;
        while (!(pullHasBeenShutDown_ && pushHasBeenShutDown_)) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
                timedOut = true;
                break;
            }
            VMR_LOG_AREA_VERBOSE(Application, kLoggingAudio, "Waiting for audio to stop");
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (timedOut)
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Timed out while waiting for audio buffers to stop");
        stopped_ = true;
    }
    try {
        if (inputUnit_ && inputUnit_->isValid())
            inputUnit_->setInputCallback(nullptr, nullptr);
        if (toAU_ && toAU_->isValid())
            toAU_->setInputRenderProc(nullptr, nullptr);
    } catch (const VMRException& e) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Unable to remove the pump's callbacks: %@", e.description());
    }
}

QString VMRAudioPump::description() const
{
    return stringWithFormat("<VMRAudioPump %@ -> %@>", srcName_, destName_);
}
