/*
 * Builds, reads and writes sample description entries for video, sound and time code. The static
 * makers check their arguments and fill in a SampleDescription; serialize writes it as one atom,
 * and parse reads such an atom back, taking the fixed fields in the same order. What follows the
 * fixed fields stays as raw child atoms in `extensions`, where byte order, pixel aspect and clean
 * aperture are looked up on demand. The helpers for 'colr', 'pasp', 'clap' and the like return
 * finished atoms ready to be placed there.
 */
#include "SampleDescription.h"

#include "VideoDecompressionSession.h"

#include "AtomReader.h"
#include "AtomWriter.h"
#include "CodecAtoms.h"
#include "Format.h"

#include <cstring>

namespace {

// These sizes count from the entry's size field: 16 bytes common to all kinds (size, format, six
// reserved bytes, data reference index), then the kind's own fields. They must match what
// serialize writes and parse reads, because parse takes the extensions from this offset on.
constexpr qsizetype kVideoFixedSize = 86;
constexpr qsizetype kSoundV0FixedSize = 36;
// Version 1 adds four 32-bit fields to version 0: 36 + 16 = 52.
constexpr qsizetype kSoundV1FixedSize = 52;
constexpr qsizetype kSoundV2FixedSize = 72;
constexpr qsizetype kTimeCodeFixedSize = 34;

// Formats whose code alone says linear PCM. 'lpcm' is not among them because its sample type and
// byte order come from formatFlags, so callers test it separately.
bool isLegacyPCMFormat(FourCC f)
{
    return f == fourCC("twos") || f == fourCC("sowt") || f == fourCC("in24") || f == fourCC("in32") ||
           f == fourCC("fl32") || f == fourCC("fl64") || f == fourCC("raw ");
}

} // namespace

SampleDescription SampleDescription::video(FourCC format, int width, int height, const QString& compressorName,
                                           int depth)
{
    // Both sizes are stored in 16 bits, so they are checked before the casts below; a width of
    // 65536 would otherwise turn into 0.
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF)
        throwMovieError(MovieErr::paramErr,
                        stringWithFormat("Video sample description needs a size of 1 to 65535, got %d x %d", width, height));
    SampleDescription d;
    d.kind = Kind::Video;
    d.format = format;
    d.width = uint16_t(width);
    d.height = uint16_t(height);
    d.compressorName = compressorName;
    d.depth = uint16_t(depth);
    d.temporalQuality = 0;
    d.spatialQuality = 512;
    return d;
}

SampleDescription SampleDescription::linearPCM(double sampleRate, int channels, int bits, bool isFloat,
                                               bool bigEndian, PCMLayout layout)
{
    if (sampleRate <= 0 || channels <= 0 || channels > 0xFFFF)
        throwMovieError(MovieErr::paramErr,
                        stringWithFormat("Linear PCM needs a positive rate and 1 to 65535 channels, got %f Hz and %d channels",
                                         sampleRate, channels));
    // The accepted depths are whole bytes, which keeps the division by 8 below exact.
    const bool validBits = isFloat ? (bits == 32 || bits == 64) : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (!validBits)
        throwMovieError(MovieErr::paramErr,
                        stringWithFormat("Linear PCM of %d-bit %@ samples is not supported", bits,
                                         isFloat ? QStringLiteral("float") : QStringLiteral("integer")));

    // Version 1 stores the rate as 16.16 fixed point in 32 bits, which ends just below 65536 Hz.
    // With the automatic layout, stereo at 48000 Hz therefore becomes version 1, and stereo at
    // 96000 Hz or six channels at any rate become version 2.
    const bool legacyFits = channels <= 2 && sampleRate < 65536.0;
    if (layout == PCMLayout::Legacy && !legacyFits)
        throwMovieError(MovieErr::paramErr,
                        stringWithFormat("A version 1 sound description holds at most 2 channels below 65536 Hz, got %d channels at %f Hz",
                                         channels, sampleRate));
    const bool legacy = layout == PCMLayout::Legacy || (layout == PCMLayout::Automatic && legacyFits);

    SampleDescription d;
    d.kind = Kind::Sound;
    d.sampleRate = sampleRate;
    d.channels = uint32_t(channels);
    d.bitsPerChannel = uint32_t(bits);
    const uint32_t bytes = uint32_t(bits / 8);
    if (legacy) {
        d.version = 1;
        if (isFloat)
            d.format = bits == 32 ? fourCC("fl32") : fourCC("fl64");
        else if (bits == 8 || bits == 16)
            d.format = (bits == 16 && !bigEndian) ? fourCC("sowt") : fourCC("twos");
        else
            d.format = bits == 24 ? fourCC("in24") : fourCC("in32");
        d.compressionID = 0;
        d.samplesPerPacket = 1;
        // In version 1 a packet counts one channel and a frame counts them all: 24-bit stereo
        // gives 3 bytes per packet and 6 per frame.
        d.bytesPerPacket = bytes;
        d.bytesPerFrame = bytes * uint32_t(channels);
        d.bytesPerSample = bytes;
        // Codes whose byte order is not fixed by their name say little-endian through 'enda'.
        if (!bigEndian && bits > 16)
            d.extensions = waveEndianness(d.format, true);
    } else {
        d.version = 2;
        d.format = fourCC("lpcm");
        d.formatFlags = LPCMFlag::IsPacked | (isFloat ? LPCMFlag::IsFloat : LPCMFlag::IsSignedInteger) |
                        (bigEndian ? LPCMFlag::IsBigEndian : 0);
        // Here the packet spans all channels, unlike in version 1: 24-bit stereo gives 6.
        // pcmBytesPerFrame relies on this when it returns bytesPerPacket for version 2.
        d.bytesPerPacket = bytes * uint32_t(channels);
        d.samplesPerPacket = 1;
    }
    return d;
}

