// Deleting recordings from the recordings bar, with its questions, the Trash and undo, and
// keeping the list in step with the hosting library's media items. Main thread.

#include "RecordingsController.h"

#include "EventTap.h"
#include "HostingServices.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSFileManager+NameForTempFile.h"
#include "NotificationCenter.h"
#include "ObjectContext.h"
#include "Recording.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "ScreenCursor.h"
#include "UndoManager.h"
#include "UploadJob.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "LocalizedText.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

namespace {

const QString kSynchronizeRecordingsWithTandrel = QStringLiteral("synchronizeRecordingsWithTandrel");

// Sets a flag for the length of a step, also when the step raises.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    // Puts back false, not the value found before: scopes on the same flag must not nest, or the
    // inner one would end the outer one's protection early.
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

// Blocks in a modal alert until the user answers, and events go on being handled meanwhile, so
// callers should read again whatever may have changed. The answer is one of VMRAlert's return
// constants: default for the first button, alternate for the second.
int ask(const QString& message, const QString& defaultButton, const QString& alternateButton, const QString& otherButton,
        const QString& informative)
{
    return VMRAlert::alertWithMessageText(message, defaultButton, alternateButton, otherButton, informative)->runModal();
}

// Deletes the recording and saves; failures are only logged (the recording stays removed in
// memory).
void deleteFromStore(Recording* recording)
{
    // A recording without a context is in no store, so there is nothing to delete or save.
    ObjectContext* context = recording->managedObjectContext();
    if (!context)
        return;
    try {
        // Resume threads insert recordings into the same context, so the deletion and its save
        // happen under one lock. It is declared inside the try and is therefore released before
        // the handler logs.
        ObjectContext::Locker lock(context);
        context->deleteObject(recording);
        context->processPendingChanges();
        VMRError error;
        // Failure comes back in two ways, as false with the error filled in or as an exception;
        // both end in the log and neither reaches the caller.
        if (!context->save(&error))
            VMR_LOG_ERROR(Application, "Error saving recording state: %@", error.description());
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error saving state after recording: %@", QString::fromUtf8(e.what()));
    }
}

} // namespace

// Read from the defaults at each call, so a change of the setting counts from the next step on
// without a restart.
bool RecordingsController::synchronizeMedia() const
{
    return UserDefaults::standard().boolForKey(kSynchronizeRecordingsWithTandrel);
}

// Connects the controller to the library's client, trying again every half second until there is
// one. Calling it again is harmless: each observer is added only while its id is still 0.
void RecordingsController::uploaderProxyInitialized()
{
    if (!hooks_.uploaderClient) {
        VMR_LOG_ERROR(Application, "Uploader client not set. Will retry in 0.5s.");
        // The timer may fire after the controller is gone. The callback holds the token weakly and
        // checks it before it touches this; the observers below do the same.
        std::weak_ptr<int> alive = alive_;
        QTimer::singleShot(500, [this, alive] {
            if (alive.lock())
                uploaderProxyInitialized();
        });
        return;
    }
    hooks_.uploaderClient->setMediaSyncDelegate(this);
    checkForTandrelSyncAndSetUndoManager();
    if (listChangeObserver_ == 0 && context_) {
        // Recordings added or removed for any reason but the library's own change bring the
        // library in step (on the main thread: the resume threads insert recordings too).
        std::weak_ptr<int> alive = alive_;
        listChangeObserver_ = NotificationCenter::defaultCenter().addObserver(
            kObjectContextObjectsDidChangeNotification, context_,
            [this, alive](const Notification& n) {
                if (!alive.lock() || tandrelTalkingToUs_ || synchronizing_)
                    return;
                // A change that neither inserts nor deletes, such as a new name for a recording,
                // does not alter the list and needs no synchronizing.
                if (n.userInfo.value(kInsertedObjectsKey).toList().isEmpty() && n.userInfo.value(kDeletedObjectsKey).toList().isEmpty())
                    return;
                synchronizeRecordingsWithTandrel();
            },
            true);
    }
    // A switch of the setting gives the client the bar's undo manager or takes it away. It does
    // not synchronize the list by itself; that waits for the next insertion or deletion.
    if (syncSettingObserver_ == 0) {
        std::weak_ptr<int> alive = alive_;
        syncSettingObserver_ = UserDefaults::standard().addObserver(
            kSynchronizeRecordingsWithTandrel,
            [this, alive](const Observable::Change&) {
                if (alive.lock())
                    checkForTandrelSyncAndSetUndoManager();
            },
            Observable::ObserveOnMainThread);
    }
}

