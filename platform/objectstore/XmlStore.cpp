/*
 * Turns the XML of an object store into rows checked against an ObjectModel, and rows back into
 * XML. Reading goes in two stages: parseHeader and parseFile build raw objects from the text
 * without knowing the model, then load matches entities, attributes and relationships with it. A
 * strict load fails at the first mismatch, while a load by name leaves the mismatch out and notes
 * unknown names and unconvertible values in dropped_. Both load and write change meta_ just before
 * they return true, so after a failure it still describes the last good state. The identifier in
 * meta_ is what write puts into the file, so it has to be set before the first write.
 */
#include "XmlStore.h"

#include "AtomicFile.h"
#include "StoreValueCoding.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace {

// An attribute value as written, with its type name still a string. Decoding waits for load,
// because it needs the AttributeDescription from the model.
struct RawValue {
    QString type;
    StoreValueCoding::Text text;
};

// Names are kept in lists in file order, so a repeated name survives up to load, where the later
// entry replaces the earlier one in the row.
struct RawObject {
    QString entity;
    qint64 number = 0;
    QList<std::pair<QString, RawValue>> attributes;
    QList<std::pair<QString, QList<qint64>>> relationships;
};

// The description shows the file name alone; the full path goes under kErrorFilePathKey and the
// specific cause under the failure reason.
VMRError corrupt(const QString& path, const QString& why)
{
    return VMRError{kCocoaErrorDomain, kStoreFileReadCorruptError,
                    {{kErrorDescriptionKey,
                      QStringLiteral("The file \"%1\" couldn't be opened because it isn't in the correct format.")
                          .arg(QFileInfo(path).fileName())},
                     {kErrorFailureReasonKey, why},
                     {kErrorFilePathKey, path}}};
}

// On success the reader stands just inside the root element, which is where parseFile goes on with
// the root's children. On failure meta may be partly filled, so callers must not use it.
bool parseHeader(QXmlStreamReader& r, const QString& path, XmlStore::Metadata* meta, VMRError* error)
{
    if (!r.readNextStartElement() || r.name() != u"objectstore") {
        // Broken XML and well-formed XML with another root both end up here; the reader's own
        // message is used for the first.
        if (error)
            *error = corrupt(path, r.hasError() ? r.errorString() : QStringLiteral("not a store file"));
        return false;
    }
    const auto a = r.attributes();
    bool okVersion = false, okNext = false;
    meta->modelName = a.value(QLatin1String("model")).toString();
    meta->modelVersion = a.value(QLatin1String("version")).toInt(&okVersion);
    meta->versionHash = a.value(QLatin1String("versionHash")).toString();
    meta->identifier = a.value(QLatin1String("identifier")).toString();
    meta->nextNumber = a.value(QLatin1String("nextNumber")).toLongLong(&okNext);
    // A missing or non-numeric version or nextNumber clears its ok flag and is refused like an
    // empty hash or identifier. The model name is not checked. The upper bound on nextNumber
    // leaves room to count up from it without leaving 64 bits.
    if (a.value(QLatin1String("format")) != u"1" || !okVersion || !okNext || meta->versionHash.isEmpty() ||
        meta->identifier.isEmpty() || meta->nextNumber < 1 || meta->nextNumber >= kMaxObjectNumber) {
        if (error)
            *error = corrupt(path, QStringLiteral("the store header is incomplete"));
        return false;
    }
    return true;
}

