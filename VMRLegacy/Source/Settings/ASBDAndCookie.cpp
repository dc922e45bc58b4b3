/*
 * Captures the audio format held by a settings object and applies it elsewhere. The constructor
 * takes a private copy, deriveStateFromAudioSettings reads the description, cookie, map, layout
 * and labels out of it, and the helpers at the end match map entries with layout descriptions to
 * pick labels for recording channels. The well-known variant functions work the other way round:
 * they change the caller's settings object first and then snapshot it. The layout has its own rule
 * among the held state: a non-empty one survives a new derivation, and it is expanded only when
 * channelLayout is called.
 */
#include "ASBDAndCookie.h"

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "AudioFormatServices.h"
#include "Log.h"
#include "VMRException.h"

#include <algorithm>

ASBDAndCookie::ASBDAndCookie(const AudioSettings_Leopard& settings)
{
    std::unique_ptr<AudioSettings_Leopard> copy = settings.copy();
    if (!copy)
        throw VMRException(QStringLiteral("CantCopySettings"),
                           QStringLiteral("Could not create settings from existing settings file. Probably could not get QT Lock"));
    originalSettings_ = std::move(copy);
    deriveStateFromAudioSettings();
}

// Needs originalSettings_ to be set. Labels given through setChannelLayoutTags are overwritten
// here, while a layout from setChannelLayout or forceToMono stays, because the settings' own
// layout is taken only when none is held.
void ASBDAndCookie::deriveStateFromAudioSettings()
{
    asbd_ = AudioStreamBasicDescription{};
    originalSettings_->populateAudioStreamBasicDescription(&asbd_);
    cookie_.clear();
    originalSettings_->magicCookie(&cookie_);
    originalSettings_->defaultChannelMap(&map_);
    if (layout_.isEmpty())
        layout_ = originalSettings_->channelLayout();
    labels_ = originalSettings_->availableChannelLabels();
}

// The expansion replaces layout_, so it is done once and channelLayoutSize reports the expanded
// size afterwards. A failed expansion throws before the assignment and leaves the held layout as
// it was.
QByteArray ASBDAndCookie::channelLayout()
{
    if (layout_.isEmpty())
        return layout_;
    uint32_t tag = 0, bitmap = 0;
    QList<AudioChannelDescription> descriptions;
    AudioFormatServices::parse(layout_, &tag, &bitmap, &descriptions);
    if (!descriptions.isEmpty())
        return layout_;
    VMR_LOG_VERBOSE(Legacy, "Expanding out the channel layout - no descriptions have been provided");
    QByteArray expanded;
    int32_t err;
    // This tag does not name the channels itself; the bitmap does, so the bitmap is what gets
    // looked up.
    if (tag == AudioLayoutTag::UseChannelBitmap) {
        VMR_LOG_VERBOSE(Legacy, "   expanding by channel bitmap");
        err = AudioFormatServices::channelLayoutForBitmap(bitmap, &expanded);
    } else {
        VMR_LOG_VERBOSE(Legacy, "   expanding by channel layout for tag");
        err = AudioFormatServices::channelLayoutForTag(tag, &expanded);
    }
    if (err != 0)
        throw VMRException(QStringLiteral("Audio"), stringWithFormat("Cannot get the expanded audio property length, %ld", long(err)));
    layout_ = expanded;
    return layout_;
}

void ASBDAndCookie::makeASBDSafeToWriteToQTMovie(AudioStreamBasicDescription* a)
{
    if (!a || a->mFormatID != kAudioFormatLinearPCM)
        return;
    a->mFramesPerPacket = 1;
    // Non-interleaved byte counts cover a single channel, so they are multiplied by the channel
    // count: 4 bytes with 2 channels give 8.
    if (a->mFormatFlags & kAudioFormatFlagIsNonInterleaved) {
        a->mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
        a->mBytesPerFrame = a->mBytesPerPacket = a->mChannelsPerFrame * a->mBytesPerPacket;
    }
    // Float sizes go up to 32 or 64 bits: 16 becomes 32, 48 becomes 64, and exactly 32 is kept.
    // Setting the packed flag on a resized format also makes the rounding step below pass it by.
    if (a->mFormatFlags & kAudioFormatFlagIsFloat) {
        if (a->mBitsPerChannel < 32) {
            a->mBitsPerChannel = 32;
            a->mFormatFlags |= kAudioFormatFlagIsPacked;
            a->mBytesPerFrame = a->mBytesPerPacket = 4 * a->mChannelsPerFrame;
        } else if (a->mBitsPerChannel > 32) {
            a->mBitsPerChannel = 64;
            a->mFormatFlags |= kAudioFormatFlagIsPacked;
            a->mBytesPerFrame = a->mBytesPerPacket = 8 * a->mChannelsPerFrame;
        }
        a->mFormatFlags &= ~kAudioFormatFlagIsSignedInteger;
    } else if (a->mBitsPerChannel != 8) {
        a->mFormatFlags |= kAudioFormatFlagIsSignedInteger;
    }
    // Rounds the sample up to whole bytes before declaring it packed: 20 bits become 24, so a
    // stereo frame takes 3 * 2 = 6 bytes.
    if (!(a->mFormatFlags & kAudioFormatFlagIsPacked)) {
        a->mBitsPerChannel = (a->mBitsPerChannel + 7) / 8 * 8;
        a->mBytesPerFrame = a->mBytesPerPacket = a->mBitsPerChannel / 8 * a->mChannelsPerFrame;
        a->mFormatFlags |= kAudioFormatFlagIsPacked;
    }
    a->mFormatFlags &= 0x8000000Fu;
}

