/*
 * Checks the conversions between the quality scale's indexes 0 to 5, the codec quality levels and
 * their labels. Unknown levels get a fallback text, while indexes outside the scale raise a
 * VMRException.
 */
#include "Constants.h"
#include "TestSupport.h"
#include "VMRException.h"

#include <gtest/gtest.h>

namespace {

TEST(CodecQuality, ScaleIndexesMapToLevelsAndLabels)
{
    struct Case {
        long index, level;
        const char* label;
    };
    // Lossless (1024) sits below max (1023) on the scale.
    const Case cases[] = {{0, 0, "Min"},    {1, 256, "Low"},       {2, 512, "Normal"},
                          {3, 768, "High"}, {4, 1024, "Lossless"}, {5, 1023, "Max"}};
    // Indexes 0 to 4 are steps of 256, so 3 gives 768; index 5 breaks the pattern with 1023.
    for (const Case& c : cases) {
        EXPECT_EQ(Constants::toCodecQuality(c.index), c.level) << c.index;
        EXPECT_EQ(Constants::videoQualityForCodecQ(c.level), QString::fromLatin1(c.label));
        EXPECT_EQ(Constants::videoQualityLabel(c.index), QString::fromLatin1(c.label));
    }
}

TEST(CodecQuality, LevelsBetweenTheNamedOnesAreUnknown)
{
    // Levels must match exactly and are not rounded: 255 is not "Low", and 1000 is neither "High"
    // nor "Max".
    for (long level : {1L, 255L, 1000L, 1025L, -1L, 0x10000L})
        EXPECT_EQ(Constants::videoQualityForCodecQ(level), u"Unknown quality video"_qs) << level;
}

TEST(CodecQuality, IndexesOutsideTheScaleRaise)
{
    // 1024 is a valid level but not an index, so mixing up the two raises.
    for (long index : {6L, -1L, 1024L}) {
        try {
            Constants::toCodecQuality(index);
            ADD_FAILURE() << "no exception for " << index;
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), u"InvalidArgument"_qs);
            EXPECT_TRUE(e.reason().contains(QString::number(index))) << e.reason().toStdString();
            EXPECT_TRUE(e.reason().contains(u"0 to 5"_qs)) << e.reason().toStdString();
        }
    }
    EXPECT_THROW(Constants::videoQualityLabel(6), VMRException);
}

} // namespace
