/*
 * Turns attribute values into text and back, with one switch over the attribute types in each
 * direction. Encoding goes by the attribute's own type and marks in the result whether the text is
 * base64. Decoding goes by the type the text was written for and consults the attribute only for
 * transformable values, which pass through a named transformer or a keyed archive. Failures are
 * reported by returning false with a reason, and archiver exceptions of type VMRException are
 * converted to that form.
 */
#include "StoreValueCoding.h"

#include "KeyedArchiver.h"
#include "ValueTransformer.h"

#include <QDateTime>
#include <QSet>

#include <cmath>

namespace StoreValueCoding {

namespace {

// XML 1.0 cannot carry these characters, and the reader folds "\r\n" to "\n".
bool needsBase64(const QString& s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s.at(i).unicode();
        if (c == u'\r')
            return true;
        if (c < 0x20 && c != u'\n' && c != u'\t')
            return true;
        if (c == 0xFFFE || c == 0xFFFF)
            return true;
        // A high surrogate is fine only with a low one right after it. The pair is then skipped as
        // a whole, or its second half would be taken for a stray low surrogate on the next turn:
        // U+1F600 is D83D followed by DE00 and passes.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= s.size() || !QChar::isLowSurrogate(s.at(i + 1).unicode()))
                return true;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return true;
        }
    }
    return false;
}

// The final Z is literal text, so the time must be converted to UTC first: 14:30 at +02:00 is
// written as 12:30:00.000Z.
QString dateText(const QDateTime& d)
{
    return d.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

} // namespace

// Expects a value that coerce() has already brought to the attribute's type, as conversions are
// not checked here. The reason pointer must not be null, because failures write through it
// directly.
bool encode(const AttributeDescription& attribute, const QVariant& value, Text* out, QString* why)
{
    // Reset because the caller may reuse one Text for several values, and only some cases set the
    // flag.
    out->base64 = false;
    switch (attribute.type) {
    case AttributeType::String: {
        const QString s = value.toString();
        if (needsBase64(s)) {
            out->text = QString::fromLatin1(s.toUtf8().toBase64());
            out->base64 = true;
        } else {
            out->text = s;
        }
        return true;
    }
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
        // All three widths fit in 64 bits, so one conversion serves them without loss.
        out->text = QString::number(value.toLongLong());
        return true;
    case AttributeType::Double:
        // 17 significant digits identify any double uniquely; 0.1 becomes 0.10000000000000001.
        out->text = QString::number(value.toDouble(), 'g', 17);
        return true;
    case AttributeType::Float:
        // Nine digits do the same for a float: 0.1f becomes 0.100000001.
        out->text = QString::number(double(value.toFloat()), 'g', 9);
        return true;
    case AttributeType::Boolean:
        out->text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        return true;
    case AttributeType::Date:
        out->text = dateText(value.toDateTime());
        return true;
    case AttributeType::Binary:
        out->text = QString::fromLatin1(value.toByteArray().toBase64());
        out->base64 = true;
        return true;
    case AttributeType::Transformable: {
        QByteArray bytes;
        if (!attribute.valueTransformerName.isEmpty()) {
            auto transformer = ValueTransformer::valueTransformerForName(attribute.valueTransformerName);
            if (!transformer) {
                *why = QStringLiteral("no value transformer named %1").arg(attribute.valueTransformerName);
                return false;
            }
            const QVariant data = transformer->transformedValue(value);
            // The type is tested before toByteArray(), which would quietly convert other types,
            // such as a string, and hide a transformer that gives the wrong kind of result.
            if (data.metaType().id() != QMetaType::QByteArray) {
                *why = QStringLiteral("value transformer %1 did not give bytes").arg(attribute.valueTransformerName);
                return false;
            }
            bytes = data.toByteArray();
        } else {
            try {
                bytes = KeyedArchiver::archivedDataWithRootValue(value);
            } catch (const VMRException& e) {
                *why = e.description();
                return false;
            }
        }
        out->text = QString::fromLatin1(bytes.toBase64());
        out->base64 = true;
        return true;
    }
    }
    return false;
}

