/*
 * Checks the text and values that errors, numbers and four-character codes turn into when they
 * pass between bytes, strings and exceptions. Small helpers build the inputs: one packs four
 * letters into a code, one makes byte arrays from integers, and one runs a function and hands back
 * the exception it threw. Most tests then compare results with exact literals or walk a table of
 * cases, so a change in wording, padding or byte order shows up as a failure. No state is shared
 * between tests, and their order does not matter.
 */
#include "ErrorException.h"
#include "NSNumber+Endian.h"
#include "NSString+MacTypes.h"
#include "NSValue+GetData.h"
#include "OSTypeNumber.h"
#include "TestSupport.h"

#include <QPointF>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

using namespace NSStringMacTypes;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The array reference accepts only literals of four characters plus the terminating zero, so a
// code of the wrong length does not compile. The first letter becomes the highest byte: "avc1"
// gives 0x61766331.
constexpr OSType code(const char (&s)[5])
{
    // The uchar casts keep a character above 127 from being sign-extended into the higher bytes.
    return (OSType(uchar(s[0])) << 24) | (OSType(uchar(s[1])) << 16) | (OSType(uchar(s[2])) << 8) | OSType(uchar(s[3]));
}

// Takes ints rather than chars so that values such as 0xFF can stand in the braces without a
// narrowing error; the cast keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// Returns a copy typed as the base exception, so the name and reason survive but the error held by
// an ErrorException is cut off. Tests that need that error catch it themselves.
template <typename F>
VMRException raised(F f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e;
    }
    // ADD_FAILURE records the failure but does not return, so an empty exception is handed back
    // and the caller's own comparisons still run.
    ADD_FAILURE() << "no exception";
    return VMRException({}, {});
}

// --- ErrorException ------------------------------------------------------------------------------

TEST(ErrorException, StatusErrorsSurviveToTheCatchSite)
{
    try {
        ErrorException::raiseStatus(u"QTAtomException"_qs, -50, "QTInsertChild(%@, %d) failed", u"sptl"_qs, 1);
        FAIL() << "no exception";
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.name(), u"QTAtomException"_qs);
        EXPECT_EQ(e.reason(), u"QTInsertChild(sptl, 1) failed"_qs);
        EXPECT_EQ(e.error().domain, kOSStatusErrorDomain);
        EXPECT_EQ(e.error().code, -50);
        // The localized text is read from the error instead of being spelled out, so these checks
        // cover how the parts are joined and not the wording for -50.
        const QString localized = e.error().localizedDescription();
        // The short form joins reason and error text with a colon. The long form uses a dash and
        // adds a line with the status name in brackets.
        EXPECT_EQ(e.description(), u"QTInsertChild(sptl, 1) failed: "_qs + localized);
        EXPECT_EQ(e.longDescription(),
                  u"QTInsertChild(sptl, 1) failed - "_qs + localized + u"\n[paramErr] error in user parameter list"_qs);
        EXPECT_EQ(QString::fromUtf8(e.what()), u"QTAtomException: "_qs + e.description());
    }

    // Caught as the plain named exception, name and reason are still there.
    const VMRException plain = raised([] { ErrorException::raiseStatus(u"NoTrack"_qs, -2009, "no track"); });
    EXPECT_EQ(plain.name(), u"NoTrack"_qs);
    EXPECT_EQ(plain.reason(), u"no track"_qs);
}

TEST(ErrorException, LongDescriptionCollectsReasonSuggestionAndStatus)
{
    const VMRError error{kOSStatusErrorDomain,
                         -2010,
                         {{kErrorDescriptionKey, u"The movie could not be opened."_qs},
                          {kErrorFailureReasonKey, u"The file is damaged."_qs},
                          {kErrorRecoverySuggestionKey, u"Record again."_qs}}};
    const ErrorException e = ErrorException::exceptionWithName(u"OpenFailed"_qs, error, "Opening %@", u"a.mov"_qs);
    // The parts appear in a fixed order, each on its own line after the first. The status line
    // ends in a space because -2010 has a name here but no text after it.
    EXPECT_EQ(e.longDescription(), u"Opening a.mov - The movie could not be opened.\nThe file is damaged.\n"
                                   u"Record again.\n[invalidMovie] "_qs);
    // The entries of the error stay with the error and are not copied into the exception's own
    // dictionary.
    EXPECT_TRUE(e.userInfo().isEmpty());

    // Other domains get no status line; an unknown status is shown by number.
    const ErrorException posix(u"X"_qs, u"r"_qs, VMRError{kPOSIXErrorDomain, 2, {{kErrorDescriptionKey, u"d"_qs}}});
    EXPECT_EQ(posix.longDescription(), u"r - d"_qs);
    EXPECT_EQ(statusErrorName(-424242), u"-424242"_qs);
}

