/*
 * Carries sound from a recording device to a playback device and hands the mixed blocks to a
 * delegate on the way. The recording unit stands outside the graph and is joined to it by the
 * pump; inside, the varispeed, recording mixer, channel converter mixer and output unit follow one
 * another. start() builds the units and then starts the audio, and stop() takes both down. After a
 * block is rendered, the recording mixer's callback publishes how input and delivered sample times
 * relate, calls the delegate and steers the varispeed so that the pump's queue stays near its
 * target.
 */
#include "VMRAudioPipe.h"

#include "HALOutputUnit.h"
#include "HostTime.h"
#include "Log.h"
#include "MasterClock.h"
#include "VMRAUGraph.h"
#include "VMRAUHal.h"
#include "VMRAUVarispeed.h"
#include "VMRAudioLogging.h"
#include "VMRAudioPump.h"
#include "VMRException.h"
#include "VMRMatrixMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {
const QString kVMRAudio = QStringLiteral("VMRAudio");

// The structure ends in a list of channel descriptions of variable length, which a plain
// assignment would cut short; copying the bytes keeps them all. The layout must not be null.
QByteArray copyLayout(const AudioChannelLayout* layout)
{
    return QByteArray(reinterpret_cast<const char*>(layout), int(audioChannelLayoutSize(layout->mNumberChannelDescriptions)));
}

// A layout the device allocated, freed however the step that uses it ends.
struct DeviceLayout {
    AudioChannelLayout* layout = nullptr;
    // free() accepts null, so a layout that was not filled in needs no test. An instance must not
    // be copied, or the same block would be freed twice.
    ~DeviceLayout() { std::free(layout); }
};
} // namespace

VMRAudioPipe::VMRAudioPipe(AudioDevice::Ptr fromDevice, AudioDevice::Ptr toDevice,
                           const AudioStreamBasicDescription* recordingFormat, const AudioChannelLayout* recordingLayout)
{
    // Both pointers are tested before they are read below. The devices may still be null here;
    // start() is what refuses them.
    if (!recordingFormat)
        throw VMRException(kVMRAudio, QStringLiteral("Cannot record - no recordingFormat set"));
    if (!recordingLayout)
        throw VMRException(kVMRAudio, QStringLiteral("Cannot record - no recordingLayout set"));
    fromDevice_ = std::move(fromDevice);
    toDevice_ = std::move(toDevice);
    recordingFormat_ = *recordingFormat;
    recordingLayout_ = copyLayout(recordingLayout);
    varispeedSpring_.setSpring(5);
    varispeedSpring_.setViscocity(2);
    // A rate of 1 means no correction, so the smoothing begins from there.
    varispeedSpring_.setValue(1);
    // Made here rather than at the first render: the I/O thread allocates nothing.
    averageRate_ = std::make_unique<MovingAverage>();
    // A provisional size: startAudio() sets the one that fits the output device's block.
    averageRate_->setWindowSize(100);
    const QString from = fromDevice_ ? fromDevice_->deviceName() : QString();
    // The statistics names are composed once here, so that the I/O thread does not have to format
    // strings.
    vRateIn_ = stringWithFormat("%@ v.rate in", from);
    vRateOut_ = stringWithFormat("%@ v.rate out", from);
    queueLengthName_ = stringWithFormat("%@ queue length", from);
}

VMRAudioPipe::~VMRAudioPipe()
{
    // Harmless on a pipe that was not started or is already stopped, since stop() returns early
    // when it finds nothing to take down.
    stop();
}

QString VMRAudioPipe::description() const
{
    return stringWithFormat("pipe [%@->%@]", fromDevice_, toDevice_);
}