ASBDAndCookie::Ptr ASBDAndCookie::createWellKnownVariantFor(AudioDevice* device, AudioSettings_Leopard* settings)
{
    if (!device || !settings)
        return nullptr;
    // A negative count has to become 0 before the cast; as an unsigned number it would be huge,
    // and the minimum taken later would choose the format's full channel count.
    return createWellKnownVariantForChannels(uint32_t(std::max(0, device->recordingChannelCount())), settings);
}

ASBDAndCookie::Ptr ASBDAndCookie::createWellKnownVariantForChannels(uint32_t deviceChannels, AudioSettings_Leopard* settings)
{
    if (!settings)
        return nullptr;
    AudioStreamBasicDescription old;
    settings->populateAudioStreamBasicDescription(&old);
    const uint32_t n = std::min(deviceChannels, old.mChannelsPerFrame);

    AudioStreamBasicDescription next;
    next.mSampleRate = old.mSampleRate;
    next.mFormatID = old.mFormatID;
    next.mFormatFlags = old.mFormatFlags;
    next.mChannelsPerFrame = n;
    // Linear PCM keeps its sample size, which a zeroed field would lose; the component works
    // out the byte counts.
    if (next.mFormatID == kAudioFormatLinearPCM)
        next.mBitsPerChannel = old.mBitsPerChannel;
    makeASBDSafeToWriteToQTMovie(&next);
    // The description goes in before the layout, because a component such as
    // AudioCompressionComponent refuses a layout whose channel count differs from its description.
    // With n at 0 this call is skipped and the tag lookup decides the outcome.
    OSStatus err = n ? settings->audioComponent()->setOutputStreamDescription(next) : OSStatus(0);
    if (err != 0)
        throw VMRException(QStringLiteral("Settings"),
                           stringWithFormat("Cannot set the discrete channel layout on the component, %ld", long(err)));

    const uint32_t tag = AudioFormatServices::wellKnownTag(int(n));
    if (!tag) {
        VMR_LOG_WARN(Legacy, "Don't know how to create a layout for a %ld channel device - not returning one", long(n));
        return nullptr;
    }
    err = settings->audioComponent()->setChannelLayout(AudioFormatServices::layoutWithTag(tag));
    if (err != 0)
        throw VMRException(QStringLiteral("Settings"),
                           stringWithFormat("Cannot set the discrete channel layout on the component, %ld", long(err)));
    return initWithSettings(*settings);
}

void ASBDAndCookie::forceToMono()
{
    // The mono layout must be in place before the derivation, which keeps a layout that is not
    // empty.
    if (!layout_.isEmpty())
        layout_ = originalSettings_->monoChannelLayout();
    deriveStateFromAudioSettings();
}

QString ASBDAndCookie::description() const
{
    return AudioSettings_Leopard::audioDescriptionFromASBD(&asbd_);
}

void AudioChannelVMRLegacyAdditions::setLabelFrom(AudioChannel& channel, ASBDAndCookie& snapshot)
{
    // Fetched before the enabled check, so a missing layout raises for a disabled channel too.
    const QByteArray layout = snapshot.channelLayout();
    if (layout.isEmpty())
        throw VMRException(QStringLiteral("AudioChannel"), QStringLiteral("Error - this ASBDAndCookie has no channel layout (null)"));
    if (!channel.enabled())
        return;
    QList<AudioChannelDescription> descriptions;
    AudioFormatServices::parse(layout, nullptr, nullptr, &descriptions);
    uint32_t label = 0xFFFFFFFF;
    const QList<int32_t>& map = snapshot.channelMap();
    // The position in the map selects the description and the value there names the device
    // channel: with the map {2, 0}, channel 0 matches position 1 and takes the second description.
    // Positions past the last description are skipped.
    for (int i = 0; i < map.size(); ++i)
        if (map[i] == channel.index() && i < descriptions.size())
            label = descriptions[i].mChannelLabel;
    // When nothing offered carries the label, the channel keeps its current selection.
    for (const ChannelLabel::Ptr& offered : snapshot.channelLayoutTags()) {
        if (offered && offered->label() == label) {
            channel.setSelectedLabel(offered);
            return;
        }
    }
}

void AudioDeviceVMRLegacyAdditions::updateChannelLabelsFrom(AudioDevice& device, ASBDAndCookie& snapshot)
{
    // The first call expands the snapshot's layout if needed and later calls reuse it. An
    // exception ends the loop, with the channels before it already relabelled.
    for (const auto& channel : device.recordChannels())
        if (channel)
            AudioChannelVMRLegacyAdditions::setLabelFrom(*channel, snapshot);
}
