/*
 * Checks how a QTTime, a count of units over a scale of units per second, turns into clock text or
 * words and how two such times are ordered. The same formatting is reached directly and through
 * the transformer registered by name, which must agree on the result. The failing inputs matter as
 * much as the good ones: a zero scale, a missing value and a value of the wrong type each have a
 * defined answer. The export type names are checked in both directions, including the fallback for
 * unknown input.
 */
#include "QTTimeAsDuration.h"
#include "TestSupport.h"
#include "ValueTransformer.h"
#include "VideoConversion.h"

#include <gtest/gtest.h>

TEST(QTTimeAsDuration, FormatsClockAndWordForms)
{
    struct Case {
        int64_t value;
        long scale;
        const char* clock;
        const char* words;
    };
    // In words, numbers are padded to two places and leading units that are zero are dropped, but
    // a zero after a larger unit stays: 3659 s gives " 1hr  0m 59s". Hours are not wrapped into
    // days, and "hr" becomes "hrs" above one.
    const Case cases[] = {
        {3723, 1, "01:02:03", " 1hr  2m  3s"},
        {7322, 1, "02:02:02", " 2hrs  2m  2s"},
        {65, 1, "00:01:05", " 1m  5s"},
        {5, 1, "00:00:05", " 5s"},
        {0, 1, "00:00:00", " 0s"},
        {61 * 3600, 1, "61:00:00", "61hrs  0m  0s"},
        {2999, 600, "00:00:04", " 4s"},          // 4.998 s, truncated
        {3600 * 600 + 59 * 600, 600, "01:00:59", " 1hr  0m 59s"},
        {754, 1, "00:12:34", "12m 34s"},
    };
    for (const Case& c : cases) {
        const QTTime t{c.value, c.scale, 0};
        EXPECT_EQ(QTTimeAsDuration::formatQTTimeAsHMS(t), QString::fromUtf8(c.clock)) << c.value << "/" << c.scale;
        EXPECT_EQ(QTTimeAsDuration::formatQTTimeAsHMS(t, false), QString::fromUtf8(c.words))
            << c.value << "/" << c.scale;
    }
    // A scale of zero would mean dividing by zero, so both forms answer with a null string.
    EXPECT_TRUE(QTTimeAsDuration::formatQTTimeAsHMS(QTTime{3723, 0, 0}).isNull());
    EXPECT_TRUE(QTTimeAsDuration::formatQTTimeAsHMS(QTTime{3723, 0, 0}, false).isNull());
    // The word form with its surrounding spaces trimmed, as media descriptions use it.
    EXPECT_EQ(QTTimeAsDuration::formatQTTimeAsHMS(QTTime{5, 1, 0}, false).trimmed(), QStringLiteral("5s"));
}

TEST(QTTimeAsDuration, TransformsBoxedTimesOneWay)
{
    auto transformer = ValueTransformer::valueTransformerForName(QStringLiteral("QTTimeAsDuration"));
    ASSERT_NE(transformer, nullptr);
    EXPECT_TRUE(ValueTransformer::valueTransformerNames().contains(QStringLiteral("QTTimeAsDuration")));
    EXPECT_FALSE(transformer->allowsReverseTransformation());
    EXPECT_EQ(transformer->transformedValue(QVariant::fromValue(QTTime{3723, 1, 0})).toString(),
              QStringLiteral("01:02:03"));

    // An empty variant still yields a string variant, though with empty text, while a zero scale
    // or a value that is no QTTime yields an invalid variant.
    const QVariant fromNil = transformer->transformedValue(QVariant());
    EXPECT_EQ(fromNil.typeId(), QMetaType::QString);
    EXPECT_EQ(fromNil.toString(), QString());
    EXPECT_FALSE(transformer->transformedValue(QVariant::fromValue(QTTime{1, 0, 0})).isValid());
    EXPECT_FALSE(transformer->transformedValue(QStringLiteral("01:02:03")).isValid());
    EXPECT_EQ(QTTimeAsDuration::transformedValueClass(), QMetaType::fromType<QTTime>());
}

TEST(QTTimeAsDuration, ComparesByRealLength)
{
    using NSValueQTTimeAsDuration::compareQTTime;
    EXPECT_EQ(compareQTTime(QTTime{1, 1, 0}, QTTime{600, 600, 0}), std::strong_ordering::equal);
    // Raw values must not decide the order: 2999/600 is 4.998 s and so less than 5/1.
    EXPECT_EQ(compareQTTime(QTTime{2999, 600, 0}, QTTime{5, 1, 0}), std::strong_ordering::less);
    EXPECT_EQ(compareQTTime(QTTime{6, 1, 0}, QTTime{2999, 600, 0}), std::strong_ordering::greater);
    EXPECT_EQ(compareQTTime(QTTime{7, 30, 0}, QTTime{8, 30, 0}), std::strong_ordering::less);
    // Products beyond 64 bits still compare correctly.
    EXPECT_EQ(compareQTTime(QTTime{INT64_MAX / 2, 1000000000, 0}, QTTime{INT64_MAX / 2, 999999999, 0}),
              std::strong_ordering::less);
    // The boxed overload gives the same answer: 30/600 and 1/20 are both 0.05 s.
    EXPECT_EQ(compareQTTime(QVariant::fromValue(QTTime{30, 600, 0}), QVariant::fromValue(QTTime{1, 20, 0})),
              std::strong_ordering::equal);
}

TEST(VideoConversion, ShortNamesOfTheExportTypes)
{
    // Numbers outside 0 to 2, such as 7 and -1, fall back to "h264".
    const std::pair<int, const char*> types[] = {{0, "h264"}, {1, "ipod"}, {2, "ipad"}, {7, "h264"}, {-1, "h264"}};
    for (const auto& [type, name] : types)
        EXPECT_EQ(VideoConversion::nameForType(type), QString::fromUtf8(name)) << type;

    // The match is exact, so a change of case or a trailing space already leads to the fallback 0.
    const std::pair<const char*, int> names[] = {{"h264", 0}, {"ipod", 1}, {"ipad", 2}, {"IPOD", 0}, {"iPad", 0},
                                                 {"", 0}, {"ipod ", 0}};
    for (const auto& [name, type] : names)
        EXPECT_EQ(VideoConversion::typeForName(QString::fromUtf8(name)), type) << name;
}
