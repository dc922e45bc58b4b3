/*
 * Describes what a store can hold: entities with typed attributes and relationships, read from and
 * written to XML. Loading runs from fromModelFolder through fromFile to fromData, which builds the
 * entities, passes each default through the same coerce() that checks values against their
 * attribute type, and hands out a model only after isValid() has accepted it as a whole. toData()
 * writes the same elements and attributes that fromData() reads, so the two must change together.
 * The version hashes boil a model down to its stored shape, leaving out the order of declaration
 * and details such as delete rules.
 */
#include "ObjectModel.h"

#include "StoreValueCoding.h"
#include "VariantUtils.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Pairs a type with its spelling in model files. One table serves both directions of lookup, so a
// new type needs a single row here. The spellings also go into EntityDescription::versionHash(),
// so renaming one makes existing files unreadable and changes the hashes of the entities that use
// it.
struct TypeName {
    AttributeType type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {AttributeType::String, "string"},       {AttributeType::Integer16, "integer16"},
    {AttributeType::Integer32, "integer32"}, {AttributeType::Integer64, "integer64"},
    {AttributeType::Double, "double"},       {AttributeType::Float, "float"},
    {AttributeType::Boolean, "boolean"},     {AttributeType::Date, "date"},
    {AttributeType::Binary, "binary"},       {AttributeType::Transformable, "transformable"},
};

// Works as TypeName does, for delete rules; these names are used in the XML but not in the version
// hashes.
struct RuleName {
    DeleteRule rule;
    const char* name;
};
constexpr RuleName kRuleNames[] = {
    {DeleteRule::Nullify, "nullify"},
    {DeleteRule::Cascade, "cascade"},
    {DeleteRule::Deny, "deny"},
    {DeleteRule::NoAction, "noAction"},
};

// The path is left out of the error when it is empty, as it is when the model comes from bytes;
// fromFile() adds it afterwards.
VMRError modelError(long code, const QString& path, const QString& why)
{
    QVariantMap info{{kErrorDescriptionKey, QStringLiteral("The model file could not be read.")},
                     {kErrorFailureReasonKey, why}};
    if (!path.isEmpty())
        info.insert(kErrorFilePathKey, path);
    return VMRError{kCocoaErrorDomain, code, info};
}

// Goes by the exact stored type, so a string such as "12" does not count as an integer. Bool is
// left out as well, and coerce() names it separately where it is welcome.
bool isIntegral(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// The match is exact and in lower case: "YES", "no", an empty string and any other text all count
// as false.
bool yes(const QStringView s) { return s == u"yes" || s == u"true" || s == u"1"; }

} // namespace

// Empty for a value that has no row in the table.
QString attributeTypeName(AttributeType type)
{
    for (const auto& t : kTypeNames)
        if (t.type == type)
            return QString::fromLatin1(t.name);
    return {};
}

// Gives nullopt for an unknown name, so that fromData() can refuse the file instead of falling
// back to some type.
std::optional<AttributeType> attributeTypeFromName(const QString& name)
{
    for (const auto& t : kTypeNames)
        if (name == QLatin1String(t.name))
            return t.type;
    return std::nullopt;
}

QString deleteRuleName(DeleteRule rule)
{
    for (const auto& r : kRuleNames)
        if (r.rule == rule)
            return QString::fromLatin1(r.name);
    return {};
}

std::optional<DeleteRule> deleteRuleFromName(const QString& name)
{
    for (const auto& r : kRuleNames)
        if (name == QLatin1String(r.name))
            return r.rule;
    return std::nullopt;
}

// ---- AttributeDescription ----

