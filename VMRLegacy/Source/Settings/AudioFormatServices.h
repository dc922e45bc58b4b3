#pragma once
// Channel layouts as the audio format services answer them: expansion of a layout tag or a
// channel bitmap into explicit channel descriptions, the names of channels and of layouts, and
// the layout tags this system knows. Layout blocks are AudioChannelLayout structures in machine
// byte order (12 bytes, then 20 per description). Pure tables; thread-safe.

#include "AudioTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace AudioLayoutTag {
constexpr uint32_t UseChannelDescriptions = 0;
constexpr uint32_t UseChannelBitmap = 0x10000;
constexpr uint32_t Mono = (100u << 16) | 1;
constexpr uint32_t Stereo = (101u << 16) | 2;
constexpr uint32_t StereoHeadphones = (102u << 16) | 2;
constexpr uint32_t Quadraphonic = (108u << 16) | 4;
constexpr uint32_t Pentagonal = (109u << 16) | 5;
constexpr uint32_t Hexagonal = (110u << 16) | 6;
constexpr uint32_t Octagonal = (111u << 16) | 8;
constexpr uint32_t MPEG_5_1_A = (121u << 16) | 6;
constexpr uint32_t AAC_5_1 = (124u << 16) | 6; // C L R Ls Rs LFE
constexpr uint32_t DiscreteInOrder = 147u << 16; // | number of channels
constexpr uint32_t Unknown = 0xFFFF0000u;         // | number of channels
} // namespace AudioLayoutTag

// Status codes of the format services.
namespace AudioFormatErr {
constexpr int32_t noErr = 0;
constexpr int32_t unspecifiedError = 0x77686174;   // 'what'
constexpr int32_t unknownFormatError = 0x21666D74; // '!fmt'
constexpr int32_t badPropertySizeError = 0x2173697A; // '!siz'
} // namespace AudioFormatErr

class AudioFormatServices {
public:
    // A layout of only a tag (and bitmap): the 32-byte block the components hand out.
    static QByteArray layoutWithTag(uint32_t tag, uint32_t bitmap = 0);
    // A layout of explicit descriptions with these labels (tag 0), 12 + 20 x n bytes.
    static QByteArray layoutWithLabels(const QList<uint32_t>& labels);

    // Fields of a block; false when it is shorter than its description count says.
    static bool parse(const QByteArray& layout, uint32_t* tag, uint32_t* bitmap, QList<AudioChannelDescription>* descriptions);
    // Channels the layout carries: descriptions for tag 0, set bits for a bitmap, else the tag's
    // low 16 bits; -1 for a broken block.
    static int channelCount(const QByteArray& layout);

    // kAudioFormatProperty_ChannelLayoutForTag ('cmpl'): the explicit layout of a known tag;
    // unknownFormatError for tags it does not know.
    static int32_t channelLayoutForTag(uint32_t tag, QByteArray* layout);
    // kAudioFormatProperty_ChannelLayoutForBitmap ('cmpb'): one description per set bit, the
    // bit's channel in the WAVE order.
    static int32_t channelLayoutForBitmap(uint32_t bitmap, QByteArray* layout);
    // kAudioFormatProperty_ChannelName ('cnam'): "Left", "Right", "Mono", "Discrete 3" ...
    static int32_t channelName(const AudioChannelDescription& description, QString* name);
    // kAudioFormatProperty_ChannelLayoutName ('lonm'): the tag's name ("Stereo"); for explicit
    // descriptions the channel names joined by blanks.
    static int32_t channelLayoutName(const QByteArray& layout, QString* name);

    // The well-known layout for a number of channels (Mono, Stereo, Quadraphonic, Pentagonal,
    // Hexagonal, Octagonal), 0 for counts that have none.
    static uint32_t wellKnownTag(int channels);
    // Every tag that a format of that many channels may use, in menu order.
    static QList<uint32_t> layoutTagsForChannels(int channels);
};