void RecordingsController::checkForTandrelSyncAndSetUndoManager()
{
    if (hooks_.uploaderClient)
        hooks_.uploaderClient->setUndoManager(synchronizeMedia() ? hooks_.barUndoManager : nullptr);
}

// Works in two steps: registers the readable recordings with the library while collecting their
// media items, then has the library drop unpublished items outside that collection. The order
// matters, since an item made in the first step must be in the list before the second.
void RecordingsController::synchronizeRecordingsWithTandrel()
{
    if (!synchronizeMedia() || tandrelTalkingToUs_ || synchronizing_)
        return;
    // Registering may make the library add items, and the bar recordings for them.
    FlagScope busy(synchronizing_);
    QList<std::shared_ptr<HostedMediaService>> media;
    for (Recording* r : copyOfArrangedObjects()) {
        try {
            // Reading an attribute makes a recording that is not loaded yet fetch its data. One
            // that raises is skipped, and one that is still a fault afterwards is passed over
            // below.
            if (r->isFault() && !r->isDeleted())
                (void)r->alias();
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Skipping a recording that cannot be read: %@", QString::fromUtf8(e.what()));
            continue;
        }
        if (r->isFault() || r->isDeleted() || r->filename().isEmpty())
            continue;
        tellTandrelRecordingAdded(r);
        // Asked for again after registering, because the item may have been made just now. A
        // recording that still has none adds nothing to the list.
        if (auto m = r->vmrMedia())
            media.append(m);
    }
    tellTandrelToRemoveAnythingOtherThan(media);
}

void RecordingsController::tellTandrelRecordingAdded(Recording* recording)
{
    if (!synchronizeMedia() || !hooks_.uploaderClient || !recording)
        return;
    // While this is up, mediaHasBeenAdded() ignores what the library reports, so the item made
    // here does not put a second recording of the same movie in the bar.
    FlagScope talking(talkingToTandrel_);
    if (recording->vmrMedia())
        return;
    const QString finalName = recording->finalName();
    // The title is the final name without folder and last suffix: "/Movies/Take 1.2.mov" gives
    // "Take 1.2". Without a final name the client gets the path alone.
    if (!finalName.isEmpty())
        hooks_.uploaderClient->newMediaObject(recording->filename(), QFileInfo(finalName).completeBaseName());
    else
        hooks_.uploaderClient->newMediaObject(recording->filename());
}

void RecordingsController::tellTandrelToRemoveAnythingOtherThan(const QList<std::shared_ptr<HostedMediaService>>& keep)
{
    if (synchronizeMedia() && hooks_.uploaderClient)
        hooks_.uploaderClient->removeUnpublishedMediaNotMatching(keep);
}

Recording* RecordingsController::recordingForMediaObject(const std::shared_ptr<HostedMediaService>& media) const
{
    // Recordings without a media item answer null too, so without this check a null argument would
    // match the first of them.
    if (!media)
        return nullptr;
    for (Recording* r : copyOfArrangedObjects())
        if (r->vmrMedia() == media)
            return r;
    return nullptr;
}

// The way back from the library: an item that did not come from us gets a recording through the
// bar. A failure is logged and does not reach the library.
void RecordingsController::mediaHasBeenAdded(const std::shared_ptr<HostedMediaService>& media, bool /*duringUndoRedo*/)
{
    if (talkingToTandrel_ || !synchronizeMedia() || !media)
        return;
    try {
        if (hooks_.doneBar)
            hooks_.doneBar->stackNewRecordingForFile(media->path());
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Failed to add media %@. Error: %@", media->path(), QString::fromUtf8(e.what()));
    }
}