bool AttributeDescription::coerce(const QVariant& value, QVariant* result, QString* why) const
{
    // Lets every branch write its message without testing why for null. On refusal *result keeps
    // its former value, since it is assigned only once the value has passed.
    QString dummy;
    QString& reason = why ? *why : dummy;
    // A missing value passes for every type, and the optional flag is not looked at here, so a
    // caller that must have a value has to check that itself.
    if (!value.isValid()) {
        *result = QVariant();
        return true;
    }
    // The cases below look at the type the variant really holds, not at what QVariant could
    // convert it to. That is why an integer attribute refuses the string "12", although
    // toLongLong() would turn it into 12.
    const int id = value.metaType().id();
    switch (type) {
    case AttributeType::String:
        if (id != QMetaType::QString) {
            reason = QStringLiteral("%1 takes a string, not %2").arg(name, QString::fromLatin1(value.typeName()));
            return false;
        }
        *result = value;
        return true;
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64: {
        qint64 v = 0;
        // A boolean is taken too and becomes 0 or 1.
        if (isIntegral(value) || id == QMetaType::Bool) {
            if (id == QMetaType::ULongLong || id == QMetaType::ULong) {
                const quint64 u = value.toULongLong();
                // Must come before toLongLong(), which would wrap a large unsigned value:
                // 9223372036854775808, one above the qint64 maximum, would come out negative and
                // then pass the Integer64 range check.
                if (u > quint64(std::numeric_limits<qint64>::max())) {
                    reason = QStringLiteral("%1 is too large for %2").arg(value.toString(), name);
                    return false;
                }
            }
            v = value.toLongLong();
        } else if (id == QMetaType::Double || id == QMetaType::Float) {
            const double d = value.toDouble();
            // Takes 3.0 but refuses 3.5, infinity and NaN. The limit lies a little under 2^63,
            // about 9.223e18, because casting a double outside the range of qint64 is undefined
            // behaviour.
            if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.2e18) {
                reason = QStringLiteral("%1 takes a whole number, not %2").arg(name, value.toString());
                return false;
            }
            v = qint64(d);
        } else {
            reason = QStringLiteral("%1 takes an integer, not %2").arg(name, QString::fromLatin1(value.typeName()));
            return false;
        }
        // All three widths share the qint64 worked out above and differ only in these bounds. For
        // Integer16 they are -32768 and 32767, so 40000 is refused rather than cut down to 16
        // bits.
        const qint64 lo = type == AttributeType::Integer16   ? std::numeric_limits<qint16>::min()
                          : type == AttributeType::Integer32 ? std::numeric_limits<qint32>::min()
                                                             : std::numeric_limits<qint64>::min();
        const qint64 hi = type == AttributeType::Integer16   ? std::numeric_limits<qint16>::max()
                          : type == AttributeType::Integer32 ? std::numeric_limits<qint32>::max()
                                                             : std::numeric_limits<qint64>::max();
        // Has to precede the conversion to int below, which is lossless only for values already
        // known to fit 16 or 32 bits. Integer64 keeps a qint64 in the variant, the two smaller
        // types an int.
        if (v < lo || v > hi) {
            reason = QStringLiteral("%1 does not fit %2 (%3)").arg(QString::number(v), name, attributeTypeName(type));
            return false;
        }
        *result = type == AttributeType::Integer64 ? QVariant::fromValue<qint64>(v) : QVariant(int(v));
        return true;
    }
    case AttributeType::Double:
    case AttributeType::Float:
        // Both types share this check; a Float attribute then keeps its value in single precision,
        // so a double with more digits is rounded here.
        if (!variantIsNumber(value)) {
            reason = QStringLiteral("%1 takes a number, not %2").arg(name, QString::fromLatin1(value.typeName()));
            return false;
        }
        *result = type == AttributeType::Float ? QVariant(value.toFloat()) : QVariant(value.toDouble());
        return true;
    case AttributeType::Boolean:
        // Integers are accepted as well: 0 becomes false and any other number, such as 5, becomes
        // true.
        if (id != QMetaType::Bool && !isIntegral(value)) {
            reason = QStringLiteral("%1 takes a boolean, not %2").arg(name, QString::fromLatin1(value.typeName()));
            return false;
        }
        *result = value.toBool();
        return true;
    case AttributeType::Date: {
        // A QDateTime can be of the right type and still hold no valid date, so both are tested.
        if (id != QMetaType::QDateTime || !value.toDateTime().isValid()) {
            reason = QStringLiteral("%1 takes a valid date").arg(name);
            return false;
        }
        // Stored with millisecond precision; keep memory equal to what a reload gives.
        const QDateTime d = value.toDateTime().toUTC();
        *result = QDateTime::fromMSecsSinceEpoch(d.toMSecsSinceEpoch(), Qt::UTC);
        return true;
    }
    case AttributeType::Binary:
        if (id != QMetaType::QByteArray) {
            reason = QStringLiteral("%1 takes bytes, not %2").arg(name, QString::fromLatin1(value.typeName()));
            return false;
        }
        *result = value;
        return true;
    // Takes any value as it is; neither allowedClasses nor the transformer name is consulted at
    // this point.
    case AttributeType::Transformable:
        *result = value;
        return true;
    }
    // Reached only when type holds a value outside the enumerators above; no reason is given then.
    return false;
}

