#pragma once
// The stored forms of the small values the presets keep: colours (archived as calibrated RGB
// colours, class "NSColor"), rich-text notes (class "NSAttributedString": the plain text, and the
// rich form as HTML beside it), and the textual forms of rectangles and sizes
// ("{{x, y}, {w, h}}", "{w, h}"), so that stored presets stay readable by anything that knows
// these layouts. Any thread.

#include "KeyedArchiver.h"

#include <QByteArray>
#include <QColor>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

class ArchivedColor : public Coding {
public:
    // The components are kept as given, so that what is stored is exactly what was asked for.
    ArchivedColor(double r, double g, double b, double a) : r_(r), g_(g), b_(b), a_(a) {}
    explicit ArchivedColor(const QColor& colour);
    explicit ArchivedColor(KeyedUnarchiver& coder);
    QString className() const override { return QStringLiteral("NSColor"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    QColor colour() const;

    static void registerClass();
    // The colour as a value of a dictionary that is archived (a CodingPtr in the variant).
    static QVariant variant(const QColor& colour);
    // The colour of such a value, or of a QColor; invalid for anything else.
    static QColor colourOf(const QVariant& value);
    static QByteArray archive(const QColor& colour) { return archive(ArchivedColor(colour)); }
    static QByteArray archive(const ArchivedColor& colour);
    // None for empty data or an archive that holds no colour.
    static std::optional<QColor> unarchive(const QByteArray& data);

private:
    double r_ = 0, g_ = 0, b_ = 0, a_ = 1;
};

class AttributedString : public Coding {
public:
    AttributedString(QString text, QString html) : text_(std::move(text)), html_(std::move(html)) {}
    explicit AttributedString(KeyedUnarchiver& coder);
    QString className() const override { return QStringLiteral("NSAttributedString"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;

    // The text without attributes; the rich form, empty for plain text.
    const QString& string() const { return text_; }
    const QString& html() const { return html_; }
    bool operator==(const AttributedString& other) const { return text_ == other.text_ && html_ == other.html_; }

    static void registerClass();
    static std::shared_ptr<AttributedString> fromHtml(const QString& html);
    static QByteArray archive(const AttributedString& string);
    // Null for empty data or an archive that holds no attributed string.
    static std::shared_ptr<AttributedString> unarchive(const QByteArray& data);

private:
    QString text_;
    QString html_;
};

namespace GeometryText {

QString stringFromRect(const QRectF& rect);
QString stringFromSize(const QSizeF& size);
// The zero rectangle / size for text that does not hold four / two numbers.
QRectF rectFromString(const QString& text);
QSizeF sizeFromString(const QString& text);

} // namespace GeometryText

// Conversions that the store's upgrades call on values of older model versions.
namespace NSStringVMR_AttributionConversion {
std::shared_ptr<AttributedString> attributedString(const QString& text);
QByteArray attributedStringAsData(const QString& text);
QByteArray stringAsUTF8Data(const QString& text);
} // namespace NSStringVMR_AttributionConversion

namespace NSManagedObjectMappingIsStupid {
// 1 for nil or true, 0 for false: an old low-CPU switch as the disk-stage mode.
int lowCPUModeForBool(const QVariant& value);
} // namespace NSManagedObjectMappingIsStupid
