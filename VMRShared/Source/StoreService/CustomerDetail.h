#pragma once
// The account record that the store service returns as XML: attributes of the element "customer"
// inside the root "unlockData". Immutable once parsed; safe to read from any thread.

#include "VMRException.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QXmlStreamReader;

class CustomerDetail {
public:
    // Throws VMRException "Cannot Parse" ("Cannot parse XML %@. Error: %@") when xml is not
    // well-formed XML.
    explicit CustomerDetail(const QString& xml);

    // The record in a local XML file; nullptr with *error set when it cannot be read or parsed.
    static std::unique_ptr<CustomerDetail> initWithContentsOfURL(const QUrl& url, const QString& type,
                                                                 VMRError* error = nullptr);

    // The attribute of the first "customer" element under the root "unlockData"; a null string
    // when there is no such element or attribute.
    QString stringValueForCustomerAttribute(const QString& name) const;
    // "storedBytes" read by its leading decimal digits; nullopt when absent.
    std::optional<qint64> storedBytes() const;
    QString hostingCredit() const;

    // The document as it was read.
    const QByteArray& xmlDoc() const { return xmlDoc_; }

private:
    CustomerDetail(const QByteArray& document, QString* error);
    QString parse(QXmlStreamReader& reader); // null, or the parser's error text

    QByteArray xmlDoc_;
    bool hasCustomer_ = false;
    QMap<QString, QString> customer_;
};
