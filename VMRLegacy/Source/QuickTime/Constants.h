#pragma once
// The six-step quality scale of the interface mapped to the compressor quality levels, and the
// short labels of those levels. Class methods only; thread-safe.

#include <QString>
#include <cstdint>

class Constants {
public:
    // Compressor spatial quality levels.
    static constexpr long codecMinQuality = 0x000;
    static constexpr long codecLowQuality = 0x100;
    static constexpr long codecNormalQuality = 0x200;
    static constexpr long codecHighQuality = 0x300;
    static constexpr long codecMaxQuality = 0x3FF;
    static constexpr long codecLosslessQuality = 0x400;

    // The level of a scale index: 0 min, 1 low, 2 normal, 3 high, 4 lossless, 5 max (lossless
    // ranks below max on the scale). Any other index raises "InvalidArgument".
    static long toCodecQuality(long index);
    // The localized label of a level ("Min", "Low", "Normal", "High", "Max", "Lossless"), or
    // "Unknown quality video" for a value that is none of them.
    static QString videoQualityForCodecQ(long level);
    // The label of a scale index; an index outside 0 to 5 raises "InvalidArgument".
    static QString videoQualityLabel(long index);
};
