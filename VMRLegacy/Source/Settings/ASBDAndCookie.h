#pragma once
// A snapshot of one audio output format, taken from a private copy of an audio settings object:
// stream description, magic cookie, channel layout, channel map and the channel labels the layout
// offers. It can make a settings object use the well-known layout for a device's channel count,
// force every channel to the Mono label and normalise linear PCM for writing into a movie.
// Fixed once made, except through forceToMono and the layout expansion; later changes to the
// settings object it came from do not reach it. One thread uses a snapshot at a time.

#include "AudioSettings_Leopard.h"
#include "AudioStreamBasicDescription.h"
#include "ChannelLabel.h"

#include <QByteArray>
#include <QList>

#include <memory>

class AudioDevice;
class AudioChannel;

class ASBDAndCookie {
public:
    using Ptr = std::shared_ptr<ASBDAndCookie>;

    // Copies the settings (waiting at most 2 s for the QuickTime lock) and derives the state.
    // "CantCopySettings", "Could not create settings from existing settings file. Probably could
    // not get QT Lock" when there is no copy.
    explicit ASBDAndCookie(const AudioSettings_Leopard& settings);
    static Ptr initWithSettings(const AudioSettings_Leopard& settings) { return std::make_shared<ASBDAndCookie>(settings); }

    void deriveStateFromAudioSettings();

    const AudioStreamBasicDescription* audioDescription() const { return &asbd_; }
    const QByteArray& cookie() const { return cookie_; }
    uint32_t cookieSize() const { return uint32_t(cookie_.size()); }
    const QList<int32_t>& channelMap() const { return map_; }
    uint32_t channelMapSize() const { return uint32_t(4 * map_.size()); }
    // The held layout, expanded to explicit descriptions first when it has none (raises "Audio"
    // when it cannot be); empty when none is held.
    QByteArray channelLayout();
    uint32_t channelLayoutSize() const { return uint32_t(layout_.size()); }
    void setChannelLayout(const QByteArray& layout) { layout_ = layout; }
    QList<ChannelLabel::Ptr> channelLayoutTags() const { return labels_; }
    void setChannelLayoutTags(const QList<ChannelLabel::Ptr>& labels) { labels_ = labels; }
    std::shared_ptr<AudioSettings_Leopard> originalSettings() const { return originalSettings_; }
    void setOriginalSettings(std::shared_ptr<AudioSettings_Leopard> settings) { originalSettings_ = std::move(settings); }

    // Normalises linear PCM in place: one frame per packet, interleaved, packed, float at 32 or
    // 64 bits, signed integers above 8 bits, only the flag bits 0x8000000F. Nothing for null or
    // other formats.
    static void makeASBDSafeToWriteToQTMovie(AudioStreamBasicDescription* asbd);

    // Makes the settings use min(device channels, format channels) channels and the well-known
    // layout for that count, then answers a snapshot of them. A count without one (0, 3, 7, more
    // than 8) logs a warning and answers null, leaving the new description in place. "Settings",
    // "Cannot set the discrete channel layout on the component, %ld" when the component refuses.
    static Ptr createWellKnownVariantFor(AudioDevice* device, AudioSettings_Leopard* settings);
    static Ptr createWellKnownVariantForChannels(uint32_t deviceChannels, AudioSettings_Leopard* settings);

    // A layout of Mono descriptions, one per channel, in place of the held one.
    void forceToMono();

    QString description() const;

private:
    std::shared_ptr<AudioSettings_Leopard> originalSettings_;
    AudioStreamBasicDescription asbd_;
    QByteArray layout_;
    QList<ChannelLabel::Ptr> labels_;
    QByteArray cookie_;
    QList<int32_t> map_;
};

// Labels of recording channels from a snapshot.
namespace AudioChannelVMRLegacyAdditions {
// The label of the layout description whose map entry is the channel's index (the last such
// entry wins), when the snapshot offers it; a disabled channel is left alone. "AudioChannel",
// "Error - this ASBDAndCookie has no channel layout (null)" without a layout.
void setLabelFrom(AudioChannel& channel, ASBDAndCookie& snapshot);
} // namespace AudioChannelVMRLegacyAdditions

namespace AudioDeviceVMRLegacyAdditions {
// setLabelFrom on each recording channel, in order.
void updateChannelLabelsFrom(AudioDevice& device, ASBDAndCookie& snapshot);
} // namespace AudioDeviceVMRLegacyAdditions
