/*
 * Turns a scale index into a compressor level through a bounds-checked table, and a level into a
 * translated label through a switch; videoQualityLabel chains the two.
 */
#include "Constants.h"

#include "VMRException.h"

#include <QCoreApplication>

namespace {

// Translated through the application's default string table; the English text is the key.
QString localized(const char* text)
{
    return QCoreApplication::translate("Localizable", text);
}

} // namespace

long Constants::toCodecQuality(long index)
{
    // The position in the table is the scale index, so the order matters: index 4 gives
    // codecLosslessQuality (0x400) and index 5 gives codecMaxQuality (0x3FF), so the values do not
    // rise all the way.
    static constexpr long kLevels[6] = {codecMinQuality,  codecLowQuality,      codecNormalQuality,
                                        codecHighQuality, codecLosslessQuality, codecMaxQuality};
    if (index < 0 || index > 5)
        throw VMRException(QStringLiteral("InvalidArgument"),
                           stringWithFormat("Quality index %ld is outside the range 0 to 5", index));
    return kLevels[index];
}

QString Constants::videoQualityForCodecQ(long level)
{
    switch (level) {
    case codecMinQuality:
        return localized("Min");
    case codecLowQuality:
        return localized("Low");
    case codecNormalQuality:
        return localized("Normal");
    case codecHighQuality:
        return localized("High");
    case codecMaxQuality:
        return localized("Max");
    case codecLosslessQuality:
        return localized("Lossless");
    default:
        return localized("Unknown quality video");
    }
}

QString Constants::videoQualityLabel(long index)
{
    // A bad index throws in toCodecQuality, so the "Unknown quality video" label cannot come out
    // of here.
    return videoQualityForCodecQ(toCodecQuality(index));
}
