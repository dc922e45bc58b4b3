/*
 * Opens an XML settings store with the newest model and works through a chain of recoveries when
 * that fails. A request for the context leads to persistentStoreCoordinator(), which does the
 * opening once and tries upgrade, backup, automatic fix and reset in that order, from the least
 * loss to the greatest. The steps share coordinator_: some reuse it, others drop or replace it, so
 * their order matters. The object model is cached in model_ and feeds each coordinator made here.
 */
#include "Model.h"

#include "IncrementalUpgrader.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "NSFileManager+NameForTempFile.h"
#include "NSWorkspace+VMR_Additions.h"
#include "StandardPaths.h"
#include "UndoManager.h"
#include "VMRAlert.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// Texts of the main bundle's string table, keyed by their English text.
QString mainBundleString(const char* english) { return QCoreApplication::translate("Localizable", english); }

// Texts of the shared framework's table, keyed by a name; the English text when untranslated.
QString frameworkString(const char* key, const char* english)
{
    const QString s = QCoreApplication::translate("VMRShared", key);
    // translate() hands back its source text when it finds no translation, so a result equal to
    // the key means the English text is needed.
    return s == QLatin1String(key) ? QString::fromUtf8(english) : s;
}

QString openErrorFormat()
{
    // The two %@ take the error's description and an optional reason that brings its own leading
    // comma, so an error without a reason still reads as one sentence.
    return mainBundleString("There was an error opening the settings file.\r\n\r\n%@%@.\r\n\r\nThe application will "
                            "terminate.\r\n\r\nPlease contact ") +
           NSWorkspaceVMRAdditions::kSupportEmailAddress + mainBundleString(" and include this information.");
}

QString underlyingExceptionReason(const VMRError& error)
{
    const QVariant v = error.userInfo.value(QStringLiteral("NSUnderlyingException"));
    if (!v.isValid())
        return {};
    // The entry may be a map with a "reason" or a plain value; a map without that key gives an
    // empty string, which callers treat as no reason.
    if (v.metaType().id() == QMetaType::QVariantMap)
        return v.toMap().value(QStringLiteral("reason")).toString();
    return v.toString();
}

// Tells a store that merely needs another model version from one that fails to open for a
// different cause; only the latter is logged as an error and remembered.
bool isVersionMismatch(const VMRError& e) { return e.domain == kCocoaErrorDomain && e.code == kStoreIncompatibleVersionHashError; }

// A free name beside the store for the file that a backup replaces.
QString asidePath(const QString& storePath)
{
    const QString base = storePath + QStringLiteral(".replaced-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = base;
    // The time stamp has a resolution of one second, so a second file set aside within it gets
    // "-2", the next "-3".
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate = base + QStringLiteral("-%1").arg(n);
    return candidate;
}

// Why no file can be made in the folder (made first when missing), in the system's words; empty
// when one can. A read-only home, a folder of another user: the store could never be saved there.
QString whyFolderTakesNoFile(const QString& folder)
{
    if (!QDir().mkpath(folder))
        return QString::fromLocal8Bit(::strerror(errno));
    // Creating a real file also catches what permission bits do not show, such as a read-only
    // mount. mkstemp() writes the chosen name over the X's, so it needs a writable copy, and
    // unlink() must use that copy.
    const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/.write-test-XXXXXX"));
    QByteArray name = probe;
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return QString::fromLocal8Bit(::strerror(errno));
    ::close(fd);
    ::unlink(name.constData());
    return {};
}

// Told once per run: both stores live in the same folder.
std::atomic<bool> unwritableFolderTold{false};

} // namespace

// Checks the names and opens nothing. The setters do not repeat these checks.
Model::Model(const QString& modelName, const QString& storeName, ModelDelegate* delegate)
    : modelName_(modelName), storeName_(storeName), delegate_(delegate)
{
    if (modelName.isEmpty())
        throw VMRException(QStringLiteral("NoModel"), QStringLiteral("Must instantiate with a model name"));
    if (storeName.isEmpty())
        throw VMRException(QStringLiteral("NoModel"), QStringLiteral("Must instantiate with a store name"));
}