// ---- EntityDescription ----

EntityDescription::EntityDescription(QString name, QString className)
    : name_(std::move(name)), className_(std::move(className))
{
}

void EntityDescription::addAttribute(AttributeDescription attribute) { attributes_.append(std::move(attribute)); }

// Adds without checking. Repeated names and unknown destinations are found by
// ObjectModel::isValid(), since a destination may be an entity that is added later.
void EntityDescription::addRelationship(RelationshipDescription relationship)
{
    relationships_.append(std::move(relationship));
}

// The pointer leads into this entity's own list: it must not outlive the entity, nor be kept
// across a later addAttribute(), which may move the elements.
const AttributeDescription* EntityDescription::attribute(const QString& name) const
{
    for (const auto& a : attributes_)
        if (a.name == name)
            return &a;
    return nullptr;
}

const RelationshipDescription* EntityDescription::relationship(const QString& name) const
{
    for (const auto& r : relationships_)
        if (r.name == name)
            return &r;
    return nullptr;
}

// In the order of declaration, transient attributes included.
QStringList EntityDescription::attributeNames() const
{
    QStringList names;
    for (const auto& a : attributes_)
        names.append(a.name);
    return names;
}

QStringList EntityDescription::relationshipNames() const
{
    QStringList names;
    for (const auto& r : relationships_)
        names.append(r.name);
    return names;
}

// Covers only what shapes the stored data: names, attribute types, destinations and to-one or
// to-many, plus the modifier. Defaults, optional flags, inverses, delete rules and the class name
// can change without changing the hash. The modifier gives a way to force a different hash when
// none of the covered parts differ.
QByteArray EntityDescription::versionHash() const
{
    QStringList parts;
    for (const auto& a : attributes_)
        if (!a.transient)
            parts.append(QStringLiteral("a:%1:%2").arg(a.name, attributeTypeName(a.type)));
    for (const auto& r : relationships_)
        parts.append(QStringLiteral("r:%1:%2:%3").arg(r.name, r.destinationEntity, r.toMany ? u"many" : u"one"));
    // Sorting makes the hash independent of the order of declaration. An entity Note with a string
    // attribute title and no modifier is hashed as "entity:Note;;a:title:string"; any change to
    // this text format changes the hash of every entity.
    parts.sort();
    const QString text = QStringLiteral("entity:%1;%2;%3").arg(name_, hashModifier_, parts.join(u';'));
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

// ---- ObjectModel ----

ObjectModel::ObjectModel(QString name, int version) : name_(std::move(name)), version_(version) {}

void ObjectModel::addEntity(EntityDescription entity) { entities_.append(std::move(entity)); }

// Finds the first entity of that name. The pointer leads into entities_, so it holds only as long
// as the model lives and no entity is added.
const EntityDescription* ObjectModel::entity(const QString& name) const
{
    for (const auto& e : entities_)
        if (e.name() == name)
            return &e;
    return nullptr;
}

QStringList ObjectModel::entityNames() const
{
    QStringList names;
    for (const auto& e : entities_)
        names.append(e.name());
    return names;
}

// Combines the entity hashes into 64 hex digits. The model's own name and version number do not
// take part, so two files that differ only in those have the same hash.
QString ObjectModel::versionHash() const
{
    QList<const EntityDescription*> sorted;
    for (const auto& e : entities_)
        sorted.append(&e);
    // QString's < compares code units, not by locale, so the order and with it the hash are the
    // same on every machine.
    std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->name() < b->name(); });
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (auto e : sorted) {
        h.addData(e->name().toUtf8());
        h.addData(e->versionHash());
    }
    return QString::fromLatin1(h.result().toHex());
}