void VMRAudioPipe::start()
{
    if (!fromDevice_)
        throw VMRException(kVMRAudio, QStringLiteral("No recording device specified"));
    if (!toDevice_)
        throw VMRException(kVMRAudio, QStringLiteral("No playback device specified"));
    const AudioDevice::Ptr sf = AudioDevice::soundflower2ch();
    // Refuses this one device at both ends; the same device at both ends is accepted when it is
    // another one.
    if (fromDevice_->deviceUID() == toDevice_->deviceUID() && sf && sf->deviceUID() == fromDevice_->deviceUID())
        throw VMRException(kVMRAudio, QStringLiteral("Cannot record and playback to the SF2ch"));
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Setup a pipe from %@ to %@.", fromDevice_, toDevice_);
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "From UID:%@, To UID: %@.", fromDevice_->deviceUID(), toDevice_->deviceUID());
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "From ID:%ld, To ID: %ld.", long(fromDevice_->deviceID()),
                      long(toDevice_->deviceID()));
    playbackGraph_ = std::make_shared<VMRAUGraph>();
    // An earlier stop() leaves these flags set, and with them set both render callbacks would
    // return at once without passing on sound.
    stoppingAudioInputPipe_ = false;
    stoppingAudioOutputPipe_ = false;
    // If a step throws, the units made so far stay in place until stop() or the destructor takes
    // them down.
    try {
        buildUnits();
    } catch (const VMRException& e) {
        throw VMRException(kVMRAudio, stringWithFormat("Unable to setup the input/output formats, %@", e.description()));
    }
    try {
        startAudio();
    } catch (const VMRException& e) {
        throw VMRException(kVMRAudio, stringWithFormat("Unable to start the audio pump and recording, %@", e.description()));
    }
}

// The order matters: wrappers are made and connected, the graph is opened, the units are
// instantiated, and then the formats are set from the source towards the output.
void VMRAudioPipe::buildUnits()
{
    // The recording unit gets no graph. It is started and stopped separately, and its setup is
    // called by hand at the end of this method, while the output unit's setup runs inside
    // instantiateAudioUnit().
    inputHAL_ = std::make_shared<VMRAUHal>(fromDevice_, true);
    varispeed_ = std::make_shared<VMRAUVarispeed>(playbackGraph_);
    channelConverterMixer_ = std::make_shared<VMRMatrixMixer>(playbackGraph_);
    recordingMixer_ = std::make_shared<VMRMatrixMixer>(playbackGraph_);
    outputHAL_ = std::make_shared<VMRAUHal>(playbackGraph_, toDevice_, false);
    // The request is read during unit setup, so it has to be stored before the output unit is
    // instantiated and the input unit is set up.
    inputHAL_->setRequestedBufferFrames(deviceBlockFrames_);
    outputHAL_->setRequestedBufferFrames(deviceBlockFrames_);
    inputHAL_->setName(fromDevice_->deviceName());
    outputHAL_->setName(toDevice_->deviceName());
    // These names are composed from those of the two device units, which therefore are set first.
    varispeed_->setName(stringWithFormat("Varispeed for %@", outputHAL_->givenName()));
    channelConverterMixer_->setName(stringWithFormat("Channel mixer for %@", inputHAL_->givenName()));
    recordingMixer_->setName(stringWithFormat("Recording mixer for %@", inputHAL_->givenName()));

    const AudioStreamBasicDescription inDevice = inputHAL_->deviceAudioFormat();
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Input stream audio format: %@", VMRAUClass::describeCAFormat(inDevice));
    // Only the rate is taken from inDevice, because that format covers just the device's first
    // stream. Without streams the rate is 0, and outputRenderNotification() then passes nothing
    // on.
    const auto inChannels = uint32_t(fromDevice_->recordingChannelCount());
    const AudioStreamBasicDescription inputFormat = canonicalAudioFormat(inDevice.mSampleRate, inChannels);
    inputDeviceSampleRate_ = inDevice.mSampleRate;
    inputHAL_->setOutputFormat(inputFormat, 1);

    varispeed_->connectTo(recordingMixer_.get());
    recordingMixer_->connectTo(channelConverterMixer_.get());
    channelConverterMixer_->connectTo(outputHAL_.get());
    // Connections are made between nodes and so can precede this call; the units themselves exist
    // only after it.
    playbackGraph_->open();
    varispeed_->instantiateAudioUnit();
    recordingMixer_->instantiateAudioUnit();
    channelConverterMixer_->instantiateAudioUnit();
    outputHAL_->instantiateAudioUnit();
    const AudioStreamBasicDescription outDevice = outputHAL_->deviceAudioFormat();
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Input device using %@", VMRAUClass::describeCAFormat(inputFormat));
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Output device using %@", VMRAUClass::describeCAFormat(outDevice));

    const double outRate = toDevice_->nominalSampleRate();
    // The varispeed converts the rate and the mixers convert the channels. With a 1-channel input
    // at 44100, a 2-channel recording and a 6-channel output at 48000, the varispeed turns 44100
    // into 48000 with 1 channel, the recording mixer goes from 1 to 2 channels and the channel
    // converter from 2 to 6.
    const AudioStreamBasicDescription varispeedOut = canonicalAudioFormat(outRate, inChannels);
    varispeed_->setInputAudioFormat(inputFormat);
    varispeed_->setOutputAudioFormat(varispeedOut);
    for (VMRMatrixMixer* mixer : {recordingMixer_.get(), channelConverterMixer_.get()}) {
        mixer->setInputBusCount(1);
        mixer->setOutputBusCount(1);
    }
    recordingMixer_->setInputAudioFormat(varispeedOut);
    recordingMixer_->setOutputAudioFormat(canonicalAudioFormat(outRate, recordingFormat_.mChannelsPerFrame));
    channelConverterMixer_->setInputAudioFormat(recordingMixer_->outputAudioFormat());
    channelConverterMixer_->setOutputAudioFormat(canonicalAudioFormat(outRate, outDevice.mChannelsPerFrame));
    outputHAL_->setInputAudioFormat(channelConverterMixer_->outputAudioFormat());
    // The channel converter's input is the recording mixer's output, so this is the rate of the
    // blocks the delegate receives.
    deliveredSampleRate_ = channelConverterMixer_->inputAudioFormat().mSampleRate;

    inputHAL_->setupAudioUnit();
    inputHAL_->audioUnitInitialize();
    // The level metering hangs on the varispeed, so it runs when the playback side pulls sound and
    // not when the input device delivers it.
    varispeed_->setRenderCallback(&InputDeviceRenderCallback, this);
}

