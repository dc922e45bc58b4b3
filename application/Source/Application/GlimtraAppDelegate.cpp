#include "GlimtraAppDelegate.h"

#include "IncrementalUpgrader.h"
#include "Log.h"
#include "Logging.h"
#include "Model.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "NSManagedObjectContext+Additions.h"
#include "NotificationCenter.h"
#include "PreferencesController.h"
#include "Preset.h"
#include "Startup.h"
#include "UserPresetsController.h"
#include "VMRAlert.h"
#include "VMRUndoManager.h"
#include "XmlStore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>

namespace {
GlimtraAppDelegate* theDelegate = nullptr;

// The recordings store's model is optional: a build without it runs without the recordings bar.
bool modelExists(const QString& name) { return !IncrementalUpgrader(name).modelPaths().isEmpty(); }
} // namespace

GlimtraAppDelegate::GlimtraAppDelegate()
{
    Logging::defaultLogger();
    undoManager_ = std::make_unique<VMRUndoManager>();
    PreferencesController::initialize();
    Preset::registerClasses();
    Preset::setSharedUndoManager(undoManager_.get());
    ApplicationServices::setShared(this);
    theDelegate = this;
    NSApplicationAdditions::setTerminationHandler([this](const void*) { terminate(); });
}

GlimtraAppDelegate::~GlimtraAppDelegate()
{
    NSApplicationAdditions::setTerminationHandler({});
    if (theDelegate == this)
        theDelegate = nullptr;
    Preset::setSharedUndoManager(nullptr);
    if (ApplicationServices::shared() == this)
        ApplicationServices::setShared(nullptr);
    // The contexts go before the undo history that their objects registered with.
    recordingsModel_.reset();
    model_.reset();
}

GlimtraAppDelegate* GlimtraAppDelegate::asApplicationDelegate() { return theDelegate; }

VMRUndoManager* GlimtraAppDelegate::undoManagerFromDelegate()
{
    return theDelegate ? theDelegate->vmrUndoManager() : nullptr;
}

UndoManager* GlimtraAppDelegate::historyFromDelegate()
{
    VMRUndoManager* undo = undoManagerFromDelegate();
    return undo ? undo->undoManager() : nullptr;
}

UndoManager* GlimtraAppDelegate::windowWillReturnUndoManager(QWidget*) { return undoManager_->undoManager(); }

Model* GlimtraAppDelegate::model()
{
    if (!model_) {
        model_ = std::make_unique<Model>(QStringLiteral("DataModel"), QStringLiteral("GlimtraHD.xml"), lifecycle_);
    }
    return model_.get();
}

Model* GlimtraAppDelegate::recordingsModel()
{
    if (!recordingsModel_ && !recordingsUnavailable_) {
        if (!modelExists(QStringLiteral("Recordings"))) {
            VMR_LOG_WARN(Application, "There is no recordings model; recordings are not kept");
            recordingsUnavailable_ = true;
            return nullptr;
        }
        recordingsModel_ = std::make_unique<Model>(QStringLiteral("Recordings"), QStringLiteral("GlimtraRecordings.xml"), nullptr);
        recordingsModel_->setAllowAutomaticFixing(true);
    }
    return recordingsModel_.get();
}

bool GlimtraAppDelegate::presetsStoreReadable()
{
    // A store that exists but cannot be read at all (a folder in its place, no permission, an
    // I/O error) is not a matter of model versions: the recovery steps (backups, reset through
    // the Trash) would act on a file they cannot judge. The user is told and nothing is touched.
    const QString path = model()->urlForStoreName().toLocalFile();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    VMRError error;
    if (XmlStore::metadataForStore(path, &error) || error.code != kStoreFileReadUnknownError) {
        if (!info.isDir())
            return true;
        error = VMRError{kCocoaErrorDomain, kStoreFileReadUnknownError,
                         {{kErrorFailureReasonKey, QStringLiteral("the store is a folder")}, {kErrorFilePathKey, path}}};
    }
    if (error.userInfo.value(kErrorDescriptionKey).toString().isEmpty())
        error.userInfo.insert(kErrorDescriptionKey,
                              stringWithFormat("The settings file %@ cannot be read (%@)", path,
                                               error.userInfo.value(kErrorFailureReasonKey).toString()));
    VMR_LOG_ERROR(Application, "Error opening settings %@: %@", path, error);
    presetsStoreUnreadable_ = true;
    Model::showOpenErrorAlert(error);
    NSApplicationAdditions::terminateForFailure(this);
    return false;
}