// Splits at spaces, so "2 3" gives 2 and 3, and an empty text gives an empty list and success.
// Trimming forgives a line break beside a number, but two numbers parted by nothing but a line
// break form one part and fail. Numbers read before a bad one stay in out, so the list is of use
// only after true.
bool parseNumbers(const QString& text, QList<qint64>* out)
{
    for (const auto& part : QStringView(text).split(u' ', Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 n = part.trimmed().toLongLong(&ok);
        if (!ok || n < 1 || n >= kMaxObjectNumber)
            return false;
        out->append(n);
    }
    return true;
}

// Checks the form of the file and the range of its numbers, nothing that needs the model. Objects
// are appended as they are read, so the list may be partial when this returns false.
bool parseFile(const QByteArray& bytes, const QString& path, XmlStore::Metadata* meta, QList<RawObject>* objects,
               VMRError* error)
{
    QXmlStreamReader r(bytes);
    if (!parseHeader(r, path, meta, error))
        return false;
    // This loop ends both at the root's end tag and on an XML error, and the two look the same
    // here. The hasError check after it tells them apart, which is how a truncated file is
    // refused.
    while (r.readNextStartElement()) {
        if (r.name() != u"object") {
            // Skips the unknown element with all its children; otherwise the next call would step
            // into them as if they belonged to the store.
            r.skipCurrentElement();
            continue;
        }
        RawObject o;
        o.entity = r.attributes().value(QLatin1String("entity")).toString();
        bool ok = false;
        o.number = r.attributes().value(QLatin1String("number")).toLongLong(&ok);
        if (!ok || o.number < 1 || o.number >= kMaxObjectNumber || o.entity.isEmpty()) {
            if (error)
                *error = corrupt(path, QStringLiteral("an object without entity or number"));
            return false;
        }
        while (r.readNextStartElement()) {
            const QString name = r.attributes().value(QLatin1String("name")).toString();
            if (r.name() == u"attribute") {
                RawValue v;
                // The type and encoding must be taken before readElementText, which moves the
                // reader on to the end tag where the attributes are gone. An encoding other than
                // base64 counts as plain text.
                v.type = r.attributes().value(QLatin1String("type")).toString();
                v.text.base64 = r.attributes().value(QLatin1String("encoding")) == u"base64";
                v.text.text = r.readElementText();
                o.attributes.append({name, v});
            } else if (r.name() == u"relationship") {
                QList<qint64> numbers;
                if (!parseNumbers(r.readElementText(), &numbers)) {
                    if (error)
                        *error = corrupt(path, QStringLiteral("relationship %1 of object %2 holds a bad number")
                                                   .arg(name, QString::number(o.number)));
                    return false;
                }
                o.relationships.append({name, numbers});
            } else {
                r.skipCurrentElement();
            }
        }
        objects->append(std::move(o));
    }
    if (r.hasError()) {
        if (error)
            *error = corrupt(path, QStringLiteral("%1 (line %2)").arg(r.errorString(), QString::number(r.lineNumber())));
        return false;
    }
    // Anything after the root element but another element is still an error of the file.
    while (!r.atEnd()) {
        r.readNext();
        if (r.hasError() || r.isStartElement()) {
            if (error)
                *error = corrupt(path, QStringLiteral("content after the end of the store"));
            return false;
        }
    }
    return true;
}

} // namespace

XmlStore::XmlStore(QString path, QVariantMap options, bool readOnly)
    : path_(std::move(path)), options_(std::move(options)), readOnly_(readOnly)
{
}

XmlStore::~XmlStore() = default;

// Needs no model and no XmlStore, so the version of a file can be learned before choosing a model
// to open it with. Damage beyond the header goes unnoticed here.
std::optional<XmlStore::Metadata> XmlStore::metadataForStore(const QString& path, VMRError* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = VMRError{kCocoaErrorDomain, f.exists() ? kStoreFileReadUnknownError : kStoreFileReadNoSuchFileError,
                              {{kErrorFailureReasonKey, f.errorString()}, {kErrorFilePathKey, path}}};
        return std::nullopt;
    }
    // The header is the first element; a few kilobytes hold it.
    QXmlStreamReader r(f.read(64 * 1024));
    // Cutting the document short does no harm, since parseHeader stops at the root's start tag and
    // does not reach the premature end.
    Metadata meta;
    if (!parseHeader(r, path, &meta, error))
        return std::nullopt;
    return meta;
}

