/*
 * Translates between the forms of a channel layout, a tag, a bitmap or a list of explicit
 * descriptions, and gives names to layouts and channels. The table in knownLayouts feeds the
 * expansion of tags, the naming of layouts and the list of tags for a channel count. Blocks are
 * built by layoutWithTag and layoutWithLabels and read back through parse, which checks their size
 * first. Nothing here changes after the table is built, so calls need no order.
 */
#include "AudioFormatServices.h"

#include <QCoreApplication>
#include <QStringList>

#include <bit>
#include <cstring>

namespace {

struct KnownLayout {
    uint32_t tag;
    const char* name;
    QList<uint32_t> labels;
};

// These are label numbers as labelName knows them, for example 4 for "LFE Screen" and 35 for "Left
// Wide".
constexpr uint32_t L = 1, R = 2, C = 3, LFE = 4, Ls = 5, Rs = 6, Cs = 9, Lw = 35, Rw = 36;

const QList<KnownLayout>& knownLayouts()
{
    // The low 16 bits of a tag must equal the number of its labels, because channelCount reads the
    // count from the tag while channelLayoutForTag writes out the labels. Label order is channel
    // order: the two 5.1 rows differ only in that. Row order is the order layoutTagsForChannels
    // offers, so the first row for a count comes first in the dialog.
    static const QList<KnownLayout> layouts = {
        {AudioLayoutTag::Mono, "Mono", {kAudioChannelLabelMono}},
        {AudioLayoutTag::Stereo, "Stereo", {L, R}},
        {AudioLayoutTag::StereoHeadphones, "Stereo (Headphones)", {301, 302}},
        {AudioLayoutTag::Quadraphonic, "Quadraphonic", {L, R, Ls, Rs}},
        {AudioLayoutTag::Pentagonal, "Pentagonal", {L, R, Ls, Rs, C}},
        {AudioLayoutTag::Hexagonal, "Hexagonal", {L, R, Ls, Rs, C, Cs}},
        {AudioLayoutTag::Octagonal, "Octagonal", {L, R, Ls, Rs, C, Cs, Lw, Rw}},
        {AudioLayoutTag::MPEG_5_1_A, "5.1 (L R C LFE Ls Rs)", {L, R, C, LFE, Ls, Rs}},
        {AudioLayoutTag::AAC_5_1, "AAC 5.1 (C L R Ls Rs LFE)", {C, L, R, Ls, Rs, LFE}},
    };
    return layouts;
}

// The pointer leads into the static table and stays valid; nullptr means that the tag has no row,
// which includes the discrete tags.
const KnownLayout* known(uint32_t tag)
{
    for (const KnownLayout& k : knownLayouts())
        if (k.tag == tag)
            return &k;
    return nullptr;
}

// The texts double as translation keys. nullptr tells channelName that the label has no name.
const char* labelName(uint32_t label)
{
    switch (label) {
    case 0: return "Unused";
    case 1: return "Left";
    case 2: return "Right";
    case 3: return "Center";
    case 4: return "LFE Screen";
    case 5: return "Left Surround";
    case 6: return "Right Surround";
    case 7: return "Left Center";
    case 8: return "Right Center";
    case 9: return "Center Surround";
    case 10: return "Left Surround Direct";
    case 11: return "Right Surround Direct";
    case 12: return "Top Center Surround";
    case 13: return "Vertical Height Left";
    case 14: return "Vertical Height Center";
    case 15: return "Vertical Height Right";
    case 16: return "Top Back Left";
    case 17: return "Top Back Center";
    case 18: return "Top Back Right";
    case 33: return "Rear Surround Left";
    case 34: return "Rear Surround Right";
    case 35: return "Left Wide";
    case 36: return "Right Wide";
    case 37: return "LFE 2";
    case 38: return "Left Total";
    case 39: return "Right Total";
    case 42: return "Mono";
    case 301: return "Headphones Left";
    case 302: return "Headphones Right";
    case 0xFFFFFFFF: return "Unknown";
    default: return nullptr;
    }
}

QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

} // namespace

QByteArray AudioFormatServices::layoutWithTag(uint32_t tag, uint32_t bitmap)
{
    // Zero-filled, so the description count is 0 and the room for one description inside the
    // structure is not counted as a channel.
    QByteArray block(int(sizeof(AudioChannelLayout)), '\0');
    auto* layout = reinterpret_cast<AudioChannelLayout*>(block.data());
    layout->mChannelLayoutTag = tag;
    layout->mChannelBitmap = bitmap;
    return block;
}

