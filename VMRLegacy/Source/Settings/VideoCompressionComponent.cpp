/*
 * Holds the video compression settings and converts them to and from a container of big-endian
 * atoms, one atom per group of settings. Reading works on a copy that replaces the object only
 * after sizes and codec have passed, and writing must produce the same field order and sizes that
 * reading expects. The same fields also feed compressionSessionOptions, which narrows them to what
 * the codec registry says the codec supports, and the dialog, which works on this instance.
 */
#include "VideoCompressionComponent.h"

#include "ByteOrder.h"

#include "CodecRegistry.h"
#include "VideoCompressionDialog.h"

#include <algorithm>

namespace {

constexpr FourCC kSptl = fourCC("sptl");
constexpr FourCC kTprl = fourCC("tprl");
constexpr FourCC kDrat = fourCC("drat");
constexpr FourCC kPsfr = fourCC("psfr");
constexpr FourCC kBfra = fourCC("bfra");
constexpr FourCC kMpes = fourCC("mpes");
constexpr FourCC kCflg = fourCC("cflg");
constexpr FourCC kCmfr = fourCC("cmfr");
constexpr FourCC kVers = fourCC("vers");

// The root-level atom of a type, if it is there.
bool canCompressVideo(OSType type)
{
    // A type the registry does not know counts as unusable, just like an audio codec or one that
    // cannot compress.
    const auto info = CodecRegistry::find(type);
    return info && info->mediaType == CodecMediaType::Video && info->canCompress;
}

} // namespace

VideoCompressionComponent::VideoCompressionComponent()
{
    // Assigned directly, without the registry lookup that setSpatialSettings makes, so
    // construction cannot fail over a codec.
    spatial_.codecType = fourCC("avc1");
    spatial_.spatialQuality = codec::kCodecQualityNormal;
    temporal_.temporalQuality = codec::kCodecQualityNormal;
}

OSStatus VideoCompressionComponent::setSpatialSettings(const SCSpatialSettings& settings)
{
    if (settings.codecType != 0 && !canCompressVideo(settings.codecType))
        return StandardCompressionErr::noCodecErr;
    // Type 0 keeps only the codec type; depth, quality and the codec component still come from the
    // argument.
    const OSType codecType = settings.codecType ? settings.codecType : spatial_.codecType;
    spatial_ = settings;
    spatial_.codecType = codecType;
    return StandardCompressionErr::noErr;
}

OSStatus VideoCompressionComponent::setSettingsFromAtomContainer(const AtomContainer& settings)
{
    // Everything is checked before anything changes.
    static const struct {
        FourCC type;
        int size;
    } kSizes[] = {{kSptl, 14}, {kTprl, 12}, {kDrat, 16}, {kPsfr, 4}, {kBfra, 1},
                  {kMpes, 2},  {kCflg, 2},  {kCmfr, 4},  {kVers, 4}};
    // The reads below use fixed offsets and rely on this check: the last 'sptl' field starts at 10
    // and takes 4 bytes, hence 14. Absent atoms pass, and 'vers' is checked for size but its value
    // is not used.
    for (const auto& k : kSizes) {
        QByteArray data;
        if (settings.rootAtomData(k.type, &data) && data.size() != k.size)
            return StandardCompressionErr::paramErr;
    }

    // Starting from a copy lets absent atoms keep their current values, and a refused codec
    // returns with this object untouched.
    VideoCompressionComponent next(*this);
    QByteArray d;
    if (settings.rootAtomData(kSptl, &d)) {
        SCSpatialSettings s;
        s.codecType = readBE32(d, 0);
        s.codec = readBE32(d, 4);
        s.depth = int16_t(readBE16(d, 8));
        s.spatialQuality = int32_t(readBE32(d, 10));
        const OSStatus status = next.setSpatialSettings(s);
        if (status != 0)
            return status;
    }
    if (settings.rootAtomData(kTprl, &d))
        next.temporal_ = {int32_t(readBE32(d, 0)), readBE32(d, 4), int32_t(readBE32(d, 8))};
    if (settings.rootAtomData(kDrat, &d))
        next.dataRate_ = {int32_t(readBE32(d, 0)), int32_t(readBE32(d, 4)), int32_t(readBE32(d, 8)), int32_t(readBE32(d, 12))};
    if (settings.rootAtomData(kPsfr, &d))
        next.partialSync_ = readBE32(d, 0);
    if (settings.rootAtomData(kBfra, &d))
        next.frameReordering_ = d[0] != 0;
    if (settings.rootAtomData(kMpes, &d)) {
        // Any nonzero byte counts as on; the second byte is the pass limit, read as unsigned 0 to
        // 255.
        next.multipass_ = d[0] != 0;
        next.maxPasses_ = uint8_t(d[1]);
    }
    if (settings.rootAtomData(kCflg, &d))
        next.codecFlags_ = readBE16(d, 0);
    if (settings.rootAtomData(kCmfr, &d))
        next.manufacturer_ = readBE32(d, 0);
    *this = next;
    return StandardCompressionErr::noErr;
}