SampleDescription SampleDescription::compressedSound(FourCC format, double sampleRate, int channels,
                                                     uint32_t framesPerPacket, const QByteArray& extensions)
{
    if (sampleRate <= 0 || channels <= 0 || channels > 0xFFFF)
        throwMovieError(MovieErr::paramErr,
                        stringWithFormat("Sound description needs a positive rate and 1 to 65535 channels, got %f Hz and %d channels",
                                         sampleRate, channels));
    SampleDescription d;
    d.kind = Kind::Sound;
    d.format = format;
    d.sampleRate = sampleRate;
    d.channels = uint32_t(channels);
    d.samplesPerPacket = framesPerPacket;
    d.extensions = extensions;
    // The same rate limit as for linear PCM: from 65536 Hz on, only version 2 can hold the rate,
    // as a 64-bit float.
    if (sampleRate < 65536.0) {
        d.version = 1;
        d.bitsPerChannel = 16;
        d.compressionID = -2;
        d.bytesPerSample = 2;
    } else {
        d.version = 2;
    }
    return d;
}

SampleDescription SampleDescription::timeCode(uint32_t timeScale, uint32_t frameDuration, int framesPerSecond,
                                              uint32_t flags, const QString& sourceName)
{
    // The frame count is stored in a single byte, hence the limit of 255; the scale and the frame
    // duration must not be zero.
    if (timeScale == 0 || frameDuration == 0 || framesPerSecond <= 0 || framesPerSecond > 255)
        throwMovieError(MovieErr::paramErr,
                        stringWithFormat("Time code description needs a time scale, a frame duration and 1 to 255 frames per second, got %u, %u, %d",
                                         timeScale, frameDuration, framesPerSecond));
    SampleDescription d;
    d.kind = Kind::TimeCode;
    d.format = fourCC("tmcd");
    d.timeCodeFlags = flags;
    d.timeCodeTimeScale = timeScale;
    d.timeCodeFrameDuration = frameDuration;
    d.timeCodeFramesPerSecond = uint8_t(framesPerSecond);
    // The source name travels as a 'name' atom in the extensions: a 16-bit byte count, a language
    // code, then the UTF-8 text. An empty name writes no atom.
    if (!sourceName.isEmpty()) {
        const QByteArray text = sourceName.toUtf8();
        AtomWriter w;
        const qsizetype s = w.begin(fourCC("name"));
        w.u16(uint16_t(text.size()));
        w.u16(0); // language: English
        w.bytes(text);
        w.end(s);
        d.extensions = w.take();
    }
    return d;
}

QByteArray SampleDescription::colrNclc(uint16_t primaries, uint16_t transfer, uint16_t matrix)
{
    AtomWriter w;
    const qsizetype s = w.begin(fourCC("colr"));
    w.fourcc(fourCC("nclc"));
    w.u16(primaries);
    w.u16(transfer);
    w.u16(matrix);
    w.end(s);
    return w.take();
}