// Stops at the first problem and describes it in why. It needs the complete model, because
// relationships may lead to entities declared further down.
bool ObjectModel::isValid(QString* why) const
{
    QString dummy;
    QString& reason = why ? *why : dummy;
    QStringList seen;
    for (const auto& e : entities_) {
        if (e.name().isEmpty()) {
            reason = QStringLiteral("an entity has no name");
            return false;
        }
        if (seen.contains(e.name())) {
            reason = QStringLiteral("entity %1 is described twice").arg(e.name());
            return false;
        }
        seen.append(e.name());
        // Attributes and relationships share this one list, so an entity cannot have an attribute
        // and a relationship of the same name.
        QStringList props;
        for (const auto& a : e.attributes()) {
            if (a.name.isEmpty() || props.contains(a.name)) {
                reason = QStringLiteral("entity %1 has an unnamed or repeated property %2").arg(e.name(), a.name);
                return false;
            }
            props.append(a.name);
        }
        for (const auto& r : e.relationships()) {
            if (r.name.isEmpty() || props.contains(r.name)) {
                reason = QStringLiteral("entity %1 has an unnamed or repeated property %2").arg(e.name(), r.name);
                return false;
            }
            props.append(r.name);
            const EntityDescription* dest = entity(r.destinationEntity);
            if (!dest) {
                reason = QStringLiteral("%1.%2 leads to the unknown entity %3").arg(e.name(), r.name, r.destinationEntity);
                return false;
            }
            // An inverse is optional, but a named one must exist on the destination and lead back
            // to this entity. The other side may leave its own inverse unnamed. If Note.folder
            // names Folder.notes as its inverse, Folder.notes must lead to Note and name either
            // "folder" or nothing; naming "parent" is an error.
            if (!r.inverseName.isEmpty()) {
                const RelationshipDescription* inv = dest->relationship(r.inverseName);
                if (!inv || inv->destinationEntity != e.name() || (!inv->inverseName.isEmpty() && inv->inverseName != r.name)) {
                    reason = QStringLiteral("the inverse %1.%2 of %3.%4 does not point back")
                                 .arg(dest->name(), r.inverseName, e.name(), r.name);
                    return false;
                }
            }
        }
    }
    return true;
}

// A file that is missing gives code 260, one that exists but cannot be opened 256, and one whose
// content is refused 259 from fromData().
std::shared_ptr<ObjectModel> ObjectModel::fromFile(const QString& path, VMRError* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = modelError(f.exists() ? 256 : 260, path, f.errorString());
        return nullptr;
    }
    // A local error is used so that the path, which fromData() does not know, can be added before
    // the caller sees it.
    VMRError e;
    auto model = fromData(f.readAll(), &e);
    if (!model) {
        e.userInfo.insert(kErrorFilePathKey, path);
        if (error)
            *error = e;
        return nullptr;
    }
    // Only models read from a file get a path; it is made absolute so that a later change of the
    // working directory does not affect it.
    model->path_ = QFileInfo(path).absoluteFilePath();
    return model;
}