// The text is parsed by its written type, not the attribute's. If "42" was stored as an integer
// and the attribute is now a string, this gives the qint64 42 and leaves the conversion to the
// caller. The reason pointer must not be null.
bool decode(const AttributeDescription& attribute, AttributeType type, const Text& in, QVariant* out, QString* why)
{
    bool ok = false;
    // Strict decoding: a character outside the base64 alphabet fails the whole value, where the
    // default mode would skip it and return altered bytes.
    auto bytes = [&]() -> std::optional<QByteArray> {
        auto r = QByteArray::fromBase64Encoding(in.text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!r) {
            *why = QStringLiteral("bad base64");
            return std::nullopt;
        }
        return *r;
    };
    switch (type) {
    case AttributeType::String:
        // Strings are the one type for which the base64 flag is consulted; binary and
        // transformable texts are always decoded as base64. A null text becomes an empty, non-null
        // string, so a stored empty string does not come back as a null one.
        if (in.base64) {
            auto b = bytes();
            if (!b)
                return false;
            *out = QString::fromUtf8(*b);
        } else {
            *out = in.text.isNull() ? QString(QLatin1String("")) : in.text;
        }
        return true;
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64: {
        const qint64 v = in.text.trimmed().toLongLong(&ok);
        if (!ok) {
            *why = QStringLiteral("not an integer: %1").arg(in.text);
            return false;
        }
        // Narrowed to the attribute's width, with a range check, by the caller's coerce().
        *out = QVariant::fromValue<qint64>(v);
        return true;
    }
    case AttributeType::Double:
    case AttributeType::Float: {
        // Parsed as a double for both types and narrowed afterwards if the written type was float.
        const double v = in.text.trimmed().toDouble(&ok);
        if (!ok) {
            *why = QStringLiteral("not a number: %1").arg(in.text);
            return false;
        }
        *out = type == AttributeType::Float ? QVariant(float(v)) : QVariant(v);
        return true;
    }
    case AttributeType::Boolean: {
        const QString t = in.text.trimmed();
        // The match is case-sensitive, so "TRUE" is rejected; "1" and "0" are accepted besides the
        // words that encode() writes.
        if (t == QLatin1String("true") || t == QLatin1String("1"))
            *out = true;
        else if (t == QLatin1String("false") || t == QLatin1String("0"))
            *out = false;
        else {
            *why = QStringLiteral("not a boolean: %1").arg(in.text);
            return false;
        }
        return true;
    }
    case AttributeType::Date: {
        // A text with an offset is accepted too, and one without any is read as local time;
        // toUTC() below brings them all to the same form.
        QDateTime d = QDateTime::fromString(in.text.trimmed(), Qt::ISODateWithMs);
        if (!d.isValid()) {
            *why = QStringLiteral("not a date: %1").arg(in.text);
            return false;
        }
        *out = d.toUTC();
        return true;
    }
    case AttributeType::Binary: {
        auto b = bytes();
        if (!b)
            return false;
        *out = *b;
        return true;
    }
    case AttributeType::Transformable: {
        auto b = bytes();
        if (!b)
            return false;
        // The written type may be transformable while the attribute no longer is. Its transformer
        // name then has no say, and the bytes are read as a keyed archive.
        if (!attribute.valueTransformerName.isEmpty() && attribute.type == AttributeType::Transformable) {
            auto transformer = ValueTransformer::valueTransformerForName(attribute.valueTransformerName);
            // A transformer may work in one direction only, so the reverse is checked for before
            // it is called.
            if (!transformer || !transformer->allowsReverseTransformation()) {
                *why = QStringLiteral("no reversible value transformer named %1").arg(attribute.valueTransformerName);
                return false;
            }
            *out = transformer->reverseTransformedValue(*b);
            return true;
        }
        try {
            // The archive may hold only the classes the attribute lists. An attribute that is not
            // transformable itself adds none, which leaves just the plain values.
            const QStringList classes = attribute.type == AttributeType::Transformable ? attribute.allowedClasses
                                                                                       : QStringList();
            *out = KeyedUnarchiver::unarchiveValueWithData(*b, QSet<QString>(classes.begin(), classes.end()));
        } catch (const VMRException& e) {
            *why = e.description();
            return false;
        }
        return true;
    }
    }
    return false;
}

} // namespace StoreValueCoding
