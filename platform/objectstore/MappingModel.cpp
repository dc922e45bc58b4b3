/*
 * Reads mapping files into entity mappings and checks them against a pair of models. fromFile
 * opens the file and leaves the parsing to fromData, which needs no models and so accepts any
 * names it finds. isValid is the separate step that looks those names up, and should come before a
 * mapping is relied on.
 */
#include "MappingModel.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace {

// Leaves the path key out when there is no path, as for data parsed from memory; fromFile adds it
// to the error afterwards.
VMRError mappingError(long code, const QString& path, const QString& why)
{
    QVariantMap info{{kErrorDescriptionKey, QStringLiteral("The mapping file could not be read.")},
                     {kErrorFailureReasonKey, why}};
    if (!path.isEmpty())
        info.insert(kErrorFilePathKey, path);
    return VMRError{kCocoaErrorDomain, code, info};
}

} // namespace

// Null means the destination attribute is not listed. The first entry wins if a name is listed
// twice, and the pointer is good only until the list is changed.
const AttributeMapping* EntityMapping::attributeMapping(const QString& destination) const
{
    for (const auto& m : attributeMappings)
        if (m.destination == destination)
            return &m;
    return nullptr;
}

const RelationshipMapping* EntityMapping::relationshipMapping(const QString& destination) const
{
    for (const auto& m : relationshipMappings)
        if (m.destination == destination)
            return &m;
    return nullptr;
}

MappingModel::MappingModel(QString modelName, int sourceVersion, int destinationVersion)
    : modelName_(std::move(modelName)), sourceVersion_(sourceVersion), destinationVersion_(destinationVersion)
{
}

std::shared_ptr<MappingModel> MappingModel::fromFile(const QString& path, VMRError* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // 260 when there is no such file, 256 when it exists but cannot be opened.
        if (error)
            *error = mappingError(f.exists() ? 256 : 260, path, f.errorString());
        return nullptr;
    }
    // A local error lets the path be added before the caller sees it, and works the same when the
    // caller passed none. fromData fills it whenever it returns nothing.
    VMRError e;
    auto mapping = fromData(f.readAll(), &e);
    if (!mapping) {
        e.userInfo.insert(kErrorFilePathKey, path);
        if (error)
            *error = e;
        return nullptr;
    }
    mapping->path_ = QFileInfo(path).absoluteFilePath();
    return mapping;
}

std::shared_ptr<MappingModel> MappingModel::fromData(const QByteArray& xml, VMRError* error)
{
    QXmlStreamReader r(xml);
    auto fail = [&](const QString& why) {
        if (error)
            *error = mappingError(259, {}, why);
        return nullptr;
    };
    if (!r.readNextStartElement() || r.name() != u"mapping")
        return fail(QStringLiteral("not a mapping file"));
    bool ok1 = false, ok2 = false;
    const int from = r.attributes().value(QLatin1String("source")).toInt(&ok1);
    const int to = r.attributes().value(QLatin1String("destination")).toInt(&ok2);
    // A missing attribute and one that is not a number both fail the conversion, so neither is
    // taken for version 0.
    if (!ok1 || !ok2)
        return fail(QStringLiteral("the mapping needs source and destination version numbers"));
    auto mapping = std::make_shared<MappingModel>(r.attributes().value(QLatin1String("model")).toString(), from, to);
    while (r.readNextStartElement()) {
        if (r.name() != u"entity") {
            // Skips the unknown element with its children, so an entity element nested in it is
            // not read as a mapping.
            r.skipCurrentElement();
            continue;
        }
        EntityMapping em;
        em.sourceEntity = r.attributes().value(QLatin1String("source")).toString();
        // Only an absent attribute falls back to the source name: source="Watermark" alone gives
        // the mapping WatermarkToWatermark.
        em.destinationEntity = r.attributes().hasAttribute(QLatin1String("destination"))
                                   ? r.attributes().value(QLatin1String("destination")).toString()
                                   : em.sourceEntity;
        em.policyName = r.attributes().value(QLatin1String("policy")).toString();
        while (r.readNextStartElement()) {
            const auto a = r.attributes();
            if (r.name() == u"attribute") {
                AttributeMapping am;
                am.destination = a.value(QLatin1String("name")).toString();
                am.source = a.value(QLatin1String("source")).toString();
                // Tests for presence, so value="" gives an empty string while a missing value
                // leaves the constant invalid, meaning nil.
                if (a.hasAttribute(QLatin1String("value")))
                    am.constantValue = a.value(QLatin1String("value")).toString();
                em.attributeMappings.append(am);
            } else if (r.name() == u"relationship") {
                em.relationshipMappings.append({a.value(QLatin1String("name")).toString(), a.value(QLatin1String("source")).toString()});
            }
            // Moves past the end tag of this element. Without it the next readNextStartElement
            // would meet that end tag, return false and end the loop after the first child.
            r.skipCurrentElement();
        }
        mapping->addEntityMapping(std::move(em));
    }
    // The loops above end in the same way at the closing tag and at a syntax error. This check
    // keeps a file cut off halfway from passing as a shorter mapping.
    if (r.hasError())
        return fail(r.errorString());
    return mapping;
}

// Stops at the first problem and describes it in why, which stays untouched when the result is
// true.
bool MappingModel::isValid(const ObjectModel& source, const ObjectModel& destination, QString* why) const
{
    QString dummy;
    QString& reason = why ? *why : dummy;
    for (const auto& em : mappings_) {
        const EntityDescription* from = source.entity(em.sourceEntity);
        const EntityDescription* to = destination.entity(em.destinationEntity);
        if (!from || !to) {
            reason = QStringLiteral("the mapping %1 names an entity that is not in the models").arg(em.name());
            return false;
        }
        for (const auto& am : em.attributeMappings) {
            const AttributeDescription* attr = to->attribute(am.destination);
            // Destination names are looked up in the new entity and source names in the old one:
            // for displayName taken from name, the new entity needs displayName and the old one
            // name. An empty source passes, since a constant has none.
            if (!attr || (!am.source.isEmpty() && !from->attribute(am.source))) {
                reason = QStringLiteral("the mapping %1 names an unknown attribute %2 or %3")
                             .arg(em.name(), am.destination, am.source);
                return false;
            }
        }
        for (const auto& rm : em.relationshipMappings) {
            if (!to->relationship(rm.destination) || (!rm.source.isEmpty() && !from->relationship(rm.source))) {
                reason = QStringLiteral("the mapping %1 names an unknown relationship %2 or %3")
                             .arg(em.name(), rm.destination, rm.source);
                return false;
            }
        }
    }
    return true;
}