TEST(ErrorException, ErrnoErrorsCarryTheCurrentErrno)
{
    // Set directly before the raise, because any library call in between could overwrite errno.
    errno = ENOENT;
    try {
        ErrorException::raiseErrno(u"OpenFailed"_qs, "open(%@)", u"/nowhere"_qs);
        FAIL() << "no exception";
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.reason(), u"open(/nowhere)"_qs);
        EXPECT_EQ(e.error().domain, kPOSIXErrorDomain);
        EXPECT_EQ(e.error().code, ENOENT);
        // Only the presence of the system's text is required, since the reason stands in the same
        // string.
        EXPECT_TRUE(e.description().contains(QString::fromUtf8(std::strerror(ENOENT)))) << e.description().toStdString();
    }
}

TEST(ErrorException, PrintingHelpersServeEveryException)
{
    const ErrorException withError(u"N"_qs, u"reason"_qs, ErrorException::statusError(-108));
    const VMRException named(u"Named"_qs, u"why"_qs);
    const std::runtime_error other("plain");

    // The helper chooses by the exception's real type: the full text for one with an error, "name:
    // reason" for a named one, and what() for any other standard exception.
    EXPECT_EQ(NSExceptionLongDescription::longDescription(withError), withError.longDescription());
    EXPECT_EQ(NSExceptionLongDescription::longDescription(named), u"Named: why"_qs);
    EXPECT_EQ(NSExceptionLongDescription::longDescription(other), u"plain"_qs);

    // Capturing has to begin before the output calls; GetCapturedStderr ends it and returns what
    // was written. For the exception with an error, output prints the short description, not the
    // long one.
    CaptureStderr();
    NSExceptionLongDescription::output(named);
    NSExceptionLongDescription::output(withError);
    const std::string program = program_invocation_short_name;
    EXPECT_EQ(GetCapturedStderr(),
              program + ": Named: why\n" + program + ": " + withError.description().toStdString() + "\n");
}

// --- Numbers from bytes --------------------------------------------------------------------------

TEST(NumberWithBytes, ByteOrderAndSign)
{
    struct Case {
        QByteArray data;
        int order;
        bool isSigned;
        qint64 expected; // as the 64-bit pattern
    };
    // All eight bytes differ, so a swapped or dropped byte changes the result.
    const QByteArray oneToEight = bytes({1, 2, 3, 4, 5, 6, 7, 8});
    // The sign comes from the top bit of the most significant byte, whatever the length. Bytes 80
    // 00 read big-endian are 0x8000, which is -32768 when signed; read little-endian they are
    // 0x0080, which is 128.
    const Case cases[] = {
        {bytes({0xFF}), kByteOrderBigEndian, false, 255},
        {bytes({0xFF}), kByteOrderBigEndian, true, -1},
        {oneToEight, kByteOrderBigEndian, false, 0x0102030405060708},
        {oneToEight, kByteOrderLittleEndian, false, 0x0807060504030201},
        {oneToEight, kByteOrderUnknown, false, 0x0807060504030201}, // anything but big reads little
        {bytes({0x80, 0x00}), kByteOrderBigEndian, true, -32768},
        {bytes({0x80, 0x00}), kByteOrderLittleEndian, true, 128},
        {bytes({0x00, 0x80}), kByteOrderLittleEndian, true, -32768},
        {bytes({0xFF, 0xFF, 0xFF}), kByteOrderBigEndian, false, 0xFFFFFF},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), kByteOrderBigEndian, true, -2},
    };
    for (const Case& c : cases) {
        const QVariant n = NSNumberEndian::numberWithBytes(c.data, c.order, c.isSigned);
        // Even a single byte yields a 64-bit value, and only the signed flag decides which of the
        // two types it has.
        EXPECT_EQ(n.typeId(), c.isSigned ? QMetaType::LongLong : QMetaType::ULongLong);
        if (c.isSigned)
            EXPECT_EQ(n.toLongLong(), c.expected) << c.data.toHex().toStdString();
        else
            EXPECT_EQ(n.toULongLong(), quint64(c.expected)) << c.data.toHex().toStdString();
    }
    // Eight FF bytes give 18446744073709551615, the largest unsigned value, which a signed 64-bit
    // number could not hold.
    EXPECT_EQ(NSNumberEndian::numberWithBytes(QByteArray(8, char(0xFF)), kByteOrderBigEndian, false).toULongLong(),
              ~quint64(0));
}