Model::~Model()
{
    // Each reset gives up this object's share only: a coordinator handed out earlier lives on for
    // as long as its holder keeps it.
    context_.reset();
    coordinator_.reset();
    model_.reset();
}

// The result is a folder name in the store's path, so changing the bundle's name makes the
// application look for its stores in a different folder.
QString Model::appName() const
{
    const QVariantMap info = NSApplicationIdentification::mainBundleInfo();
    const QString name = info.value(QStringLiteral("CFBundleName")).toString();
    return name.isEmpty() ? info.value(QStringLiteral("CFBundleExecutable")).toString() : name;
}

QString Model::applicationSupportFolder() const
{
    QString base = StandardPaths::applicationSupportDirectory();
    if (base.isEmpty())
        base = StandardPaths::temporaryDirectory();
    return base + u'/' + appName();
}

QUrl Model::urlForStoreName() const
{
    const QString folder = applicationSupportFolder();
    if (!QFileInfo::exists(folder))
        QDir().mkpath(folder);
    return QUrl::fromLocalFile(folder + u'/' + storeName_);
}

// The first result is kept, so a later setModelName() does not change it. tryToAutomatciallyFix()
// may replace the cached model, and callers then get that one.
std::shared_ptr<const ObjectModel> Model::managedObjectModel()
{
    if (model_)
        return model_;
    IncrementalUpgrader upgrader(modelName_);
    const QStringList files = upgrader.modelPaths();
    if (files.isEmpty())
        throw VMRException(QStringLiteral("Models"), stringWithFormat("No models are present with name %@", modelName_));
    // modelPaths() gives bare file names with the newest first, so the first entry is the wanted
    // version and needs the folder in front.
    const QString path = upgrader.pathToModelFiles() + u'/' + files.first();
    VMR_LOG_INFO(Shared, "The latest model file is %@ (%@)", files.first(), path);
    VMRError error;
    auto model = ObjectModel::fromFile(path, &error);
    if (!model)
        throw VMRException(QStringLiteral("Models"), stringWithFormat("The model file %@ cannot be read: %@", path, error));
    model_ = model;
    return model_;
}

// The first call may open the store, with alerts and recovery. A null result is not remembered,
// but asking again does not repeat the opening; it succeeds only if a coordinator has been set
// meanwhile.
ObjectContext* Model::managedObjectContext()
{
    if (context_)
        return context_.get();
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator)
        return nullptr;
    context_ = std::make_shared<ObjectContext>(coordinator);
    // context_ is already set here, so a delegate that calls managedObjectContext() from its
    // callback gets this context and does not start a second one.
    if (delegate_)
        delegate_->managedObjectContextCreated(context_.get());
    return context_.get();
}

void Model::setUndoEnabled(bool enabled)
{
    ObjectContext* context = managedObjectContext();
    UndoManager* undo = context ? context->undoManager() : nullptr;
    // Acts on a change only, so passing the same value twice makes no second enable or disable
    // call. Asking for the context above can itself open the store.
    if (!undo || undo->isUndoRegistrationEnabled() == enabled)
        return;
    if (enabled)
        undo->enableUndoRegistration();
    else
        undo->disableUndoRegistration();
}

