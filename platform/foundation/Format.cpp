/*
 * Expands printf-style format strings from arguments already converted to FormatArg, and describes
 * QVariants in property-list style. formatWithArgs walks the format once, parses a conversion into
 * a Spec, takes the next argument and asks it for the kind of value the letter needs, so a
 * mismatched argument is converted rather than misread. Numbers go through cFormat, which leaves
 * the digits to snprintf; text only gets padding from pad. describeVariant recurses through
 * describeNested for containers, and supplies the text of QVariant arguments that are neither
 * numbers nor bools.
 */
#include "Format.h"

#include <QDateTime>
#include <QUrl>
#include <QRectF>
#include <QVariantList>
#include <QVariantMap>
#include <clocale>
#include <cstdio>
#include <locale.h>

namespace {

// Leaves the first line alone because the caller has already written the indent before it. Each
// enclosing container indents the text again, so the depth adds up.
QString indentLines(const QString& text, const QString& indent)
{
    QString out = text;
    out.replace(QLatin1Char('\n'), QLatin1Char('\n') + indent);
    return out;
}

// Keys and strings are quoted the way property-list descriptions quote them: only when they hold
// something other than letters, digits and a few safe marks.
QString quotedIfNeeded(const QString& s)
{
    // Without the quotes an empty value would leave nothing to see between the equals sign and the
    // semicolon.
    if (s.isEmpty())
        return QStringLiteral("\"\"");
    for (QChar c : s) {
        // One character outside the set quotes the whole string: a.b stays bare, a-b becomes
        // "a-b".
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('.') || c == QLatin1Char('$')))
            return QLatin1Char('"') + QString(s).replace(QLatin1Char('"'), QStringLiteral("\\\"")) + QLatin1Char('"');
    }
    return s;
}

// Strings are quoted only inside containers; one passed straight to describeVariant comes out as
// it is.
QString describeNested(const QVariant& v)
{
    if (v.typeId() == QMetaType::QString)
        return quotedIfNeeded(v.toString());
    return describeVariant(v);
}

} // namespace

QString describeVariant(const QVariant& v)
{
    if (!v.isValid() || v.isNull())
        return QStringLiteral("(null)");
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
    case QMetaType::Float:
        // Sixteen significant digits hide the usual binary rounding: 0.1 + 0.2 prints as 0.3,
        // where seventeen would show 0.30000000000000004.
        return QString::number(v.toDouble(), 'g', 16);
    case QMetaType::QByteArray: {
        const QByteArray hex = v.toByteArray().toHex();
        QString out = QStringLiteral("<");
        // Eight hex digits are four bytes, so the six bytes 01 to 06 print as <01020304 0506>.
        for (qsizetype i = 0; i < hex.size(); i += 8) {
            if (i)
                out += QLatin1Char(' ');
            out += QString::fromLatin1(hex.mid(i, 8));
        }
        return out + QLatin1Char('>');
    }
    case QMetaType::QDateTime:
        return v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
    case QMetaType::QUrl:
        return v.toUrl().toString();
    // Geometry as the desktop's property lists write it: "{{x, y}, {w, h}}", "{w, h}", "{x, y}".
    case QMetaType::QRect:
    case QMetaType::QRectF: {
        const QRectF r = v.toRectF();
        return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    case QMetaType::QSize:
    case QMetaType::QSizeF: {
        const QSizeF z = v.toSizeF();
        return QStringLiteral("{%1, %2}").arg(z.width()).arg(z.height());
    }
    case QMetaType::QPoint:
    case QMetaType::QPointF: {
        const QPointF p = v.toPointF();
        return QStringLiteral("{%1, %2}").arg(p.x()).arg(p.y());
    }
    case QMetaType::QVariantMap: {
        const QVariantMap m = v.toMap();
        QString out = QStringLiteral("{\n");
        // QVariantMap iterates in key order, so the text does not depend on the order of
        // insertion.
        for (auto it = m.begin(); it != m.end(); ++it)
            out += QStringLiteral("    ") + quotedIfNeeded(it.key()) + QStringLiteral(" = ")
                + indentLines(describeNested(it.value()), QStringLiteral("    ")) + QStringLiteral(";\n");
        return out + QLatin1Char('}');
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList l = v.toList();
        QString out = QStringLiteral("(\n");
        for (qsizetype i = 0; i < l.size(); ++i)
            out += QStringLiteral("    ") + indentLines(describeNested(l[i]), QStringLiteral("    "))
                + (i + 1 < l.size() ? QStringLiteral(",\n") : QStringLiteral("\n"));
        return out + QLatin1Char(')');
    }
    default:
        if (v.canConvert<QString>())
            return v.toString();
        return QString::fromLatin1(v.typeName());
    }
}

