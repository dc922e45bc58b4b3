/*
 * Moves a settings store from one data model version to the next and can restore a missing store
 * from its backups. Versions are read from file names, for models in the application's resources
 * and for backups beside the store. The store's own version is found by trying the models, highest
 * first, until one opens it. An upgrade step then needs the next model and a mapping between the
 * two, migrates into a separate file, backs the store up and only then replaces it. Failed upgrade
 * steps throw VMRException, while the lookups answer null or an empty list.
 */
#include "IncrementalUpgrader.h"

#include "AtomicFile.h"
#include "BundleResources.h"
#include "Log.h"
#include "MigrationManager.h"
#include "NSString+Additions.h"
#include "StoreCoordinator.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QString kUpgradeError = QStringLiteral("UpgradeError");

// Sorts the highest version first: 3 against 2 gives -1, which places 3 ahead of 2.
long compareVersions(int a, int b)
{
    if (a == -1 || b == -1 || a > b)
        return -1;
    return a == b ? 0 : 1;
}

// Leading digits as a decimal number.
int leadingNumber(const QString& digits)
{
    qsizetype n = 0;
    while (n < digits.size() && digits.at(n).isDigit())
        ++n;
    // No digits, or a number too large for int, makes toInt fail and gives -1, the mark for an
    // unknown version.
    bool ok = false;
    const int v = digits.left(n).toInt(&ok);
    return ok ? v : -1;
}

QString folderOf(const QUrl& storeURL) { return QFileInfo(storeURL.toLocalFile()).absolutePath(); }

// The file's bytes put in place of (or at) the target in one synced rename.
bool copyDurably(const QString& from, const QString& to, VMRError* error)
{
    // The whole file is held in memory, and error must not be null since it is written without a
    // test.
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = VMRError{kCocoaErrorDomain, 260, {{kErrorDescriptionKey, source.errorString()}}};
        return false;
    }
    const QByteArray bytes = source.readAll();
    // readAll has no failure result of its own; without this test a partly read file would be
    // written as if complete.
    if (source.error() != QFileDevice::NoError) {
        *error = VMRError{kCocoaErrorDomain, 256, {{kErrorDescriptionKey, source.errorString()}}};
        return false;
    }
    return AtomicFile::write(to, bytes, error);
}

} // namespace

// The void pointer must be an IncrementalUpgrader, as it is cast back unchecked to read the
// version out of each name.
long modelSortingFunction(const QString& a, const QString& b, void* upgrader)
{
    auto* u = static_cast<IncrementalUpgrader*>(upgrader);
    return compareVersions(u->versionNumberOfModel(a), u->versionNumberOfModel(b));
}

long backupFileSortFunction(const QString& a, const QString& b, void* upgrader)
{
    auto* u = static_cast<IncrementalUpgrader*>(upgrader);
    return compareVersions(u->versionNumberOfDatafile(a), u->versionNumberOfDatafile(b));
}

// The name is the stem of the model folder and of the mapping files, so an empty one could find
// neither.
IncrementalUpgrader::IncrementalUpgrader(const QString& modelName) : modelName_(modelName)
{
    if (modelName.isEmpty())
        throw VMRException(QStringLiteral("ModelUpgrader"), QStringLiteral("Cannot upgrade a nil model"));
}

QString IncrementalUpgrader::pathToModelFiles(const QString& modelName)
{
    // A missing folder gives a null string, which modelPaths turns into an empty list.
    const QString path = BundleResources::mainBundleResourcePath() + u'/' + modelName + QStringLiteral(".momd");
    return QFileInfo(path).isDir() ? path : QString();
}

int IncrementalUpgrader::versionNumberOfModel(const QString& fileName) const
{
    // The numbered form has to be tried first because the looser pattern below matches it as well.
    // "Settings 3.mom" gives 3, and "Settings.mom", having no number, is version 1.
    const QString digits = NSStringAdditions::stringByMatchingRegex(fileName, QStringLiteral("(.*) (\\d+).mom"), 2);
    if (!digits.isNull())
        return leadingNumber(digits);
    if (NSStringAdditions::isMatchedByRegex(fileName, QStringLiteral("(.*).mom")))
        return 1;
    return -1;
}

