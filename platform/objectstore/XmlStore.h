#pragma once
// One store file: every object of the store in one XML file, written atomically as a whole on
// each save. The file records the model it was written with (name, version, version hash), the
// store's identifier and the next object number:
//
//   <objectstore format="1" model="DataModel" version="3" versionHash="..." identifier="..."
//                nextNumber="4">
//     <object entity="Preset" number="1">
//       <attribute name="name" type="string">Default</attribute>
//       <attribute name="notes" type="binary" encoding="base64">...</attribute>
//       <relationship name="watermarks">2 3</relationship>
//     </object>
//   </objectstore>
//
// Absent attributes are nil; relationships list the numbers of the objects they lead to.
// Stores are made and owned by a StoreCoordinator; callers only read what they are.

#include "ObjectModel.h"
#include "VMRException.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// Store error codes (Cocoa domain), as the design's error numbers.
inline constexpr long kStoreFileReadUnknownError = 256;
inline constexpr long kStoreFileReadCorruptError = 259;
inline constexpr long kStoreFileReadNoSuchFileError = 260;
inline constexpr long kStoreFileWriteUnknownError = 512;
inline constexpr long kStoreValidationError = 1550;
inline constexpr long kStoreValidationMissingMandatoryPropertyError = 1570;
inline constexpr long kStoreValidationRelationshipDeniedDeleteError = 1600;
inline constexpr long kStoreReferentialIntegrityError = 133000;
inline constexpr long kStoreMergeError = 133020;
inline constexpr long kStoreSaveError = 134030;
inline constexpr long kStoreOpenError = 134080;
inline constexpr long kStoreIncompatibleVersionHashError = 134100;
inline constexpr long kStoreMigrationError = 134110;
inline constexpr long kStoreMigrationMissingMappingModelError = 134140;
inline constexpr long kStoreMigrationSourceStoreError = 134150;
inline constexpr long kStoreMigrationDestinationStoreError = 134160;

// Object numbers at or above this are damage (a store would need 2^62 saves to reach them);
// refusing them when a file is read keeps "the next number" arithmetic inside 64 bits.
inline constexpr qint64 kMaxObjectNumber = qint64(1) << 62;

// One object as the store holds it.
struct StoreRow {
    QString entity;
    QVariantMap attributes;                      // stored attributes in their in-memory types
    QHash<QString, QList<qint64>> relationships; // numbers of the objects each one leads to
    quint64 version = 1;                         // grows with every save that changes the row
};

class XmlStore {
public:
    struct Metadata {
        QString modelName;
        int modelVersion = 0;
        QString versionHash;
        QString identifier;
        qint64 nextNumber = 1;
    };

    // The header of a store file, without reading its objects.
    static std::optional<Metadata> metadataForStore(const QString& path, VMRError* error = nullptr);

    QString path() const { return path_; }
    QString identifier() const { return meta_.identifier; }
    bool isReadOnly() const { return readOnly_; }
    QVariantMap options() const { return options_; }
    // The model the file was last written with (the coordinator's model after a save).
    const Metadata& metadata() const { return meta_; }
    // What was left out when the store was read by name: unknown entities and attributes,
    // values that did not convert to the model's types.
    QStringList droppedOnOpen() const { return dropped_; }

    XmlStore(const XmlStore&) = delete;
    XmlStore& operator=(const XmlStore&) = delete;
    ~XmlStore();

private:
    friend class StoreCoordinator;
    friend class MigrationManager;

    XmlStore(QString path, QVariantMap options, bool readOnly);
    // Reads the file, strictly (version hash and every value must match the model) or by name.
    bool load(const ObjectModel& model, bool byName, VMRError* error);
    // Writes rows as the whole new content of the file.
    bool write(const ObjectModel& model, const QHash<qint64, StoreRow>& rows, qint64 nextNumber, VMRError* error);

    QString path_;
    QVariantMap options_;
    bool readOnly_ = false;
    Metadata meta_;
    QHash<qint64, StoreRow> rows_;
    QStringList dropped_;
};