QByteArray SampleDescription::pasp(uint32_t hSpacing, uint32_t vSpacing)
{
    AtomWriter w;
    const qsizetype s = w.begin(fourCC("pasp"));
    w.u32(hSpacing);
    w.u32(vSpacing);
    w.end(s);
    return w.take();
}

QByteArray SampleDescription::clap(int32_t widthN, int32_t widthD, int32_t heightN, int32_t heightD, int32_t hOffN,
                                   int32_t hOffD, int32_t vOffN, int32_t vOffD)
{
    AtomWriter w;
    const qsizetype s = w.begin(fourCC("clap"));
    // Width, height, horizontal offset and vertical offset, each as numerator then denominator;
    // cleanApertureSize reads the first four values in this order.
    for (int32_t v : {widthN, widthD, heightN, heightD, hOffN, hOffD, vOffN, vOffD})
        w.i32(v);
    w.end(s);
    return w.take();
}

QByteArray SampleDescription::gama(double gamma)
{
    AtomWriter w;
    const qsizetype s = w.begin(fourCC("gama"));
    // 16.16 fixed point, rounded to the nearest step: a gamma of 2.2 is stored as 144179.
    w.u32(uint32_t(gamma * 65536.0 + 0.5));
    w.end(s);
    return w.take();
}

QByteArray SampleDescription::fiel(uint8_t fields, uint8_t detail)
{
    AtomWriter w;
    const qsizetype s = w.begin(fourCC("fiel"));
    w.u8(fields);
    w.u8(detail);
    w.end(s);
    return w.take();
}

QByteArray SampleDescription::channelLayout(uint32_t layoutTag, uint32_t bitmap,
                                            const QList<ChannelDescription>& descriptions)
{
    AtomWriter w;
    const qsizetype s = w.beginFull(fourCC("chan"), 0, 0);
    w.u32(layoutTag);
    w.u32(bitmap);
    w.u32(uint32_t(descriptions.size()));
    for (const ChannelDescription& c : descriptions) {
        w.u32(c.label);
        w.u32(c.flags);
        for (float f : c.coordinates) {
            uint32_t bits;
            // Copies the float's bit pattern instead of converting its value, so that 1.0 is
            // written as 0x3F800000 and not as 1.
            std::memcpy(&bits, &f, 4);
            w.u32(bits);
        }
    }
    w.end(s);
    return w.take();
}

// Nests 'frma' and 'enda' inside 'wave'. Each begin is matched by an end given its own start, and
// the inner atoms are closed before the outer one, so that the size of 'wave' covers them and the
// terminator.
QByteArray SampleDescription::waveEndianness(FourCC format, bool littleEndian)
{
    AtomWriter w;
    const qsizetype s = w.begin(fourCC("wave"));
    const qsizetype f = w.begin(fourCC("frma"));
    w.fourcc(format);
    w.end(f);
    const qsizetype e = w.begin(fourCC("enda"));
    w.u16(littleEndian ? 1 : 0);
    w.end(e);
    w.u32(8); // terminator atom
    w.u32(0);
    w.end(s);
    return w.take();
}

// Returns the whole atom, its 8-byte header included, or an empty array when there is none. The
// top level is searched first and then one level inside 'wave', so a top-level atom wins over one
// of the same type in there.
QByteArray SampleDescription::extension(FourCC type) const
{
    AtomReader r(extensions);
    const QList<AtomRef> top = r.children();
    for (const AtomRef& a : top)
        if (a.type == type)
            return extensions.mid(a.start, a.end() - a.start);
    for (const AtomRef& a : top) {
        if (a.type != fourCC("wave"))
            continue;
        AtomReader w(extensions, a);
        for (const AtomRef& b : w.children())
            if (b.type == type)
                return extensions.mid(b.start, b.end() - b.start);
    }
    return {};
}