void VMRAudioPipe::startAudio()
{
    // The graph is initialised before the pump is made: that opens the output device's stream,
    // whose buffer figures the pump's latency and queue sizes are computed from.
    playbackGraph_->initialize();
    audioPump_ = std::make_unique<VMRAudioPump>(inputHAL_, varispeed_, fromDevice_, toDevice_);
    // The queue's average spans the same stretch of sound whatever the devices' blocks: counted
    // in renders, long blocks would make it several seconds, past the end of the settling that
    // a recording's tracks take their places after.
    constexpr uint32_t kAveragedFrames = 100 * 512;
    // At least 1, because the next line divides by it.
    const uint32_t renderFrames = std::max<uint32_t>(outputHAL_->bufferFrameSize(), 1);
    // The window covers 51200 frames: 512-frame blocks give 100 renders and 2048-frame blocks give
    // 25. Blocks of 16384 frames would give 3, which is raised to 4.
    averageRate_->setWindowSize(int(std::max<uint32_t>(kAveragedFrames / renderFrames, 4)));
    // The defaults go in first so that updatePreviewMixdown() can lay the real layouts and volumes
    // over them.
    recordingMixer_->defaultInitialization();
    channelConverterMixer_->defaultInitialization();
    updatePreviewMixdown();
    playbackGraph_->start();
    inputHAL_->audioUnitStart();
    // Attached last: the pump exists and both devices have been started before the first block can
    // reach the delegate.
    recordingMixer_->setRenderCallback(&OutputDeviceRenderCallback, this);
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Minimum buffer size for %@ is %ld frames", fromDevice_->deviceName(),
                      long(audioPump_->minimumQueueSize()));
}

