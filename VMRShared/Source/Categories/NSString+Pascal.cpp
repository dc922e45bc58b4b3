/*
 * Converts between QString and the byte forms found in media structures, treating one UTF-16 unit
 * as one Latin-1 byte. Only an overlong Pascal string throws; the other conversions answer
 * unusable input with an empty text or 0.
 */
#include "NSString+Pascal.h"

#include "Format.h"
#include "VMRException.h"

namespace NSStringPascal {

QString trimWhitespace(const QString& text)
{
    return text.trimmed();
}

PascalString pascalString(const QString& text)
{
    if (text.size() > 255)
        throw VMRException(QStringLiteral("CannotConvert"),
                           stringWithFormat("The string '%@' is longer than 255 characters", text));
    PascalString p{};
    p[0] = uint8_t(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        p[size_t(i) + 1] = c < 256 ? uint8_t(c) : uint8_t('?');
    }
    return p;
}

QString osTypeToString(uint32_t code)
{
    if (code == 0)
        return {};
    QString s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s += QChar(char16_t((code >> shift) & 0xFF));
    return s;
}

uint32_t stringToOSType(const QString& text)
{
    if (text.isEmpty() || text.size() > 4)
        return 0;
    // The first character ends in the highest byte: "mp4" is padded to "mp4 " and gives
    // 0x6D703420.
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        const char16_t c = i < text.size() ? text.at(i).unicode() : u' ';
        if (c > 0xFF)
            return 0;
        code = (code << 8) | c;
    }
    return code;
}

QString handleToString(const uint8_t* const* handle)
{
    if (!handle || !*handle || (*handle)[0] == 0)
        return QString(QLatin1String(""));
    const uint8_t* p = *handle;
    return QString::fromLatin1(reinterpret_cast<const char*>(p + 1), p[0]);
}

QString sixteenBytesToString(const uint8_t* bytes)
{
    QString s;
    for (int i = 0; i < 16; ++i)
        s += stringWithFormat(" %3d", int(bytes[i]));
    return s;
}

} // namespace NSStringPascal
