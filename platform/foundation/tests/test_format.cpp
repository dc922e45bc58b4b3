/*
 * Checks the formatter by comparing its output with exact strings, then the exception and error
 * texts that are built on it. The tables pair an input with the wanted text, and their checks do
 * not stop at the first mismatch, so one run shows all the rows that fail.
 */
#include "Format.h"
#include "VMRException.h"

#include <QRectF>

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Gives "%@" a class of our own to print through its description() method; a null pointer to it
// has to give "(null)" instead of a call.
struct Described {
    QString description() const { return QStringLiteral("<Described 7>"); }
};

TEST(StringWithFormat, Conversions)
{
    struct Case {
        QString got;
        QString want;
    };
    // Some results need a look. 70000 with "%hd" keeps the low 16 bits: 70000 - 65536 = 4464. 2.25
    // with "%.1f" lies exactly halfway and goes to the even digit, 2.2. The width 8 in "%#08x"
    // includes the "0x", which leaves six digits. "%x" and "%lx" of -1 show the argument's width,
    // with long being 64 bits here. Missing arguments print as 0 or "(null)", and a lone "%" at
    // the end stays.
    const Case cases[] = {
        {stringWithFormat("%@[%@] %@", QStringLiteral("a "), QStringLiteral("Main"), QStringLiteral("msg")), "a [Main] msg"},
        {stringWithFormat("%d|%ld|%lld|%u|%lu", -3, -4L, -5LL, 6u, 7UL), "-3|-4|-5|6|7"},
        {stringWithFormat("%x %X %08x %#08x", 255, 255, 0xbeef, 0xbeef), "ff FF 0000beef 0x00beef"},
        {stringWithFormat("%x", -1), "ffffffff"},
        {stringWithFormat("%lx", -1L), "ffffffffffffffff"},
        {stringWithFormat("%f %2.2f %.1f %5.1f", 1.5, 3.14159, 2.25, 9.0), "1.500000 3.14 2.2   9.0"},
        {stringWithFormat("%s and %c %%", "text", 'Z'), "text and Z %"},
        {stringWithFormat("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
        {stringWithFormat("%10@|%-4@|", QStringLiteral("right"), QStringLiteral("l")), "     right|l   |"},
        {stringWithFormat("%.3s", "abcdef"), "abc"},
        {stringWithFormat("%@ %@", Described{}, static_cast<Described*>(nullptr)), "<Described 7> (null)"},
        {stringWithFormat("%@ %@", QVariant(12), QVariant(QStringLiteral("x"))), "12 x"},
        {stringWithFormat("%d", true), "1"},
        {stringWithFormat("%hd", 70000), "4464"},
        {stringWithFormat("%*d", 4, 7), "   7"},
        {stringWithFormat("no args, 100%% sure"), "no args, 100% sure"},
        {stringWithFormat("unicode \u00e9 %@", QStringLiteral("\u00fc")), "unicode \u00e9 \u00fc"},
        {stringWithFormat("missing %d and %@"), "missing 0 and (null)"},
        {stringWithFormat("trailing %"), "trailing %"},
        {stringWithFormat("%@", 3.5), "3.5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(StringWithFormat, ArgumentTextIsNeverReadAsFormat)
{
    // A device name with a "%" must come out as it is.
    EXPECT_EQ(stringWithFormat("device %@ failed", QStringLiteral("50%d %@ mic")), "device 50%d %@ mic failed");
}

TEST(StringWithFormat, DescribesCollections)
{
    // The key with a space is quoted in the output and the plain one is not; the value "a b" is
    // quoted for the same reason, while the "x" of the list below stays bare.
    QVariantMap m{{"key", 1}, {"two words", QStringLiteral("a b")}};
    EXPECT_EQ(stringWithFormat("%@", QVariant(m)), "{\n    key = 1;\n    \"two words\" = \"a b\";\n}");
    QVariantList l{1, QStringLiteral("x")};
    EXPECT_EQ(stringWithFormat("%@", QVariant(l)), "(\n    1,\n    x\n)");
    // Geometry shows its numbers, not only its type's name.
    EXPECT_EQ(stringWithFormat("%@", QVariant(QRectF(1.5, -2, 640, 480))), "{{1.5, -2}, {640, 480}}");
    // The integer geometry types go through the same notation as the floating-point ones.
    EXPECT_EQ(stringWithFormat("%@", QVariant(QRect(0, 0, 3, 4))), "{{0, 0}, {3, 4}}");
    EXPECT_EQ(stringWithFormat("%@", QVariant(QSize(1920, 1080))), "{1920, 1080}");
    EXPECT_EQ(stringWithFormat("%@", QVariant(QPointF(0.25, 7))), "{0.25, 7}");
}

TEST(VMRExceptionTest, CarriesNameReasonAndUserInfo)
{
    try {
        // The negative status goes through both the formatted reason and userInfo, so the text and
        // the number can be checked separately.
        throw VMRException("NoTrack", stringWithFormat("NewMovieTrack() failed (%d)", -2014), {{"status", -2014}});
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "NoTrack");
        EXPECT_EQ(e.reason(), "NewMovieTrack() failed (-2014)");
        EXPECT_EQ(e.userInfo().value("status").toInt(), -2014);
        EXPECT_STREQ(e.what(), "NoTrack: NewMovieTrack() failed (-2014)");
    }
    // Has no description key, so this checks that the failure reason is read on its own.
    VMRError err{"Glimtra", 1, {{kErrorFailureReasonKey, "The folder is not writable."}}};
    EXPECT_EQ(err.localizedFailureReason(), "The folder is not writable.");
    EXPECT_FALSE(err.isNull());
    EXPECT_TRUE(VMRError{}.isNull());
}

// A reason passed up through layers is shown by its heart: its innermost quoted error's last
// sentence from a capital letter; a reason that the description holds already adds nothing.
TEST(VMRExceptionTest, TheDescriptionWithTheShortReason)
{
    // The long reason is traced like this: the text after the last "Error Domain=... Code=-2053"
    // and its opening quote is kept, and the closing quote is cut. Split at ": ", its last clause
    // begins with the small "this", so the result starts one clause earlier, at "The codec". The
    // inner quotes around hevc survive. An empty reason, or one equal to the description, adds
    // nothing.
    struct Case {
        const char* reason;
        const char* shown;
    } cases[] = {
        {"", "Failed to encode video"},
        {"The folder is not writable.", "Failed to encode video: The folder is not writable."},
        {"The movie /m/a.mov couldn't be converted to iPad/iPhone format: Error Domain=NSOSStatusErrorDomain Code=-2053 \"The movie "
         "could not be exported to /m/b.mov: Cannot decode the frame at 0 of <Track 1 'vide' duration 3000, 1 segments>: The codec "
         "'hvc1' is not available: this libavcodec has no \"hevc\" decoder\"",
         "Failed to encode video: The codec 'hvc1' is not available: this libavcodec has no \"hevc\" decoder"},
        {"Failed to encode video", "Failed to encode video"},
        {"the sound could not be read (-2041)", "Failed to encode video: the sound could not be read (-2041)"},
    };
    for (const Case& c : cases) {
        const VMRError error{"EncodeMovieImplementation", -1,
                             {{kErrorDescriptionKey, "Failed to encode video"}, {kErrorFailureReasonKey, QString::fromUtf8(c.reason)}}};
        EXPECT_EQ(error.descriptionWithShortReason(), QString::fromUtf8(c.shown)) << c.reason;
    }
}

} // namespace
