/*
 * Reads an exporter's atom container into plain settings. ExportSettings::parse starts from the
 * defaults, lets each root atom that is present override its part, and turns malformed or
 * unsupported values into a failed status. The order matters in places: frame reordering and the
 * preset are settled after the codec and quality are known, and 'arat' is read after 'asbd', which
 * resets the bit rate. The two rate helpers give the AAC rates accepted and the rate to use for a
 * given source.
 */
#include "ExportSettings.h"

#include "ByteOrder.h"

#include "AtomContainer.h"
#include "CodecRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

MovieStatus bad(const QString& why)
{
    return MovieStatus::failure(MovieErr::paramErr, QStringLiteral("The export settings cannot be used: %1").arg(why));
}

// The first root atom of a type: false when absent, paramErr when present with another size.
MovieStatus rootAtom(const AtomContainer& c, FourCC type, int size, QByteArray* data, bool* found)
{
    *found = false;
    const AtomContainer::Ref ref = c.findChildByIndex(AtomContainer::kRoot, type, 1);
    if (!ref)
        return {};
    if (c.atomData(ref, data) != 0 || (size >= 0 && data->size() != size))
        return bad(QStringLiteral("the '%1' atom is malformed").arg(fourCCString(type)));
    *found = true;
    return {};
}

// Being registered is not enough: the codec must be for video and able to compress.
bool knownVideoCodec(codec::FourCC c)
{
    const auto info = CodecRegistry::find(c);
    return info && info->mediaType == CodecMediaType::Video && info->canCompress;
}

} // namespace

