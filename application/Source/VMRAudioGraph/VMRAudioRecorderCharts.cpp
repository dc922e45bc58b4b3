// What the sound-statistics window charts of the recorder: the statistic names of its two pipes.

#include "VMRAudioPump.h"
#include "VMRAudioRecorder.h"

namespace {

// Input-device sample rate, pull from buffer, rate in, rate out.
QStringList sampleChartNames(const VMRAudioPipe* pipe)
{
    const VMRAudioPump* pump = pipe ? pipe->audioPump() : nullptr;
    if (!pump)
        return {};
    return {pump->inputDeviceSampleRateName(), pump->pullFromBufferName(), pipe->vRateIn(), pipe->vRateOut()};
}

// Frames pushed, frames pulled, queue length.
QStringList queueChartNames(const VMRAudioPipe* pipe)
{
    const VMRAudioPump* pump = pipe ? pipe->audioPump() : nullptr;
    if (!pump)
        return {};
    return {pump->framesPushedName(), pump->framesPulledName(), pipe->queueLengthName()};
}

} // namespace

QStringList VMRAudioRecorder::micSampleChartNames() const { return sampleChartNames(micPipe_.get()); }
QStringList VMRAudioRecorder::micQueueChartNames() const { return queueChartNames(micPipe_.get()); }
QStringList VMRAudioRecorder::systemSampleChartNames() const { return sampleChartNames(systemAudioPipe_.get()); }
QStringList VMRAudioRecorder::systemQueueChartNames() const { return queueChartNames(systemAudioPipe_.get()); }
