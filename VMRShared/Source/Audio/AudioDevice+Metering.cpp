// AudioDevice: level metering of the input channels, channel layouts and the momento dictionary.
#include "AudioDevice.h"

#include "AudioHardwareDevice.h"
#include "HostTime.h"
#include "Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Meter scale: an RMS of 1/1.8 and a peak of 1/1.5 already read full scale, so speech at normal
// levels fills most of the meter.
constexpr float kLevelScale = 180.0f;
// A sample peak of 0.5 reads 75 on this scale, while an RMS of 0.5 reads 90 on the level scale.
constexpr float kPeakScale = 150.0f;
// Levels and peaks fall by at most this much per second.
constexpr float kFallPerSecond = 50.0f;

[[noreturn]] void noLayoutPointer()
{
    throw VMRException(QStringLiteral("NoLayout"), QStringLiteral("Cannot return a new audio channel layout, no pointer specified"));
}

// The block comes zeroed from calloc, so callers fill in only the tag, the count and the labels.
// It passes to whoever receives the layout and has to be released with free.
AudioChannelLayout* allocateLayout(uint32_t descriptions)
{
    const size_t bytes = audioChannelLayoutSize(descriptions);
    // The lower bound keeps the whole struct addressable even if the size worked out for few or no
    // descriptions is smaller.
    void* block = std::calloc(1, std::max<size_t>(bytes, sizeof(AudioChannelLayout)));
    if (!block)
        throw VMRException(QStringLiteral("Device"), QStringLiteral("Unable to get the allocate memory for device channel layout"));
    return static_cast<AudioChannelLayout*>(block);
}

} // namespace

// --- channel layouts

uint32_t AudioDevice::createDefaultChannelLayout(AudioChannelLayout** layout, bool useExistingChannelLabels, bool recordingSide)
{
    // Checked before the lock and the allocation, so the throw leaves nothing to undo.
    if (!layout)
        noLayoutPointer();
    // The channel getters lock mutex_ again on this thread, so it has to be a recursive mutex.
    std::lock_guard lock(mutex_);
    const QList<AudioChannel::Ptr> channels = recordingSide ? recordChannels() : playbackChannels();
    const uint32_t n = uint32_t(channels.size());
    AudioChannelLayout* l = allocateLayout(n);
    l->mChannelLayoutTag = kAudioChannelLayoutTagUseChannelDescriptions;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t label = i + 1;
        // Without existing labels the channels are numbered from 1, so three channels get 1, 2 and
        // 3. With them, a channel that has no selected label is marked unused and keeps its place.
        if (useExistingChannelLabels) {
            const ChannelLabel::Ptr chosen = channels[int(i)]->selectedLabel();
            label = chosen ? chosen->label() : kAudioChannelLabelUnused;
        }
        l->mChannelDescriptions[i].mChannelLabel = label;
    }
    l->mNumberChannelDescriptions = n;
    *layout = l;
    return audioChannelLayoutSize(n);
}

uint32_t AudioDevice::currentRecordingChannelLayout(AudioChannelLayout** layout, bool recordingSide)
{
    return createDefaultChannelLayout(layout, true, recordingSide);
}

// Asks the hardware for its labels and falls back to the numbered default map when the device has
// no such property or names no channel. Other hardware errors leave as a VMRException.
uint32_t AudioDevice::preferredChannelLayout(AudioChannelLayout** layout, bool recordingSide)
{
    if (!layout)
        noLayoutPointer();
    QList<uint32_t> labels;
    try {
        // Thrown as a hardware error so that a missing device takes the same path through the
        // handler below as a failing one.
        if (!coreAudioDevice_)
            throw AudioHardwareError(kAudioBadDeviceError, QStringLiteral("No device"));
        labels = coreAudioDevice_->preferredChannelLabels(audioSection(recordingSide));
    } catch (const AudioHardwareError& e) {
        if (e.status() == kAudioUnknownPropertyError)
            return createDefaultChannelLayout(layout, false, recordingSide);
        throw VMRException(QStringLiteral("Device"),
                           stringWithFormat("Unable to get the preferred device channel layout size, %ld", long(e.status())));
    }
    // all_of is true for an empty list, so a device that returns no labels also gets the default
    // map. A single known label is enough to keep the device's own map.
    const bool allUnknown = std::all_of(labels.begin(), labels.end(), [](uint32_t l) { return l == kAudioChannelLabelUnknown; });
    if (allUnknown) {
        VMR_LOG_INFO(Shared, "Device %@ has a preferred channel map, but all channels are mapped to 'unknown' - using a default map",
                     deviceName_);
        return createDefaultChannelLayout(layout, false, recordingSide);
    }
    const uint32_t n = uint32_t(labels.size());
    AudioChannelLayout* l = allocateLayout(n);
    l->mChannelLayoutTag = kAudioChannelLayoutTagUseChannelDescriptions;
    l->mNumberChannelDescriptions = n;
    for (uint32_t i = 0; i < n; ++i)
        l->mChannelDescriptions[i].mChannelLabel = labels[int(i)];
    *layout = l;
    return audioChannelLayoutSize(n);
}

// --- metering

void AudioDevice::scheduleComputationOfPowerLevels()
{
    // The metering pass never builds the channel list itself, so it has to be made and published
    // here first.
    if (!meteredChannels_.load(std::memory_order_acquire))
        recordChannels();
    recomputeAtNextProcCall_ = true;
}

void AudioDevice::computeAveragePowerLevels(uint32_t frames, const AudioBufferList* buffers)
{
    computeAveragePowerLevelsAt(frames, buffers, vmr_useconds());
}