// rows_ and dropped_ are emptied first, so a failed load leaves no rows from an earlier one. New
// rows are gathered in a local hash and moved into rows_ at the very end.
bool XmlStore::load(const ObjectModel& model, bool byName, VMRError* error)
{
    rows_.clear();
    dropped_.clear();
    QFile f(path_);
    if (!f.exists()) {
        // A missing file is a new, empty store: it takes its description from the model, gets a
        // fresh identifier and numbers its objects from 1. Nothing is created on disk until write
        // runs.
        meta_ = Metadata{model.name(), model.version(), model.versionHash(),
                         QUuid::createUuid().toString(QUuid::WithoutBraces), 1};
        return true;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = VMRError{kCocoaErrorDomain, kStoreFileReadUnknownError,
                              {{kErrorFailureReasonKey, f.errorString()}, {kErrorFilePathKey, path_}}};
        return false;
    }
    Metadata meta;
    QList<RawObject> objects;
    if (!parseFile(f.readAll(), path_, &meta, &objects, error))
        return false;
    // The hash decides, not the version number, so a model that changed its hash but kept its
    // version is still refused. Loading by name skips this check and relies on the matching below.
    if (!byName && meta.versionHash != model.versionHash()) {
        if (error)
            *error = VMRError{kCocoaErrorDomain, kStoreIncompatibleVersionHashError,
                              {{kErrorDescriptionKey, QStringLiteral("The model used to open the store is incompatible "
                                                                     "with the one used to create the store")},
                               {kErrorFailureReasonKey,
                                QStringLiteral("the store was written with %1 version %2, the model is %3 version %4")
                                    .arg(meta.modelName, QString::number(meta.modelVersion), model.name(),
                                         QString::number(model.version()))},
                               {kErrorFilePathKey, path_},
                               {QStringLiteral("storeVersionHash"), meta.versionHash},
                               {QStringLiteral("modelVersionHash"), model.versionHash()}}};
        return false;
    }

    QHash<qint64, StoreRow> rows;
    auto fail = [&](const QString& why) {
        if (error)
            *error = corrupt(path_, why);
        return false;
    };
    // Maps object numbers to entity names before a row is built, because a relationship may point
    // to an object further down the file. A number used twice is fatal even by name, since
    // references to it would be ambiguous.
    QHash<qint64, QString> entityOf;
    for (const RawObject& o : objects) {
        if (entityOf.contains(o.number))
            return fail(QStringLiteral("object number %1 is used twice").arg(o.number));
        entityOf.insert(o.number, o.entity);
    }

    for (const RawObject& o : objects) {
        const EntityDescription* entity = model.entity(o.entity);
        if (!entity) {
            if (!byName)
                return fail(QStringLiteral("unknown entity %1").arg(o.entity));
            dropped_.append(QStringLiteral("%1 %2").arg(o.entity, QString::number(o.number)));
            // Without its entry here, references to the dropped object fail the destination check
            // below and are left out too.
            entityOf.remove(o.number);
            continue;
        }
        StoreRow row;
        row.entity = o.entity;
        for (const auto& [name, raw] : o.attributes) {
            const AttributeDescription* attr = entity->attribute(name);
            const auto storedType = attributeTypeFromName(raw.type);
            const QString where = QStringLiteral("%1.%2 of object %3").arg(o.entity, name, QString::number(o.number));
            // A strict load wants the stored type to equal the model's. By name the types may
            // differ: a value stored as integer32 for an attribute that is now integer64 passes on
            // to be converted.
            if (!attr || attr->transient || !storedType || (!byName && *storedType != attr->type)) {
                if (!byName)
                    return fail(QStringLiteral("%1 is not in the model as %2").arg(where, raw.type));
                dropped_.append(where);
                continue;
            }
            QVariant decoded, value;
            QString why;
            // The text is decoded by the type it was stored with, then coerced to the type the
            // model has now. Decoding straight as the model's type would misread values whose type
            // has changed.
            if (!StoreValueCoding::decode(*attr, *storedType, raw.text, &decoded, &why) ||
                !attr->coerce(decoded, &value, &why)) {
                if (!byName)
                    return fail(QStringLiteral("%1: %2").arg(where, why));
                dropped_.append(QStringLiteral("%1: %2").arg(where, why));
                continue;
            }
            row.attributes.insert(name, value);
        }
        for (const auto& [name, numbers] : o.relationships) {
            if (!entity->relationship(name)) {
                if (!byName)
                    return fail(QStringLiteral("unknown relationship %1.%2").arg(o.entity, name));
                dropped_.append(QStringLiteral("%1.%2 of object %3").arg(o.entity, name, QString::number(o.number)));
                continue;
            }
            // The numbers go in unchecked; they are filtered once the entities of all objects are
            // settled.
            row.relationships.insert(name, numbers);
        }
        rows.insert(o.number, std::move(row));
    }

    // References must lead to objects of the relationship's destination.
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        const EntityDescription* entity = model.entity(it->entity);
        for (auto rel = it->relationships.begin(); rel != it->relationships.end(); ++rel) {
            const RelationshipDescription* desc = entity->relationship(rel.key());
            QList<qint64> kept;
            for (qint64 n : *rel) {
                // A reference is kept if its object has exactly the destination entity, is not
                // already listed and, for a to-one relationship, is the first. By name, "2 3 3"
                // becomes 2 and 3 for a to-many relationship and just 2 for a to-one, given that
                // both objects fit; a strict load fails at the first number that does not.
                const bool good = entityOf.value(n) == desc->destinationEntity && !kept.contains(n) &&
                                  (desc->toMany || kept.isEmpty());
                if (good)
                    kept.append(n);
                else if (!byName)
                    return fail(QStringLiteral("%1.%2 of object %3 leads to a missing or wrong object %4")
                                    .arg(it->entity, rel.key(), QString::number(it.key()), QString::number(n)));
            }
            *rel = kept;
        }
    }

    if (byName) {
        // A relationship read from an older shape may lack its inverse side; make both agree.
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            const EntityDescription* entity = model.entity(it->entity);
            for (const auto& desc : entity->relationships()) {
                if (desc.inverseName.isEmpty())
                    continue;
                const EntityDescription* dest = model.entity(desc.destinationEntity);
                const RelationshipDescription* inv = dest->relationship(desc.inverseName);
                // The value call returns a copy of the list, so an object related to itself can
                // have its relationships changed inside this loop.
                for (qint64 n : it->relationships.value(desc.name)) {
                    // The filter above left only numbers that have a row, so this lookup does not
                    // insert one; an insertion could invalidate the outer iterator. A to-one
                    // inverse that already leads elsewhere is left as it is.
                    QList<qint64>& back = rows[n].relationships[desc.inverseName];
                    if (!back.contains(it.key()) && (inv->toMany || back.isEmpty()))
                        back.append(it.key());
                }
            }
        }
    }

    // Keeps the next number above every number in use even if the header lags behind: with
    // nextNumber 4 and a highest object 7 it becomes 8, while a header of 9 stays 9. Numbers below
    // kMaxObjectNumber make the addition free of overflow.
    meta.nextNumber = std::max(meta.nextNumber, rows.isEmpty() ? 1 : *std::max_element(rows.keyBegin(), rows.keyEnd()) + 1);
    meta_ = meta;
    rows_ = std::move(rows);
    return true;
}

