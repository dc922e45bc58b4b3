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

// The statistics window asks on the main thread, also while another thread stops the recorder.
QStringList namesUnder(std::mutex& lock, const std::unique_ptr<VMRAudioPipe>& pipe, QStringList (*names)(const VMRAudioPipe*))
{
    std::lock_guard guard(lock);
    return names(pipe.get());
}

} // namespace

QStringList VMRAudioRecorder::micSampleChartNames() const { return namesUnder(pipesLock_, micPipe_, sampleChartNames); }
QStringList VMRAudioRecorder::micQueueChartNames() const { return namesUnder(pipesLock_, micPipe_, queueChartNames); }
QStringList VMRAudioRecorder::systemSampleChartNames() const { return namesUnder(pipesLock_, systemAudioPipe_, sampleChartNames); }
QStringList VMRAudioRecorder::systemQueueChartNames() const { return namesUnder(pipesLock_, systemAudioPipe_, queueChartNames); }
