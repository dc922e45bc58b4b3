/*
 * Turns colours, rich text, rectangles and sizes into their stored forms and back. The two
 * archived types write themselves through a KeyedArchiver and have a constructor that reads from a
 * KeyedUnarchiver; their static archive and unarchive functions register the class names first, so
 * that the archive's names lead to these C++ types. A failed read comes back as an empty result
 * instead of an exception. The colour decoder and the geometry parsers share one number scanner
 * that ignores punctuation.
 */
#include "ArchivedValues.h"

#include "VMRException.h"

#include <QRegularExpression>

#include <algorithm>
#include <QStringList>
#include <QTextDocument>

#include <mutex>

namespace {

// Writes the fewest digits that read back as the same double, so 0.48 is stored as "0.48". Very
// small or large values come out with an exponent, which the pattern in numbersIn() accepts.
QString number(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

// The numbers of a textual geometry form, in order.
QList<double> numbersIn(const QString& text)
{
    // Takes an optional sign, digits with or without a fraction, and an optional exponent. Braces,
    // commas and blanks are passed over: "{{0.05, 1e-07}" gives 0.05 and 0.0000001.
    static const QRegularExpression pattern(QStringLiteral("[-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?"));
    QList<double> out;
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        out.append(it.next().captured(0).toDouble());
    return out;
}

} // namespace

ArchivedColor::ArchivedColor(const QColor& colour)
{
    const QColor c = colour.toRgb();
    r_ = c.redF(), g_ = c.greenF(), b_ = c.blueF(), a_ = c.alphaF();
}

ArchivedColor::ArchivedColor(KeyedUnarchiver& coder)
{
    const QByteArray rgb = coder.decodeBytes(QStringLiteral("NSRGB"));
    // The stored text ends in a zero byte, removed before the scan. Three numbers mean an opaque
    // colour; fewer than three leave the member defaults, opaque black.
    const QList<double> v = numbersIn(QString::fromLatin1(rgb).remove(QChar(0)));
    if (v.size() >= 3)
        r_ = v[0], g_ = v[1], b_ = v[2], a_ = v.size() >= 4 ? v[3] : 1.0;
}

QColor ArchivedColor::colour() const
{
    // The stored components are kept unclamped, so they may lie outside 0 to 1; they are limited
    // only here, for the QColor.
    auto unit = [](double v) { return float(std::clamp(v, 0.0, 1.0)); };
    return QColor::fromRgbF(unit(r_), unit(g_), unit(b_), unit(a_));
}

void ArchivedColor::encodeWithCoder(KeyedArchiver& coder) const
{
    coder.encodeInt32(1, QStringLiteral("NSColorSpace")); // calibrated RGB
    // The colour 0.48, 0.68, 0.28 with alpha 1 becomes "0.48 0.68 0.28 1" and a closing zero byte.
    const QByteArray rgb = QStringLiteral("%1 %2 %3 %4")
                               .arg(number(r_), number(g_), number(b_), number(a_))
                               .toLatin1() +
                           '\0';
    coder.encodeBytes(rgb, QStringLiteral("NSRGB"));
}

void ArchivedColor::registerClass()
{
    // Archiving may start on several threads at once; the flag lets one of them register while the
    // others wait.
    static std::once_flag once;
    std::call_once(once, [] { KeyedArchiver::registerClass<ArchivedColor>(QStringLiteral("NSColor")); });
}

QVariant ArchivedColor::variant(const QColor& colour)
{
    return QVariant::fromValue(CodingPtr(std::make_shared<ArchivedColor>(colour)));
}

QColor ArchivedColor::colourOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QColor>())
        return value.value<QColor>();
    // A CodingPtr that holds another class fails the cast and falls through to the invalid colour.
    if (value.canConvert<CodingPtr>()) {
        if (const auto c = std::dynamic_pointer_cast<ArchivedColor>(value.value<CodingPtr>()))
            return c->colour();
    }
    return {};
}

