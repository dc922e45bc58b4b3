/*
 * Converts between QString and the classic byte forms of text: Mac OS Roman bytes, Pascal strings,
 * text behind a length field, and four-character codes. The Mac OS Roman conversions share one
 * table, which fromMacOSRoman indexes and toMacOSRoman searches in reverse; the Pascal-string and
 * code functions are thin layers over those two. Nothing is kept between calls.
 */
#include "NSString+MacTypes.h"

#include "NSNumber+Endian.h"

#include "Format.h"

#include <QStringDecoder>

namespace NSStringMacTypes {

namespace {

// Unicode of the Mac OS Roman bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

} // namespace

QString fromMacOSRoman(const char* bytes, qsizetype size)
{
    QString text(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        // Plain char may be signed, so without this cast byte 0x8E would become a negative index
        // instead of 14, the entry for é.
        const auto b = uchar(bytes[i]);
        text[i] = QChar(b < 0x80 ? char16_t(b) : kMacRomanHigh[b - 0x80]);
    }
    return text;
}

QByteArray toMacOSRoman(const QString& text, bool* ok)
{
    QByteArray out(text.size(), Qt::Uninitialized);
    bool all = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int b = c < 0x80 ? int(c) : -1;
        for (int j = 0; b < 0 && j < 128; ++j)
            if (kMacRomanHigh[j] == c)
                b = 0x80 + j;
        if (b < 0) {
            all = false;
            b = '?';
        }
        out[i] = char(b);
    }
    if (ok)
        *ok = all;
    return out;
}

QString stringWithPascalString(const unsigned char* pascal)
{
    if (!pascal)
        return QStringLiteral("");
    // The length byte is unsigned, so up to 255 characters follow it; the caller must supply a
    // block that really holds that many.
    return fromMacOSRoman(reinterpret_cast<const char*>(pascal + 1), pascal[0]);
}

QString stringWithPStringHandle(Handle handle)
{
    // Handles are not relocated here, so there is nothing to lock around the read.
    if (!handle || !*handle)
        return QStringLiteral("");
    return stringWithPascalString(reinterpret_cast<const unsigned char*>(*handle));
}

QString stringWithCountedString(const QByteArray& data, int lengthBytes, int byteOrder, TextEncoding encoding)
{
    if (lengthBytes < 1 || lengthBytes > 8) // raises with the message for the field's size
        NSNumberEndian::numberWithBytes(QByteArray(qMax(lengthBytes, 0), '\0'), byteOrder, false);
    if (data.size() < lengthBytes)
        return QString();
    const quint64 length = NSNumberEndian::numberWithBytes(data.left(lengthBytes), byteOrder, false).toULongLong();
    // The size check above keeps this subtraction from going negative, and comparing in 64
    // unsigned bits makes the later narrowing to qsizetype lossless. A 2-byte field saying 3 with
    // only 2 bytes after it gives a null string.
    if (length > quint64(data.size() - lengthBytes))
        return QString();
    const QByteArray text = data.mid(lengthBytes, qsizetype(length));
    switch (encoding) {
    case TextEncoding::MacOSRoman:
        return fromMacOSRoman(text.constData(), text.size());
    case TextEncoding::ASCII:
    case TextEncoding::ISOLatin1:
        return QString::fromLatin1(text);
    case TextEncoding::UTF8:
        return QString::fromUtf8(text);
    case TextEncoding::UTF16BigEndian:
        return QStringDecoder(QStringConverter::Utf16BE).decode(text);
    case TextEncoding::UTF16LittleEndian:
        return QStringDecoder(QStringConverter::Utf16LE).decode(text);
    }
    return QString();
}

QString stringWithOSType(OSType code)
{
    // Shifting makes the order independent of the machine: 0x61766331 gives "avc1".
    const char bytes[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    return fromMacOSRoman(bytes, 4);
}

OSType asOSType(const QString& text)
{
    if (text.size() != 4)
        return 0;
    bool ok = false;
    const QByteArray bytes = toMacOSRoman(text, &ok);
    // Without this test a replaced character would yield a plausible code containing '?'.
    if (!ok)
        return 0;
    // Each byte goes through uchar first, since a sign-extended byte of 0x80 or more would
    // overwrite the higher characters.
    return (OSType(uchar(bytes[0])) << 24) | (OSType(uchar(bytes[1])) << 16) | (OSType(uchar(bytes[2])) << 8)
        | OSType(uchar(bytes[3]));
}

QString printableOSType(OSType code)
{
    // Only the last character decides. Bytes from 0x80 are negative as signed char and a space is
    // 32, so 'raw ' is shown as 0x72617720.
    if (static_cast<signed char>(code & 0xFF) >= 33)
        return stringWithFormat("'%@'", stringWithOSType(code));
    if (code != 0)
        return stringWithFormat("%#08x", code);
    // As in printf, the # flag puts no 0x before a zero, hence the literal.
    return QStringLiteral("0x00000000");
}

} // namespace NSStringMacTypes