int IncrementalUpgrader::versionNumberOfDatafile(const QString& path) const
{
    // Only the file's own name counts: a folder above it named "v2..." says nothing.
    const QString name = u'/' + QFileInfo(path).fileName();
    // The slash put before the name ties the "v" to its start. "v2.Settings.xml" gives 2, but so
    // do "v2 to v3.Settings.xml" and "v2.Settings.xml.backup", so the number alone does not prove
    // that a file is a plain backup.
    const QString digits = NSStringAdditions::stringByMatchingRegex(name, QStringLiteral("\\/v(\\d+)."), 1);
    return digits.isNull() ? -1 : leadingNumber(digits);
}

QStringList IncrementalUpgrader::modelPaths() const
{
    const QString folder = pathToModelFiles();
    if (folder.isEmpty())
        return {};
    QStringList names;
    for (const QString& entry : QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (versionNumberOfModel(entry) != -1)
            names.append(entry);
    // The sort functions take a plain void pointer, hence the cast; they call only const methods
    // on it. Entries of equal version keep their name order because the sort is stable.
    auto* self = const_cast<IncrementalUpgrader*>(this);
    std::stable_sort(names.begin(), names.end(),
                     [self](const QString& a, const QString& b) { return modelSortingFunction(a, b, self) < 0; });
    return names;
}

std::shared_ptr<VersionedNSManagedObjectModel> IncrementalUpgrader::modelVersion(int version) const
{
    // If two entries share the version, the first in modelPaths order is taken. The result can
    // exist and still hold no model, so callers test both.
    for (const QString& name : modelPaths())
        if (versionNumberOfModel(name) == version)
            return VersionedNSManagedObjectModel::modelWithVersion(
                version, QUrl::fromLocalFile(pathToModelFiles() + u'/' + name));
    return nullptr;
}

std::shared_ptr<MappingModel> IncrementalUpgrader::findMappingFrom(int from, int to) const
{
    // For a model named "Settings" going from 2 to 3 this is "Settings v2 to v3.cdm". A missing
    // file and an unreadable one both give null, but only the unreadable one is logged.
    const QString path = BundleResources::mainBundleResourcePath() + u'/' +
                         stringWithFormat("%@ v%d to v%d.cdm", modelName_, from, to);
    if (!QFileInfo::exists(path))
        return nullptr;
    VMRError error;
    auto mapping = MappingModel::fromFile(path, &error);
    if (!mapping)
        VMR_LOG_ERROR(Shared, "Cannot read the mapping %@: %@", path, error);
    return mapping;
}

bool IncrementalUpgrader::isBackupDataFile(const QString& entryName, const QString& storeFileName) const
{
    // The store's name is escaped so that its dot, or a bracket in it, is matched literally.
    return NSStringAdditions::isMatchedByRegex(
        entryName, stringWithFormat("v(\\d+).%@", QRegularExpression::escape(storeFileName)));
}

// Lists full paths with the highest version first; restoreMissingStore depends on this order to
// try the latest backup before the others.
QStringList IncrementalUpgrader::findBackupDatafiles(const QUrl& storeURL) const
{
    const QString folder = folderOf(storeURL);
    const QString storeFile = QFileInfo(storeURL.toLocalFile()).fileName();
    QStringList paths;
    for (const QString& entry : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
        if (isBackupDataFile(entry, storeFile))
            paths.append(folder + u'/' + entry);
    auto* self = const_cast<IncrementalUpgrader*>(this);
    std::stable_sort(paths.begin(), paths.end(),
                     [self](const QString& a, const QString& b) { return backupFileSortFunction(a, b, self) < 0; });
    return paths;
}

// Serves the log only: it opens the store again with version checks off to learn which model wrote
// it. True means the store could be read that way; findModelVersionFor ignores the answer.
bool IncrementalUpgrader::describeModelFailure(const VersionedNSManagedObjectModel& model, const QUrl& storeURL) const
{
    if (!model.model())
        return false;
    StoreCoordinator coordinator(model.model());
    VMRError error;
    XmlStore* store = coordinator.addStore(storeURL.toLocalFile(),
                                           {{kIgnorePersistentStoreVersioningOption, true},
                                            {kReadOnlyPersistentStoreOption, true}},
                                           &error);
    if (!store) {
        VMR_LOG_INFO(Shared, "The data %@ does not read even without version checks: %@", storeURL.toLocalFile(), error);
        return false;
    }
    VMR_LOG_INFO(Shared, "The data %@ was written with %@ version %ld", storeURL.toLocalFile(),
                 store->metadata().modelName, long(store->metadata().modelVersion));
    return true;
}

// The first model that opens the store wins, and modelPaths supplies the highest version first.
// Null means that no model fitted or that a VMRException ended the search.
std::shared_ptr<VersionedNSManagedObjectModel> IncrementalUpgrader::findModelVersionFor(const QUrl& storeURL) const
{
    VMR_LOG_INFO(Shared, "Finding version of model that'll work for %@", storeURL.toString());
    // Declared outside the try so that the catch can name the model being tried. The try encloses
    // the whole loop, so an exception does not move on to the next model.
    QUrl modelURL;
    try {
        for (const QString& name : modelPaths()) {
            VMR_LOG_INFO(Shared, "Trying model: %@", name);
            modelURL = QUrl::fromLocalFile(pathToModelFiles() + u'/' + name);
            auto candidate = VersionedNSManagedObjectModel::modelWithVersion(versionNumberOfModel(name), modelURL);
            if (candidate->model()) {
                StoreCoordinator coordinator(candidate->model());
                VMRError error;
                // Read-only: probing must never create or rewrite the store.
                XmlStore* store =
                    coordinator.addStore(storeURL.toLocalFile(), {{kReadOnlyPersistentStoreOption, true}}, &error);
                if (store) {
                    // A failed removal is only logged, since the model has already proved that it
                    // can open the store.
                    if (!coordinator.removeStore(store, &error))
                        VMR_LOG_ERROR(Shared, "Error removing the persistent store we were just returned, %@", error);
                    return candidate;
                }
            }
            VMR_LOG_INFO(Shared, "Describe failure to use model %@ with data %@", modelURL.toString(), storeURL.toString());
            describeModelFailure(*candidate, storeURL);
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Shared, "Cannot open using model %@, %@", modelURL.toString(), e);
    }
    return nullptr;
}

// True only if a backup was copied into place. An existing store is left alone, whatever its
// content.
bool IncrementalUpgrader::restoreMissingStore(const QUrl& storeURL) const
{
    const QString storePath = storeURL.toLocalFile();
    if (QFileInfo::exists(storePath))
        return false;
    const QString storeFile = QFileInfo(storePath).fileName();
    for (const QString& backup : findBackupDatafiles(storeURL)) {
        // Only a backup itself, not a migration's output or an older backup moved aside.
        if (QFileInfo(backup).fileName() != stringWithFormat("v%d.%@", versionNumberOfDatafile(backup), storeFile))
            continue;
        VMRError error;
        if (!copyDurably(backup, storePath, &error)) {
            VMR_LOG_ERROR(Shared, "The settings file %@ is missing and cannot be restored from %@: %@", storePath, backup,
                          error);
            // A failed copy ends the attempt; older backups are not tried.
            return false;
        }
        VMR_LOG_WARN(Shared, "The settings file %@ was missing; restored it from %@", storePath, backup);
        return true;
    }
    return false;
}

// Advances the store by exactly one version and returns normally only after the store has been
// replaced. Everything that can be missing is looked up before the first file is touched.
void IncrementalUpgrader::upgradeOneVersion(const QUrl& storeURL)
{
    const auto current = findModelVersionFor(storeURL);
    if (!current)
        throw VMRException(kUpgradeError,
                           stringWithFormat("Unable to upgrade the persistent store - we cannot find a model version "
                                            "that'll open the URL %@",
                                            storeURL.toString()));
    const long from = current->version();
    VMR_LOG_INFO(Shared, "The current store is version %ld", from);

    // Versions must follow each other without a gap: a store at 2 needs model 3, even if a model 4
    // exists.
    const auto next = modelVersion(int(from + 1));
    if (!next || !next->model())
        throw VMRException(kUpgradeError, stringWithFormat("Unable to upgrade the persistent store - we cannot find "
                                                           "model version %ld",
                                                           from + 1));
    const long to = next->version();
    const auto mapping = findMappingFrom(int(from), int(to));
    if (!mapping)
        throw VMRException(kUpgradeError, stringWithFormat("Unable to upgrade the persistent store - can't find a "
                                                           "mapping from version %ld to version %ld",
                                                           from, to));
    VMR_LOG_INFO(Shared, "Upgrading to version %ld...", to);

    const QString storePath = storeURL.toLocalFile();
    const QString folder = folderOf(storeURL);
    const QString storeFile = QFileInfo(storePath).fileName();
    const QString outputPath = folder + u'/' + stringWithFormat("v%ld to v%ld.%@", from, to, storeFile);
    // A run that stopped before its final clean-up can leave this file behind. It has to go before
    // the migration writes to the same path.
    if (QFileInfo::exists(outputPath)) {
        QFile leftover(outputPath);
        if (!leftover.remove())
            throw VMRException(kUpgradeError, stringWithFormat("Unable to upgrade the persistent store - File %@ "
                                                               "already exists and cannot be removed. %@",
                                                               outputPath, leftover.errorString()));
    }

    // The result goes to its own file beside the store, so a failed migration leaves nothing to
    // undo in the store's place.
    MigrationManager manager(current->model(), next->model());
    VMRError error;
    if (!manager.migrateStore(storePath, *mapping, outputPath, &error)) {
        // No output was left behind; moving files now would put nothing, or a part, in place
        // of the store.
        const QString reason = stringWithFormat("Error upgrading model from %@ to %@. %@", storeURL.toString(),
                                                QUrl::fromLocalFile(outputPath).toString(), error);
        VMR_LOG_ERROR(Shared, "%@", reason);
        throw VMRException(kUpgradeError, reason);
    }

    const QString backupPath = folder + u'/' + stringWithFormat("v%ld.%@", from, storeFile);
    // An earlier backup of the same version gives up its name: "v2.Settings.xml" becomes
    // "v2.Settings.xml.backup". QFile::rename does not overwrite, so if that name is in use too,
    // the failure is logged and the test below stops the upgrade.
    if (QFileInfo::exists(backupPath)) {
        QFile older(backupPath);
        if (!older.rename(backupPath + QStringLiteral(".backup")))
            VMR_LOG_ERROR(Shared, "Couldn't backup existing DB backup %@, %@", backupPath, older.errorString());
    }
    // The store is copied to its backup and then replaced in one rename, so that a crash at any
    // moment leaves a store in place: the old one or the migrated one.
    if (QFileInfo::exists(backupPath))
        throw VMRException(kUpgradeError, stringWithFormat("Failed - could not move %@ to %@, %@", storePath, backupPath,
                                                           QStringLiteral("the backup's name is taken")));
    // Comes before the replacement because it is the only copy of the old data once the store is
    // overwritten. If it fails, the store has not been changed.
    if (!copyDurably(storePath, backupPath, &error))
        throw VMRException(kUpgradeError, stringWithFormat("Failed - could not move %@ to %@, %@", storePath,
                                                           backupPath, error.localizedDescription()));
    if (!copyDurably(outputPath, storePath, &error)) {
        // The upgrade did not happen, so its backup is withdrawn and the name is free for another
        // attempt.
        QFile::remove(backupPath);
        throw VMRException(kUpgradeError, stringWithFormat("Failed - could not move %@ to %@, %@", outputPath,
                                                           storePath, error.localizedDescription()));
    }
    // The store now has these bytes. The result is not checked, as a leftover does not affect the
    // finished upgrade and is removed if the same step runs again.
    QFile::remove(outputPath);
    VMR_LOG_INFO(Shared, "Migrated version %ld to version %ld", from, to);
}