QByteArray AudioFormatServices::layoutWithLabels(const QList<uint32_t>& labels)
{
    QByteArray block(int(audioChannelLayoutSize(uint32_t(labels.size()))), '\0');
    auto* layout = reinterpret_cast<AudioChannelLayout*>(block.data());
    // The tag is left at 0, UseChannelDescriptions, which tells readers to take the channels from
    // the descriptions.
    layout->mNumberChannelDescriptions = uint32_t(labels.size());
    for (int i = 0; i < labels.size(); ++i) {
        AudioChannelDescription d{};
        d.mChannelLabel = labels[i];
        // Descriptions start after the 12 header bytes at 20 bytes apiece, so the third one (i =
        // 2) lies at offset 52.
        std::memcpy(block.data() + 12 + 20 * i, &d, sizeof d);
    }
    return block;
}

// On failure the outputs keep the values the caller gave them; null outputs are skipped.
bool AudioFormatServices::parse(const QByteArray& layout, uint32_t* tag, uint32_t* bitmap,
                                QList<AudioChannelDescription>* descriptions)
{
    if (layout.size() < 12)
        return false;
    uint32_t head[3];
    // Copied rather than cast, so the bytes need no particular alignment. The three words are tag,
    // bitmap and description count.
    std::memcpy(head, layout.constData(), 12);
    // Two descriptions need 12 + 2 x 20 = 52 bytes; a longer block passes and its tail is ignored.
    // The limit of 4096 keeps the copy loop below to at most 81920 bytes, whatever count the block
    // claims.
    if (qsizetype(audioChannelLayoutSize(head[2])) > layout.size() || head[2] > 4096)
        return false;
    if (tag)
        *tag = head[0];
    if (bitmap)
        *bitmap = head[1];
    if (descriptions) {
        descriptions->clear();
        for (uint32_t i = 0; i < head[2]; ++i) {
            AudioChannelDescription d;
            std::memcpy(&d, layout.constData() + 12 + 20 * i, sizeof d);
            descriptions->append(d);
        }
    }
    return true;
}

int AudioFormatServices::channelCount(const QByteArray& layout)
{
    uint32_t tag = 0, bitmap = 0;
    QList<AudioChannelDescription> descriptions;
    if (!parse(layout, &tag, &bitmap, &descriptions))
        return -1;
    // This case and the bitmap case must come before the general rule, since the low 16 bits of
    // both tags are 0 and would give no channels.
    if (tag == AudioLayoutTag::UseChannelDescriptions)
        return int(descriptions.size());
    if (tag == AudioLayoutTag::UseChannelBitmap)
        return std::popcount(bitmap);
    // Hexagonal is (110 << 16) | 6, which gives 6.
    return int(tag & 0xFFFF);
}

int32_t AudioFormatServices::channelLayoutForTag(uint32_t tag, QByteArray* layout)
{
    QList<uint32_t> labels;
    if (const KnownLayout* k = known(tag)) {
        labels = k->labels;
    } else if ((tag & 0xFFFF0000u) == AudioLayoutTag::DiscreteInOrder && (tag & 0xFFFF) > 0) {
        // A discrete tag has no row in the table; its low bits say how many labels to number, so
        // DiscreteInOrder | 3 yields Discrete0, Discrete0 + 1 and Discrete0 + 2.
        for (uint32_t i = 0; i < (tag & 0xFFFF); ++i)
            labels.append(kAudioChannelLabelDiscrete0 + i);
    } else {
        return AudioFormatErr::unknownFormatError;
    }
    if (layout)
        *layout = layoutWithLabels(labels);
    return AudioFormatErr::noErr;
}

int32_t AudioFormatServices::channelLayoutForBitmap(uint32_t bitmap, QByteArray* layout)
{
    // Bits 0 to 17 map to labels 1 to 18. An empty bitmap or one with a higher bit is refused as a
    // whole instead of losing channels.
    if (bitmap == 0 || bitmap >= (1u << 18))
        return AudioFormatErr::unknownFormatError;
    QList<uint32_t> labels;
    // Rising bit order fixes the channel order: 0x3F gives labels 1 to 6, from Left to Right
    // Surround.
    for (uint32_t bit = 0; bit < 18; ++bit)
        if (bitmap & (1u << bit))
            labels.append(bit + 1);
    if (layout)
        *layout = layoutWithLabels(labels);
    return AudioFormatErr::noErr;
}

