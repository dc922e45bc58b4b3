/*
 * Sets and reads the gains of a matrix mixer unit. A channel's level on its way through is the
 * product of its input volume, the crosspoint to the output, the output volume and the master
 * volume, so a zero at one stage silences that path. defaultInitialization and setAudioLayout
 * write crosspoints, setVolumesAndEnabledFrom writes input volumes. defaultInitialization also
 * resets the input volumes to 1, so a device's volumes must be applied after it. Gains are not
 * kept in this class: getters and the text dump ask the unit each time.
 */
#include "VMRMatrixMixer.h"

#include "AudioDevice.h"
#include "ChannelMixMap.h"
#include "Log.h"
#include "VMRException.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

VMRMatrixMixer::VMRMatrixMixer(std::shared_ptr<VMRAUGraph> graph) : VMRAUClass(std::move(graph), kDescription) {}

VMRMatrixMixer::VMRMatrixMixer() : VMRAUClass(kDescription) {}

// Fills dims[0] with the input channels and dims[1] with the output channels, the two 32-bit
// values behind the size of 8. The caller supplies the failure text, so an error names the count
// that was wanted.
void VMRMatrixMixer::dimensions(uint32_t dims[2], const char* failure)
{
    dims[0] = dims[1] = 0;
    mustBeInitialized();
    checkError(getUnitProperty(kAudioUnitProperty_MatrixDimensions, kAudioUnitScope_Global, 0, dims, 8), failure);
}

uint32_t VMRMatrixMixer::numberOfInputChannels()
{
    uint32_t d[2];
    dimensions(d, "Unable to get the number of input channels");
    return d[0];
}

uint32_t VMRMatrixMixer::numberOfOutputChannels()
{
    uint32_t d[2];
    dimensions(d, "Unable to get the number of output channels");
    return d[1];
}

void VMRMatrixMixer::setInputBusCount(uint32_t count)
{
    mustBeInitialized();
    checkError(setUnitProperty(kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0, &count, sizeof count),
               "Unable to set the input bus count");
}

void VMRMatrixMixer::setOutputBusCount(uint32_t count)
{
    mustBeInitialized();
    checkError(setUnitProperty(kAudioUnitProperty_ElementCount, kAudioUnitScope_Output, 0, &count, sizeof count),
               "Unable to set the output bus count");
}

uint32_t VMRMatrixMixer::inputBusCount()
{
    mustBeInitialized();
    uint32_t n = 0;
    checkError(getUnitProperty(kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0, &n, sizeof n),
               "Unable to get the input bus count");
    return n;
}

uint32_t VMRMatrixMixer::outputBusCount()
{
    mustBeInitialized();
    uint32_t n = 0;
    checkError(getUnitProperty(kAudioUnitProperty_ElementCount, kAudioUnitScope_Output, 0, &n, sizeof n),
               "Unable to get the output bus count");
    return n;
}

void VMRMatrixMixer::setMeteringEnabled(bool enabled)
{
    mustBeInitialized();
    // The property is a 32-bit integer, so the bool is widened first; passing it directly would
    // give the wrong size.
    const uint32_t v = enabled ? 1 : 0;
    checkError(setUnitProperty(kAudioUnitProperty_MeteringMode, kAudioUnitScope_Global, 0, &v, sizeof v),
               "Unable to enable metering");
}

bool VMRMatrixMixer::meteringEnabled()
{
    mustBeInitialized();
    uint32_t v = 0;
    checkError(getUnitProperty(kAudioUnitProperty_MeteringMode, kAudioUnitScope_Global, 0, &v, sizeof v),
               "Cannot get metering mode state");
    return v != 0;
}

float VMRMatrixMixer::masterVolume()
{
    mustBeInitialized();
    AudioUnitParameterValue v = 0;
    checkError(audioUnit()->getParameter(kMatrixMixerParam_Volume, kAudioUnitScope_Global, kMatrixMixerMasterElement, &v),
               "Cannot get volume");
    return v;
}

// The value goes to the unit as given; unlike a crosspoint it is not clamped here.
void VMRMatrixMixer::setMasterVolume(float volume)
{
    mustBeInitialized();
    checkError(audioUnit()->setParameter(kMatrixMixerParam_Volume, kAudioUnitScope_Global, kMatrixMixerMasterElement, volume),
               "Cannot set new volume");
}