// The library's question before it removes an item; false refuses. Only a recording that is still
// working refuses, so an item without a recording, or synchronizing switched off, lets the removal
// go on.
bool RecordingsController::mediaWillBeRemoved(const std::shared_ptr<HostedMediaService>& media)
{
    if (!synchronizeMedia())
        return true;
    if (Recording* r = recordingForMediaObject(media); r && r->isPerformingWork()) {
        VMR_LOG_ERROR(Application, "Recording is currently working. Cannot remove it");
        return false;
    }
    return true;
}

void RecordingsController::mediaHasBeenRemoved(const std::shared_ptr<HostedMediaService>& media)
{
    if (!synchronizeMedia())
        return;
    // Stays up until the recording is deleted below, so that the list observer does not answer the
    // library's own removal with another synchronization.
    FlagScope talking(tandrelTalkingToUs_);
    Recording* r = recordingForMediaObject(media);
    // An unmarked item leaves its recording in the bar; deleteRecording() sets the mark before it
    // asks for the removal. A null item finds no recording, so the test stops before media is
    // used.
    if (!r || !media->isMarkedForRemoval())
        return;
    RecordingTileService* tile = hooks_.tileFor ? hooks_.tileFor(r) : nullptr;
    if (const auto services = RecordingServices::current(); services->imageCache)
        services->imageCache->binCacheFor(r);
    r->setCreatingThumbnails(false);
    if (tile)
        tile->recordingNowTrashed();
    // The movie file itself is the library's to keep or trash.
    deleteFromStore(r);
}

// Goes through the cases in order: no file, compressing, uploading, locked item, then the question
// about the Trash. It ends either in remove() or, for a published item, in a request to the
// library that finishes later in mediaHasBeenRemoved().
void RecordingsController::deleteRecording(Recording* recording)
{
    if (!recording)
        return;
    // Without a file there is nothing to ask about or to trash, so just the entry goes.
    if (recording->filename().isEmpty()) {
        remove(recording, false);
        return;
    }
    const QString movieName = QFileInfo(recording->filename()).fileName();
    const QString yes = text("Yes"), no = text("No");
    if (recording->hasCompressorStage()) {
        const int answer = ask(text("Stop compressing?"), yes, no, QString(),
                               stringWithFormat(text("%@ is currently finishing compressing %@, do you want to abort? This will delete the recording and cannot be undone."),
                                                NSApplicationIdentification::appNameByBundle(), movieName));
        if (answer != VMRAlert::kAlertDefaultReturn)
            return;
        // Does not return: the checks and the Trash question below still follow for the aborted
        // recording.
        recording->abortCompressionStage();
    } else if (recording->hasUploaderStage()) {
        const int answer = ask(text("Stop upload?"), yes, no, QString(),
                               stringWithFormat(text("%@ is currently uploading this movie, do you want to abort?"),
                                                NSApplicationIdentification::appNameByBundle()));
        // Either answer keeps the recording; yes just cancels the upload. The job is fetched after
        // the alert, as the upload may have ended while it was up.
        if (answer == VMRAlert::kAlertDefaultReturn)
            if (const auto job = recording->uploader())
                job->cancel();
        return;
    }
    const bool sync = synchronizeMedia();
    const std::shared_ptr<HostedMediaService> media = recording->vmrMedia();
    // The lock counts only while synchronizing; otherwise the recording is deleted without regard
    // to it.
    if (media && media->locked() && sync) {
        ask(text("Media Locked"), QString(), QString(), QString(),
            text("Media is currently locked. Please use Tandrel Publishing manager to unlock and try again."));
        return;
    }

    const uint64_t modifiers = hooks_.keyboardModifiers ? hooks_.keyboardModifiers() : ScreenCursor::pointer().modifierFlags;
    const bool published = recording->publishedViaTandrel();
    // Only what the hosting library holds as published is unpublished: a link is no proof (the
    // address an upload script gave may lie under the hosting service's own).
    const bool unpublish = sync && media && media->published();
    bool trash = true;
    // Holding Command skips the question and takes the default, the Trash. It does not skip the
    // questions about compressing and uploading above.
    if (!(modifiers & kEventFlagCommand)) {
        const QString message = stringWithFormat(localized("Delete movie msg", "Do you want move the movie \"%@\" to the trash, or keep it in its folder?"),
                                                 movieName);
        int answer = 0;
        if (unpublish)
            answer = ask(message, text("Unpublish & Move to Trash"), text("Cancel"), text("Unpublish & Keep movie"),
                         localized("Unpublish sync message",
                                   "The movie will also be unpublished.\r\n\r\nIf you want to manage your completed and published recordings independently, you can do this by disabling the 'synchronize recording' option in preferences."));
        else
            answer = ask(message, text("Move to Trash"), text("Cancel"), text("Keep movie"),
                         published && !sync ? text("Published movies will not be unpublished") : QString());
        if (answer == VMRAlert::kAlertAlternateReturn)
            return;
        // Cancel has returned already, so what is left is the first button, which trashes, or the
        // third, which keeps the file and makes this false.
        trash = answer == VMRAlert::kAlertDefaultReturn;
    }
    // Both marks must be set before the request, because mediaHasBeenRemoved() passes over an item
    // not marked for removal. Without a client the recording is removed directly below.
    if (unpublish && hooks_.uploaderClient) {
        // The recording goes when the library reports the removal.
        media->markForRemoval();
        if (trash)
            media->markForTrash();
        hooks_.uploaderClient->unpublishMediaObject(media);
        return;
    }
    // Marked before remove(), whose deletion can set off a synchronization that no longer lists
    // this item among those to keep.
    if (media)
        media->markForRemoval();
    remove(recording, trash);
}