// Keeps integers, bools and doubles as numbers, so that "%d" or "%f" works on a QVariant without a
// detour through text.
FormatArg::FormatArg(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::SChar:
        kind_ = Kind::Signed;
        i_ = v.toLongLong();
        return;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        kind_ = Kind::Unsigned;
        // Only the bits are kept here; Kind::Unsigned tells asDouble and asText to read them back
        // as unsigned.
        i_ = static_cast<int64_t>(v.toULongLong());
        return;
    case QMetaType::Bool:
        kind_ = Kind::Signed;
        i_ = v.toBool() ? 1 : 0;
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        kind_ = Kind::Double;
        d_ = v.toDouble();
        return;
    default:
        kind_ = Kind::Text;
        s_ = describeVariant(v);
    }
}

// Text is parsed as a decimal number, so "42" gives 42 and "abc" gives 0. Unsigned, character and
// pointer values come back as their stored bits.
int64_t FormatArg::asSigned() const
{
    switch (kind_) {
    case Kind::Double:
        return static_cast<int64_t>(d_);
    case Kind::Text:
        return s_.toLongLong();
    default:
        return i_;
    }
}

// Keeps the bits of the signed value: -1 becomes 18446744073709551615 until truncUnsigned narrows
// it.
uint64_t FormatArg::asUnsigned() const { return static_cast<uint64_t>(asSigned()); }

double FormatArg::asDouble() const
{
    switch (kind_) {
    case Kind::Double:
        return d_;
    case Kind::Unsigned:
        // Without the cast back to unsigned, values from 2^63 up would come out negative.
        return static_cast<double>(static_cast<uint64_t>(i_));
    case Kind::Text:
        return s_.toDouble();
    default:
        return static_cast<double>(i_);
    }
}

QString FormatArg::asText() const
{
    switch (kind_) {
    case Kind::Text:
        return s_;
    case Kind::Signed:
        return QString::number(i_);
    case Kind::Unsigned:
        return QString::number(static_cast<uint64_t>(i_));
    case Kind::Double:
        return QString::number(d_, 'g', 16);
    case Kind::Char:
        return QString(QChar(static_cast<char16_t>(i_)));
    case Kind::Pointer:
        return QStringLiteral("0x") + QString::number(static_cast<uint64_t>(i_), 16);
    }
    return s_;
}

namespace {

// One parsed conversion. A width or precision of -1 means that the format gave none, which is not
// the same as an explicit 0.
struct Spec {
    QByteArray flags;
    int width = -1;
    int precision = -1;
    int lengthBits = 32; // the size that an integer conversion reads: 8, 16, 32 or 64
    bool leftAlign = false;
};

// Fills with spaces only, as the flags are not looked at here, and counts the width in UTF-16
// units. Text longer than the width is never cut.
QString pad(QString text, const Spec& spec)
{
    if (spec.width > 0 && text.size() < spec.width) {
        const QString fill(spec.width - text.size(), QLatin1Char(' '));
        text = spec.leftAlign ? text + fill : fill + text;
    }
    return text;
}

// Rebuilds a conversion for snprintf, with any "*" already replaced by its number. The type of
// value must match length and conv, because snprintf reads it unchecked: the callers pair "ll"
// with a long long and "" with a double.
QString cFormat(const Spec& spec, const char* length, char conv, auto value)
{
    QByteArray f = "%" + spec.flags;
    if (spec.width >= 0)
        f += QByteArray::number(spec.width);
    if (spec.precision >= 0)
        f += "." + QByteArray::number(spec.precision);
    f += length;
    f += conv;
    // Numbers are written the same way whatever the user's locale (a '.' before the decimals).
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // uselocale affects the calling thread only; the previous locale is put back at once so that
    // other code on this thread keeps its own.
    const locale_t previous = uselocale(cLocale);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, f.constData(), value);
    uselocale(previous);
    if (n < 0)
        return {};
    // snprintf returns the full length even when it had to cut the output. "%.600f" of 1.0 needs
    // 602 characters, so the first pass only measures and the second writes into a buffer of 603.
    if (n < int(sizeof buf))
        return QString::fromLatin1(buf, n);
    QByteArray big(n + 1, '\0');
    uselocale(cLocale);
    std::snprintf(big.data(), big.size(), f.constData(), value);
    uselocale(previous);
    return QString::fromLatin1(big.constData(), n);
}

// Narrows the way C reads a smaller integer from the argument: 4294967295 under plain "%d" prints
// -1, and 300 under "%hhd" prints 44.
int64_t truncSigned(int64_t v, int bits)
{
    switch (bits) {
    case 8:
        return static_cast<int8_t>(v);
    case 16:
        return static_cast<int16_t>(v);
    case 32:
        return static_cast<int32_t>(v);
    default:
        return v;
    }
}

uint64_t truncUnsigned(uint64_t v, int bits)
{
    // The 64-bit case stands apart because shifting a 64-bit value by 64 is undefined. With 32
    // bits, -1 becomes 4294967295.
    return bits >= 64 ? v : (v & ((uint64_t(1) << bits) - 1));
}

} // namespace