TEST(NumberWithBytes, EmptyAndOversizedDataRaise)
{
    // Nine bytes is one more than a 64-bit number can take.
    VMRException e = raised([] { NSNumberEndian::numberWithBytes(QByteArray(9, 'x'), kByteOrderBigEndian, false); });
    EXPECT_EQ(e.name(), u"NSNumberFromDataException"_qs);
    EXPECT_EQ(e.reason(), u"Data too big to turn into an NSNumber"_qs);
    // Empty data raises instead of reading as 0, under the same exception name as oversized data.
    e = raised([] { NSNumberEndian::numberWithBytes(QByteArray(), kByteOrderBigEndian, true); });
    EXPECT_EQ(e.name(), NSNumberFromDataException);
    EXPECT_EQ(e.reason(), u"Data empty, can't be turned into a number"_qs);
}

// --- Four-character codes ------------------------------------------------------------------------

TEST(FourCharacterCodes, PrintableForm)
{
    struct Case {
        OSType code;
        const char* printed;
    };
    // One byte outside the printable range turns the whole code into hex: the last byte of "raw "
    // is 0x20, or 32, just below the first accepted value, 33.
    const Case cases[] = {
        {code("avc1"), "'avc1'"},
        {code("jpeg"), "'jpeg'"},
        {1, "0x000001"},
        {0, "0x00000000"},
        {code("raw "), "0x72617720"}, // a trailing space is not printable
        {0x616263A9, "0x616263a9"},   // nor a last byte above 127 (negative as a signed byte)
        {code("abc!"), "'abc!'"},     // 33, the first printable one
    };
    for (const Case& c : cases)
        EXPECT_EQ(printableOSType(c.code), QString::fromLatin1(c.printed)) << std::hex << c.code;
}

TEST(FourCharacterCodes, TextRoundTrips)
{
    EXPECT_EQ(stringWithOSType(code("avc1")), u"avc1"_qs);
    EXPECT_EQ(asOSType(u"avc1"_qs), code("avc1"));
    EXPECT_EQ(stringWithOSType(0xA9646179), u"\u00A9day"_qs); // Mac OS Roman 0xA9 is the copyright sign
    EXPECT_EQ(asOSType(u"\u00A9day"_qs), 0xA9646179u);
    // Code 0 becomes four NUL characters, not an empty string.
    EXPECT_EQ(stringWithOSType(0), QString(4, QChar(0)));
    // Text that is empty, too short, too long, or holds a character Mac OS Roman lacks gives 0 and
    // does not raise.
    for (const QString& bad : {u""_qs, u"abc"_qs, u"abcde"_qs, u"ab\u4E00c"_qs})
        EXPECT_EQ(asOSType(bad), 0u) << bad.toStdString();
}

TEST(FourCharacterCodes, NumbersHoldingACode)
{
    // The variant formats as its four letters through %@ yet still converts to the plain number.
    const QVariant n = NSNumberMacTypes::numberWithOSType(code("mp4a"));
    EXPECT_EQ(stringWithFormat("type %@", n), u"type mp4a"_qs);
    EXPECT_EQ(n.toUInt(), code("mp4a"));
    EXPECT_EQ(NSNumberMacTypes::OSTypeValue(n), code("mp4a"));
    // An ordinary integer is accepted as well, so callers need not know how the number was made.
    EXPECT_EQ(NSNumberMacTypes::OSTypeValue(QVariant(7)), 7u);

    const OSTypeNumber number = OSTypeNumber::numberWithOSType(code("soun"));
    EXPECT_EQ(number.descriptionWithLocale(), u"soun"_qs);
    // "I" is the Objective-C type encoding for an unsigned int.
    EXPECT_STREQ(number.objCType(), "I");
    EXPECT_EQ(number.intValue(), int(code("soun")));
    OSType out = 0;
    // Copies the number out into the caller's variable, which must have room for an OSType.
    number.setValue(&out);
    EXPECT_EQ(out, code("soun"));
    // What goes into an archive is a plain unsigned int, without the number class.
    const QVariant archived = number.replacementObjectForCoder();
    EXPECT_EQ(archived.typeId(), QMetaType::UInt);
    EXPECT_EQ(archived.toUInt(), code("soun"));
}

