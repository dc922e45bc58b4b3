/*
 * Runs text, number, byte and XML helpers over tables of inputs with their expected results. The
 * tests share no state and can run in any order. What the helpers do with bad input differs and is
 * part of what is checked: a regex lookup gives a null string, a Base64 decode an empty optional
 * and a four-character code 0, whereas an overlong Pascal string, malformed XML or an unusable
 * path raises a VMRException.
 */
#include "NSData+HexDump.h"
#include "NSNumber+Additions.h"
#include "NSString+Additions.h"
#include "NSString+Base64Encoding.h"
#include "NSString+Pascal.h"
#include "NSXMLDocument+Additions.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QUrl>

namespace sa = NSStringAdditions;

namespace {

struct TextCase {
    QString in;
    QString want;
};

TEST(Strings, Slugs)
{
    // Punctuation is dropped, a run of spaces and dashes becomes one dash, and none is left at the
    // ends. If nothing remains the slug is "n-a", so it is never empty for such input.
    const TextCase cases[] = {
        {"  Hello, World!  ", "hello-world"},
        {"!!!", "n-a"},
        {"", "n-a"},
        {"A -- b\tc", "a-b-c"},
        {"snake_case stays", "snake_case-stays"},
        {QString::fromUtf8("Caf\u00e9 Cr\u00e8me"), "caf-crme"}, // \w is ASCII
    };
    for (const auto& c : cases)
        EXPECT_EQ(sa::slugify(c.in), c.want) << c.in.toStdString();
}

TEST(Strings, FileSafeAndWhitespace)
{
    // Digits, colons and slashes go, and the double space this leaves in "My Movie  Take" shrinks
    // to one. Accented letters stay, unlike in a slug. The second result keeps its last space
    // because that space was inside the text until 2011 was removed.
    const TextCase cases[] = {
        {"My Movie 2: Take/3", "My Movie Take"},
        {QString::fromUtf8("  \u00c9t\u00e9\\No\u00ebl - 2011  "), QString::fromUtf8("\u00c9t\u00e9No\u00ebl - ")},
        {"a\t\tb", "a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sa::stripForUsageAsFile(c.in), c.want) << c.in.toStdString();
    EXPECT_EQ(sa::stripMultipleWhitespaceFromString("a \t\n b  c"), "a b c");
    EXPECT_EQ(sa::stripCharacterSet(":/", "a:b/c"), "abc");
    // Matches do not overlap: the first two letters become b and the third is left over.
    EXPECT_EQ(sa::stringByReplacing("aaa", "aa", "b"), "ba");
    EXPECT_EQ(sa::stringByReplacing("abc", "x", "y"), "abc");
}

TEST(Strings, RegexMatchAndGroups)
{
    const QString pattern = "(.*) (\\d+).mom";
    EXPECT_EQ(sa::stringByMatchingRegex("DataModel 3.mom", pattern, 2), "3");
    EXPECT_EQ(sa::stringByMatchingRegex("DataModel 3.mom", pattern, 1), "DataModel");
    EXPECT_EQ(sa::stringByMatchingRegex("x DataModel 12.mom", "Model (\\d+)", 0), "Model 12");
    // The pattern has two groups, so 3 and -1 are out of range and give null, just like text that
    // does not match.
    EXPECT_TRUE(sa::stringByMatchingRegex("DataModel 3.mom", pattern, 3).isNull());
    EXPECT_TRUE(sa::stringByMatchingRegex("DataModel 3.mom", pattern, -1).isNull());
    EXPECT_TRUE(sa::stringByMatchingRegex("DataModel.mom", pattern, 0).isNull());
    EXPECT_TRUE(sa::stringByMatchingRegex("abc", "(", 0).isNull());
    // The pattern matches, but group 1 took no part in it, which also gives null.
    EXPECT_TRUE(sa::stringByMatchingRegex("b", "(a)?(b)", 1).isNull());
    EXPECT_EQ(sa::stringByMatchingRegex(QString::fromUtf8("\u00e9t\u00e9 2"), "(.+) (\\d)", 1), QString::fromUtf8("\u00e9t\u00e9"));

    EXPECT_TRUE(sa::isMatchedByRegex("abc", "b"));
    EXPECT_FALSE(sa::isMatchedByRegex("a\nb", "a.b"));
    EXPECT_FALSE(sa::isMatchedByRegex("abc", "[")); // does not compile
}

TEST(Strings, RegexReplace)
{
    struct Case {
        QString text, pattern, replacement, want;
    };
    // In a replacement, $1 and ${1} insert a group and $$ a dollar sign, so "$$$1" yields "$5". An
    // empty pattern matches at all four positions of "abc". A pattern that does not compile leaves
    // the text alone, and a group without a match inserts nothing.
    const Case cases[] = {
        {"2011-03-04", "(\\d+)-(\\d+)-(\\d+)", "$3/$2/${1}", "04/03/2011"},
        {"a1b22c333", "\\d+", "#", "a#b#c#"},
        {"price 5", "(\\d)", "$$$1", "price $5"},
        {QString::fromUtf8("\u00e91\u00e9"), "\\d", "x", QString::fromUtf8("\u00e9x\u00e9")},
        {"abc", "", "-", "-a-b-c-"},
        {"keep", "(", "x", "keep"},
        {"ab", "(a)|(b)", "[$2]", "[][b]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sa::stringByReplacingOccurrencesOfRegex(c.text, c.pattern, c.replacement), c.want)
            << c.text.toStdString() << " / " << c.pattern.toStdString();
}

TEST(Strings, Appending)
{
    QString s;
    // The separator goes in only between two texts: none is added to an empty string, and
    // appending a null string adds neither text nor comma.
    NSMutableStringAdditions::appendWithComma(s, "a");
    EXPECT_EQ(s, "a");
    NSMutableStringAdditions::appendWithComma(s, "b");
    NSMutableStringAdditions::appendWithComma(s, QString());
    EXPECT_EQ(s, "a, b");
    QString t;
    NSMutableStringAdditions::appendString(t, "x", " | ");
    NSMutableStringAdditions::appendString(t, "y", " | ");
    EXPECT_EQ(t, "x | y");
}

TEST(Strings, PercentEncoding)
{
    // The characters that structure an address, such as & = ? and /, stay as they are, while # and
    // % are escaped.
    EXPECT_EQ(sa::urlencode(QString::fromUtf8("a b&c=d?e/f#g%\u00e9")), "a%20b&c=d?e/f%23g%25%C3%A9");
    // A mail body keeps every character: nothing in it can end the value.
    EXPECT_EQ(sa::mailtoEscape(QString::fromUtf8("Hi & bye #1 = ?\r\n/\u00e9+@")),
              "Hi%20%26%20bye%20%231%20%3D%20%3F%0D%0A%2F%C3%A9+@");
    EXPECT_EQ(QUrl::fromPercentEncoding(sa::mailtoEscape("x&y=z#w").toLatin1()), "x&y=z#w");
}

TEST(Strings, FourCharacterCodes)
{
    // The highest byte is the first character. The last code starts with a byte outside ASCII,
    // which must still become a single character and turn back into the same byte.
    for (const uint32_t code : {0x4D6F6F56u /* MooV */, 0x61766331u /* avc1 */, 0x6D703420u /* "mp4 " */, 0xA9737779u}) {
        const QString text = NSStringPascal::osTypeToString(code);
        EXPECT_EQ(text.size(), 4);
        EXPECT_EQ(NSStringPascal::stringToOSType(text), code) << text.toStdString();
    }
    EXPECT_EQ(NSStringPascal::osTypeToString(0x4D6F6F56u), "MooV");
    // Short text is filled up with spaces at the end (0x20), but empty text and text over four
    // characters give 0.
    EXPECT_EQ(NSStringPascal::stringToOSType("mp4"), 0x6D703420u);
    EXPECT_EQ(NSStringPascal::stringToOSType(""), 0u);
    EXPECT_EQ(NSStringPascal::stringToOSType("toolong"), 0u);
}

TEST(Strings, PascalStrings)
{
    const QString max(255, QLatin1Char('x'));
    // Byte 0 holds the length and the text follows it, so 255 is the longest text that one length
    // byte can describe.
    const auto p = NSStringPascal::pascalString(max);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(p.data() + 1), 255), max.toLatin1());
    const auto small = NSStringPascal::pascalString("abc");
    EXPECT_EQ(small[0], 3);
    EXPECT_EQ(small[4], 0);
    try {
        NSStringPascal::pascalString(QString(256, QLatin1Char('y')));
        FAIL() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "CannotConvert");
        EXPECT_EQ(e.reason(), "The string '" + QString(256, QLatin1Char('y')) + "' is longer than 255 characters");
    }

    std::array<uint8_t, 256> buf{};
    // A length above 127 shows that the byte is read as unsigned; as a signed one it would be -56.
    buf[0] = 200;
    for (int i = 1; i <= 200; ++i)
        buf[size_t(i)] = 'a' + i % 26;
    const uint8_t* ptr = buf.data();
    EXPECT_EQ(NSStringPascal::handleToString(&ptr).size(), 200);
    EXPECT_EQ(NSStringPascal::handleToString(nullptr), "");

    uint8_t sixteen[16];
    for (int i = 0; i < 16; ++i)
        sixteen[i] = uint8_t(i * 17);
    // Each byte is a decimal number right-aligned in four columns, so even 255 keeps a space
    // before it.
    EXPECT_EQ(NSStringPascal::sixteenBytesToString(sixteen),
              "   0  17  34  51  68  85 102 119 136 153 170 187 204 221 238 255");
}

TEST(Strings, Base64)
{
    namespace b64 = NSStringBase64Encoding;
    EXPECT_EQ(b64::encodeBase64WithData("ab"), "YWI=");
    EXPECT_EQ(b64::encodeBase64WithData("a"), "YQ==");
    EXPECT_TRUE(b64::encodeBase64WithData({}).isNull());
    EXPECT_EQ(b64::encodeBase64WithString(QString::fromUtf8("\u00e9")), "w6k=");

    // All byte values are covered, including 0 and those above 127. 256 is not a multiple of 3, so
    // the text also ends in padding.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    const QString text = b64::encodeBase64WithData(all);
    EXPECT_EQ(b64::decodeBase64WithString(text), all);
    QString spaced;
    // White space lands inside groups of four as well as between them, and the decoder has to skip
    // it in both places.
    for (qsizetype i = 0; i < text.size(); ++i)
        spaced += text.at(i) + QString(i % 7 == 0 ? "\r\n" : i % 5 == 0 ? " \t" : "");
    EXPECT_EQ(b64::decodeBase64WithString(spaced), all);
    // Missing padding is accepted, since three characters already hold two whole bytes.
    EXPECT_EQ(b64::decodeBase64WithString("YWI"), QByteArray("ab"));
    EXPECT_EQ(b64::decodeBase64WithString(""), QByteArray());
    // Refused are a character outside the alphabet, padding that comes too early, too often or
    // before more text, and a lone character, whose 6 bits cannot fill a byte.
    for (const char* bad : {"YW*=", "YQ=a", "Y===", "=YWI", "YWJj=", "Y"})
        EXPECT_FALSE(b64::decodeBase64WithString(bad).has_value()) << bad;
}

TEST(Strings, HexTexts)
{
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end.
    const QByteArray bytes("\x00\xab\x10", 3);
    EXPECT_EQ(NSDataVMRAdditions::hexval(bytes), "00ab10");
    EXPECT_EQ(NSDataVMRAdditions::dumpAsHex(bytes), "00 ab 10 ");

    // Twenty bytes make one full line and one of four, whose missing hex columns are padded so
    // that the text column lines up. Bytes 1 and 2 are not printable and appear as dots.
    const QByteArray data = QByteArray("ABCDEFGHIJKLMNOP") + QByteArray("\x01\x02qr", 4);
    EXPECT_EQ(NSDataHexDump::hexdump(data),
              "[0000]   41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50   ABCDEFGH IJKLMNOP\n"
              "[0010]   01 02 71 72                                         ..qr\n");
    EXPECT_EQ(NSDataHexDump::hexdump({}), "");
}

TEST(Strings, ReadableNumbers)
{
    struct Case {
        long long bytes;
        const char* want;
    };
    // A unit changes only above 1024, so 1024 is still bytes and 1025 is 1 kb. Fractions are cut:
    // 5000000000 is about 4.66 times 2^30 and gives 4 Gb. Tb is the last unit, so 2^60 becomes
    // 1048576 of them.
    const Case cases[] = {{0, "0 b"},         {1024, "1024 b"},  {1025, "1 kb"},
                          {3145728, "3 Mb"},  {5000000000LL, "4 Gb"}, {1LL << 60, "1048576 Tb"}};
    for (const auto& c : cases)
        EXPECT_EQ(NSNumberVMR_Additions::convertBytesToReadable(c.bytes), c.want);
    EXPECT_EQ(NSNumberVMR_Additions::roundedInt(2.5), 3);
    // Halves round away from zero on both sides.
    EXPECT_EQ(NSNumberVMR_Additions::roundedInt(-2.5), -3);
    EXPECT_EQ(NSNumberVMR_Additions::roundedInt(2.49), 2);
}

TEST(Strings, XmlValues)
{
    const QByteArray doc = "<root><unlockData><customer name=\"Ann\" storedBytes=\"12\"/></unlockData>"
                           "<item>one</item><item id=\"b\">t<b>w</b>o</item></root>";
    struct Case {
        QString expr;
        QVariant want;
    };
    // Relative paths start at the root element, and the first match is used. An element gives all
    // the text inside it, so "t", "w" and "o" join to "two", while text() gives just the first
    // piece. An element without text yields an empty string, which differs from the invalid
    // QVariant for no match.
    const Case cases[] = {
        {"unlockData/customer/@name", "Ann"},
        {"item[2]", "two"},
        {"item[@id='b']", "two"},
        {"item[b=\"w\"]/@id", "b"},
        {"//customer/@storedBytes", "12"},
        {"/root/item[last()]/text()", "t"},
        {"./item", "one"},
        {"unlockData/customer/..", ""},
        {"missing", QVariant()},
        {"item[@id='zz']", QVariant()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NSXMLDocumentAdditions::valueForNodeWithName(doc, c.expr), c.want) << c.expr.toStdString();

    // The three failures are a path that does not parse, an expression that yields a number
    // instead of nodes, and XML whose tags do not match.
    for (const auto& [xml, expr] : {std::pair<QByteArray, QString>{doc, "item["}, {doc, "count(item)"}, {"<a><b></a>", "b"}}) {
        try {
            NSXMLDocumentAdditions::valueForNodeWithName(xml, expr);
            ADD_FAILURE() << "no exception for " << expr.toStdString();
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), "Error");
            EXPECT_TRUE(e.reason().startsWith("Cannot return value from XML with xpath: " + expr + ", error: "));
        }
    }
}

} // namespace