// Both bounds are read from the unit on each call, so a loop over the matrix also repeats those
// queries, and a failing query raises even though a refused write is only logged.
void VMRMatrixMixer::setupCrosspoint(uint32_t input, uint32_t output, float volume)
{
    if (output >= numberOfOutputChannels() || input >= numberOfInputChannels())
        return;
    // Written as a negated comparison because every comparison with a NaN is false; volume <= 0
    // would let one through.
    if (!(volume > 0.0f))
        volume = 0.0f; // also a non-number
    else if (volume > 1.0f)
        volume = 1.0f;
    // A crosspoint is addressed in the global scope with the input in the high 16 bits and the
    // output in the low 16: input 2, output 1 gives 0x20001.
    const AudioUnitElement element = (input << 16) | (output & 0xFFFF);
    if (const AudioStatus s = audioUnit()->setParameter(kMatrixMixerParam_Volume, kAudioUnitScope_Global, element, volume))
        VMR_LOG_ERROR(Application, "Cannot set cross point input: %ld, output: %ld, volume %2.2f, error 0x%x", long(input),
                      long(output), volume, uint32_t(s));
}

void VMRMatrixMixer::setInputVolume(uint32_t input, float volume)
{
    mustBeInitialized();
    AudioStatus s = audioUnit()->setParameter(kMatrixMixerParam_Volume, kAudioUnitScope_Input, input, volume);
    // Only an unknown element is tried again, in the global scope; other errors go straight to the
    // log.
    if (s == kAudioUnitErr_InvalidElement)
        s = audioUnit()->setParameter(kMatrixMixerParam_Volume, kAudioUnitScope_Global, input, volume);
    if (s != kAudioNoError)
        VMR_LOG_AREA_ERROR(Application, kLoggingDebug, "%@ - Failed to set volume for channel %ld, to %2.2f - err: %ld",
                           givenName(), long(input), volume, long(s));
}

void VMRMatrixMixer::setVolumesAndEnabledFrom(AudioDevice* device)
{
    if (!device)
        return;
    // The switch of a channel is expressed as volume 0, so switching it back on needs this call
    // again to restore its volume. The channel's index is used directly as the input element.
    for (const AudioChannel::Ptr& ch : device->recordChannels())
        setInputVolume(uint32_t(ch->index()), ch->enabled() ? ch->volume() : 0.0f);
}

void VMRMatrixMixer::defaultInitialization()
{
    mustBeInitialized();
    checkError(audioUnit()->setParameter(kMatrixMixerParam_Enable, kAudioUnitScope_Input, 0, 1.0f), "Cannot enable input bus");
    checkError(audioUnit()->setParameter(kMatrixMixerParam_Enable, kAudioUnitScope_Output, 0, 1.0f),
               "Cannot enable output bus");
    // Writes the diagonal only; other crosspoints keep their values. With 1 input and 2 outputs,
    // crosspoint (1, 1) is outside the matrix and skipped, so output 1 gets its volume but no
    // input.
    const uint32_t outs = numberOfOutputChannels();
    for (uint32_t o = 0; o < outs; ++o) {
        setupCrosspoint(o, o, 1.0f);
        checkError(audioUnit()->setParameter(kMatrixMixerParam_Volume, kAudioUnitScope_Output, o, 1.0f),
                   "Cannot set volume on channel");
    }
    const uint32_t ins = numberOfInputChannels();
    for (uint32_t i = 0; i < ins; ++i)
        setInputVolume(i, 1.0f);
    setMasterVolume(1.0f);
}

// Both layouts must be non-null and carry channel descriptions, since the channel counts are taken
// from those and not from a layout tag.
void VMRMatrixMixer::setAudioLayout(AudioDevice*, const AudioChannelLayout* inputLayout,
                                    const AudioChannelLayout* outputLayout, bool)
{
    mustBeInitialized();
    uint32_t size = 0;
    checkError(audioChannelMixMapSize(inputLayout, outputLayout, &size), "Cannot get the matrix map to set the audio layout");
    const uint32_t ni = inputLayout->mNumberChannelDescriptions;
    const uint32_t no = outputLayout->mNumberChannelDescriptions;
    // Room for at least ni * no gains, whatever size was reported, because the fallback below
    // writes that many. The minimum of one keeps the buffer from being empty.
    const size_t floats = std::max<size_t>(size / 4, size_t(ni) * no);
    std::vector<float> map(floats ? floats : 1, 0.0f); // freed on every way out
    uint32_t bytes = uint32_t(map.size() * 4);
    if (const AudioStatus s = audioChannelMixMap(inputLayout, outputLayout, map.data(), &bytes)) {
        VMR_LOG_AREA_WARN(Application, kLoggingDebug, "Couldn't get the matrix mix map - err %@ (%dx%d) - generating a default map",
                          audioCodeToString(uint32_t(s)), int(ni), int(no));
        // Clears what the failed call may have left, including entries past ni * no. The map has
        // one row per input: with 4 outputs, input 1 to output 1 is at 1 * 4 + 1 = 5.
        std::fill(map.begin(), map.end(), 0.0f);
        for (uint32_t i = 0; i < ni; ++i)
            for (uint32_t o = 0; o < no; ++o)
                map[size_t(i) * no + o] = i == o ? 1.0f : 0.0f;
    }
    const uint32_t ins = numberOfInputChannels();
    const uint32_t outs = numberOfOutputChannels();
    // Walks the mixer's whole matrix rather than the map's, so crosspoints of an earlier, larger
    // layout are silenced. In a 4 by 2 mixer with a 2 by 2 map, inputs 2 and 3 get 0.
    for (uint32_t i = 0; i < ins; ++i)
        for (uint32_t o = 0; o < outs; ++o) {
            const size_t at = size_t(i) * no + o;
            const bool inMap = i < ni && o < no && at < map.size();
            setupCrosspoint(i, o, inMap ? map[at] : 0.0f);
        }
}