void VMRAudioPipe::updatePreviewMixdown()
{
    // Without valid mixers there is nothing to set, so a call before start() or after stop() has
    // no effect.
    if (!recordingMixer_ || !channelConverterMixer_ || !recordingMixer_->isValid())
        return;
    DeviceLayout input, output;
    fromDevice_->currentRecordingChannelLayout(&input.layout, true);
    toDevice_->preferredChannelLayout(&output.layout, false);
    const auto* recording = reinterpret_cast<const AudioChannelLayout*>(recordingLayout_.constData());
    // The sound is mapped in two steps, from the device's layout to the recording layout and from
    // there to the output device's layout. What is recorded therefore does not depend on the
    // playback device's channels.
    recordingMixer_->setAudioLayout(fromDevice_.get(), input.layout, recording, true);
    recordingMixer_->setVolumesAndEnabledFrom(fromDevice_.get());
    channelConverterMixer_->setAudioLayout(fromDevice_.get(), recording, output.layout, false);
}

// Answers 0 until startAudio() has made the pump, and again after stop().
uint32_t VMRAudioPipe::inputBlockFrames() const { return audioPump_ && inputHAL_ ? inputHAL_->bufferFrameSize() : 0; }

// Silences the channel converter, which lies behind the recording mixer. The delegate is served
// from the recording mixer, so recorded sound keeps its level while monitoring is off.
void VMRAudioPipe::setMonitor(bool monitor)
{
    if (channelConverterMixer_ && channelConverterMixer_->isValid())
        channelConverterMixer_->setMasterVolume(monitor ? 1.0f : 0.0f);
}

bool VMRAudioPipe::monitor() const
{
    return channelConverterMixer_ && channelConverterMixer_->isValid() && channelConverterMixer_->masterVolume() > 0;
}

// With autoAdjustRates_ on, the next drift adjustment replaces a rate set here.
void VMRAudioPipe::setVarispeedRate(double rate)
{
    if (varispeed_)
        varispeed_->setRate(rate);
}

double VMRAudioPipe::varispeedRate() const
{
    return varispeed_ ? varispeed_->rate() : 1.0;
}

int32_t VMRAudioPipe::averagePumpQueueLength() const
{
    return averageRate_ ? int32_t(averageRate_->average()) : 0;
}

// Adds the pump's latency, with a negative one counted as 0, to the latency of both device
// streams: 1024, 256 and 512 give 1792. A missing unit or stream adds 0.
uint32_t VMRAudioPipe::deliveryLatencyFrames() const
{
    if (!audioPump_)
        return 0;
    auto streamLatency = [](const std::shared_ptr<VMRAUHal>& hal) -> uint32_t {
        auto* unit = hal ? dynamic_cast<HALOutputUnit*>(hal->audioUnit()) : nullptr;
        if (!unit || !unit->stream())
            return 0;
        try {
            return unit->stream()->figures().latencyFrames;
        } catch (const AudioHardwareError&) {
            return 0; // the stream has just gone
        }
    };
    return uint32_t(std::max(0, audioPump_->latency())) + streamLatency(inputHAL_) + streamLatency(outputHAL_);
}

double VMRAudioPipe::unansweredSeconds() const
{
    auto of = [](const std::shared_ptr<VMRAUHal>& hal) {
        auto* unit = hal ? dynamic_cast<HALOutputUnit*>(hal->audioUnit()) : nullptr;
        return unit && unit->stream() ? unit->stream()->unansweredSeconds() : 0.0;
    };
    return std::max(of(inputHAL_), of(outputHAL_));
}

// Steps back from the clock reading by the distance in samples. With a reading at sample 96000 and
// a rate of 48000, sample 48000 lies one second back, so one VMR_USECONDS_TIMESCALE is taken off
// hostTime. A sample after the reading gives a later time. 0 means that no time can be given.
uint64_t VMRAudioPipe::InputClockReading::hostTimeHeard(int64_t sampleTime) const
{
    if (!valid || !(inputRate > 0))
        return 0;
    const double back = (inputSampleTime - double(sampleTime)) / inputRate;
    const double at = double(hostTime) - back * VMR_USECONDS_TIMESCALE;
    return at > 0 ? uint64_t(at) : 0;
}

std::optional<int64_t> VMRAudioPipe::inputLead() const
{
    // Pairs with the release store in outputRenderNotification(): whoever reads this lead also
    // sees the delivered position stored before it.
    const int64_t lead = inputLead_.load(std::memory_order_acquire);
    return lead == kNoInputLead ? std::nullopt : std::optional<int64_t>(lead);
}