// Reads the XML in one forward pass and returns either a complete, valid model or nullptr with
// error set. Elements with unknown names are skipped, while an unknown type or delete rule fails
// the load.
std::shared_ptr<ObjectModel> ObjectModel::fromData(const QByteArray& xml, VMRError* error)
{
    QXmlStreamReader r(xml);
    std::shared_ptr<ObjectModel> model;
    auto fail = [&](const QString& why) {
        if (error)
            *error = modelError(259, {}, why);
        return nullptr;
    };
    if (!r.readNextStartElement() || r.name() != u"model")
        return fail(QStringLiteral("not a model file"));
    bool ok = false;
    // A missing version reads as empty text, which toInt() refuses, so ok covers both a missing
    // and a malformed number.
    const int version = r.attributes().value(QLatin1String("version")).toInt(&ok);
    const QString name = r.attributes().value(QLatin1String("name")).toString();
    if (!ok || name.isEmpty())
        return fail(QStringLiteral("the model needs a name and a version number"));
    model = std::make_shared<ObjectModel>(name, version);
    // readNextStartElement() stops at the end of the enclosing element, so this loop sees the
    // children of the model and the inner loop those of one entity. It also answers false on
    // malformed XML, which is why hasError() is asked after the loops.
    while (r.readNextStartElement()) {
        if (r.name() != u"entity") {
            r.skipCurrentElement();
            continue;
        }
        EntityDescription entity(r.attributes().value(QLatin1String("name")).toString(), r.attributes().value(QLatin1String("class")).toString());
        entity.setVersionHashModifier(r.attributes().value(QLatin1String("versionHashModifier")).toString());
        while (r.readNextStartElement()) {
            const auto attrs = r.attributes();
            if (r.name() == u"attribute") {
                AttributeDescription a;
                a.name = attrs.value(QLatin1String("name")).toString();
                auto type = attributeTypeFromName(attrs.value(QLatin1String("type")).toString());
                if (!type)
                    return fail(QStringLiteral("attribute %1.%2 has the unknown type \"%3\"")
                                    .arg(entity.name(), a.name, attrs.value(QLatin1String("type")).toString()));
                a.type = *type;
                // Properties are optional unless the file says otherwise, whereas transient and
                // toMany must be switched on. Since yes() knows only three spellings,
                // optional="no" and optional="maybe" both make the property required.
                a.optional = !attrs.hasAttribute(QLatin1String("optional")) || yes(attrs.value(QLatin1String("optional")));
                a.transient = attrs.hasAttribute(QLatin1String("transient")) && yes(attrs.value(QLatin1String("transient")));
                a.valueTransformerName = attrs.value(QLatin1String("transformer")).toString();
                const QString classes = attrs.value(QLatin1String("classes")).toString();
                if (!classes.isEmpty())
                    a.allowedClasses = classes.split(u' ', Qt::SkipEmptyParts);
                // Tests for the attribute's presence, not its text, so default="" still counts as
                // a default.
                if (attrs.hasAttribute(QLatin1String("default"))) {
                    if (a.type == AttributeType::Binary || a.type == AttributeType::Transformable)
                        return fail(QStringLiteral("attribute %1.%2 cannot have a default").arg(entity.name(), a.name));
                    QVariant v;
                    QString why;
                    // The text is first decoded and then coerced, so a default obeys the same type
                    // and range rules as a value set later. Name and type must already be filled
                    // in, as both steps read them from a. The false marks the text as plain rather
                    // than base64.
                    if (!StoreValueCoding::decode(a, a.type, {attrs.value(QLatin1String("default")).toString(), false}, &v, &why) ||
                        !a.coerce(v, &a.defaultValue, &why))
                        return fail(QStringLiteral("bad default of %1.%2: %3").arg(entity.name(), a.name, why));
                }
                entity.addAttribute(std::move(a));
            } else if (r.name() == u"relationship") {
                RelationshipDescription rel;
                rel.name = attrs.value(QLatin1String("name")).toString();
                rel.destinationEntity = attrs.value(QLatin1String("destination")).toString();
                rel.inverseName = attrs.value(QLatin1String("inverse")).toString();
                rel.toMany = attrs.hasAttribute(QLatin1String("toMany")) && yes(attrs.value(QLatin1String("toMany")));
                rel.optional = !attrs.hasAttribute(QLatin1String("optional")) || yes(attrs.value(QLatin1String("optional")));
                if (attrs.hasAttribute(QLatin1String("deleteRule"))) {
                    auto rule = deleteRuleFromName(attrs.value(QLatin1String("deleteRule")).toString());
                    if (!rule)
                        return fail(QStringLiteral("relationship %1.%2 has the unknown delete rule \"%3\"")
                                        .arg(entity.name(), rel.name, attrs.value(QLatin1String("deleteRule")).toString()));
                    rel.deleteRule = *rule;
                }
                entity.addRelationship(std::move(rel));
            }
            // Moves past the end of the current child, whatever its name. Without this the next
            // readNextStartElement() would meet that end tag, answer false and end the entity
            // after its first property.
            r.skipCurrentElement();
        }
        // The inner loop has already consumed the entity's end tag, so no skip is needed here.
        model->addEntity(std::move(entity));
    }
    if (r.hasError())
        return fail(r.errorString());
    QString why;
    // Checked only now that all entities are known, so the file may list them in any order.
    if (!model->isValid(&why))
        return fail(why);
    return model;
}