// Takes the recording out of the bar and the store, with its file going to the Trash if the flag
// is set and staying in its folder if not. Both ways can be undone when there is an undo manager.
void RecordingsController::remove(Recording* recording, bool fromViewAndPossiblyTrash)
{
    if (!recording)
        return;
    RecordingTileService* tile = hooks_.tileFor ? hooks_.tileFor(recording) : nullptr;
    // Copied now, because the undo action needs the path long after the recording has been
    // deleted.
    const QString path = recording->filename();
    DoneBarService* bar = hooks_.doneBar;
    UndoManager* undo = hooks_.barUndoManager;
    if (!path.isEmpty()) {
        // Captures the bar's pointer and not the controller, so the bar must outlive the undo
        // actions that hold this.
        auto backInTheBar = [bar](const QString& p) {
            if (bar)
                bar->fileWasMovedBackFromTrash(p);
        };
        if (fromViewAndPossiblyTrash) {
            QString why;
            if (!NSFileManagerNameForTempFile::moveFileToTrash(path, undo, backInTheBar, &why)) {
                VMR_LOG_ERROR(Application, "Could not move %@ to the Trash: %@", path, why);
                // A movie still in its folder keeps its tile, so that it is not lost from view.
                if (QFileInfo::exists(path)) {
                    // Reached only if the file is still there. When the move failed because the
                    // file is gone, the recording is removed all the same, as its tile would stand
                    // for nothing.
                    ask(stringWithFormat(text("The movie \"%@\" could not be moved to the Trash"), QFileInfo(path).fileName()),
                        text("OK"), QString(), QString(),
                        stringWithFormat(text("%@\n\nThe movie stays in its folder and in the recordings bar."), why));
                    return;
                }
            }
        } else if (undo) {
            // The file never moved, so undoing means just telling the bar to show the path again.
            undo->registerUndo([backInTheBar, path] { backInTheBar(path); });
        }
    }
    if (const auto services = RecordingServices::current(); services->imageCache)
        services->imageCache->binCacheFor(recording);
    recording->setCreatingThumbnails(false);
    if (tile)
        tile->recordingNowTrashed();
    // Comes last: the image cache and the tile are told while the recording is still in its store.
    deleteFromStore(recording);
}