OSStatus VideoCompressionComponent::getSettingsAsAtomContainer(AtomContainer* settings) const
{
    if (!settings)
        return StandardCompressionErr::paramErr;
    // Filled locally and assigned at the end, replacing whatever the caller's container held.
    AtomContainer c;
    auto add = [&](FourCC type, const QByteArray& data) { c.insertChild(AtomContainer::kRoot, type, 1, 0, data, nullptr); };
    QByteArray d;
    appendBE32(d, spatial_.codecType);
    appendBE32(d, spatial_.codec);
    // Depth takes 16 bits between 32-bit fields: 4 + 4 + 2 + 4 = 14 bytes, the size that the
    // reading side demands.
    appendBE16(d, uint16_t(spatial_.depth));
    appendBE32(d, uint32_t(spatial_.spatialQuality));
    add(kSptl, d);
    // The append helpers add to the end, so without clearing, 'tprl' would come out as 14 + 12 =
    // 26 bytes and be refused with paramErr when read back.
    d.clear();
    appendBE32(d, uint32_t(temporal_.temporalQuality));
    appendBE32(d, temporal_.frameRate);
    appendBE32(d, uint32_t(temporal_.keyFrameRate));
    add(kTprl, d);
    d.clear();
    appendBE32(d, uint32_t(dataRate_.dataRate));
    appendBE32(d, uint32_t(dataRate_.frameDuration));
    appendBE32(d, uint32_t(dataRate_.minSpatialQuality));
    appendBE32(d, uint32_t(dataRate_.minTemporalQuality));
    add(kDrat, d);
    d.clear();
    appendBE32(d, partialSync_);
    add(kPsfr, d);
    add(kBfra, QByteArray(1, frameReordering_ ? '\1' : '\0'));
    d = QByteArray(1, multipass_ ? '\1' : '\0');
    d.append(char(maxPasses_));
    add(kMpes, d);
    d.clear();
    appendBE16(d, codecFlags_);
    add(kCflg, d);
    d.clear();
    appendBE32(d, manufacturer_);
    add(kCmfr, d);
    d.clear();
    appendBE32(d, version());
    add(kVers, d);
    *settings = c;
    return StandardCompressionErr::noErr;
}

std::unique_ptr<StandardCompression> VideoCompressionComponent::clone() const
{
    return std::make_unique<VideoCompressionComponent>(*this);
}

// Carries over codec, quality, data rate, key-frame interval, reordering, frame rate and
// multipass; the pass limit and the remaining fields stay behind.
VideoCompressionSettings VideoCompressionComponent::compressionSessionOptions() const
{
    VideoCompressionSettings s;
    s.codec = spatial_.codecType;
    s.quality = std::clamp(int(spatial_.spatialQuality), 0, int(codec::kCodecQualityLossless));
    // Bytes become bits, widened to 64 bits before multiplying: 300,000,000 bytes/s gives
    // 2,400,000,000 bits/s, beyond a signed 32-bit value. Negative rates become 0.
    s.averageBitRate = int64_t(std::max(0, dataRate_.dataRate)) * 8;
    s.keyFrameInterval = std::max(0, temporal_.keyFrameRate);
    const auto info = CodecRegistry::find(spatial_.codecType);
    // Both the setting and the codec must allow it; a codec missing from the registry gives false
    // here and for multipass.
    s.allowFrameReordering = frameReordering_ && info && info->supportsFrameReordering;
    // Dividing by 65536 undoes the 16.16 form: 1966080 is 30 frames per second. Zero leaves the
    // option at its default.
    if (temporal_.frameRate)
        s.expectedFrameRate = temporal_.frameRate / 65536.0;
    s.multipass = multipass_ && info && info->supportsMultipass;
    return s;
}

OSStatus VideoCompressionComponent::requestSequenceSettings()
{
    VideoCompressionDialog dialog(*this);
    return dialog.run() ? StandardCompressionErr::noErr : 1;
}