// Starts from the last published pair, where delivered position at matches input position at +
// lead, and scales the distance from there by the ratio of the rates. With at 96000, lead -500,
// rates of 44100 in and 48000 delivered, position 48000 lies 48000 delivered samples or 44100
// input samples back, which gives 95500 - 44100 = 51400.
std::optional<int64_t> VMRAudioPipe::inputSampleTimeOf(int64_t deliveredSampleTime) const
{
    const std::optional<int64_t> lead = inputLead();
    if (!lead)
        return std::nullopt;
    const int64_t at = leadDeliveredAt_.load(std::memory_order_relaxed);
    const double ratio = inputDeviceSampleRate_ > 0 && deliveredSampleRate_ > 0 ? inputDeviceSampleRate_ / deliveredSampleRate_ : 1.0;
    return at + *lead - int64_t(std::llround(double(at - deliveredSampleTime) * ratio));
}

VMRAudioPipe::InputClockReading VMRAudioPipe::readInputClock() const
{
    InputClockReading r;
    auto* unit = inputHAL_ ? dynamic_cast<HALOutputUnit*>(inputHAL_->audioUnit()) : nullptr;
    if (!unit || !unit->stream() || !(inputDeviceSampleRate_ > 0))
        return r;
    try {
        // The stream's own clock: the sample time being captured at its host time.
        const AudioTimeStamp now = unit->stream()->currentTime();
        r.inputSampleTime = now.sampleTime;
        r.hostTime = now.hostTime;
        r.inputRate = inputDeviceSampleRate_;
        // Set last, so a reading cut short by the exception stays invalid.
        r.valid = true;
    } catch (const AudioHardwareError&) {
        // the stream has just gone
    }
    return r;
}

double VMRAudioPipe::sampleRate() const
{
    return deliveredSampleRate_;
}

AudioStreamBasicDescription VMRAudioPipe::recordingMixerOutputFormat() const
{
    if (!recordingMixer_ || !recordingMixer_->isValid())
        return {};
    return recordingMixer_->outputAudioFormat();
}

// A queue longer than its target asks for a rate above 1, which drains it faster. An average of
// 1100 against a target of 1000 gives 1.001; a difference of 50 frames already reaches the limit
// in clampedRate().
float VMRAudioPipe::targetRate(double average, int32_t targetBufferSize)
{
    return float(int(average) - targetBufferSize) / 100000.0f + 1.0f;
}

// The limits are floats widened to double, so a limit that the unit hands back unchanged compares
// equal in setRate() and is not written again.
double VMRAudioPipe::clampedRate(float r)
{
    if (r > 1.0005f)
        return double(1.0005f);
    if (r < 0.9995f)
        return double(0.9995f);
    return double(r);
}

void VMRAudioPipe::settleQueue(VMRAudioPump* pump)
{
    // While a sound server's output stream starts, it asks for more than its clock's pace until
    // its buffer is full (and again whenever the sink's latency changes as other streams come
    // and go), so the queue the pump started at its target falls short of it over the first
    // second or two, by up to a few hundred frames. The drift correction, at most 0.05 %, would
    // take half a minute to fill that, moving the sound against the picture all the while. So
    // for the first windows of the average after the pump began to read, a queue short of its
    // target by more than a little is filled at once: the output plays silence for what is
    // missing and nothing the input delivers is left out. It ends where a recording takes its
    // tracks' places (its preroll's end, or its start without one), so that no recorded sound
    // has a gap or moves.
    constexpr int kSettlingWindows = 2;
    constexpr int32_t kShortBy = 128;
    // Until the pump is primed its renders are not counted, so the windows begin when it starts to
    // read.
    if (settlingWindows_ >= kSettlingWindows || settlingOver_.load(std::memory_order_acquire) || !pump->primed())
        return;
    // With a window of 100 the queue is judged at the 100th and 200th counted render. The second
    // judgement thus rests on values gathered after the first.
    if (++settlingRenders_ < averageRate_->windowSize())
        return;
    settlingRenders_ = 0;
    ++settlingWindows_;
    // A target of 2048 and an average of 1800 leave 248 missing, which are held back. An average
    // of 1950 leaves 98, which is left to the drift correction, as is a queue that is too long.
    const int32_t missing = pump->targetBufferSize() - int32_t(averageRate_->average());
    if (missing > kShortBy)
        pump->holdBack(missing);
}

