/*
 * Binds a device unit to one AudioDevice for a single direction and reports that device's format.
 * forRecording_ chooses the side: the bus that setupAudioUnit() enables and the streams that
 * deviceAudioFormat() reads. Setup and buffer size go through the unit's properties, while the
 * format queries ask the hardware device directly and so work before the unit is set up.
 */
#include "VMRAUHal.h"

#include "AudioDevice.h"
#include "AudioHardwareDevice.h"
#include "Log.h"
#include "VMRException.h"

namespace {
QString sideName(uint32_t side)
{
    switch (side) {
    case 0: return QStringLiteral("output");
    case 1: return QStringLiteral("input");
    case 2: return QStringLiteral("global");
    case 255: return QStringLiteral("Wildcard");
    default: return QStringLiteral("unknown");
    }
}
} // namespace

VMRAUHal::VMRAUHal(std::shared_ptr<VMRAUGraph> graph, std::shared_ptr<AudioDevice> device, bool forRecording)
    : VMRAUClass(std::move(graph), kDescription), forRecording_(forRecording), device_(std::move(device))
{
}

VMRAUHal::VMRAUHal(std::shared_ptr<AudioDevice> device, bool forRecording)
    : VMRAUClass(kDescription), forRecording_(forRecording), device_(std::move(device))
{
}

VMRAUHal::~VMRAUHal()
{
    device_.reset();
}

// The base call comes first because setupAudioUnit() sets properties on the unit and checks that
// it is there.
void VMRAUHal::instantiateAudioUnit()
{
    VMRAUClass::instantiateAudioUnit();
    setupAudioUnit();
}

void VMRAUHal::setupAudioUnit()
{
    mustBeInitialized();
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Initializing %@ from %@", forRecording_ ? "recording" : "playback", device_);
    // The device's channels exist before its stream runs: the I/O thread meters them and must
    // never be the one that asks the sound server for them.
    if (device_)
        device_->makeChannels();
    // The two switches are opposites, so one direction is enabled: recording gives input 1 and
    // output 0, playback gives 0 and 1. Element 1 is the unit's input side and element 0 its
    // output side.
    const uint32_t input = forRecording_ ? 1 : 0;
    const uint32_t output = forRecording_ ? 0 : 1;
    checkError(setUnitProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &input, sizeof input),
               "Cannot setup the input value on the AUHal");
    checkError(setUnitProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &output, sizeof output),
               "Cannot setup the output value on the AUHal");
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Setup %@ to use %@", audioUnitName(), device_);
    const uint32_t id = device_ ? device_->deviceID() : 0;
    checkError(setUnitProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &id, sizeof id),
               "Unable to setup the input/output device on the HAL");
    // The block size belongs to the device, so it is requested after the unit has been given its
    // device.
    if (requestedBufferFrames_)
        checkError(setUnitProperty(kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0, &requestedBufferFrames_,
                                   sizeof requestedBufferFrames_),
                   "Unable to set the buffer frame size");
}

void VMRAUHal::setOutputFormat(const AudioStreamBasicDescription& format, uint32_t bus)
{
    mustBeInitialized();
    checkError(setUnitProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, bus, &format, sizeof format),
               "Unable to set input format");
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Set output format of %@ (bus %ld) to %ldch, %2f", audioUnitName(),
                      long(bus), long(format.mChannelsPerFrame), format.mSampleRate);
}

void VMRAUHal::describeStreams(uint32_t side)
{
    AudioHardwareDevice* hw = device_ ? device_->coreAudioDevice() : nullptr;
    QList<uint32_t> streams;
    double rate = 0;
    try {
        // Codes 2 and 255 name no single section; nothing is queried for them and they end at the
        // empty-list message below.
        if (hw && side <= 1) {
            streams = hw->streamChannels(audioSection(side == 1));
            rate = hw->nominalSampleRate();
        }
    } catch (const AudioHardwareError&) {
        // The channel list may have been read before the rate failed. Clearing it keeps formats
        // with rate 0 out of the log.
        streams.clear();
    }
    if (streams.isEmpty()) {
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Won't describe streams for section %d, %@ doesn't have this section",
                          int(side), this);
        return;
    }
    VMR_LOG_AREA_INFO(Application, kLoggingAudio, "The device %@ has %ld %@ streams", device_, long(streams.size()),
                      sideName(side));
    for (int i = 0; i < streams.size(); ++i) {
        // Each list entry is the channel count of one stream, so {2, 1} logs a two-channel and a
        // one-channel format.
        const AudioStreamBasicDescription f = canonicalAudioFormat(rate, streams[i]);
        VMR_LOG_AREA_INFO(Application, kLoggingAudio, "Format of %@ stream %ld: %@", sideName(side), long(i),
                          describeFormat(&f));
    }
}

// Works in two stages that fail differently. If the stream list cannot be read, that is logged and
// counts as no streams, giving the zero format; if the rate cannot be read, the caller gets an
// exception. The first stream alone decides the channel count: {2, 2} answers 2 channels, not 4.
AudioStreamBasicDescription VMRAUHal::deviceAudioFormat()
{
    describeStreams(1);
    describeStreams(0);
    const AudioSection side = audioSection(forRecording_);
    AudioHardwareDevice* hw = device_ ? device_->coreAudioDevice() : nullptr;
    QList<uint32_t> streams;
    try {
        if (!hw)
            throw std::runtime_error("no device");
        streams = hw->streamChannels(side);
    } catch (const AudioHardwareError& e) {
        VMR_LOG_ERROR(Application, "Cannot get the number of streams from %@, error %@, assuming ZERO.", device_,
                      audioCodeToString(uint32_t(e.status())));
    } catch (const std::exception&) {
        VMR_LOG_ERROR(Application, "Cannot get the number of streams from %@, assuming ZERO.", device_);
    }
    // Without a hardware device the list is still empty and the method returns here, so hw is not
    // null below.
    if (streams.isEmpty())
        return AudioStreamBasicDescription{};
    try {
        return canonicalAudioFormat(hw->nominalSampleRate(), streams.first());
    } catch (const AudioHardwareError& e) {
        throw VMRException(QStringLiteral("AUHAl"), stringWithFormat("Cannot get the audio format of the HAL (%@), Core Audio Error %d",
                                                                     device_, int(e.status())));
    }
}

// Asks the unit instead of answering requestedBufferFrames_, which may be 0 and is a wish, not the
// size in force.
uint32_t VMRAUHal::bufferFrameSize()
{
    mustBeInitialized();
    uint32_t frames = 0;
    checkError(getUnitProperty(kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0, &frames, sizeof frames),
               "Unable to get the buffer frame size");
    return frames;
}
