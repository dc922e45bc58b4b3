/*
 * Copies one pulled input to whichever output is rendered, keeping the pulled list, its status and
 * its time so that the second output reuses them.
 */
#include "SplitterUnit.h"

#include <cstring>

SplitterUnit::SplitterUnit()
    : AudioUnit({kAudioUnitType_FormatConverter, kAudioUnitSubType_Splitter, kAudioUnitManufacturer_Apple, 0, 0}, 1, 2)
{
}

// A null last_ forces a fresh pull, so no list from the old format is copied.
void SplitterUnit::formatsChanged()
{
    last_ = nullptr;
    lastSampleTime_ = -1;
}

AudioStatus SplitterUnit::renderOutput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp,
                                       uint32_t, uint32_t frames, AudioBufferList* ioData)
{
    if (!last_ || timeStamp->sampleTime != lastSampleTime_ || frames != lastFrames_) {
        lastStatus_ = pullInput(0, ioActionFlags, timeStamp, frames, &last_);
        lastSampleTime_ = timeStamp->sampleTime;
        lastFrames_ = frames;
    }
    for (uint32_t c = 0; c < ioData->mNumberBuffers; ++c) {
        auto* dst = static_cast<float*>(ioData->mBuffers[c].mData);
        if (!dst)
            continue;
        // A failed pull, or an output channel the input lacks, gives silence; the failure is still
        // returned to both outputs.
        if (lastStatus_ == kAudioNoError && c < last_->mNumberBuffers)
            std::memcpy(dst, last_->mBuffers[c].mData, size_t(frames) * 4);
        else
            std::memset(dst, 0, size_t(frames) * 4);
        ioData->mBuffers[c].mDataByteSize = frames * 4;
    }
    return lastStatus_;
}