QString formatWithArgs(QStringView format, const FormatArg* args, size_t count)
{
    QString out;
    out.reserve(format.size() + 16 * qsizetype(count));
    size_t next = 0;
    // Hands out the arguments in order and gives null once they run out; the conversions then
    // print "(null)", an empty character or zero instead of reading past the array. Surplus
    // arguments are ignored.
    auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };

    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != QLatin1Char('%')) {
            out += c;
            continue;
        }
        const qsizetype start = i;
        // A lone percent sign at the end of the format is printed as itself.
        if (++i >= n) {
            out += c;
            break;
        }
        Spec spec;
        // flags
        while (i < n && QStringView(u"-+ #0'").contains(format[i])) {
            // Alignment is recorded twice: leftAlign serves pad, the flag character serves
            // snprintf.
            if (format[i] == QLatin1Char('-'))
                spec.leftAlign = true;
            // The apostrophe is accepted but not passed on to snprintf.
            if (format[i] != QLatin1Char('\''))
                spec.flags += char(format[i].unicode());
            ++i;
        }
        // width
        if (i < n && format[i] == QLatin1Char('*')) {
            const FormatArg* a = take();
            spec.width = a ? int(a->asSigned()) : 0;
            // A negative "*" width means left alignment, as in C: -8 pads on the right to 8
            // characters.
            if (spec.width < 0) {
                spec.leftAlign = true;
                spec.flags += '-';
                spec.width = -spec.width;
            }
            ++i;
        } else {
            while (i < n && format[i].isDigit()) {
                spec.width = (spec.width < 0 ? 0 : spec.width * 10) + format[i].digitValue();
                ++i;
            }
        }
        // precision
        if (i < n && format[i] == QLatin1Char('.')) {
            ++i;
            spec.precision = 0;
            if (i < n && format[i] == QLatin1Char('*')) {
                const FormatArg* a = take();
                spec.precision = a ? std::max(0, int(a->asSigned())) : 0;
                ++i;
            } else {
                while (i < n && format[i].isDigit()) {
                    spec.precision = spec.precision * 10 + format[i].digitValue();
                    ++i;
                }
            }
        }
        // length
        while (i < n) {
            const QChar l = format[i];
            // One h reads 16 bits and a second one 8. The l-like letters all give 64, so "%ld" and
            // "%lld" behave alike, and L changes nothing.
            if (l == QLatin1Char('h'))
                spec.lengthBits = spec.lengthBits == 16 ? 8 : 16;
            else if (l == QLatin1Char('l') || l == QLatin1Char('q') || l == QLatin1Char('z')
                     || l == QLatin1Char('t') || l == QLatin1Char('j'))
                spec.lengthBits = 64;
            else if (l != QLatin1Char('L'))
                break;
            ++i;
        }
        // The format ended inside a conversion, so its text is kept: "50%5" prints unchanged.
        if (i >= n) {
            out += format.mid(start);
            break;
        }
        const char conv = char(format[i].unicode());
        switch (conv) {
        // Takes no argument, so the ones that follow stay in step with their conversions.
        case '%':
            out += QLatin1Char('%');
            break;
        case '@': {
            const FormatArg* a = take();
            out += pad(a ? a->asText() : QStringLiteral("(null)"), spec);
            break;
        }
        case 's':
        case 'S': {
            const FormatArg* a = take();
            QString s = a ? a->asText() : QStringLiteral("(null)");
            // Precision cuts before the padding is added: "%5.2s" of "abc" gives three spaces and
            // "ab".
            if (spec.precision >= 0)
                s.truncate(spec.precision);
            out += pad(s, spec);
            break;
        }
        case 'c':
        case 'C': {
            const FormatArg* a = take();
            // Text gives its first character; anything else is taken as a UTF-16 code unit, so 65
            // prints "A".
            const QString s = a ? (a->kind() == FormatArg::Kind::Text ? a->asText().left(1)
                                                                      : QString(QChar(char16_t(a->asUnsigned()))))
                                : QString();
            out += pad(s, spec);
            break;
        }
        case 'd':
        case 'i':
        case 'D': {
            const FormatArg* a = take();
            // The capital D reads 64 bits whatever length was given.
            const int bits = conv == 'D' ? 64 : spec.lengthBits;
            out += cFormat(spec, "ll", 'd', static_cast<long long>(truncSigned(a ? a->asSigned() : 0, bits)));
            break;
        }
        case 'u':
        case 'U':
        case 'x':
        case 'X':
        case 'o':
        case 'O': {
            const FormatArg* a = take();
            const int bits = (conv == 'U' || conv == 'O') ? 64 : spec.lengthBits;
            // The capitals U and O only ask for 64 bits, so snprintf gets the small letter. X goes
            // through as it is because it selects capital hex digits.
            const char cc = conv == 'U' ? 'u' : conv == 'O' ? 'o' : conv;
            out += cFormat(spec, "ll", cc, static_cast<unsigned long long>(truncUnsigned(a ? a->asUnsigned() : 0, bits)));
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            const FormatArg* a = take();
            out += cFormat(spec, "", conv, a ? a->asDouble() : 0.0);
            break;
        }
        case 'p': {
            const FormatArg* a = take();
            out += pad(QStringLiteral("0x") + QString::number(a ? a->asUnsigned() : 0, 16), spec);
            break;
        }
        default:
            // Not a conversion this formatter knows: keep the text as it stands.
            out += format.mid(start, i - start + 1);
            break;
        }
    }
    return out;
}
