#pragma once
// One entry of a media's sample description table ('stsd'): what the samples are and how to
// decode them. A plain value: copy it, change it, hand it to Media::addSampleDescription.
//
// Codec-specific extension atoms (avcC, esds inside wave, colr, pasp, clap, gama, fiel, chan...)
// live in `extensions` as raw, complete atoms and are written verbatim after the fixed fields.

#include "MovieTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

class SampleDescription {
public:
    enum class Kind { Video, Sound, TimeCode, Other };

    Kind kind = Kind::Other;
    FourCC format = 0;
    uint16_t dataReferenceIndex = 1;

    // Video
    uint16_t version = 0;      // video: description version; sound: 0, 1 or 2
    uint16_t revision = 0;
    FourCC vendor = 0;
    uint32_t temporalQuality = 0;
    uint32_t spatialQuality = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    double hResolution = 72.0;
    double vResolution = 72.0;
    uint16_t frameCount = 1;
    QString compressorName; // at most 31 bytes are stored
    uint16_t depth = 24;
    int16_t colorTableID = -1;

    // Sound (version 0/1 fields, then the version 1 and version 2 extras)
    double sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerChannel = 0;       // v0/v1 "sample size"; v2 constBitsPerChannel
    int16_t compressionID = 0;         // v0/v1: 0 uncompressed, -2 variable compressed
    uint16_t packetSize = 0;
    uint32_t samplesPerPacket = 0;     // v1; v2 constLPCMFramesPerAudioPacket
    uint32_t bytesPerPacket = 0;       // v1; v2 constBytesPerAudioPacket
    uint32_t bytesPerFrame = 0;        // v1
    uint32_t bytesPerSample = 0;       // v1
    uint32_t formatFlags = 0;          // v2 formatSpecificFlags (LPCMFlag for 'lpcm')

    // Time code
    uint32_t timeCodeFlags = 0;        // TimeCodeFlag
    uint32_t timeCodeTimeScale = 0;
    uint32_t timeCodeFrameDuration = 0;
    uint8_t timeCodeFramesPerSecond = 0;

    // Raw child atoms after the fixed fields (for Kind::Other: the whole body after the data
    // reference index).
    QByteArray extensions;

    bool operator==(const SampleDescription&) const = default;

    // --- Making descriptions
    static SampleDescription video(FourCC format, int width, int height, const QString& compressorName = {},
                                   int depth = 24);

    enum class PCMLayout {
        Automatic, // legacy codes ('twos', 'sowt', 'in24', 'in32', 'fl32') in a version 1 description
                   // when they can say it (1 or 2 channels, rate below 65536 Hz), 'lpcm' version 2 otherwise
        Legacy,    // version 1 with a legacy code; throws when the format has none
        LPCM,      // 'lpcm' in a version 2 description
    };
    // Interleaved linear PCM. bits: 16, 24 or 32 for integers, 32 or 64 for floats; 8-bit signed
    // integers are written as 'twos'. Throws VMRException(paramErr) for a format a reader could
    // not take.
    static SampleDescription linearPCM(double sampleRate, int channels, int bits, bool isFloat, bool bigEndian,
                                       PCMLayout layout = PCMLayout::Automatic);
    // A compressed sound format ('mp4a' with its 'wave' or 'esds' atom in `extensions`, given
    // by the codec): version 1 for rates below 65536 Hz, version 2 above.
    static SampleDescription compressedSound(FourCC format, double sampleRate, int channels,
                                             uint32_t framesPerPacket, const QByteArray& extensions);
    // A 'tmcd' description; sourceName, when given, goes into a 'name' atom.
    static SampleDescription timeCode(uint32_t timeScale, uint32_t frameDuration, int framesPerSecond,
                                      uint32_t flags = 0, const QString& sourceName = {});

    // --- Extension atoms (complete atoms, ready for `extensions`)
    // 'colr' of type 'nclc' (primaries, transfer function, matrix: 1 = ITU-R BT.709).
    static QByteArray colrNclc(uint16_t primaries, uint16_t transfer, uint16_t matrix);
    static QByteArray pasp(uint32_t hSpacing, uint32_t vSpacing);
    // Clean aperture as rationals: width, height, horizontal and vertical offset from centre.
    static QByteArray clap(int32_t widthN, int32_t widthD, int32_t heightN, int32_t heightD, int32_t hOffN,
                           int32_t hOffD, int32_t vOffN, int32_t vOffD);
    static QByteArray gama(double gamma);
    static QByteArray fiel(uint8_t fields, uint8_t detail);
    struct ChannelDescription {
        uint32_t label = 0;
        uint32_t flags = 0;
        float coordinates[3] = {0, 0, 0};
    };
    // 'chan' (audio channel layout): a layout tag, a channel bitmap, optional descriptions.
    static QByteArray channelLayout(uint32_t layoutTag, uint32_t bitmap = 0,
                                    const QList<ChannelDescription>& descriptions = {});
    // 'wave' holding 'frma' (the format) and 'enda' (1 = little-endian), ended by a terminator.
    static QByteArray waveEndianness(FourCC format, bool littleEndian);

    // The first extension atom of a type (whole atom, header included), searched also inside
    // 'wave'; empty when there is none.
    QByteArray extension(FourCC type) const;
    // Replaces the top-level extension atom of the atom's type, or appends it.
    void setExtension(const QByteArray& atom);
    void removeExtension(FourCC type);

    // --- What the samples are
    bool isLinearPCM() const;
    bool pcmIsFloat() const;
    bool pcmIsBigEndian() const;
    // Bytes of one audio frame (all channels) for linear PCM; 0 for other formats.
    uint32_t pcmBytesPerFrame() const;
    // Pixel aspect ratio from 'pasp' (1:1 when absent).
    bool pixelAspect(uint32_t* hSpacing, uint32_t* vSpacing) const;
    // Clean aperture size from 'clap' (width, height; 0 when absent).
    bool cleanApertureSize(double* width, double* height) const;

    // --- Stored form
    // The whole stsd entry, size and format included.
    QByteArray serialize() const;
    // Parses one stsd entry (size and format included) of a medium of the given handler type.
    // Fields it cannot read stay raw in `extensions`; answers false for a malformed entry.
    static bool parse(const QByteArray& entry, MediaType handler, SampleDescription* out);

    QString description() const;
};

// formatFlags of 'lpcm'.
namespace LPCMFlag {
constexpr uint32_t IsFloat = 1u << 0;
constexpr uint32_t IsBigEndian = 1u << 1;
constexpr uint32_t IsSignedInteger = 1u << 2;
constexpr uint32_t IsPacked = 1u << 3;
} // namespace LPCMFlag

// Time code description flags.
namespace TimeCodeFlag {
constexpr uint32_t DropFrame = 1u << 0;
constexpr uint32_t Max24Hour = 1u << 1;
constexpr uint32_t NegativeTimesOK = 1u << 2;
constexpr uint32_t Counter = 1u << 3;
} // namespace TimeCodeFlag