// Does one metering pass per request. The frame count argument is unused, as the length is taken
// from the buffers, and the time is passed in so that decay and peak hold work from the same
// instant.
void AudioDevice::computeAveragePowerLevelsAt(uint32_t, const AudioBufferList* buffers, uint64_t nowTicks)
{
    // Never the device lock here: another thread may hold it across a sound-server round trip.
    const QList<AudioChannel::Ptr>* channels = meteredChannels_.load(std::memory_order_acquire);
    if (!buffers || !recomputeAtNextProcCall_ || !channels)
        return;
    uint32_t total = 0;
    for (uint32_t b = 0; b < buffers->mNumberBuffers; ++b)
        total += buffers->mBuffers[b].mNumberChannels;
    const int64_t now = int64_t(nowTicks);
    // The first pass measures no elapsed time, so its decay is 0.
    if (lastComputationTime_ == 0)
        lastComputationTime_ = now;
    // The division below needs a positive timescale; if there is none yet, vmr_useconds is called
    // for its effect on the scale and the value is read again.
    double ticksPerSecond = VMR_USECONDS_TIMESCALE;
    if (ticksPerSecond <= 0) {
        vmr_useconds();
        ticksPerSecond = VMR_USECONDS_TIMESCALE;
    }
    // With 0.1 seconds since the last pass, the decay is 5 points.
    const float decay = float(double(now - lastComputationTime_) / ticksPerSecond * double(kFallPerSecond));
    const uint32_t frames = buffers->mNumberBuffers ? buffers->mBuffers[0].mDataByteSize / 4 : 0;

    for (const AudioChannel::Ptr& ch : *channels) {
        const int index = ch->index();
        float rms = 0, max = 0;
        // A disabled channel, or one without a buffer of its own index, keeps the zeros set above,
        // so its meter falls away instead of freezing.
        if (index >= 0 && uint32_t(index) < total && ch->enabled() && uint32_t(index) < buffers->mNumberBuffers) {
            const AudioBuffer& buf = buffers->mBuffers[index];
            // Never past the end of this buffer, whatever the first one holds.
            const uint32_t n = std::min(frames, buf.mDataByteSize / 4);
            if (buf.mData && n > 0) {
                const float* s = static_cast<const float*>(buf.mData);
                double sumSquares = 0;
                float peak = 0;
                for (uint32_t i = 0; i < n; ++i) {
                    sumSquares += double(s[i]) * double(s[i]);
                    peak = std::max(peak, std::fabs(s[i]));
                }
                const float volume = ch->volume();
                rms = float(std::sqrt(sumSquares / double(n))) * volume;
                max = peak * volume;
            }
        }
        // An RMS of 0.25 gives 45; 0.6 would give 108 and is capped at 100.
        float newLevel = std::min(std::trunc(rms * kLevelScale), 100.0f);
        const float level = ch->level();
        // Rises show at once, falls are slowed: from 80 towards 20 with a decay of 5, the level
        // becomes 75.
        if (level > newLevel)
            newLevel = std::trunc(std::max(level - decay, newLevel));

        float newPeak = std::min(std::trunc(max * kPeakScale), 100.0f);
        const float peak = ch->peak();
        // A higher peak restarts the hold time. Until the channel allows a drop the old peak
        // stays, and after that it falls like the level.
        if (newPeak > peak)
            ch->resetPeakTimeAt(nowTicks);
        else if (ch->peakCanDropoffAt(nowTicks))
            newPeak = std::trunc(std::max(peak - decay, newPeak));
        else
            newPeak = std::trunc(peak);

        ch->setLevelNoNotfy(newLevel);
        ch->setPeakNoNotfy(newPeak);
    }
    // Passes that return early leave this time alone, so the next decay covers the whole gap.
    lastComputationTime_ = now;
    recomputeAtNextProcCall_ = false;
}

// Getting the list may take the device lock and build channels, so this does not belong in the
// metering pass. The loop runs on a copy, after the lock is released.
void AudioDevice::fireChannelNotifications()
{
    for (const auto& ch : recordChannels())
        ch->fireChannelNotification();
}

void AudioDevice::setChannelLevelsToZero()
{
    for (const auto& ch : recordChannels())
        ch->setLevel(0);
}

// --- momento

QVariantMap AudioDevice::momentoDictionary()
{
    std::lock_guard lock(mutex_);
    QVariantMap m;
    // Only channels that already exist are saved; asking for the dictionary does not create them.
    // Record channel 0 is stored under rec-0, playback channel 0 under play-0.
    if (recordChannelsMade_)
        for (const auto& ch : recordChannels_)
            m.insert(stringWithFormat("rec-%ld", long(ch->index())), ch->momentoDictionary());
    if (playbackChannelsMade_)
        for (const auto& ch : playbackChannels_)
            m.insert(stringWithFormat("play-%ld", long(ch->index())), ch->momentoDictionary());
    return m;
}

// Channels not made yet receive nothing, so they must exist before this call. A key absent from
// the dictionary hands its channel an empty map instead of skipping it.
void AudioDevice::setMomentoDictionary(const QVariantMap& momento)
{
    std::lock_guard lock(mutex_);
    if (recordChannelsMade_)
        for (const auto& ch : recordChannels_)
            ch->setMomentoDictionary(momento.value(stringWithFormat("rec-%ld", long(ch->index()))).toMap());
    if (playbackChannelsMade_)
        for (const auto& ch : playbackChannels_)
            ch->setMomentoDictionary(momento.value(stringWithFormat("play-%ld", long(ch->index()))).toMap());
}
