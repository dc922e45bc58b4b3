/*
 * Holds an audio output format as a stream description, a channel layout and a bit rate, and
 * converts them to and from an atom container. Descriptions pass through complete(), which rejects
 * unsupported formats and fills in the dependent fields, so the stored one is consistent. The
 * layout must have as many channels as the description, which is why a description is set before
 * its layout. Loading builds a modified copy and assigns it at the end, so a refused container
 * changes nothing. The magic cookie is not stored but produced on request by a temporary encoder.
 */
#include "AudioCompressionComponent.h"

#include "ByteOrder.h"

#include "AudioCompressionDialog.h"
#include "AudioEncoder.h"
#include "AudioFormatServices.h"
#include "CodecRegistry.h"

#include <QCoreApplication>

#include <cmath>
#include <cstring>

namespace {

// These three atoms carry the full state: description, layout and bit rate. When a container is
// read, the description atom takes precedence over the older sound atoms below.
constexpr FourCC kAsbd = fourCC("asbd");
constexpr FourCC kClay = fourCC("clay");
constexpr FourCC kArat = fourCC("arat");
// The older form, with one atom each for format, rate, sample size and channel count. They are
// written next to the full description but read only when that is absent.
constexpr FourCC kSsct = fourCC("ssct");
constexpr FourCC kSsrt = fourCC("ssrt");
constexpr FourCC kSsss = fourCC("ssss");
constexpr FourCC kSscc = fourCC("sscc");

// Copying the bytes gives the bit pattern without breaking the aliasing rules, as a pointer cast
// would; bitsFloat does the reverse.
uint32_t floatBits(float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}
float bitsFloat(uint32_t v)
{
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Produces 40 bytes, 8 for the sample rate with its high half first and 4 for each of the eight
// integers. The reader refuses a different length, and the field order here must match readASBD.
QByteArray storedASBD(const AudioStreamBasicDescription& a)
{
    QByteArray d;
    uint64_t rate;
    std::memcpy(&rate, &a.mSampleRate, 8);
    appendBE32(d, uint32_t(rate >> 32));
    appendBE32(d, uint32_t(rate));
    for (uint32_t v : {a.mFormatID, a.mFormatFlags, a.mBytesPerPacket, a.mFramesPerPacket, a.mBytesPerFrame,
                       a.mChannelsPerFrame, a.mBitsPerChannel, a.mReserved})
        appendBE32(d, v);
    return d;
}

// The caller checks for 40 bytes first. Field i lies at 8 + 4 * i, so mChannelsPerFrame, with i =
// 5, is read from offset 28.
AudioStreamBasicDescription readASBD(const QByteArray& d)
{
    AudioStreamBasicDescription a;
    const uint64_t rate = (uint64_t(readBE32(d, 0)) << 32) | readBE32(d, 4);
    std::memcpy(&a.mSampleRate, &rate, 8);
    uint32_t* fields[] = {&a.mFormatID,     &a.mFormatFlags,      &a.mBytesPerPacket, &a.mFramesPerPacket,
                          &a.mBytesPerFrame, &a.mChannelsPerFrame, &a.mBitsPerChannel, &a.mReserved};
    for (int i = 0; i < 8; ++i)
        *fields[i] = readBE32(d, 8 + 4 * i);
    return a;
}

// The layout block in the container's byte order and back.
QByteArray storedLayout(const QByteArray& layout)
{
    // Twelve bytes of header are followed by 20 for each description (label, flags and three
    // coordinates), so a layout with two descriptions takes 52 bytes.
    uint32_t tag = 0, bitmap = 0;
    QList<AudioChannelDescription> descriptions;
    AudioFormatServices::parse(layout, &tag, &bitmap, &descriptions);
    QByteArray d;
    appendBE32(d, tag);
    appendBE32(d, bitmap);
    appendBE32(d, uint32_t(descriptions.size()));
    for (const AudioChannelDescription& c : descriptions) {
        appendBE32(d, c.mChannelLabel);
        appendBE32(d, c.mChannelFlags);
        for (float f : c.mCoordinates)
            appendBE32(d, floatBits(f));
    }
    return d;
}

// Leaves the output untouched when it answers false.
bool readLayout(const QByteArray& d, QByteArray* layout)
{
    if (d.size() < 12)
        return false;
    const uint32_t count = readBE32(d, 8);
    // The count comes from the stored data, so it is bounded before it is used to compute a size,
    // and the data must then have exactly the length that the count calls for.
    if (count > 4096 || d.size() != qsizetype(audioChannelLayoutSize(count)))
        return false;
    QByteArray block(qsizetype(audioChannelLayoutSize(count)), '\0');
    // Tag-only layouts are handed out in their full 32 bytes.
    if (count == 0)
        block = QByteArray(int(sizeof(AudioChannelLayout)), '\0');
    auto* l = reinterpret_cast<AudioChannelLayout*>(block.data());
    l->mChannelLayoutTag = readBE32(d, 0);
    l->mChannelBitmap = readBE32(d, 4);
    l->mNumberChannelDescriptions = count;
    for (uint32_t i = 0; i < count; ++i) {
        AudioChannelDescription c;
        const int at = 12 + 20 * int(i);
        c.mChannelLabel = readBE32(d, at);
        c.mChannelFlags = readBE32(d, at + 4);
        for (int k = 0; k < 3; ++k)
            c.mCoordinates[k] = bitsFloat(readBE32(d, at + 8 + 4 * k));
        std::memcpy(block.data() + 12 + 20 * i, &c, sizeof c);
    }
    *layout = block;
    return true;
}

// Counts without a well-known tag get a discrete layout, with the channel count combined into the
// tag: 3 channels give DiscreteInOrder | 3. Each supported count therefore has a layout to fall
// back on.
QByteArray defaultLayout(int channels)
{
    const uint32_t tag = AudioFormatServices::wellKnownTag(channels);
    return AudioFormatServices::layoutWithTag(tag ? tag : (AudioLayoutTag::DiscreteInOrder | uint32_t(channels)));
}

// Checks and completes a description; false for one the codec layer cannot produce.
bool complete(AudioStreamBasicDescription* a)
{
    // Writing the rate test as a negated comparison also turns away NaN, for which a plain "<= 0"
    // test would be false.
    if (a->mChannelsPerFrame < 1 || a->mChannelsPerFrame > 8 || !(a->mSampleRate > 0) || a->mSampleRate > 384000)
        return false;
    // The rate must equal a listed one exactly. AAC packets hold 1024 frames and vary in size, so
    // the byte and bit fields are 0.
    if (a->mFormatID == kAudioFormatMPEG4AAC) {
        if (!AudioCompressionComponent::aacSampleRates().contains(a->mSampleRate))
            return false;
        a->mFormatFlags = 0;
        a->mBytesPerPacket = 0;
        a->mFramesPerPacket = 1024;
        a->mBytesPerFrame = 0;
        a->mBitsPerChannel = 0;
        return true;
    }
    if (a->mFormatID == kAudioFormatLinearPCM) {
        const bool isFloat = a->mFormatFlags & kAudioFormatFlagIsFloat;
        const uint32_t bits = a->mBitsPerChannel;
        if (isFloat ? (bits != 32 && bits != 64) : (bits != 8 && bits != 16 && bits != 24 && bits != 32))
            return false;
        // Only the float and big-endian flags are taken from the caller; signedness follows from
        // the sample size, with 8-bit samples unsigned. Other flags, such as non-interleaved, are
        // dropped, so the byte counts cover all channels: 24-bit stereo gives 3 * 2 = 6 bytes per
        // frame.
        uint32_t flags = a->mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian);
        if (!isFloat && bits != 8)
            flags |= kAudioFormatFlagIsSignedInteger;
        a->mFormatFlags = flags | kAudioFormatFlagIsPacked;
        a->mBytesPerFrame = bits / 8 * a->mChannelsPerFrame;
        a->mBytesPerPacket = a->mBytesPerFrame;
        a->mFramesPerPacket = 1;
        return true;
    }
    return false;
}

} // namespace

