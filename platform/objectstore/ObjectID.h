#pragma once
// The identity of a managed object. An object inserted into a context has a temporary identifier
// until its first save; from then on it has a permanent one, made of the store's identifier
// (kept in the store file), the entity name and a number that the store never gives out twice.
// Permanent identifiers survive reopening the store and its upgrades. A value type; any thread.
//
// URI form: "x-objectstore://<store identifier>/<entity>/p<number>" (temporary: "t<number>" and
// no store identifier).

#include <QHash>
#include <QMetaType>
#include <QString>
#include <QUrl>

class ObjectID {
public:
    ObjectID() = default;

    bool isNull() const { return entityName_.isEmpty(); }
    bool isTemporary() const { return temporary_; }
    QString storeIdentifier() const { return store_; }
    QString entityName() const { return entityName_; }
    qint64 number() const { return number_; }

    QUrl uriRepresentation() const;
    // A null identifier when the URI is not one of ours.
    static ObjectID fromURIRepresentation(const QUrl& uri);
    QString description() const { return uriRepresentation().toString(); }

    bool operator==(const ObjectID& o) const = default;

    static ObjectID permanent(const QString& store, const QString& entity, qint64 number);
    static ObjectID temporary(const QString& entity); // a new number from a process-wide counter

private:
    QString store_;
    QString entityName_;
    qint64 number_ = 0;
    bool temporary_ = false;
};
Q_DECLARE_METATYPE(ObjectID)

inline size_t qHash(const ObjectID& id, size_t seed = 0)
{
    return qHashMulti(seed, id.storeIdentifier(), id.entityName(), id.number(), id.isTemporary());
}