ObjectContext* GlimtraAppDelegate::managedObjectContext()
{
    Model* m = model();
    if (!m->hasManagedObjectContext()) {
        if (presetsStoreUnreadable_ || !presetsStoreReadable())
            return nullptr;
        ObjectContext* context = m->managedObjectContext();
        if (context)
            m->setUndoEnabled(false);
        return context;
    }
    return m->managedObjectContext();
}

ObjectContext* GlimtraAppDelegate::recordingsManagedObjectContext()
{
    Model* m = recordingsModel();
    if (!m)
        return nullptr;
    const bool fresh = !m->hasManagedObjectContext();
    ObjectContext* context = nullptr;
    try {
        context = m->managedObjectContext();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "The recordings store cannot be opened: %@", e);
        recordingsUnavailable_ = true;
        return nullptr;
    }
    if (context && fresh)
        m->setUndoEnabled(false);
    return context;
}

bool GlimtraAppDelegate::saveAction()
{
    VMRError error;
    bool ok = true;
    if (ObjectContext* presets = managedObjectContext())
        ok = NSManagedObjectContextAdditions::lockedSave(presets, &error);
    if (ok && recordingsModel_ && recordingsModel_->hasManagedObjectContext())
        ok = NSManagedObjectContextAdditions::lockedSave(recordingsModel_->managedObjectContext(), &error);
    if (!ok)
        VMRAlert::alertWithError(error)->runModal();
    return ok;
}

void GlimtraAppDelegate::applicationDidFinishLaunching()
{
    if (lifecycle_)
        lifecycle_->applicationStarted();
}

bool GlimtraAppDelegate::applicationShouldHandleReopen(bool)
{
    if (controller_) {
        controller_->windowBeingShown();
        controller_->showMainWindow();
    }
    return true;
}

TerminateReply GlimtraAppDelegate::applicationShouldTerminate()
{
    TerminateReply reply = TerminateReply::Now;
    try {
        if (recordingsModel_ && recordingsModel_->hasManagedObjectContext()) {
            ObjectContext* context = recordingsModel_->managedObjectContext();
            ObjectContext::Locker lock(context);
            VMRError error;
            if (context->hasChanges() && !context->save(&error))
                VMR_LOG_ERROR(Application, "Failed to save the recordings, %@", error);
        }
        if (controller_)
            reply = controller_->initiateApplicationTermination();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error during applicationShouldTerminate:%@", e);
        reply = TerminateReply::Now;
    }
    return reply;
}

void GlimtraAppDelegate::terminate()
{
    // A second request while the questions are open (a signal during a modal alert) or while
    // the final stop runs is the same request.
    if (terminationPending_ || terminating_ || asking_)
        return;
    asking_ = true;
    earlyReply_.reset();
    const TerminateReply reply = applicationShouldTerminate();
    asking_ = false;
    switch (reply) {
    case TerminateReply::Now:
        finishTermination();
        break;
    case TerminateReply::Later:
        // A stop that answered before the request returned has given the reply already.
        if (earlyReply_) {
            if (*earlyReply_)
                finishTermination();
        } else {
            terminationPending_ = true;
        }
        break;
    case TerminateReply::Cancel:
        break;
    }
}

void GlimtraAppDelegate::terminateFromSession()
{
    if (fromSession_)
        return;
    fromSession_ = true;
    VMR_LOG_INFO(Application, "The session asks the application to quit");
    VMRAlert::dismissForQuit();
    // Open questions see the request when their alert returns, and a pending stop ends it. Else
    // the request runs once the dismissed alerts' event loops have returned to their callers.
    if (asking_ || terminationPending_ || terminating_)
        return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { terminate(); }, Qt::QueuedConnection);
}

void GlimtraAppDelegate::replyToApplicationShouldTerminate(bool shouldTerminate)
{
    if (asking_) {
        earlyReply_ = shouldTerminate;
        return;
    }
    terminationPending_ = false;
    if (shouldTerminate)
        finishTermination();
}

void GlimtraAppDelegate::finishTermination()
{
    if (terminating_)
        return;
    terminating_ = true;
    NotificationCenter::defaultCenter().postNotification({kApplicationWillTerminate, {}, {}, this});
    // Queued: a request made before the event loop runs still ends it once it does. exit(), not
    // quit(): quit() asks every window to close first and gives up when one refuses (a modal
    // alert without an escape button does).
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}