QList<double> AudioCompressionComponent::aacSampleRates()
{
    return {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
}

// The starting values pass the checks in complete(), so its result is not needed. The layout is
// made for the same two channels to keep it in step with the description.
AudioCompressionComponent::AudioCompressionComponent()
{
    asbd_.mSampleRate = 44100;
    asbd_.mFormatID = kAudioFormatMPEG4AAC;
    asbd_.mChannelsPerFrame = 2;
    complete(&asbd_);
    layout_ = defaultLayout(2);
}

OSStatus AudioCompressionComponent::getOutputStreamDescription(AudioStreamBasicDescription* asbd) const
{
    if (!asbd)
        return StandardCompressionErr::paramErr;
    *asbd = asbd_;
    return StandardCompressionErr::noErr;
}

OSStatus AudioCompressionComponent::setOutputStreamDescription(const AudioStreamBasicDescription& asbd)
{
    // Completing a copy means that a refused description leaves the current one in place.
    AudioStreamBasicDescription next = asbd;
    if (!complete(&next))
        return StandardCompressionErr::paramErr;
    // Compared before asbd_ is replaced, since the old count is needed. A changed count makes the
    // held layout invalid, so the default for the new count takes over; with the same count a
    // chosen layout survives.
    if (next.mChannelsPerFrame != asbd_.mChannelsPerFrame)
        layout_ = defaultLayout(int(next.mChannelsPerFrame));
    asbd_ = next;
    return StandardCompressionErr::noErr;
}

// Linear PCM has no cookie, so it answers success with an empty array. A failing encoder gives
// noCodecErr, also with an empty array.
OSStatus AudioCompressionComponent::getMagicCookie(QByteArray* cookie) const
{
    if (!cookie)
        return StandardCompressionErr::paramErr;
    cookie->clear();
    if (asbd_.mFormatID != kAudioFormatMPEG4AAC)
        return StandardCompressionErr::noErr;
    // The encoder exists only to report its cookie: input and output share the same rate and
    // channel count, no audio is fed to it, and the packet callback does nothing. Exceptions are
    // turned into an error code here, because callers of this interface check return values.
    try {
        codec::PCMFormat input;
        input.sampleRate = asbd_.mSampleRate;
        input.channels = int(asbd_.mChannelsPerFrame);
        AudioEncoderSettings settings;
        settings.sampleRate = asbd_.mSampleRate;
        settings.channels = int(asbd_.mChannelsPerFrame);
        settings.bitRate = int(bitRate_);
        AudioEncoder encoder(input, settings, [](const EncodedAudioPacket&) {});
        *cookie = encoder.magicCookie();
    } catch (const std::exception&) {
        return StandardCompressionErr::noCodecErr;
    }
    return StandardCompressionErr::noErr;
}

OSStatus AudioCompressionComponent::getChannelLayout(QByteArray* layout) const
{
    if (!layout)
        return StandardCompressionErr::paramErr;
    *layout = layout_;
    return StandardCompressionErr::noErr;
}

// To change both channel count and layout, call setOutputStreamDescription first, as this check
// uses the current description.
OSStatus AudioCompressionComponent::setChannelLayout(const QByteArray& layout)
{
    if (AudioFormatServices::channelCount(layout) != int(asbd_.mChannelsPerFrame))
        return StandardCompressionErr::paramErr;
    layout_ = layout;
    return StandardCompressionErr::noErr;
}

void AudioCompressionComponent::setCustomName(const QString& name)
{
    // A longer name is shortened to its first 31 UTF-16 units, not refused.
    customName_ = name.left(31);
}

OSStatus AudioCompressionComponent::getAvailableLayoutTags(QList<uint32_t>* tags, QStringList* names) const
{
    const QList<uint32_t> list = AudioFormatServices::layoutTagsForChannels(int(asbd_.mChannelsPerFrame));
    if (tags)
        *tags = list;
    if (names) {
        names->clear();
        // One name is appended for each tag, even if the lookup fails, so both lists keep matching
        // indexes.
        for (uint32_t tag : list) {
            QString name;
            AudioFormatServices::channelLayoutName(AudioFormatServices::layoutWithTag(tag), &name);
            names->append(name);
        }
    }
    return StandardCompressionErr::noErr;
}

OSStatus AudioCompressionComponent::getAvailableCompressionFormats(QList<OSType>* formats, QStringList* names) const
{
    QList<OSType> codes;
    QStringList texts;
    // AAC is offered only when the registry has a codec that can compress it, whereas linear PCM
    // needs no codec and is listed regardless. Codes and names are appended in pairs, so an index
    // means the same format in both lists.
    if (auto aac = CodecRegistry::find(kAudioFormatMPEG4AAC); aac && aac->canCompress) {
        codes.append(kAudioFormatMPEG4AAC);
        texts.append(aac->name);
    }
    codes.append(kAudioFormatLinearPCM);
    texts.append(QCoreApplication::translate("Localizable", "Linear PCM"));
    if (formats)
        *formats = codes;
    if (names)
        *names = texts;
    return StandardCompressionErr::noErr;
}

// Atoms that are absent leave the present values in force: without a description the current one
// is reused, and without a bit rate the old rate stays. An atom that is present but malformed
// makes the whole call fail, except the older sample size, which is then ignored.
OSStatus AudioCompressionComponent::setSettingsFromAtomContainer(const AtomContainer& settings)
{
    AudioCompressionComponent next(*this);
    QByteArray d;
    AudioStreamBasicDescription asbd = asbd_;
    if (settings.rootAtomData(kAsbd, &d)) {
        if (d.size() != 40)
            return StandardCompressionErr::paramErr;
        asbd = readASBD(d);
    } else if (settings.rootAtomData(kSsct, &d)) {
        // Older sound settings: format, rate, sample size and channels only.
        QByteArray rate, size, channels;
        if (d.size() != 4 || !settings.rootAtomData(kSsrt, &rate) || rate.size() != 4 || !settings.rootAtomData(kSscc, &channels)
            || channels.size() != 2)
            return StandardCompressionErr::paramErr;
        asbd = AudioStreamBasicDescription{};
        asbd.mFormatID = readBE32(d, 0);
        // The rate is 16.16 fixed point: 0xAC440000 divided by 65536 gives 44100.
        asbd.mSampleRate = readBE32(rate, 0) / 65536.0;
        asbd.mChannelsPerFrame = readBE16(channels, 0);
        // Without a usable size the field stays 0, which complete() refuses for linear PCM but
        // accepts for AAC, where the field is cleared anyway.
        if (settings.rootAtomData(kSsss, &size) && size.size() == 2)
            asbd.mBitsPerChannel = readBE16(size, 0);
        if (asbd.mFormatID == kAudioFormatLinearPCM)
            asbd.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian;
    }
    if (next.setOutputStreamDescription(asbd) != 0)
        return StandardCompressionErr::paramErr;
    // Read after the description, so that the channel count check runs against the new format.
    if (settings.rootAtomData(kClay, &d)) {
        QByteArray layout;
        if (!readLayout(d, &layout) || next.setChannelLayout(layout) != 0)
            return StandardCompressionErr::paramErr;
    }
    if (settings.rootAtomData(kArat, &d)) {
        if (d.size() != 4)
            return StandardCompressionErr::paramErr;
        next.bitRate_ = readBE32(d, 0);
    }
    *this = next;
    return StandardCompressionErr::noErr;
}

OSStatus AudioCompressionComponent::getSettingsAsAtomContainer(AtomContainer* settings) const
{
    if (!settings)
        return StandardCompressionErr::paramErr;
    AtomContainer c;
    auto add = [&](FourCC type, const QByteArray& data) { c.insertChild(AtomContainer::kRoot, type, 1, 0, data, nullptr); };
    add(kAsbd, storedASBD(asbd_));
    add(kClay, storedLayout(layout_));
    QByteArray d;
    appendBE32(d, bitRate_);
    add(kArat, d);
    d.clear();
    appendBE32(d, asbd_.mFormatID);
    add(kSsct, d);
    d.clear();
    // 16.16 cannot hold rates from 65536 Hz on; those readers get the largest it can.
    appendBE32(d, asbd_.mSampleRate < 65536.0 ? uint32_t(std::lround(asbd_.mSampleRate * 65536.0)) : 0xFFFFFFFFu);
    add(kSsrt, d);
    d.clear();
    // AAC has no sample size and holds 0 here, so 16 is written for it in the older atom; the full
    // description keeps the 0.
    appendBE16(d, uint16_t(asbd_.mBitsPerChannel ? asbd_.mBitsPerChannel : 16));
    add(kSsss, d);
    d.clear();
    appendBE16(d, uint16_t(asbd_.mChannelsPerFrame));
    add(kSscc, d);
    *settings = c;
    return StandardCompressionErr::noErr;
}

// The clone is a separate object, so format changes made to it do not reach this one until its
// settings are transferred back.
std::unique_ptr<StandardCompression> AudioCompressionComponent::clone() const
{
    return std::make_unique<AudioCompressionComponent>(*this);
}

OSStatus AudioCompressionComponent::requestImageSettings()
{
    // The dialog is given this object itself, so a caller that wants to be able to discard changes
    // should run it on a clone. A dialog that is not accepted answers 1, which callers must tell
    // apart from success by testing for nonzero.
    AudioCompressionDialog dialog(*this);
    return dialog.run() ? StandardCompressionErr::noErr : 1;
}
