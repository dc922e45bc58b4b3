/*
 * Converts the movie layer's small values: four-character codes to text and back, status codes to
 * errors and exceptions, times between scales, and languages to and from 15 packed bits. No
 * function keeps state. throwMovieError stores its code under kMovieErrorCodeKey, and
 * movieErrorCode looks for it there.
 */
#include "MovieTypes.h"

#include "VMRException.h"

#include <cstdlib>

QString fourCCString(FourCC code)
{
    QString s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t c = uint8_t(code >> shift);
        if (c == 0xA9)
            s += QChar(0xA9);
        else if (c >= 32 && c < 127)
            s += QChar(c);
        else
            s += QLatin1Char('?');
    }
    return s;
}

FourCC fourCCFromString(const QString& text)
{
    if (text.size() != 4)
        return 0;
    FourCC code = 0;
    for (QChar c : text) {
        if (c.unicode() > 0xFF)
            return 0;
        code = (code << 8) | c.unicode();
    }
    return code;
}

QString MovieStatus::description() const
{
    if (ok())
        return QStringLiteral("OK");
    return stringWithFormat("%@ (%d)", message, code);
}

VMRError MovieStatus::toError() const
{
    return VMRError{kOSStatusErrorDomain, code, {{kErrorDescriptionKey, message}}};
}

void throwMovieError(int code, const QString& message)
{
    throw VMRException(kMovieExceptionName, message, {{kMovieErrorCodeKey, code}});
}

int movieErrorCode(const std::exception& e)
{
    if (auto* v = dynamic_cast<const VMRException*>(&e); v && v->userInfo().contains(kMovieErrorCodeKey))
        return v->userInfo().value(kMovieErrorCodeKey).toInt();
    return MovieErr::paramErr;
}

int64_t rescaleTime(int64_t value, int64_t from, int64_t to)
{
    if (from == to || from == 0)
        return value;
    // The product needs 128 bits: a time of 2^60 units times a scale of 90000 is far past the
    // 64-bit range.
    const __int128 n = __int128(value) * to;
    const __int128 half = from / 2;
    // Division truncates toward zero, so a negative product is rounded as its positive mirror: -3
    // from scale 2 to 1 gives -((3 + 1) / 2) = -2, as 3 gives 2.
    __int128 q = n >= 0 ? (n + half) / from : -((-n + half) / from);
    return int64_t(q);
}

int64_t rescaleTimeFloor(int64_t value, int64_t from, int64_t to)
{
    if (from == to || from == 0)
        return value;
    const __int128 n = __int128(value) * to;
    __int128 q = n / from;
    // Truncation has already rounded a negative quotient up: -7 / 2 gives -3, and the step down
    // makes it -4.
    if ((n % from) != 0 && n < 0)
        --q;
    return int64_t(q);
}

uint16_t packLanguage(const QString& iso639)
{
    if (iso639.size() != 3)
        return 0x7FFF;
    uint16_t v = 0;
    for (QChar c : iso639) {
        const ushort u = c.unicode();
        if (u < 'a' || u > 'z')
            return 0x7FFF;
        // Five bits a letter, 'a' being 1: "eng" is 5, 14, 7 and packs to 0x15C7.
        v = uint16_t((v << 5) | (u - 0x60));
    }
    return v;
}

QString unpackLanguage(uint16_t packed)
{
    if (packed < 0x400)
        return packed == 0 ? QStringLiteral("eng") : QStringLiteral("und");
    QString s;
    for (int shift = 10; shift >= 0; shift -= 5)
        s += QChar(ushort(((packed >> shift) & 0x1F) + 0x60));
    return s;
}