bool Model::setupPersistentStoreWithLatestModel(const QUrl& storeURL)
{
    // An existing coordinator is reused; a new one is made only after a step such as
    // tryToDowngradeToOlderDatafile() has dropped it.
    if (!coordinator_)
        coordinator_ = std::make_shared<StoreCoordinator>(managedObjectModel());
    VMRError error;
    // Automatic migration is off so that an older store is refused with a version mismatch, which
    // leaves the conversion to the upgrader and its backups.
    if (coordinator_->addStore(storeURL.toLocalFile(), {{kMigratePersistentStoresAutomaticallyOption, false}}, &error))
        return true;
    // A mismatch is an expected answer during an upgrade: it is not logged and leaves
    // lastOpenError_ untouched, so an earlier error can still be there.
    if (isVersionMismatch(error))
        return false;
    VMR_LOG_ERROR(Shared, "Error opening settings %@: %@", storeURL.toLocalFile(), error);
    lastOpenError_ = error;
    return false;
}

bool Model::showOpenErrorAlert(const VMRError& error)
{
    const QString reason = underlyingExceptionReason(error);
    // The alert gets at most 130 characters: a reason of 130 stays whole, one of 131 loses its
    // last. The e-mail below gets the full text.
    const QString shortReason = reason.size() >= 131 ? reason.left(130) : reason;
    const QString format = openErrorFormat();
    auto extra = [&](const QString& r) { return r.isEmpty() ? QString() : stringWithFormat(", %@ ...", r); };
    auto alert = VMRAlert::alertWithMessageText(mainBundleString("Error opening settings"), mainBundleString("Quit"),
                                                mainBundleString("Send to Support"), QString(),
                                                stringWithFormat(format, error.localizedDescription(), extra(shortReason)));
    if (alert->runModal() != VMRAlert::kAlertAlternateReturn)
        return false;
    NSWorkspaceVMRAdditions::prepareEmail(QStringLiteral("Error starting Glimtra HD"),
                                          stringWithFormat(format, error.localizedDescription(), extra(reason)));
    return true;
}

// Tries the backups by really opening them, so lastOpenError_ may afterwards concern a backup and
// not the store itself.
QUrl Model::tryToDowngradeToOlderDatafile(const QUrl& storeURL)
{
    IncrementalUpgrader upgrader(modelName_);
    const QStringList backups = upgrader.findBackupDatafiles(storeURL);
    if (backups.isEmpty()) {
        VMR_LOG_INFO(Shared, "No previous versions of %@ exist. Can't downgrade.", storeURL.toLocalFile());
        return {};
    }
    VMR_LOG_INFO(Shared, "Attempting to downgrade to one of %@", backups);
    // The list runs from newest to oldest, so the first backup that opens loses the least data.
    for (const QString& backup : backups) {
        const QUrl url = QUrl::fromLocalFile(backup);
        if (setupPersistentStoreWithLatestModel(url)) {
            // This coordinator holds the store under the backup's path. The caller renames that
            // file, so it must start with a new coordinator on the final path.
            coordinator_.reset();
            return url;
        }
        VMR_LOG_ERROR(Shared, "Cannot open datafile %@ using current model", QFileInfo(backup).fileName());
    }
    return {};
}

// Drops the coordinator even when fixing is not allowed, since the earlier attempts may have left
// one behind. After false, the caller goes on to failTryToReset(), which makes its own.
bool Model::tryToAutomatciallyFix()
{
    coordinator_.reset();
    if (!allowAutomaticFixing_)
        return false;
    VMRError error;
    auto model = ObjectModel::fromModelFolder(IncrementalUpgrader::pathToModelFiles(modelName_), &error);
    if (!model) {
        VMR_LOG_ERROR(Shared, "Cannot load the models of %@ for an automatic fix: %@", modelName_, error);
        return false;
    }
    // Replaces the cached model so that managedObjectModel() and the coordinator agree. It stays
    // replaced if opening the store then fails.
    model_ = model;
    coordinator_ = std::make_shared<StoreCoordinator>(model_);
    // The opposite of the normal open: migration is on and the version check is off, so a store
    // that no single model version matches still gets a chance.
    const QVariantMap options{{kMigratePersistentStoresAutomaticallyOption, true},
                              {kIgnorePersistentStoreVersioningOption, true}};
    XmlStore* store = coordinator_->addStore(urlForStoreName().toLocalFile(), options, &error);
    if (!store) {
        VMR_LOG_ERROR(Shared, "The automatic fix of %@ failed: %@", storeName_, error);
        return false;
    }
    // Success may be partial: what the store dropped while opening is only logged, and the result
    // is still true.
    if (!store->droppedOnOpen().isEmpty())
        VMR_LOG_WARN(Shared, "The automatic fix of %@ left out %@", storeName_, store->droppedOnOpen());
    return true;
}