// Replaces the first top-level atom of the same type where it stands, or appends the new one. It
// does not look inside 'wave': an atom in there stays, but extension finds the new top-level one
// first.
void SampleDescription::setExtension(const QByteArray& atom)
{
    if (atom.size() < 8)
        throwMovieError(MovieErr::paramErr, QStringLiteral("An extension atom needs at least its 8-byte header"));
    AtomReader h(atom);
    h.u32();
    const FourCC type = h.u32();
    AtomReader r(extensions);
    for (const AtomRef& a : r.children()) {
        if (a.type == type) {
            extensions.replace(a.start, a.end() - a.start, atom);
            // The offsets in the list no longer hold once an atom of another size has been put in,
            // so the search ends here.
            return;
        }
    }
    extensions.append(atom);
}

void SampleDescription::removeExtension(FourCC type)
{
    AtomReader r(extensions);
    const QList<AtomRef> list = r.children();
    // Goes from the last atom to the first, because a removal shifts the bytes behind it. With
    // matches at 0 and 16, taking out the one at 16 leaves offset 0 valid; the other way round, 16
    // would point to the wrong place.
    for (auto it = list.crbegin(); it != list.crend(); ++it)
        if (it->type == type)
            extensions.remove(it->start, it->end() - it->start);
}

bool SampleDescription::isLinearPCM() const
{
    return kind == Kind::Sound && (format == fourCC("lpcm") || isLegacyPCMFormat(format));
}

bool SampleDescription::pcmIsFloat() const
{
    if (format == fourCC("lpcm"))
        return formatFlags & LPCMFlag::IsFloat;
    return format == fourCC("fl32") || format == fourCC("fl64");
}

// The format decides first: 'lpcm' by its flag, 'sowt' as little-endian. For other codes an 'enda'
// atom decides, at the top level or inside 'wave', and without one the samples count as
// big-endian.
bool SampleDescription::pcmIsBigEndian() const
{
    if (format == fourCC("lpcm"))
        return formatFlags & LPCMFlag::IsBigEndian;
    if (format == fourCC("sowt"))
        return false;
    const QByteArray enda = extension(fourCC("enda"));
    // The value is the 16 bits behind the 8-byte header, so an atom below 10 bytes is ignored.
    // Zero means big-endian, any other value little-endian.
    if (enda.size() >= 10)
        return ((uint8_t(enda[8]) << 8) | uint8_t(enda[9])) == 0;
    return true;
}

uint32_t SampleDescription::pcmBytesPerFrame() const
{
    if (!isLinearPCM())
        return 0;
    // With one sample per packet, a version 2 packet is one frame.
    if (version == 2 && samplesPerPacket == 1 && bytesPerPacket)
        return bytesPerPacket;
    if (version == 1 && bytesPerFrame)
        return bytesPerFrame;
    // Without a usable stored size, the depth is rounded up to whole bytes per channel: 20-bit
    // stereo gives 2 × 3 = 6.
    return channels * ((bitsPerChannel + 7) / 8);
}

bool SampleDescription::pixelAspect(uint32_t* hSpacing, uint32_t* vSpacing) const
{
    const QByteArray a = extension(fourCC("pasp"));
    AtomReader r(a, 8);
    // Initializers run from left to right, so h takes the first field and v the second. The values
    // are used only after the check below, which also covers an absent or short atom.
    const uint32_t h = r.u32(), v = r.u32();
    // On false the outputs still hold square pixels, 1:1, so a caller may use them without looking
    // at the result. A zero in either field counts as no aspect at all.
    if (a.isEmpty() || r.failed() || h == 0 || v == 0) {
        *hSpacing = *vSpacing = 1;
        return false;
    }
    *hSpacing = h;
    *vSpacing = v;
    return true;
}

bool SampleDescription::cleanApertureSize(double* w, double* h) const
{
    const QByteArray a = extension(fourCC("clap"));
    AtomReader r(a, 8);
    const int32_t wn = r.i32(), wd = r.i32(), hn = r.i32(), hd = r.i32();
    // A zero denominator is refused before the divisions below. Unlike pixelAspect, the fallback
    // here is 0 x 0, which a caller must not take for a size.
    if (a.isEmpty() || r.failed() || wd == 0 || hd == 0) {
        *w = *h = 0;
        return false;
    }
    *w = double(wn) / wd;
    *h = double(hn) / hd;
    return true;
}