int32_t AudioFormatServices::channelName(const AudioChannelDescription& description, QString* name)
{
    const uint32_t label = description.mChannelLabel;
    QString text;
    // Discrete labels are numbered from 0, so Discrete0 + 2 reads "Discrete 2".
    if (label >= kAudioChannelLabelDiscrete0 && label < kAudioChannelLabelDiscrete0 + 0xFFFF)
        text = localized("Discrete %1").arg(label - kAudioChannelLabelDiscrete0);
    else if (const char* n = labelName(label))
        text = localized(n);
    else
        return AudioFormatErr::unknownFormatError;
    if (name)
        *name = text;
    return AudioFormatErr::noErr;
}

int32_t AudioFormatServices::channelLayoutName(const QByteArray& layout, QString* name)
{
    uint32_t tag = 0, bitmap = 0;
    QList<AudioChannelDescription> descriptions;
    if (!parse(layout, &tag, &bitmap, &descriptions))
        return AudioFormatErr::badPropertySizeError;
    QString text;
    // A tag with a name of its own wins over listing channels: the Stereo tag reads "Stereo",
    // while explicit left and right descriptions read "Left Right".
    if (const KnownLayout* k = known(tag)) {
        text = localized(k->name);
    } else if ((tag & 0xFFFF0000u) == AudioLayoutTag::DiscreteInOrder && (tag & 0xFFFF) > 0) {
        text = localized("Discrete in order (%1 channels)").arg(tag & 0xFFFF);
    } else if (tag == AudioLayoutTag::UseChannelDescriptions || tag == AudioLayoutTag::UseChannelBitmap) {
        QByteArray expanded = layout;
        if (tag == AudioLayoutTag::UseChannelBitmap) {
            if (channelLayoutForBitmap(bitmap, &expanded) != 0)
                return AudioFormatErr::unknownFormatError;
            // Replaces the descriptions of the original block with those expanded from the bitmap,
            // so both forms share the naming below.
            parse(expanded, nullptr, nullptr, &descriptions);
        }
        if (descriptions.isEmpty())
            return AudioFormatErr::unknownFormatError;
        QStringList names;
        for (const AudioChannelDescription& d : descriptions) {
            QString n;
            // One channel without a name fails the whole layout, and the caller's string stays as
            // it was.
            if (channelName(d, &n) != 0)
                return AudioFormatErr::unknownFormatError;
            names.append(n);
        }
        text = names.join(QLatin1Char(' '));
    } else {
        return AudioFormatErr::unknownFormatError;
    }
    if (name)
        *name = text;
    return AudioFormatErr::noErr;
}

uint32_t AudioFormatServices::wellKnownTag(int channels)
{
    switch (channels) {
    case 1: return AudioLayoutTag::Mono;
    case 2: return AudioLayoutTag::Stereo;
    case 4: return AudioLayoutTag::Quadraphonic;
    case 5: return AudioLayoutTag::Pentagonal;
    case 6: return AudioLayoutTag::Hexagonal;
    case 8: return AudioLayoutTag::Octagonal;
    // Reached by 3 and 7 channels, among others. 0 is also the value of UseChannelDescriptions, so
    // a caller must check for it before using the result as a tag.
    default: return 0;
    }
}

QList<uint32_t> AudioFormatServices::layoutTagsForChannels(int channels)
{
    QList<uint32_t> tags;
    // The count has to fit into the low 16 bits of the discrete tag built below.
    if (channels <= 0 || channels > 0xFFFF)
        return tags;
    for (const KnownLayout& k : knownLayouts())
        if (int(k.tag & 0xFFFF) == channels)
            tags.append(k.tag);
    // The discrete tag comes last and exists for each count let through above, so 3 channels,
    // which has no table row, still gets one choice. For 6 the list is Hexagonal, the two 5.1
    // layouts and discrete.
    tags.append(AudioLayoutTag::DiscreteInOrder | uint32_t(channels));
    return tags;
}
