/*
 * Converts between bytes and Base64 text. Encoding is left to Qt, while decoding is a strict loop
 * of its own that gives nothing at the first malformed character. The decoder gathers six bits per
 * character in an accumulator, writes three bytes for each full group of four, and settles the
 * unfinished group after the loop.
 */
#include "NSString+Base64Encoding.h"

namespace NSStringBase64Encoding {

namespace {

int valueOf(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return -1;
}

bool isSkipped(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || c == u' '; }

} // namespace

QString encodeBase64WithData(const QByteArray& data)
{
    if (data.isEmpty())
        return {};
    return QString::fromLatin1(data.toBase64());
}

QString encodeBase64WithString(const QString& text)
{
    return encodeBase64WithData(text.toUtf8());
}

std::optional<QByteArray> decodeBase64WithString(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int inQuad = 0; // characters of the current group of four
    int pads = 0;
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (isSkipped(c))
            continue;
        if (c == u'=') {
            // Padding stands only in the third or fourth place of the last group.
            if (inQuad + pads < 2)
                return std::nullopt;
            ++pads;
            if (inQuad + pads > 4)
                return std::nullopt;
            continue;
        }
        const int v = valueOf(c);
        if (v < 0 || pads > 0)
            return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        if (++inQuad == 4) {
            out += char((acc >> 16) & 0xFF);
            out += char((acc >> 8) & 0xFF);
            out += char(acc & 0xFF);
            acc = 0;
            inQuad = 0;
        }
    }
    // Padding, once begun, must fill the group: "TQ=" is refused, while "TQ" without any is
    // accepted.
    if (pads > 0 && inQuad + pads != 4)
        return std::nullopt;
    // Two left-over characters hold 12 bits, one byte and 4 spare bits; three hold 18, two bytes
    // and 2 spare bits. The spare bits are dropped unchecked. "TWE=" leaves 19, 22 and 4, which
    // give 0x4D and 0x61, "Ma".
    switch (inQuad) {
    case 0:
        break;
    case 1:
        return std::nullopt;
    case 2:
        out += char((acc >> 4) & 0xFF);
        break;
    case 3:
        out += char((acc >> 10) & 0xFF);
        out += char((acc >> 2) & 0xFF);
        break;
    }
    return out;
}

} // namespace NSStringBase64Encoding