void VMRAudioPipe::endSettling()
{
    // The flag is raised before the request is cancelled; the other way round, a render in between
    // could ask for silence again.
    settlingOver_.store(true, std::memory_order_release);
    // Silence asked for just before would still cut a hole into what is recorded from now on.
    if (VMRAudioPump* pump = audioPump_.get())
        pump->endHoldBack();
}

void VMRAudioPipe::adjustVarispeedIfRequired(const AudioTimeStamp*)
{
    VMRAudioPump* pump = audioPump_.get();
    if (!pump)
        return;
    // The average is kept up even with automatic adjustment off, because settleQueue() and
    // averagePumpQueueLength() use it too.
    averageRate_->add(double(pump->queuedFrameCount()));
    settleQueue(pump);
    if (!autoAdjustRates_ || !averageRate_->windowFull())
        return;
    const float x = targetRate(averageRate_->average(), pump->targetBufferSize());
    // The spring smooths the unlimited target, and the limit is applied to its result, so the
    // spring's own value may lie outside the permitted range.
    const auto r = float(varispeedSpring_.calculateWithNewValue(double(x)));
    varispeed_->setRate(clampedRate(r));
    if (VMRAudioLogging::collectStatistics())
        MasterClock::defaultClock().setStatistic(queueLengthName_, double(pump->queuedFrameCount()));
}

AudioStatus VMRAudioPipe::inputRenderNotification(AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, uint32_t,
                                                  uint32_t frames, AudioBufferList* data)
{
    // Once stopping is requested, the callback returns before it touches the device.
    if (stoppingAudioInputPipe_) {
        audioInputPipeIsStopped_ = true;
        return 0;
    }
    // The callback runs before and after a render; the buffers hold the finished sound only after
    // it.
    if (*flags & kAudioUnitRenderAction_PostRender)
        fromDevice_->computeAveragePowerLevels(frames, data);
    return 0;
}

AudioStatus VMRAudioPipe::outputRenderNotification(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                                   uint32_t bus, uint32_t frames, AudioBufferList* data)
{
    if (stoppingAudioOutputPipe_) {
        audioOutputPipeIsStopped_ = true;
        return 0;
    }
    // Without an input rate the callback ends here, so the delegate gets no blocks either.
    if (inputDeviceSampleRate_ <= 0)
        return 0;
    const bool stats = VMRAudioLogging::collectStatistics();
    if (*flags & kAudioUnitRenderAction_PostRender) {
        if (stats)
            MasterClock::defaultClock().updateClock(vRateOut_, int64_t(ts->sampleTime), int32_t(inputDeviceSampleRate_));
        // What the varispeed still holds of its last pulls is played after this block.
        const int64_t fetched = audioPump_ && varispeed_ ? audioPump_->lastFetchEnd() : -1;
        // Stored before the lead, whose release store makes it visible to readers of the lead.
        leadDeliveredAt_.store(int64_t(ts->sampleTime) + int64_t(frames), std::memory_order_relaxed);
        // The lead is the input position about to be heard minus the delivered position at the end
        // of this block. With 50000 fetched, 200 still held in the varispeed and a 512-frame block
        // at 48000, it is 50000 - 200 - 48512 = 1288. A negative fetch position means that there
        // is no lead yet.
        inputLead_.store(fetched < 0 ? kNoInputLead
                                     : fetched - int64_t(std::llround(varispeed_->bufferedInputFrames()))
                                           - (int64_t(ts->sampleTime) + int64_t(frames)),
                         std::memory_order_release);
        // The pointer is loaded once, so the one tested is the one called. The lead for this block
        // is already published when the delegate runs.
        if (VMRAudioPipeDelegate* d = delegate_.load())
            d->audioPiped(this, ts, bus, frames, data);
        adjustVarispeedIfRequired(ts);
    } else if ((*flags & kAudioUnitRenderAction_PreRender) && stats) {
        MasterClock::defaultClock().updateClock(vRateIn_, int64_t(ts->sampleTime), int32_t(inputDeviceSampleRate_));
    }
    return 0;
}

