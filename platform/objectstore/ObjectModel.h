#pragma once
// The description of an object graph: named entities with typed attributes and relationships, a
// model name and a version number. Models are read from model files that ship with the
// application (XML, one file per version), or built in code. A model is immutable once it is in
// use: share it as std::shared_ptr<const ObjectModel>; any thread may read it.
//
// Model file:
//
//   <model name="DataModel" version="2">
//     <entity name="Preset" class="Preset">
//       <attribute name="name" type="string" optional="no" default="Untitled"/>
//       <attribute name="options" type="transformable" transformer="..." classes="NSColor"/>
//       <relationship name="watermarks" destination="Watermark" inverse="preset" toMany="yes"
//                     deleteRule="cascade"/>
//     </entity>
//   </model>
//
// Attribute types: string, integer16, integer32, integer64, double, float, boolean, date, binary,
// transformable. Delete rules: nullify (default), cascade, deny, noAction.

#include "VMRException.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

enum class AttributeType { String, Integer16, Integer32, Integer64, Double, Float, Boolean, Date, Binary, Transformable };
enum class DeleteRule { Nullify, Cascade, Deny, NoAction };

QString attributeTypeName(AttributeType type);
std::optional<AttributeType> attributeTypeFromName(const QString& name);
QString deleteRuleName(DeleteRule rule);
std::optional<DeleteRule> deleteRuleFromName(const QString& name);

struct AttributeDescription {
    QString name;
    AttributeType type = AttributeType::String;
    bool optional = true;
    // Not stored; kept only in memory.
    bool transient = false;
    // Given to newly inserted objects; invalid for none.
    QVariant defaultValue;
    // Transformable only: the registered ValueTransformer that turns the value into bytes (and
    // back); empty to store the value as a keyed archive.
    QString valueTransformerName;
    // Transformable only: classes of ours (beyond the plain values) that the archive may hold.
    QStringList allowedClasses;

    // The value in this attribute's in-memory type (QString; int for 16 and 32 bits, qint64;
    // double; float; bool; QDateTime in UTC; QByteArray; anything for transformable). An invalid
    // QVariant is nil. False, with the reason, for values that do not convert or do not fit.
    bool coerce(const QVariant& value, QVariant* result, QString* why = nullptr) const;
};

struct RelationshipDescription {
    QString name;
    QString destinationEntity;
    // The relationship of the destination that points back; empty when there is none.
    QString inverseName;
    bool toMany = false;
    bool optional = true;
    DeleteRule deleteRule = DeleteRule::Nullify;
};

class EntityDescription {
public:
    explicit EntityDescription(QString name = {}, QString className = {});

    QString name() const { return name_; }
    // The registered ManagedObject subclass made for objects of this entity; empty for the base.
    QString className() const { return className_; }

    void addAttribute(AttributeDescription attribute);
    void addRelationship(RelationshipDescription relationship);
    // Changes the version hash without changing the shape, to force a new model version.
    void setVersionHashModifier(const QString& modifier) { hashModifier_ = modifier; }
    QString versionHashModifier() const { return hashModifier_; }

    const QList<AttributeDescription>& attributes() const { return attributes_; }
    const QList<RelationshipDescription>& relationships() const { return relationships_; }
    const AttributeDescription* attribute(const QString& name) const;
    const RelationshipDescription* relationship(const QString& name) const;
    // Stored and transient attributes, in model order.
    QStringList attributeNames() const;
    QStringList relationshipNames() const;

    // Digest of what decides the stored form: the names and types of the stored attributes and
    // of the relationships, and the modifier. Optional flags and defaults do not count.
    QByteArray versionHash() const;

private:
    QString name_;
    QString className_;
    QString hashModifier_;
    QList<AttributeDescription> attributes_;
    QList<RelationshipDescription> relationships_;
};

class ObjectModel {
public:
    ObjectModel(QString name, int version);

    // Nothing, with an error of the Cocoa domain (259 for a file that is not a model, 260 for a
    // missing one), when the file cannot be used.
    static std::shared_ptr<ObjectModel> fromFile(const QString& path, VMRError* error = nullptr);
    static std::shared_ptr<ObjectModel> fromData(const QByteArray& xml, VMRError* error = nullptr);
    // The newest version among the model files (*.mom) of a versioned model folder.
    static std::shared_ptr<ObjectModel> fromModelFolder(const QString& folder, VMRError* error = nullptr);
    QByteArray toData() const;

    QString name() const { return name_; }
    int version() const { return version_; }
    // The file it was read from; empty for a model built in code.
    QString path() const { return path_; }

    // Entities are added before the model is shared.
    void addEntity(EntityDescription entity);
    const QList<EntityDescription>& entities() const { return entities_; }
    const EntityDescription* entity(const QString& name) const;
    QStringList entityNames() const;

    // Hex digest over every entity's version hash (sorted by entity name). Two models with the
    // same hash read and write the same stores.
    QString versionHash() const;

    // True when every relationship names an existing destination and an inverse that points
    // back; otherwise false and the first problem.
    bool isValid(QString* why = nullptr) const;

private:
    QString name_;
    int version_ = 0;
    QString path_;
    QList<EntityDescription> entities_;
};