// Writes the common 16 bytes, the fixed fields of the kind and then the extensions unchanged. A
// field added or moved here needs the same change in parse and in the fixed sizes at the top.
QByteArray SampleDescription::serialize() const
{
    AtomWriter w(128 + extensions.size());
    const qsizetype s = w.begin(format);
    w.zeros(6);
    w.u16(dataReferenceIndex);
    switch (kind) {
    case Kind::Video:
        w.u16(version);
        w.u16(revision);
        w.fourcc(vendor);
        w.u32(temporalQuality);
        w.u32(spatialQuality);
        w.u16(width);
        w.u16(height);
        w.fixed16_16(hResolution);
        w.fixed16_16(vResolution);
        w.u32(0); // data size
        w.u16(frameCount);
        // The name takes 32 bytes in all, its length byte included; parse reads back the same 32,
        // which keeps the depth behind it in place.
        w.pascalString(compressorName.toUtf8(), 32);
        w.u16(depth);
        w.i16(colorTableID);
        break;
    case Kind::Sound:
        w.u16(version);
        w.u16(revision);
        w.fourcc(vendor);
        if (version == 2) {
            // Version 2 puts constants where the older versions hold channels, depth, compression
            // ID, packet size and rate. They fill 12 bytes, which parse skips; the real values
            // follow as wider fields.
            w.i16(3);
            w.i16(16);
            w.i16(-2);
            w.i16(0);
            w.u32(65536);
            // States where the fixed part ends, counted from the entry's start; parse uses it to
            // find the first extension.
            w.u32(uint32_t(kSoundV2FixedSize));
            w.f64(sampleRate);
            w.u32(channels);
            w.u32(0x7F000000);
            w.u32(bitsPerChannel);
            w.u32(formatFlags);
            w.u32(bytesPerPacket);
            w.u32(samplesPerPacket);
        } else {
            w.u16(uint16_t(channels));
            w.u16(uint16_t(bitsPerChannel));
            w.i16(compressionID);
            w.u16(packetSize);
            // Rounded 16.16, written unsigned because common rates need the top bit: 44100 Hz is
            // 2890137600, above the signed 32-bit range.
            w.u32(uint32_t(sampleRate * 65536.0 + 0.5));
            if (version == 1) {
                w.u32(samplesPerPacket);
                w.u32(bytesPerPacket);
                w.u32(bytesPerFrame);
                w.u32(bytesPerSample);
            }
        }
        break;
    case Kind::TimeCode:
        w.u32(0);
        w.u32(timeCodeFlags);
        w.u32(timeCodeTimeScale);
        w.u32(timeCodeFrameDuration);
        w.u8(timeCodeFramesPerSecond);
        w.u8(0);
        break;
    // Nothing to add: for such an entry parse keeps all bytes after the first 16 in extensions,
    // and they are written back below.
    case Kind::Other:
        break;
    }
    w.bytes(extensions);
    w.end(s);
    return w.take();
}

