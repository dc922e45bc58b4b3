#pragma once
// Moves a store file forward one model version at a time, keeping each replaced file beside the
// store as the backup v<n>.<store file name>, n being the version of the data it holds. Every dead
// end throws VMRException "UpgradeError"; the store owner's recovery takes over from there.
//
// Files, in the application's resource folder (BundleResources):
// - model files: the entries of the folder <modelName>.momd; "<anything> <n>.mom" is version n,
//   "<anything>.mom" version 1, other entries are not models;
// - mappings: "<modelName> v<from> to v<to>.cdm" (MappingModel files);
// and beside the store: backups v<n>.<store> (an older one of the same version is moved to
// v<n>.<store>.backup) and the migration output "v<from> to v<to>.<store>".
//
// Used on the thread that opens the store; no state beyond the model name.

#include "MappingModel.h"
#include "VersionedNSManagedObjectModel.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class IncrementalUpgrader;

// Comparison functions for sorting with the upgrader as context: -1 when either number is -1
// or the first is larger, 0 when equal, +1 when the first is smaller, so that sorted lists put
// the highest version first.
long modelSortingFunction(const QString& a, const QString& b, void* upgrader);
long backupFileSortFunction(const QString& a, const QString& b, void* upgrader);

class IncrementalUpgrader {
public:
    // Throws "ModelUpgrader" with "Cannot upgrade a nil model" for an empty name.
    explicit IncrementalUpgrader(const QString& modelName);

    QString modelName() const { return modelName_; }
    void setModelName(const QString& name) { modelName_ = name; }

    // <resource folder>/<modelName>.momd; empty when it is not there.
    static QString pathToModelFiles(const QString& modelName);
    QString pathToModelFiles() const { return pathToModelFiles(modelName_); }

    int versionNumberOfModel(const QString& fileName) const;
    // The number after "/v" in the file's name ("v2.GlimtraHD.xml" is 2); -1 when there is none.
    int versionNumberOfDatafile(const QString& path) const;

    // File names of the model folder's models, newest first; empty without the folder.
    QStringList modelPaths() const;
    // The newest-first file of that version, loaded; nullptr when there is none.
    std::shared_ptr<VersionedNSManagedObjectModel> modelVersion(int version) const;
    // nullptr when the mapping file is missing or does not read.
    std::shared_ptr<MappingModel> findMappingFrom(int from, int to) const;

    bool isBackupDataFile(const QString& entryName, const QString& storeFileName) const;
    // Full paths of the store folder's backups of the store, newest first.
    QStringList findBackupDatafiles(const QUrl& storeURL) const;
    // The newest model version that opens the store exactly; nullptr when none does.
    std::shared_ptr<VersionedNSManagedObjectModel> findModelVersionFor(const QUrl& storeURL) const;
    // Reads the store once more ignoring the version, and logs what that shows.
    bool describeModelFailure(const VersionedNSManagedObjectModel& model, const QUrl& storeURL) const;

    // When the store file is missing beside a backup v<n>.<store> (an upgrade step of an earlier
    // release renamed the store away and was stopped before putting the new one in place), puts
    // a copy of the newest such backup in its place. True when it did.
    bool restoreMissingStore(const QUrl& storeURL) const;

    // One step forward from the version the store holds now. Throws "UpgradeError"; a failed
    // step leaves the store file where and as it was.
    void upgradeOneVersion(const QUrl& storeURL);

private:
    QString modelName_;
};