QString VMRMatrixMixer::describeBuses(AudioUnitScope scope)
{
    QString s = stringWithFormat("\t%@ Elements:\n\t\t", givenName());
    uint32_t count = 0;
    if (getUnitProperty(kAudioUnitProperty_ElementCount, scope, 0, &count, sizeof count) != kAudioNoError)
        return {};
    // Stops at the first bus that cannot be read and keeps the text so far. An enabled stereo bus
    // 0 reads "0:[2, T]", a disabled one "0:{2, F}".
    for (uint32_t e = 0; e < count; ++e) {
        AudioUnitParameterValue enabled = 0;
        AudioStreamBasicDescription f{};
        if (audioUnit()->getParameter(kMatrixMixerParam_Enable, scope, e, &enabled) != kAudioNoError
            || getUnitProperty(kAudioUnitProperty_StreamFormat, scope, e, &f, sizeof f) != kAudioNoError)
            break;
        const bool on = enabled != 0.0f;
        s += stringWithFormat("%d:%c%d, %c%c  ", int(e), on ? '[' : '{', int(f.mChannelsPerFrame), on ? 'T' : 'F',
                              on ? ']' : '}');
    }
    return s;
}

// Failures come back as text instead of being raised, so a dump for the log does not stop its
// caller.
QString VMRMatrixMixer::describeMixerVolumes()
{
    uint32_t dims[2] = {0, 0};
    if (const AudioStatus s = getUnitProperty(kAudioUnitProperty_MatrixDimensions, kAudioUnitScope_Global, 0, dims, 8))
        return stringWithFormat("Cannot output mixer volumes. Cannot get the matrix dimensions, result %ld\n", long(s));
    const uint32_t ins = dims[0], outs = dims[1];
    // The levels have an extra column for input volumes and an extra row for output volumes, with
    // the master in the last corner. For 2 by 2 that is 9 floats: input volumes at 2 and 5,
    // outputs at 6 and 7, master at 8.
    std::vector<float> levels(size_t(ins + 1) * (outs + 1), 0.0f);
    if (const AudioStatus s = getUnitProperty(kAudioUnitProperty_MatrixLevels, kAudioUnitScope_Global, 0, levels.data(),
                                              uint32_t(levels.size() * 4)))
        return stringWithFormat("Cannot output mixer volumes. Cannot get the matrix levels, result %ld\n", long(s));
    QString t = stringWithFormat("\tInput Channels = %d, Output Channels = %d\n", int(ins), int(outs));
    t += stringWithFormat("Input: %@\n", describeBuses(kAudioUnitScope_Input));
    t += stringWithFormat("Output: %@\n", describeBuses(kAudioUnitScope_Output));
    t += stringWithFormat("Global Volume: %.3f\n", levels.back());
    const uint32_t cols = outs + 1;
    for (uint32_t i = 0; i < ins; ++i) {
        t += stringWithFormat("\t%.3f   ", levels[size_t(i) * cols + outs]);
        for (uint32_t o = 0; o < outs; ++o)
            t += stringWithFormat("(%.3f) ", levels[size_t(i) * cols + o]);
        t += QStringLiteral("\n");
    }
    t += QStringLiteral("\t        ");
    for (uint32_t o = 0; o < outs; ++o)
        t += stringWithFormat(" %.3f  ", levels[size_t(ins) * cols + o]);
    return t + QStringLiteral("\n");
}

void VMRMatrixMixer::dumpConfiguration()
{
    if (isValid())
        VMR_LOG_AREA_VERBOSE(Application, kLoggingAudio, "%@", describeMixerVolumes());
    else
        VMR_LOG_ERROR(Application, "Cannot dump configuration, the audio unit is not valid");
}

// Amplitude 1 gives 0 dB and 0.5 about -6.02; 0 gives minus infinity and a negative amplitude a
// NaN.
double ampdb(double amplitude)
{
    return 20.0 * std::log10(amplitude);
}

// Inverse of ampdb, 0.05 being 1/20: -20 dB gives 0.1, and minus infinity gives 0.
double dbamp(double decibels)
{
    return std::pow(10.0, 0.05 * decibels);
}