// Reads one complete entry; `handler` chooses which fixed fields to expect. Video, sound or time
// code entries too short for their fixed part are not refused for that: no fields of the kind are
// read, and everything after the first 16 bytes goes to the extensions. *out is written only on
// success, so it keeps its old value when the result is false.
bool SampleDescription::parse(const QByteArray& entry, MediaType handler, SampleDescription* out)
{
    AtomReader r(entry);
    const uint32_t size = r.u32();
    SampleDescription d;
    d.format = r.u32();
    r.skip(6);
    d.dataReferenceIndex = r.u16();
    // The entry must be exactly one atom: a stated size that is smaller or larger than the bytes
    // given is refused.
    if (r.failed() || size != uint32_t(entry.size()))
        return false;

    qsizetype fixedEnd = 16;
    if (handler == MediaType::Video && entry.size() >= kVideoFixedSize) {
        d.kind = Kind::Video;
        d.version = r.u16();
        d.revision = r.u16();
        d.vendor = r.u32();
        d.temporalQuality = r.u32();
        d.spatialQuality = r.u32();
        d.width = r.u16();
        d.height = r.u16();
        d.hResolution = r.fixed16_16();
        d.vResolution = r.fixed16_16();
        r.u32();
        d.frameCount = r.u16();
        d.compressorName = QString::fromUtf8(r.pascalString(32));
        d.depth = r.u16();
        d.colorTableID = r.i16();
        fixedEnd = kVideoFixedSize;
    } else if (handler == MediaType::Sound && entry.size() >= kSoundV0FixedSize) {
        d.kind = Kind::Sound;
        d.version = r.u16();
        d.revision = r.u16();
        d.vendor = r.u32();
        if (d.version == 2 && entry.size() >= kSoundV2FixedSize) {
            // Passes over the 12 bytes of constants that stand in the older versions' fields.
            r.skip(12);
            const uint32_t structSize = r.u32();
            d.sampleRate = r.f64();
            d.channels = r.u32();
            r.u32();
            d.bitsPerChannel = r.u32();
            d.formatFlags = r.u32();
            d.bytesPerPacket = r.u32();
            d.samplesPerPacket = r.u32();
            // The stated size is kept between 72 and the entry's length, so the extensions start
            // neither inside the fields just read nor past the end. A stated 80 in a 200-byte
            // entry starts them at 80, a stated 0 at 72.
            fixedEnd = std::max<qsizetype>(kSoundV2FixedSize, std::min<qsizetype>(structSize, entry.size()));
        } else if (d.version <= 1) {
            d.channels = r.u16();
            d.bitsPerChannel = r.u16();
            d.compressionID = r.i16();
            d.packetSize = r.u16();
            d.sampleRate = r.ufixed16_16();
            fixedEnd = kSoundV0FixedSize;
            // An entry that says version 1 but has fewer than 52 bytes is read as far as the
            // version 0 fields, and its extensions start at 36.
            if (d.version == 1 && entry.size() >= kSoundV1FixedSize) {
                d.samplesPerPacket = r.u32();
                d.bytesPerPacket = r.u32();
                d.bytesPerFrame = r.u32();
                d.bytesPerSample = r.u32();
                fixedEnd = kSoundV1FixedSize;
            }
        } else {
            // Reached by versions above 2 and by a version 2 entry shorter than 72 bytes, whose
            // channel count and rate cannot be read.
            return false;
        }
    } else if (handler == MediaType::TimeCode && d.format == fourCC("tmcd") && entry.size() >= kTimeCodeFixedSize) {
        d.kind = Kind::TimeCode;
        r.u32();
        d.timeCodeFlags = r.u32();
        d.timeCodeTimeScale = r.u32();
        d.timeCodeFrameDuration = r.u32();
        d.timeCodeFramesPerSecond = r.u8();
        r.u8();
        fixedEnd = kTimeCodeFixedSize;
    }
    if (r.failed())
        return false;
    d.extensions = entry.mid(fixedEnd);
    // An MP4 writer leaves the channel count of its entry at 2 whatever the sound holds (the
    // field is reserved there); the AAC decoder configuration says how many there are.
    if (d.kind == Kind::Sound && d.format == fourCC("mp4a") && d.version <= 1) {
        const QByteArray esds = codec::atoms::findPayload(d.extensions, fourCC("esds"));
        // A count of zero or less leaves the entry's own channel count in place.
        if (const int n = codec::atoms::audioSpecificConfigChannels(codec::atoms::audioSpecificConfigFromESDSPayload(esds)); n > 0)
            d.channels = uint32_t(n);
    }
    *out = d;
    return true;
}

QString SampleDescription::description() const
{
    switch (kind) {
    case Kind::Video:
        return stringWithFormat("'%@' %d x %d, depth %d", fourCCString(format), int(width), int(height), int(depth));
    case Kind::Sound:
        return stringWithFormat("'%@' v%d %g Hz, %u ch, %u bits", fourCCString(format), int(version), sampleRate,
                                channels, bitsPerChannel);
    case Kind::TimeCode:
        return stringWithFormat("'tmcd' %u/%u, %d fps", timeCodeTimeScale, timeCodeFrameDuration,
                                int(timeCodeFramesPerSecond));
    case Kind::Other:
        break;
    }
    return stringWithFormat("'%@'", fourCCString(format));
}

// Collects what a decoder is set up with. The extensions are passed on whole, since that is where
// codec configuration atoms such as 'avcC' are kept.
VideoDecompressionSettings VideoDecompressionSettings::forDescription(const SampleDescription& description,
                                                                      codec::PixelFormat outputFormat)
{
    VideoDecompressionSettings s;
    s.codec = description.format;
    s.width = description.width;
    s.height = description.height;
    s.depth = description.depth;
    s.extensions = description.extensions;
    s.outputFormat = outputFormat;
    return s;
}