TEST(FourCharacterCodes, ValueBytes)
{
    const quint32 word = 0x01020304;
    // The expected bytes are taken from the variable's own memory, so the result is in host byte
    // order and the check holds on either kind of machine.
    EXPECT_EQ(NSValueGetData::getData(QVariant(word)), QByteArray(reinterpret_cast<const char*>(&word), 4));
    const double d = 1.5;
    EXPECT_EQ(NSValueGetData::getData(QVariant(d)), QByteArray(reinterpret_cast<const char*>(&d), 8));
    const OSType c = code("vide");
    EXPECT_EQ(NSValueGetData::getData(NSNumberMacTypes::numberWithOSType(c)),
              QByteArray(reinterpret_cast<const char*>(&c), 4));
    // A null array, not merely an empty one, marks types that have no raw bytes to give.
    EXPECT_TRUE(NSValueGetData::getData(QVariant(QPointF(1, 2))).isNull());
    EXPECT_TRUE(NSValueGetData::getData(QVariant(u"text"_qs)).isNull());
}

// --- Counted strings -----------------------------------------------------------------------------

TEST(CountedStrings, PascalStringsAndHandles)
{
    const unsigned char empty[] = {0, 'x'};
    EXPECT_EQ(stringWithPascalString(empty), u""_qs);
    // Comparing QStrings treats null and empty as equal, so this needs a check of its own.
    EXPECT_FALSE(stringWithPascalString(empty).isNull());
    // The count of 5 ends the string before the X.
    const unsigned char hello[] = {5, 'H', 'e', 'l', 'l', 'o', 'X'};
    EXPECT_EQ(stringWithPascalString(hello), u"Hello"_qs);
    const unsigned char roman[] = {4, 'C', 'a', 'f', 0x8E};
    EXPECT_EQ(stringWithPascalString(roman), u"Caf\u00E9"_qs);
    EXPECT_EQ(stringWithPascalString(nullptr), u""_qs);

    // The first byte counts the nine characters after it. A handle is a pointer to a pointer, so
    // the block's address needs a variable of its own.
    char block[] = {9, 'H', '.', '2', '6', '4', ' ', 'P', 'r', 'o'};
    char* master = block;
    EXPECT_EQ(stringWithPStringHandle(&master), u"H.264 Pro"_qs);
    EXPECT_EQ(stringWithPStringHandle(nullptr), u""_qs);
}

TEST(CountedStrings, LengthFieldsOfAnySizeOrderAndEncoding)
{
    struct Case {
        QByteArray data;
        int lengthBytes, order;
        TextEncoding encoding;
        QString expected;
    };
    // The length counts bytes, not characters: two UTF-8 bytes give one letter, and four UTF-16
    // bytes give two. In the first case the d lies beyond the count of 3 and is left out.
    const Case cases[] = {
        {bytes({0, 3, 'a', 'b', 'c', 'd'}), 2, kByteOrderBigEndian, TextEncoding::ASCII, u"abc"_qs},
        {bytes({3, 0, 'a', 'b', 'c'}), 2, kByteOrderLittleEndian, TextEncoding::ASCII, u"abc"_qs},
        {bytes({0, 0, 0, 2, 0xC3, 0xA9}), 4, kByteOrderBigEndian, TextEncoding::UTF8, u"\u00E9"_qs},
        {bytes({4, 0xE9, 0, 'x', 0}), 1, kByteOrderBigEndian, TextEncoding::UTF16LittleEndian, u"\u00E9x"_qs},
        {bytes({2, 0xA5, 0xC9}), 1, kByteOrderBigEndian, TextEncoding::MacOSRoman, u"\u2022\u2026"_qs},
        {bytes({0, 0}), 2, kByteOrderBigEndian, TextEncoding::UTF8, u""_qs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stringWithCountedString(c.data, c.lengthBytes, c.order, c.encoding), c.expected)
            << c.data.toHex().toStdString();

    // A length beyond the data, or data shorter than the length field, is refused.
    EXPECT_TRUE(stringWithCountedString(bytes({0, 9, 'a'}), 2, kByteOrderBigEndian, TextEncoding::ASCII).isNull());
    EXPECT_TRUE(stringWithCountedString(bytes({0}), 2, kByteOrderBigEndian, TextEncoding::ASCII).isNull());
    // A length field of 0 or 9 bytes cannot be read as a number, so it raises instead of returning
    // null. The 16 data bytes are enough for either width, which leaves the width as the only
    // cause.
    for (int size : {0, 9})
        EXPECT_EQ(raised([&] {
                      stringWithCountedString(QByteArray(16, 'a'), size, kByteOrderBigEndian, TextEncoding::ASCII);
                  }).name(),
                  NSNumberFromDataException);
}

} // namespace
