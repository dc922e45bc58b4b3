#pragma once
// Property lists (binary "bplist00" and XML) to and from QVariant values. Thread-safe.
//
// Value types: QVariantMap (dict), QVariantList (array), QString, bool, qint64 (integer; any
// integral type is accepted when writing), double (real; float accepted), QByteArray (data),
// QDateTime (date), PlistUid (the reference type of keyed archives). Reading answers exactly these
// types, so a bool stays a bool and an integer stays an integer across a round trip.
// Limits of the backend: dates must lie within 1932-12-13 .. 2069-01-19 (seconds since 2001 are
// 32-bit), XML dates hold whole seconds, strings and keys cannot contain NUL characters.

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QVariant>

struct PlistUid {
    quint64 value = 0;
    bool operator==(const PlistUid&) const = default;
    QString description() const;
};
Q_DECLARE_METATYPE(PlistUid)

class PropertyList {
public:
    enum Format { Binary, Xml };

    // Reads binary or XML (detected from the bytes). An invalid QVariant with *error set when the
    // data is not a property list. In XML, a dict holding only "CF$UID" reads as a PlistUid.
    static QVariant fromData(const QByteArray& data, QString* error = nullptr);
    // An empty result with *error set when value (or anything inside it) cannot be stored.
    static QByteArray toData(const QVariant& value, Format format = Binary, QString* error = nullptr);

    static QVariant readFile(const QString& path, QString* error = nullptr);
    // Atomic: writes a temporary file beside path, syncs it to disk and renames it over path, so
    // readers see the old or the new file, never a part. Keeps an existing file's permissions.
    static bool writeFile(const QString& path, const QVariant& value, Format format = Binary,
                          QString* error = nullptr);

    // The value in the types that fromData answers (qint64 for every integer, double for float,
    // QVariantList for QStringList, QVariantMap for QVariantHash, UTC dates), or an invalid
    // QVariant with *error set when it cannot be stored.
    static QVariant normalized(const QVariant& value, QString* error = nullptr);
    static bool isPropertyList(const QVariant& value, QString* error = nullptr);

    // Equality as property lists: types must match (bool is not 1, 1 is not 1.0), integers of any
    // width compare by value, containers compare deeply.
    static bool isEqual(const QVariant& a, const QVariant& b);

    // Seconds since 2001-01-01 00:00:00 UTC (the reference date of dates in plists and archives).
    // An invalid QDateTime for seconds that are not finite or lie beyond +-1e15.
    static double timeIntervalSinceReferenceDate(const QDateTime& date);
    static QDateTime dateWithTimeIntervalSinceReferenceDate(double seconds);
};