// Compares exactly, so a rate such as 44100.5 is refused.
bool isAACSampleRate(double rate)
{
    static const double kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

double exportSampleRate(double sourceRate)
{
    if (sourceRate == 44100 || sourceRate == 48000)
        return sourceRate;
    const double r = std::round(sourceRate);
    // 22050 and 88200 are multiples of 11025 and give 44100; 32000 and 96000 give 48000. The r > 0
    // test is needed because 0 would also pass as a multiple.
    if (r > 0 && std::fmod(r, 11025) == 0)
        return 44100;
    return 48000;
}

// The tests run from low to high, and Normal itself falls through to "medium" because its
// comparison is strict.
QString ExportSettings::presetForQuality(int quality)
{
    if (quality <= codec::kCodecQualityLow)
        return QStringLiteral("veryfast");
    if (quality < codec::kCodecQualityNormal)
        return QStringLiteral("fast");
    if (quality <= codec::kCodecQualityHigh)
        return QStringLiteral("medium");
    return QStringLiteral("slow");
}

// Works on a local copy and assigns *out only on success, so a failed parse leaves the caller's
// settings as they were.
MovieStatus ExportSettings::parse(const QByteArray& data, ExportSettings* out)
{
    ExportSettings s;
    s.video.preset = presetForQuality(s.video.quality);
    if (data.isEmpty()) {
        *out = s;
        return {};
    }
    AtomContainer c;
    if (AtomContainer::fromData(data, &c) != 0)
        return bad(QStringLiteral("they are not an atom container"));

    QByteArray d;
    bool found = false;
    MovieStatus st = rootAtom(c, fourCC("sptl"), 14, &d, &found);
    if (!st.ok())
        return st;
    if (found) {
        const codec::FourCC type = readBE32(d, 0);
        // A zero codec type keeps the default codec, though the quality in the same atom still
        // applies.
        if (type != 0) {
            if (!knownVideoCodec(type))
                return bad(QStringLiteral("the video codec '%1' cannot be written here").arg(codec::fourCCString(type)));
            s.video.codec = type;
        }
        // Offset 10 follows two 4-byte codes and the 16-bit depth. The value is read as signed and
        // clamped, so 0xFFFFFFFF becomes -1 and then 0.
        s.video.quality = std::clamp(int(int32_t(readBE32(d, 10))), 0, int(codec::kCodecQualityLossless));
    }
    if (!(st = rootAtom(c, fourCC("tprl"), 12, &d, &found)).ok())
        return st;
    if (found) {
        // Unsigned 16.16 fixed point: 0x001E0000 is 1966080, and divided by 65536 gives 30 frames
        // per second.
        s.video.maxFrameRate = readBE32(d, 4) / 65536.0;
        s.video.keyFrameInterval = std::max(0, int(int32_t(readBE32(d, 8))));
    }
    if (!(st = rootAtom(c, fourCC("drat"), 16, &d, &found)).ok())
        return st;
    // Bytes to bits per second, widened to 64 bits before multiplying: 300000000 bytes/s becomes
    // 2400000000, too large for a 32-bit int. Negative values become 0.
    if (found)
        s.video.bitRate = int64_t(std::max(0, int(int32_t(readBE32(d, 0))))) * 8;
    if (!(st = rootAtom(c, fourCC("bfra"), 1, &d, &found)).ok())
        return st;
    if (found)
        s.video.allowFrameReordering = d[0] != 0;
    const auto info = CodecRegistry::find(s.video.codec);
    // Applied even without a 'bfra' atom, since the default is true and the chosen codec may not
    // support reordering.
    s.video.allowFrameReordering = s.video.allowFrameReordering && info && info->supportsFrameReordering;
    s.video.preset = presetForQuality(s.video.quality);

    if (!(st = rootAtom(c, fourCC("asbd"), 40, &d, &found)).ok())
        return st;
    if (found) {
        // Joins the two big-endian halves into the bit pattern of the double; the memcpy then
        // reinterprets those bits without converting the number.
        const uint64_t bits = (uint64_t(readBE32(d, 0)) << 32) | readBE32(d, 4);
        double rate;
        std::memcpy(&rate, &bits, 8);
        const codec::FourCC format = readBE32(d, 8);
        const uint32_t flags = readBE32(d, 12);
        const int channels = int(readBE32(d, 28));
        const int bitsPerChannel = int(readBE32(d, 32));
        // Written as a negated range so that NaN is refused too. A rate of 0 passes and means that
        // the rate is chosen from the source.
        if (!(rate >= 0 && rate <= 384000) || channels < 1 || channels > 8)
            return bad(QStringLiteral("the sound format has %1 channels at %2 Hz").arg(channels).arg(rate));
        s.audio.channels = channels;
        s.audio.sampleRate = rate;
        if (format == codec::fourCC("aac ") || format == codec::fourCC("mp4a")) {
            s.audio.format = codec::fourCC("aac ");
            if (rate != 0 && !isAACSampleRate(rate))
                return bad(QStringLiteral("AAC cannot be written at %1 Hz").arg(rate));
            // Without an 'arat' the encoder picks its rate for the channels.
            s.audio.bitRate = 0;
        } else if (format == codec::fourCC("lpcm")) {
            s.audio.format = format;
            // fromFormatFlags reports a layout it cannot express by throwing, which becomes a
            // status here like the other refusals.
            try {
                s.audio.pcm = codec::PCMFormat::fromFormatFlags(flags, bitsPerChannel, rate, channels);
            } catch (const std::exception&) {
                return bad(QStringLiteral("linear PCM of %1 bits cannot be written").arg(bitsPerChannel));
            }
            s.audio.pcm.interleaved = true;
        } else {
            return bad(QStringLiteral("the sound format '%1' cannot be written here").arg(codec::fourCCString(format)));
        }
    }
    if (!(st = rootAtom(c, fourCC("arat"), 4, &d, &found)).ok())
        return st;
    // Capped at 2^30 while still unsigned, so the conversion to int cannot overflow.
    if (found)
        s.audio.bitRate = int(std::min<uint32_t>(readBE32(d, 0), 1u << 30));

    const AtomContainer::Ref save = c.findChildByIndex(AtomContainer::kRoot, fourCC("save"), 1);
    // Unlike the atoms above, a missing or empty 'fast' is no error and leaves fastStart at its
    // default of true.
    if (save) {
        const AtomContainer::Ref fast = c.findChildByIndex(save, fourCC("fast"), 1);
        if (fast && c.atomData(fast, &d) == 0 && d.size() >= 1)
            s.fastStart = d[0] != 0;
    }
    *out = s;
    return {};
}
