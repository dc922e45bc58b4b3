#pragma once
// How the objects of one model version become objects of the next: one entity mapping per
// source entity that is carried over, each with attribute and relationship mappings and an
// optional custom step in code (a MigrationPolicy registered by name). Mapping files ship with
// the application beside the model files:
//
//   <mapping model="DataModel" source="1" destination="2">
//     <entity source="Preset" destination="Preset" policy="PresetFrom1">
//       <attribute name="displayName" source="name"/>    taken from another attribute
//       <attribute name="lowCPUMode" value="1"/>          a constant
//       <relationship name="watermarks" source="marks"/>  taken from another relationship
//     </entity>
//     <entity source="Watermark"/>                        same name on both sides
//   </mapping>
//
// Unlisted attributes and relationships of the destination entity are taken from the source
// attribute or relationship of the same name when there is one; destination attributes without
// a source get their default. Source entities without a mapping are not carried over.

#include "ObjectModel.h"
#include "VMRException.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <memory>

struct AttributeMapping {
    QString destination;
    QString source;         // empty for a constant
    // Used when source is empty: a value of the attribute's type, or its text form as in a
    // store file (what mapping files give); invalid for nil.
    QVariant constantValue;
};

struct RelationshipMapping {
    QString destination;
    QString source;
};

struct EntityMapping {
    QString sourceEntity;
    QString destinationEntity;
    QString policyName; // empty: the default steps only
    QList<AttributeMapping> attributeMappings;
    QList<RelationshipMapping> relationshipMappings;

    // "<source>To<destination>", the name under which a policy finds this mapping.
    QString name() const { return sourceEntity + QStringLiteral("To") + destinationEntity; }
    const AttributeMapping* attributeMapping(const QString& destination) const;
    const RelationshipMapping* relationshipMapping(const QString& destination) const;
};

class MappingModel {
public:
    MappingModel(QString modelName, int sourceVersion, int destinationVersion);

    // Nothing with an error (259, 260) when the file cannot be used.
    static std::shared_ptr<MappingModel> fromFile(const QString& path, VMRError* error = nullptr);
    static std::shared_ptr<MappingModel> fromData(const QByteArray& xml, VMRError* error = nullptr);

    QString modelName() const { return modelName_; }
    int sourceVersion() const { return sourceVersion_; }
    int destinationVersion() const { return destinationVersion_; }
    QString path() const { return path_; }

    void addEntityMapping(EntityMapping mapping) { mappings_.append(std::move(mapping)); }
    const QList<EntityMapping>& entityMappings() const { return mappings_; }

    // True when every mapping names entities, attributes and relationships that the two models
    // have and every constant fits its attribute; otherwise false and the first problem.
    bool isValid(const ObjectModel& source, const ObjectModel& destination, QString* why = nullptr) const;

private:
    QString modelName_;
    int sourceVersion_ = 0;
    int destinationVersion_ = 0;
    QString path_;
    QList<EntityMapping> mappings_;
};
