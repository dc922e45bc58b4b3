/*
 * Reads an account record from XML in one pass and keeps the attributes of one element in a map,
 * which the getters look up afterwards. Both constructors keep the raw document and run the same
 * parse(), which returns the reader's error text. The string constructor turns that text into an
 * exception, the file loader into a VMRError and a null result. Number attributes are read
 * leniently, so odd text gives a number and not an error.
 */
#include "CustomerDetail.h"

#include <QFile>
#include <QXmlStreamReader>

#include <limits>

namespace {

// The leading integer of a text, as a number field reads it: blanks, a sign, digits; 0 for none.
qint64 leadingInteger(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    qint64 value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const int digit = text[i].unicode() - u'0';
        // Tested before multiplying, because signed overflow is undefined. At 922337203685477580 a
        // next digit 7 still fits and gives the maximum exactly; an 8 lowers the limit to
        // 922337203685477579, so the result saturates.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace

CustomerDetail::CustomerDetail(const QString& xml) : xmlDoc_(xml.toUtf8())
{
    QXmlStreamReader reader(xml);
    const QString error = parse(reader);
    if (!error.isNull())
        throw VMRException(QStringLiteral("Cannot Parse"), stringWithFormat("Cannot parse XML %@. Error: %@", xml, error));
}

CustomerDetail::CustomerDetail(const QByteArray& document, QString* error) : xmlDoc_(document)
{
    // From bytes the reader follows the document's own encoding declaration.
    QXmlStreamReader reader(document);
    *error = parse(reader);
}

QString CustomerDetail::parse(QXmlStreamReader& reader)
{
    int depth = 0;
    bool rootIsUnlockData = false;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth == 1) {
                rootIsUnlockData = reader.name() == u"unlockData";
            } else if (depth == 2 && rootIsUnlockData && !hasCustomer_ && reader.name() == u"customer") {
                // Set even when the element has no attributes, so a second "customer" can't mix
                // its values into the first. The loop still runs to the end, which lets an error
                // further down the document be reported.
                hasCustomer_ = true;
                for (const QXmlStreamAttribute& a : reader.attributes())
                    customer_.insert(a.qualifiedName().toString(), a.value().toString());
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return reader.hasError() ? reader.errorString() : QString();
}

std::unique_ptr<CustomerDetail> CustomerDetail::initWithContentsOfURL(const QUrl& url, const QString&, VMRError* error)
{
    QFile file(url.isLocalFile() ? url.toLocalFile() : url.toString());
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = VMRError{kCocoaErrorDomain, 260,
                              {{kErrorDescriptionKey, file.errorString()}, {kErrorFilePathKey, file.fileName()}}};
        return nullptr;
    }
    QString parseError;
    // The constructor is private and out of reach for std::make_unique, hence the plain new.
    std::unique_ptr<CustomerDetail> detail(new CustomerDetail(file.readAll(), &parseError));
    if (!parseError.isNull()) {
        if (error)
            *error = VMRError{kCocoaErrorDomain, 259,
                              {{kErrorDescriptionKey, stringWithFormat("Cannot parse XML %@. Error: %@", file.fileName(), parseError)},
                               {kErrorFilePathKey, file.fileName()}}};
        return nullptr;
    }
    return detail;
}

QString CustomerDetail::stringValueForCustomerAttribute(const QString& name) const
{
    if (!hasCustomer_)
        return QString();
    const auto it = customer_.constFind(name);
    return it == customer_.cend() ? QString() : *it;
}

std::optional<qint64> CustomerDetail::storedBytes() const
{
    const QString text = stringValueForCustomerAttribute(QStringLiteral("storedBytes"));
    if (text.isNull())
        return std::nullopt;
    // "12abc" gives 12, and text without leading digits gives 0; only an absent attribute gives
    // nullopt.
    return leadingInteger(text);
}

QString CustomerDetail::hostingCredit() const
{
    return stringValueForCustomerAttribute(QStringLiteral("hostingCredit"));
}