QByteArray ArchivedColor::archive(const ArchivedColor& colour)
{
    registerClass();
    return KeyedArchiver::archivedDataWithRootObject(std::make_shared<ArchivedColor>(colour));
}

std::optional<QColor> ArchivedColor::unarchive(const QByteArray& data)
{
    if (data.isEmpty())
        return std::nullopt;
    registerClass();
    // A damaged archive throws. The empty optional lets the caller choose its own fallback, as
    // Preset::convertNSDataToNSColor() does with the click colour.
    try {
        if (const auto c = KeyedUnarchiver::unarchivedObjectOfClass<ArchivedColor>(data, {QStringLiteral("NSColor")}))
            return c->colour();
    } catch (const VMRException&) {
    }
    return std::nullopt;
}

AttributedString::AttributedString(KeyedUnarchiver& coder)
    : text_(coder.decodeString(QStringLiteral("NSString"))), html_(coder.decodeString(QStringLiteral("GlimtraHTML")))
{
}

void AttributedString::encodeWithCoder(KeyedArchiver& coder) const
{
    coder.encodeString(text_, QStringLiteral("NSString"));
    if (!html_.isEmpty())
        coder.encodeString(html_, QStringLiteral("GlimtraHTML"));
}

void AttributedString::registerClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        KeyedArchiver::registerClass<AttributedString>(QStringLiteral("NSAttributedString"));
        // Archives may name either class, and both are read as this type; className() reports the
        // first name.
        KeyedArchiver::registerClass<AttributedString>(QStringLiteral("NSMutableAttributedString"));
    });
}

std::shared_ptr<AttributedString> AttributedString::fromHtml(const QString& html)
{
    // The document only derives the plain text; the HTML is kept exactly as it was passed in.
    QTextDocument document;
    document.setHtml(html);
    return std::make_shared<AttributedString>(document.toPlainText(), html);
}

QByteArray AttributedString::archive(const AttributedString& string)
{
    registerClass();
    return KeyedArchiver::archivedDataWithRootObject(std::make_shared<AttributedString>(string));
}

std::shared_ptr<AttributedString> AttributedString::unarchive(const QByteArray& data)
{
    if (data.isEmpty())
        return nullptr;
    registerClass();
    try {
        return KeyedUnarchiver::unarchivedObjectOfClass<AttributedString>(
            data, {QStringLiteral("NSAttributedString"), QStringLiteral("NSMutableAttributedString")});
    } catch (const VMRException&) {
        return nullptr;
    }
}

namespace GeometryText {

QString stringFromRect(const QRectF& r)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(number(r.x()), number(r.y()), number(r.width()), number(r.height()));
}

QString stringFromSize(const QSizeF& s) { return QStringLiteral("{%1, %2}").arg(number(s.width()), number(s.height())); }

QRectF rectFromString(const QString& text)
{
    // Only the count of numbers matters, so "1 2 3 4" reads as a rectangle too, and numbers after
    // the fourth are ignored.
    const QList<double> v = numbersIn(text);
    return v.size() >= 4 ? QRectF(v[0], v[1], v[2], v[3]) : QRectF();
}

QSizeF sizeFromString(const QString& text)
{
    const QList<double> v = numbersIn(text);
    return v.size() >= 2 ? QSizeF(v[0], v[1]) : QSizeF(0, 0);
}

} // namespace GeometryText

namespace NSStringVMR_AttributionConversion {

std::shared_ptr<AttributedString> attributedString(const QString& text)
{
    return std::make_shared<AttributedString>(text, QString());
}

QByteArray attributedStringAsData(const QString& text) { return AttributedString::archive(AttributedString(text, {})); }

QByteArray stringAsUTF8Data(const QString& text) { return text.toUtf8(); }

} // namespace NSStringVMR_AttributionConversion

namespace NSManagedObjectMappingIsStupid {

int lowCPUModeForBool(const QVariant& value) { return !value.isValid() || value.isNull() || value.toBool() ? 1 : 0; }

} // namespace NSManagedObjectMappingIsStupid