AudioStatus VMRAudioPipe::InputDeviceRenderCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                                    const AudioTimeStamp* ts, uint32_t bus, uint32_t frames,
                                                    AudioBufferList* data)
{
    // An exception must not travel into the rendering code that made the call. It is logged and
    // answered as success, so one failed block does not end the stream.
    try {
        return static_cast<VMRAudioPipe*>(refCon)->inputRenderNotification(flags, ts, bus, frames, data);
    } catch (const VMRException& e) {
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error during input device render callback: %@", e.description());
        return 0;
    }
}

AudioStatus VMRAudioPipe::OutputDeviceRenderCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                                     const AudioTimeStamp* ts, uint32_t bus, uint32_t frames,
                                                     AudioBufferList* data)
{
    if (!data || data->mNumberBuffers == 0)
        return 0;
    try {
        return static_cast<VMRAudioPipe*>(refCon)->outputRenderNotification(flags, ts, bus, frames, data);
    } catch (const VMRException& e) {
        VMR_LOG_AREA_ERROR(Application, kLoggingAudio, "Error within output device render callback: %@", e.description());
        return 0;
    }
}

void VMRAudioPipe::stop()
{
    // One of the three is enough to go on, so a start() that failed halfway is cleaned up too.
    if (!playbackGraph_ && !inputHAL_ && !audioPump_)
        return;
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Cleaning up audio recorder");
    // The acknowledgements are cleared before the requests are raised; otherwise one given in
    // between would be wiped out.
    audioOutputPipeIsStopped_ = false;
    audioInputPipeIsStopped_ = false;
    stoppingAudioOutputPipe_ = true;
    stoppingAudioInputPipe_ = true;
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Waiting for render notifictions to complete");
    // A callback already past its flag test gets time to finish, while later ones return at the
    // test.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Wraps single steps, so that an exception in one does not keep the following ones from
    // running.
    auto quietly = [](auto&& step) {
        try {
            step();
        } catch (const VMRException& e) {
            VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Error while stopping a pipe: %@", e.description());
        }
    };
    if (audioPump_)
        quietly([&] { audioPump_->stop(); });
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Cleaning up AUs");
    if (playbackGraph_)
        quietly([&] { playbackGraph_->stop(); });
    if (outputHAL_) {
        quietly([&] { outputHAL_->audioUnitStop(); });
        outputHAL_->uninitialize();
    }
    if (inputHAL_) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Stopping input HAL");
        quietly([&] { inputHAL_->audioUnitStop(); });
    }
    // Both devices have stopped calling: nothing can reach the pump any more.
    audioPump_.reset();
    // The casts give the list one element type. uninitialize() makes the wrappers let go of the
    // graph, which has to happen before it is closed and released below.
    for (const auto& unit : {std::static_pointer_cast<VMRAUClass>(channelConverterMixer_),
                             std::static_pointer_cast<VMRAUClass>(recordingMixer_),
                             std::static_pointer_cast<VMRAUClass>(varispeed_)})
        if (unit)
            unit->uninitialize();
    if (inputHAL_)
        inputHAL_->uninitialize();
    inputHAL_.reset();
    outputHAL_.reset();
    channelConverterMixer_.reset();
    recordingMixer_.reset();
    varispeed_.reset();
    if (playbackGraph_)
        quietly([&] { playbackGraph_->close(); });
    playbackGraph_.reset();
}

// Can be called on a pipe that is not running: a missing mixer is reported in the log instead of
// being used.
void VMRAudioPipe::dump()
{
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Recording from %@ -> playing back to %@", fromDevice_, toDevice_);
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, " ***** Playback setup ***** ");
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, " ***** Recording Mixer configuration ***** ");
    if (recordingMixer_)
        recordingMixer_->dumpConfiguration();
    else
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "** ERROR: No recording mixer is defined");
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, " ***** Channel Converter Mixer configuration ***** ");
    if (channelConverterMixer_)
        channelConverterMixer_->dumpConfiguration();
    else
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "** ERROR: No channel conversion mixer is defined");
}
