/*
 * Matches fixed tables of QuickTime codes against the encoders and decoders that the linked
 * libavcodec provides. The first call for video or audio initialises the library and builds that
 * list; later calls return the same one, and lookups by code or name search these lists. Callers
 * that can live without a codec use find() or the can... checks, while the require... functions
 * throw when it is absent. The raw tables stay in use after building, to name the encoder that a
 * failed request needed.
 */
#include "CodecRegistry.h"

#include "AVSupport.h"
#include "VMRException.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using codec::fourCC;

namespace {

// One table row. Rows are filled by position, so the three adjacent bools must keep their order:
// swapping two would still compile and silently change what a codec claims.
struct Known {
    codec::FourCC type;
    const char* name;
    CodecMediaType media;
    // Looked up by exact name, which pins one implementation: 'avc1' is offered for compression if
    // libx264 is present, whatever other H.264 encoders exist.
    const char* encoder;
    // Looked up by id, so libavcodec picks the implementation and the name reported later comes
    // from it.
    AVCodecID decoder;
    bool lossless;
    bool reordering;
    bool multipass;
};

// The ProRes family shares one encoder (prores_ks, profile chosen by the code) and one decoder.
const Known kVideo[] = {
    {fourCC("avc1"), "H.264", CodecMediaType::Video, "libx264", AV_CODEC_ID_H264, false, true, true},
    {fourCC("rle "), "Animation", CodecMediaType::Video, "qtrle", AV_CODEC_ID_QTRLE, true, false, false},
    {fourCC("apco"), "Apple ProRes 422 Proxy", CodecMediaType::Video, "prores_ks", AV_CODEC_ID_PRORES, false, false, false},
    {fourCC("apcs"), "Apple ProRes 422 LT", CodecMediaType::Video, "prores_ks", AV_CODEC_ID_PRORES, false, false, false},
    {fourCC("apcn"), "Apple ProRes 422", CodecMediaType::Video, "prores_ks", AV_CODEC_ID_PRORES, false, false, false},
    {fourCC("apch"), "Apple ProRes 422 HQ", CodecMediaType::Video, "prores_ks", AV_CODEC_ID_PRORES, false, false, false},
    {fourCC("ap4h"), "Apple ProRes 4444", CodecMediaType::Video, "prores_ks", AV_CODEC_ID_PRORES, false, false, false},
    {fourCC("ap4x"), "Apple ProRes 4444 XQ", CodecMediaType::Video, "prores_ks", AV_CODEC_ID_PRORES, false, false, false},
    {fourCC("jpeg"), "Photo - JPEG", CodecMediaType::Video, "mjpeg", AV_CODEC_ID_MJPEG, false, false, false},
    {fourCC("png "), "PNG", CodecMediaType::Video, "png", AV_CODEC_ID_PNG, true, false, false},
    {fourCC("2vuy"), "Component Y'CbCr 8-bit 4:2:2", CodecMediaType::Video, "rawvideo", AV_CODEC_ID_RAWVIDEO, true, false,
     false},
};

// AAC is listed under two codes with the same display name. A search by code finds either row, but
// findByName("AAC") stops at the first, 'aac '.
const Known kAudio[] = {
    {fourCC("aac "), "AAC", CodecMediaType::Audio, "aac", AV_CODEC_ID_AAC, false, false, false},
    {fourCC("mp4a"), "AAC", CodecMediaType::Audio, "aac", AV_CODEC_ID_AAC, false, false, false},
    {fourCC("lpcm"), "Linear PCM", CodecMediaType::Audio, "pcm_f32le", AV_CODEC_ID_PCM_F32LE, true, false, false},
    {fourCC("twos"), "16-bit Big-Endian Signed Integer", CodecMediaType::Audio, "pcm_s16be", AV_CODEC_ID_PCM_S16BE, true, false,
     false},
    {fourCC("sowt"), "16-bit Little-Endian Signed Integer", CodecMediaType::Audio, "pcm_s16le", AV_CODEC_ID_PCM_S16LE, true,
     false, false},
    {fourCC("in24"), "24-bit Integer", CodecMediaType::Audio, "pcm_s24be", AV_CODEC_ID_PCM_S24BE, true, false, false},
    {fourCC("fl32"), "32-bit Floating Point", CodecMediaType::Audio, "pcm_f32be", AV_CODEC_ID_PCM_F32BE, true, false, false},
};

// Keeps table order, which is the order callers see. The lossless, reordering and multipass flags
// are copied from the table, not asked of libavcodec.
QList<CodecInfo> build(const Known* table, size_t count)
{
    QList<CodecInfo> list;
    for (size_t i = 0; i < count; ++i) {
        const Known& k = table[i];
        const AVCodec* enc = avcodec_find_encoder_by_name(k.encoder);
        const AVCodec* dec = avcodec_find_decoder(k.decoder);
        // One half is enough to be listed: a codec with a decoder but no encoder stays, with
        // canCompress false and an empty encoder name. With neither, it is dropped and find() no
        // longer knows its code.
        if (!enc && !dec)
            continue;
        CodecInfo info;
        info.type = k.type;
        info.name = QString::fromUtf8(k.name);
        info.mediaType = k.media;
        info.encoderName = enc ? QString::fromUtf8(enc->name) : QString();
        info.decoderName = dec ? QString::fromUtf8(dec->name) : QString();
        info.canCompress = enc != nullptr;
        info.canDecompress = dec != nullptr;
        info.lossless = k.lossless;
        info.supportsFrameReordering = k.reordering;
        info.supportsMultipass = k.multipass;
        list.append(info);
    }
    return list;
}

std::optional<CodecInfo> findIn(const QList<CodecInfo>& list, codec::FourCC type)
{
    for (const CodecInfo& c : list)
        if (c.type == type)
            return c;
    return std::nullopt;
}

// Searches the raw tables instead of the built lists, since a codec that was dropped for having
// neither encoder nor decoder must still be named in the error. Null means the code is in neither
// table.
const char* missingEncoder(codec::FourCC type)
{
    for (const Known& k : kVideo)
        if (k.type == type)
            return k.encoder;
    for (const Known& k : kAudio)
        if (k.type == type)
            return k.encoder;
    return nullptr;
}

} // namespace