void Model::failTryToReset(const QString& message)
{
    // The settings and the recordings each have a store: the user is told which file it is.
    const QString storePath = urlForStoreName().toLocalFile();
    // The text is built in two steps: message and path form one block here, which then fills the
    // %@ of the revert question below.
    const QString named = stringWithFormat(mainBundleString("%@\r\n\r\nThe file: %@ (on a revert it goes to the Trash)."), message,
                                           storePath);
    auto alert = VMRAlert::alertWithMessageText(
        mainBundleString("Settings update failed"), mainBundleString("Revert to Defaults"), mainBundleString("Terminate"),
        QString(), stringWithFormat(mainBundleString("%@\r\n\r\nWould you like to revert to defaults?"), named));
    // Only a click reverts: closing the alert, and a quit while it is up, leave the file alone.
    alert->setDismissButton(1);
    if (alert->runModal() == VMRAlert::kAlertAlternateReturn) {
        NSApplicationAdditions::terminateForFailure(this);
        return;
    }
    // The reset starts on a fresh coordinator, because the current one may be null or left over
    // from a failed attempt.
    coordinator_ = std::make_shared<StoreCoordinator>(managedObjectModel());
    const QUrl url = urlForStoreName();
    const QString path = url.toLocalFile();
    // The old settings go to the Trash, where the user can still get them back; where the Trash
    // cannot take them, they are kept beside the new file.
    if (QFileInfo::exists(path) && !NSFileManagerNameForTempFile::moveFileToTrash(path)) {
        const QString aside = asidePath(path);
        VMR_LOG_ERROR(Shared, "Unable to move %@ to the Trash: keeping it as %@", path, aside);
        QFile::rename(path, aside);
    }
    // With the old file out of the way, opening the same path starts an empty store. If even that
    // fails, no further recovery is left.
    if (!setupPersistentStoreWithLatestModel(url)) {
        auto failed = VMRAlert::alertWithMessageText(
            mainBundleString("Settings reset failed"), mainBundleString("Terminate"), QString(), QString(),
            mainBundleString("We were unable to reset the data file to its defaults. Please contact support."));
        failed->runModal();
        NSApplicationAdditions::terminateForFailure(this);
    }
}