// The whole document is built in memory before the file is touched, so an unknown entity or a
// value that cannot be encoded leaves the old file in place. rows_ is not updated here; that is up
// to the caller.
bool XmlStore::write(const ObjectModel& model, const QHash<qint64, StoreRow>& rows, qint64 nextNumber, VMRError* error)
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(1);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("objectstore"));
    w.writeAttribute(QStringLiteral("format"), QStringLiteral("1"));
    w.writeAttribute(QStringLiteral("model"), model.name());
    w.writeAttribute(QStringLiteral("version"), QString::number(model.version()));
    w.writeAttribute(QStringLiteral("versionHash"), model.versionHash());
    w.writeAttribute(QStringLiteral("identifier"), meta_.identifier);
    w.writeAttribute(QStringLiteral("nextNumber"), QString::number(nextNumber));

    QList<qint64> numbers = rows.keys();
    // A hash has no stable order; sorting lists the objects the same way on each save.
    std::sort(numbers.begin(), numbers.end());
    for (qint64 n : numbers) {
        const StoreRow& row = rows[n];
        const EntityDescription* entity = model.entity(row.entity);
        if (!entity) {
            if (error)
                *error = VMRError{kCocoaErrorDomain, kStoreSaveError,
                                  {{kErrorFailureReasonKey, QStringLiteral("unknown entity %1").arg(row.entity)}}};
            return false;
        }
        w.writeStartElement(QStringLiteral("object"));
        w.writeAttribute(QStringLiteral("entity"), row.entity);
        w.writeAttribute(QStringLiteral("number"), QString::number(n));
        for (const auto& attr : entity->attributes()) {
            // Transient attributes must stay out of the file, as a strict load refuses them.
            if (attr.transient)
                continue;
            const QVariant v = row.attributes.value(attr.name);
            // Nil is stored by absence, so reading the file back gives no entry for this
            // attribute.
            if (!v.isValid())
                continue;
            StoreValueCoding::Text t;
            QString why;
            if (!StoreValueCoding::encode(attr, v, &t, &why)) {
                if (error)
                    *error = VMRError{kCocoaErrorDomain, kStoreValidationError,
                                      {{kErrorFailureReasonKey,
                                        QStringLiteral("%1.%2 of object %3 cannot be stored: %4")
                                            .arg(row.entity, attr.name, QString::number(n), why)},
                                       {QStringLiteral("NSValidationErrorKey"), attr.name}}};
                return false;
            }
            w.writeStartElement(QStringLiteral("attribute"));
            w.writeAttribute(QStringLiteral("name"), attr.name);
            // Writes the model's type name, which a strict load compares with the model again.
            w.writeAttribute(QStringLiteral("type"), attributeTypeName(attr.type));
            if (t.base64)
                w.writeAttribute(QStringLiteral("encoding"), QStringLiteral("base64"));
            w.writeCharacters(t.text);
            w.writeEndElement();
        }
        for (const auto& rel : entity->relationships()) {
            const QList<qint64> targets = row.relationships.value(rel.name);
            // An empty relationship is left out as well; after a load, looking it up gives the
            // same empty list.
            if (targets.isEmpty())
                continue;
            QStringList parts;
            for (qint64 t : targets)
                parts.append(QString::number(t));
            w.writeStartElement(QStringLiteral("relationship"));
            w.writeAttribute(QStringLiteral("name"), rel.name);
            w.writeCharacters(parts.join(u' '));
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();
    if (w.hasError()) {
        if (error)
            *error = VMRError{kCocoaErrorDomain, kStoreSaveError, {{kErrorFailureReasonKey, QStringLiteral("XML output failed")}}};
        return false;
    }
    if (!AtomicFile::write(path_, out, error))
        return false;
    // Reached only once the new file is in place, so the metadata does not run ahead of the disk.
    // The identifier stays the same for the life of the store.
    meta_.modelName = model.name();
    meta_.modelVersion = model.version();
    meta_.versionHash = model.versionHash();
    meta_.nextNumber = nextNumber;
    return true;
}