QString CodecInfo::identifier() const
{
    return stringWithFormat("'%@'", codec::fourCCString(type));
}

QString CodecInfo::description() const
{
    return stringWithFormat("%@ (%@, %@/%@)", name, identifier(), encoderName.isEmpty() ? QStringLiteral("-") : encoderName,
                            decoderName.isEmpty() ? QStringLiteral("-") : decoderName);
}

const QList<CodecInfo>& CodecRegistry::videoCodecs()
{
    // The language runs a static local's initialiser once, even when several threads arrive
    // together, and the returned reference stays valid until the program exits. A codec registered
    // with libavcodec after that first call would not show up.
    static const QList<CodecInfo> list = [] {
        // Has to precede build(), which queries libavcodec straight away.
        codec::av::initialise();
        return build(kVideo, std::size(kVideo));
    }();
    return list;
}

const QList<CodecInfo>& CodecRegistry::audioCodecs()
{
    static const QList<CodecInfo> list = [] {
        codec::av::initialise();
        return build(kAudio, std::size(kAudio));
    }();
    return list;
}

QList<CodecInfo> CodecRegistry::videoCompressors()
{
    // A new list is filled on each call, so callers may change it without touching the shared one.
    QList<CodecInfo> out;
    for (const CodecInfo& c : videoCodecs())
        if (c.canCompress)
            out.append(c);
    return out;
}

QList<CodecInfo> CodecRegistry::videoDecompressors()
{
    QList<CodecInfo> out;
    for (const CodecInfo& c : videoCodecs())
        if (c.canDecompress)
            out.append(c);
    return out;
}

std::optional<CodecInfo> CodecRegistry::find(codec::FourCC type)
{
    // Video is searched first, so a code present in both tables would resolve to its video entry.
    // Looking up an audio code therefore builds the video list as well.
    if (auto v = findIn(videoCodecs(), type))
        return v;
    return findIn(audioCodecs(), type);
}

std::optional<CodecInfo> CodecRegistry::findByName(const QString& name)
{
    // The comparison is case-sensitive, and video names are tried before audio names. The result
    // is a copy of the entry.
    for (const CodecInfo& c : videoCodecs())
        if (c.name == name)
            return c;
    for (const CodecInfo& c : audioCodecs())
        if (c.name == name)
            return c;
    return std::nullopt;
}

bool CodecRegistry::canCompress(codec::FourCC type)
{
    auto c = find(type);
    // An unknown code gives false, the same answer as a known codec without an encoder.
    return c && c->canCompress;
}

bool CodecRegistry::canDecompress(codec::FourCC type)
{
    auto c = find(type);
    return c && c->canDecompress;
}

// Returns a copy whose encoderName is filled in, because canCompress is set exactly when the
// encoder was found.
CodecInfo CodecRegistry::requireEncoder(codec::FourCC type)
{
    auto c = find(type);
    if (c && c->canCompress)
        return *c;
    // Separates two failures: the code is in the tables but its encoder is absent, so the message
    // names it, or the code is in neither table. A codec that can merely be decoded takes the
    // first path.
    if (const char* enc = missingEncoder(type))
        throw VMRException(QStringLiteral("CodecNotAvailable"),
                           stringWithFormat("The codec '%@' is not available: this libavcodec has no \"%s\" encoder",
                                            codec::fourCCString(type), enc));
    throw VMRException(QStringLiteral("CodecNotAvailable"),
                       stringWithFormat("The codec '%@' is not available: no compressor is known for it",
                                        codec::fourCCString(type)));
}

CodecInfo CodecRegistry::requireDecoder(codec::FourCC type)
{
    auto c = find(type);
    if (c && c->canDecompress)
        return *c;
    // Here an unknown code and a known one without a decoder share one message.
    throw VMRException(QStringLiteral("CodecNotAvailable"),
                       stringWithFormat("The codec '%@' is not available: no decompressor for it in this libavcodec",
                                        codec::fourCCString(type)));
}