// The first call decides the outcome and later calls return coordinator_ as it stands. A
// coordinator set before the first call is therefore replaced by the opening.
std::shared_ptr<StoreCoordinator> Model::persistentStoreCoordinator()
{
    if (openAttempted_)
        return coordinator_;
    // Set before any work, so that a call arriving during the opening, for instance while an alert
    // is up, does not start a second recovery on the same file.
    openAttempted_ = true;

    const QString folder = applicationSupportFolder();
    if (const QString why = whyFolderTakesNoFile(folder); !why.isEmpty()) {
        // Not a damaged store: nothing there could be saved, nor a store reset. The user is told
        // which folder, and the application ends before anything is lost.
        VMR_LOG_ERROR(Shared, "The folder %@ of %@ cannot be written: %@", folder, storeName_, why);
        // exchange() returns the former value: the first model to get here sees false and shows
        // the alert, while another one skips it and just returns null.
        if (!unwritableFolderTold.exchange(true)) {
            VMRAlert::alertWithMessageText(
                mainBundleString("The settings folder cannot be written"), mainBundleString("Quit"), QString(), QString(),
                stringWithFormat(mainBundleString("Glimtra HD keeps its settings and recordings in the folder %@, and it cannot write "
                                                  "there: %@.\r\n\r\nMake the folder writable (or free its disk), then start Glimtra HD "
                                                  "again. The application will terminate."),
                                 folder, why))
                ->runModal();
            NSApplicationAdditions::terminateForFailure(this);
        }
        coordinator_.reset();
        return nullptr;
    }

    const QUrl url = urlForStoreName();
    coordinator_ = std::make_shared<StoreCoordinator>(managedObjectModel());
    IncrementalUpgrader upgrader(modelName_);
    // Must come before the first open: opening a missing path would start an empty store and hide
    // the backup that holds the user's data.
    upgrader.restoreMissingStore(url);
    if (setupPersistentStoreWithLatestModel(url))
        return coordinator_;
    VMR_LOG_ERROR(Shared, "Cannot load model %@ at %@. Attempting upgrade using: %@", modelName_, url.toString(),
                  upgrader.modelPaths());
    try {
        // Each round tests the file and then moves it one version on. With a store at version 2
        // and a newest model 4, the test fails, 2 becomes 3, it fails again, 3 becomes 4, and the
        // third test opens it. A dead end leaves the loop through the upgrader's exception.
        while (!setupPersistentStoreWithLatestModel(url))
            upgrader.upgradeOneVersion(url);
        return coordinator_;
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Shared, "%@", e);
    }

    const QUrl backup = tryToDowngradeToOlderDatafile(url);
    if (backup.isEmpty()) {
        // With no usable backup, the fix by name comes before the question to the user, because it
        // can still keep data that a reset would give up.
        if (tryToAutomatciallyFix())
            return coordinator_;
        failTryToReset(frameworkString("failedUpdate", "The settings file could not be loaded"));
        return coordinator_;
    }

    VMR_LOG_INFO(Shared, "Previous version %@ exists. Going to use this", QFileInfo(backup.toLocalFile()).fileName());
    const QString storePath = url.toLocalFile();
    const QString backupPath = backup.toLocalFile();
    // Both flags lead to the reset below. aborted also skips the exchange of files, so that the
    // backup stays where it is when the current store could not be moved.
    bool failAndReset = false;
    bool aborted = false;
    if (QFileInfo::exists(storePath)) {
        // Kept, not removed: the file the backup replaces may hold the user's newest settings.
        const QString aside = asidePath(storePath);
        VMR_LOG_INFO(Shared, "Moving %@ aside to %@...", storePath, aside);
        QFile current(storePath);
        if (!current.rename(aside)) {
            VMR_LOG_ERROR(Shared, "Aborting update. Error moving existing file %@ aside, %@", storePath,
                          current.errorString());
            aborted = true;
        }
    }
    if (!aborted) {
        QFile file(backupPath);
        // QFile::rename() does not overwrite an existing file, so the backup can take the store's
        // name only after the current file has been moved aside.
        if (!file.rename(storePath)) {
            VMR_LOG_ERROR(Shared, "Coulnd't move %@ to %@. Error %@. Failing", backupPath, storePath, file.errorString());
            failAndReset = true;
        }
        coordinator_ = std::make_shared<StoreCoordinator>(managedObjectModel());
        if (!setupPersistentStoreWithLatestModel(url)) {
            VMR_LOG_ERROR(Shared, "Moved datafiles %@ to %@, but cannot initialize with it!",
                          QFileInfo(backupPath).fileName(), storeName_);
            failAndReset = true;
        } else if (!failAndReset) {
            // A successful open is not enough: after a failed rename the path may hold a new empty
            // store and not the backup, so failAndReset must be false as well.
            return coordinator_;
        }
    }
    VMR_LOG_ERROR(Shared, "failAndReset set to true. Aborting and attempting reset");
    failTryToReset(frameworkString("failedDowngrade", "Unable to load the settings. This might be because the settings "
                                                      "have become unusable due to a recent update or beta release"));
    return coordinator_;
}