// Picks the model with the highest version number, whatever the files are called: versions 1, 3
// and 2 give 3. When two share that number, the first by file name is kept.
std::shared_ptr<ObjectModel> ObjectModel::fromModelFolder(const QString& folder, VMRError* error)
{
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.mom")}, QDir::Files, QDir::Name);
    std::shared_ptr<ObjectModel> newest;
    for (const QString& f : files) {
        auto m = fromFile(folder + u'/' + f, error);
        // One unreadable model fails the whole folder, even if a newer one was read before it;
        // error then names that file.
        if (!m)
            return nullptr;
        if (!newest || m->version() > newest->version())
            newest = m;
    }
    // A folder that does not exist ends up here too, because its file list is simply empty.
    if (!newest && error)
        *error = modelError(260, folder, QStringLiteral("the folder holds no model files"));
    return newest;
}

// Writes the form that fromData() reads, leaving out what is empty or matches the reader's
// assumptions, such as optional="yes" or toMany="no". The model is not validated here, and its
// path is not written.
QByteArray ObjectModel::toData() const
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("model"));
    w.writeAttribute(QStringLiteral("name"), name_);
    w.writeAttribute(QStringLiteral("version"), QString::number(version_));
    for (const auto& e : entities_) {
        w.writeStartElement(QStringLiteral("entity"));
        w.writeAttribute(QStringLiteral("name"), e.name());
        if (!e.className().isEmpty())
            w.writeAttribute(QStringLiteral("class"), e.className());
        if (!e.versionHashModifier().isEmpty())
            w.writeAttribute(QStringLiteral("versionHashModifier"), e.versionHashModifier());
        for (const auto& a : e.attributes()) {
            // The writeAttribute() calls that follow belong to this element until the next one is
            // started, so they must all come before it.
            w.writeEmptyElement(QStringLiteral("attribute"));
            w.writeAttribute(QStringLiteral("name"), a.name);
            w.writeAttribute(QStringLiteral("type"), attributeTypeName(a.type));
            if (!a.optional)
                w.writeAttribute(QStringLiteral("optional"), QStringLiteral("no"));
            if (a.transient)
                w.writeAttribute(QStringLiteral("transient"), QStringLiteral("yes"));
            if (a.defaultValue.isValid()) {
                StoreValueCoding::Text t;
                QString why;
                // Only a default that encodes as plain text is written, because fromData() decodes
                // the attribute as plain text and has no mark for base64.
                if (StoreValueCoding::encode(a, a.defaultValue, &t, &why) && !t.base64)
                    w.writeAttribute(QStringLiteral("default"), t.text);
            }
            if (!a.valueTransformerName.isEmpty())
                w.writeAttribute(QStringLiteral("transformer"), a.valueTransformerName);
            if (!a.allowedClasses.isEmpty())
                w.writeAttribute(QStringLiteral("classes"), a.allowedClasses.join(u' '));
        }
        for (const auto& r : e.relationships()) {
            w.writeEmptyElement(QStringLiteral("relationship"));
            w.writeAttribute(QStringLiteral("name"), r.name);
            w.writeAttribute(QStringLiteral("destination"), r.destinationEntity);
            if (!r.inverseName.isEmpty())
                w.writeAttribute(QStringLiteral("inverse"), r.inverseName);
            if (r.toMany)
                w.writeAttribute(QStringLiteral("toMany"), QStringLiteral("yes"));
            if (!r.optional)
                w.writeAttribute(QStringLiteral("optional"), QStringLiteral("no"));
            // A nullify rule is not written, and fromData() sets no rule when the attribute is
            // absent, so reading it back relies on RelationshipDescription starting out with
            // nullify.
            if (r.deleteRule != DeleteRule::Nullify)
                w.writeAttribute(QStringLiteral("deleteRule"), deleteRuleName(r.deleteRule));
        }
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}
