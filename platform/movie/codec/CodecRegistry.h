#pragma once
// The codecs this system can write and read, by QuickTime four-character code, with what the
// installed libavcodec actually offers for each. Built once per process; thread-safe.

#include "CodecTypes.h"

#include <QList>
#include <QString>
#include <optional>

enum class CodecMediaType { Video, Audio };

struct CodecInfo {
    codec::FourCC type = 0;
    QString name;        // display name, as QuickTime lists it ("H.264", "Animation")
    CodecMediaType mediaType = CodecMediaType::Video;
    QString encoderName; // libavcodec encoder behind it ("libx264"); empty for none
    QString decoderName; // libavcodec decoder behind it ("h264")
    bool canCompress = false;
    bool canDecompress = false;
    bool lossless = false;
    bool supportsFrameReordering = false;
    bool supportsMultipass = false;

    // The code between single quotes, "'avc1'".
    QString identifier() const;
    // "H.264 ('avc1', libx264/h264)"
    QString description() const;
};

class CodecRegistry {
public:
    // Every known video codec that this libavcodec can encode or decode, in menu order: H.264,
    // Animation, the ProRes family, Photo-JPEG, PNG, uncompressed 4:2:2.
    static const QList<CodecInfo>& videoCodecs();
    static QList<CodecInfo> videoCompressors();   // those with canCompress
    static QList<CodecInfo> videoDecompressors(); // those with canDecompress
    // AAC ('aac ', 'mp4a') and the linear PCM codes ('lpcm', 'twos', 'sowt', 'in24', 'fl32').
    static const QList<CodecInfo>& audioCodecs();

    static std::optional<CodecInfo> find(codec::FourCC type);
    // First codec whose display name matches exactly.
    static std::optional<CodecInfo> findByName(const QString& name);
    static bool canCompress(codec::FourCC type);
    static bool canDecompress(codec::FourCC type);

    // The entry, or "CodecNotAvailable" naming the code and what libavcodec lacks.
    static CodecInfo requireEncoder(codec::FourCC type);
    static CodecInfo requireDecoder(codec::FourCC type);
};
