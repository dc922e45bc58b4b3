/*
 * Runs the work on a list of Recording objects fetched from an ObjectContext. A repeating timer
 * shows each recording's progress on its tile, completes those whose compressor has finished and
 * retries a failed save, while the menu methods act on the selection or on the whole list. The
 * list is fetched anew for each use rather than cached, and the stored selection is filtered
 * against that fetch before it is acted on. Alerts, clipboard and tiles are reached through
 * replaceable hooks. The timer starts in awakeFromNib, and the destructor waits for the resume
 * threads before it takes anything apart.
 */
#include "RecordingsController.h"

#include "AlertPresenter.h"
#include "Device.h"
#include "Log.h"
#include "MovieFile.h"
#include "NSObject+Additions.h"
#include "NotificationCenter.h"
#include "ObjectContext.h"
#include "OperationQueue.h"
#include "ProgressController.h"
#include "QTMovie+VMRLeopardAdditions.h"
#include "Recording.h"
#include "RecordingsBarServices.h"
#include "UploadJob.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "LocalizedText.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

// While this default reads true the mixdown question is asked. Ticking the suppression box and
// continuing stores false.
const QString kShowAudioMuxingWarning = QStringLiteral("showAudioMuxingWarning");

} // namespace

RecordingsController::RecordingsController(ObjectContext* context) : RecordingsController(context, Hooks()) {}

// Fills in the three hooks that are called without a test elsewhere. The doneBar and tileFor hooks
// may stay empty, so their callers check them first.
RecordingsController::RecordingsController(ObjectContext* context, Hooks hooks) : context_(context), hooks_(std::move(hooks))
{
    Recording::registerClasses();
    if (!hooks_.setPasteboardString)
        hooks_.setPasteboardString = [](const QString& text) {
            if (QClipboard* clipboard = QGuiApplication::clipboard())
                clipboard->setText(text);
        };
    // The default feedback goes to the log, where the display duration has no meaning and is
    // ignored.
    if (!hooks_.userFeedback)
        hooks_.userFeedback = [](const QString& text, double) { VMR_LOG_INFO(Application, "%@", text); };
    if (!hooks_.confirm)
        hooks_.confirm = [](const QString& message, const QString& informative, const QString& suppression, bool* suppress) {
            AlertRequest request;
            request.messageText = message;
            request.informativeText = informative;
            // The order matters: Continue is button 0, and button 0 is what counts as consent
            // below.
            request.buttons = {text("Continue"), text("Cancel")};
            request.suppressionTitle = suppression;
            const AlertResponse response = AlertPresenter::current().runModal(request);
            // Ticked and cancelled asks again next time: only a mixdown the user let run is "always".
            *suppress = response.button == 0 && response.suppressed;
            return response.button == 0;
        };
}

RecordingsController::~RecordingsController()
{
    // The resume threads call back into this controller.
    waitForResumes();
    setMainWindow(nullptr, nullptr);
    // An id of 0 means that no observer was registered, so there is nothing to remove.
    if (syncSettingObserver_ != 0)
        UserDefaults::standard().removeObserver(syncSettingObserver_);
    if (listChangeObserver_ != 0)
        NotificationCenter::defaultCenter().removeObserver(listChangeObserver_);
}

void RecordingsController::awakeFromNib()
{
    selection_.clear();
    progressTimer_ = std::make_unique<QTimer>();
    progressTimer_->setInterval(kProgressIntervalMs);
    // The connection lives as long as the timer, which this controller owns, so the captured
    // pointer needs no further guard here.
    QObject::connect(progressTimer_.get(), &QTimer::timeout, [this] {
        // Qt does not support exceptions that leave a slot, so they are logged here and the next
        // tick tries again.
        try {
            updateCompressionProgress();
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "%@", QString::fromUtf8(e.what()));
        }
    });
    progressTimer_->start();
    // Leftovers of a recording that a crash interrupted are looked for once the start-up has
    // settled.
    std::weak_ptr<int> alive = alive_;
    // This single shot is not owned by the controller and can fire after it is gone. The weak
    // pointer then no longer locks, and the callback returns before it touches any member.
    QTimer::singleShot(kResumeSearchDelayMs, [this, alive] {
        if (!alive.lock())
            return;
        redoInterruptedMixdowns();
        checkForResumableMovies();
    });
}

// ---------------------------------------------------------------------------------------------
// The list and the selection

QList<Recording*> RecordingsController::copyOfArrangedObjects() const
{
    if (!context_)
        return {};
    FetchRequest request;
    request.entityName = QStringLiteral("Recording");
    QList<Recording*> out;
    // Objects of another class are skipped by the cast instead of ending up as null entries.
    for (ManagedObject* o : context_->fetch(request))
        if (auto* r = dynamic_cast<Recording*>(o))
            out.append(r);
    // Oldest first; the creation dates are read once for the sort.
    QList<std::pair<QDateTime, Recording*>> dated;
    for (Recording* r : out)
        dated.append({r->creationDate(), r});
    // The stable sort keeps recordings with equal dates in the order the fetch gave them.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.clear();
    for (const auto& d : dated)
        out.append(d.second);
    return out;
}

// Drops selected recordings that the context no longer returns. The test compares pointers only,
// so a stale one is not dereferenced. The result keeps the order of the selection, not of the
// dates: a selection of C, X, A with X gone gives C, A.
QList<Recording*> RecordingsController::copyOfSelectedObjects() const
{
    const QList<Recording*> all = copyOfArrangedObjects();
    QList<Recording*> out;
    for (Recording* r : selection_)
        if (all.contains(r))
            out.append(r);
    return out;
}

void RecordingsController::setSelectedObjects(const QList<Recording*>& selection)
{
    selection_ = selection;
    // The key is computed from the selection, so its observers have to be told by hand; they read
    // the new value through valueForKey.
    NSObjectAdditions::changedValueForKey(*this, QStringLiteral("selectionIncludesWeblinks"));
}

// An empty selection stands for the whole list. This also applies when everything that was
// selected has since left the context.
QList<Recording*> RecordingsController::getRecordingsToMixdown() const
{
    const QList<Recording*> selected = copyOfSelectedObjects();
    return selected.isEmpty() ? copyOfArrangedObjects() : selected;
}

void RecordingsController::selectLastRecording()
{
    if (hooks_.doneBar)
        hooks_.doneBar->selectLastRecording();
}

// ---------------------------------------------------------------------------------------------
// Work in progress

bool RecordingsController::workGoingOn() const
{
    // A compressor that has finished does not count as work by itself, but an upload, a muxer or a
    // resume on the same recording still does.
    for (Recording* r : copyOfArrangedObjects()) {
        if (r->hasCompressorStage() && !r->hasCompressorAndHasFinished())
            return true;
        if (r->hasUploaderStage() || r->hasMuxerStage() || r->resuming())
            return true;
    }
    return false;
}

// Acts on compressors only; uploads and muxers carry on while the compression is paused.
void RecordingsController::pauseExistingWork()
{
    for (Recording* r : copyOfArrangedObjects())
        if (r->hasCompressorStage())
            r->pauseCompressor();
}

void RecordingsController::resumeExistingWork()
{
    for (Recording* r : copyOfArrangedObjects())
        if (r->hasCompressorStage())
            r->resumeCompressor();
}

// Stops the same two stages that enable the abort menu item, over the whole list and regardless of
// the selection. One recording can have both, so each is tested separately.
void RecordingsController::abortExistingWork()
{
    for (Recording* r : copyOfArrangedObjects()) {
        if (r->hasCompressorStage())
            r->abortCompressionStage();
        if (r->hasUploaderStage())
            if (const auto job = r->uploader())
                job->cancel();
    }
}

// Returns null when the list is empty or every recording is busy. Of several idle recordings with
// equal dates, the one latest in the list is returned.
Recording* RecordingsController::latestCompletedRecordingByDate() const
{
    QList<Recording*> idle;
    for (Recording* r : copyOfArrangedObjects())
        if (!r->isPerformingWork())
            idle.append(r);
    if (idle.isEmpty())
        return nullptr;
    std::stable_sort(idle.begin(), idle.end(), [](Recording* a, Recording* b) { return a->compareByCreationDate(b) < 0; });
    return idle.last();
}

// ---------------------------------------------------------------------------------------------
// Recordings menu

bool RecordingsController::selectionIncludesWeblinks() const
{
    for (Recording* r : copyOfSelectedObjects())
        if (!r->uploadURL().isEmpty())
            return true;
    return false;
}

// Tells whether the menu item with this tag is enabled. The title is written for the show-on-web
// item alone, and only if the caller passes a place for it.
bool RecordingsController::validateUserInterfaceItem(int tag, QString* title) const
{
    bool anyURL = false, anyError = false, anyThumbnailing = false, anyAbortable = false;
    for (Recording* r : getRecordingsToMixdown()) {
        anyURL = anyURL || !r->uploadURL().isEmpty();
        anyError = anyError || !r->lastErrorMessage().isEmpty();
        anyThumbnailing = anyThumbnailing || r->creatingThumbnails();
    }
    // Aborting works on the whole list, so this flag must not be limited to the selection as the
    // three above are.
    if (tag == kAbortWorkTag)
        for (Recording* r : copyOfArrangedObjects())
            anyAbortable = anyAbortable || r->hasCompressorStage() || r->hasUploaderStage();
    switch (tag) {
    case kShowOnWebTag:
        if (title) {
            *title = text("Open in browser");
            // The two flags can come from different recordings: one with a link and another with
            // an error together give the combined title.
            if (anyURL && anyError)
                *title = text("Open in browser, and show upload errors");
            else if (anyError)
                *title = text("Show upload errors");
        }
        return anyURL || anyError;
    case kCopyLinkTag:
        return selectionIncludesWeblinks();
    case kMovieActionTag:
        return !anyThumbnailing;
    case kAbortWorkTag:
        return anyAbortable;
    default:
        return true;
    }
}

void RecordingsController::showOnWebOrShowErrors()
{
    for (Recording* r : copyOfSelectedObjects())
        r->showOnWebOrShowError();
}

void RecordingsController::copyLinkToClipboard() { copyLinksOf(copyOfSelectedObjects()); }

void RecordingsController::setUserFeedback(std::function<void(const QString&, double)> feedback)
{
    // An empty function is ignored, because copyLinksOf calls the hook without testing it.
    if (feedback)
        hooks_.userFeedback = std::move(feedback);
}

void RecordingsController::copyLinksOf(const QList<Recording*>& recordings)
{
    QStringList links;
    for (Recording* r : recordings) {
        // A recording with an error is left out even if it has a link.
        if (!r->lastErrorMessage().isEmpty() || r->uploadURL().isEmpty())
            continue;
        const QUrl url(r->uploadURL());
        if (url.isValid())
            links.append(url.toString(QUrl::FullyEncoded));
    }
    // With no usable link the clipboard keeps what it held and no feedback is given.
    if (links.isEmpty())
        return;
    // Two links end up as one line, "first, second", and the feedback then says that 2 links were
    // copied.
    hooks_.setPasteboardString(links.join(QStringLiteral(", ")));
    const long n = long(links.size());
    hooks_.userFeedback(stringWithFormat(n == 1 ? text("%ld link copied to clipboard") : text("%ld links copied to clipboard"), n),
                        3.0);
}

void RecordingsController::mixAudioDownTo2ch()
{
    const QList<Recording*> recordings = getRecordingsToMixdown();
    if (recordings.isEmpty())
        return;
    // One question covers the whole batch and is settled before the first muxer starts, so a
    // refusal leaves every recording untouched.
    if (!checkThatWeShouldCompressSelectedRecordingsToAAC(recordings))
        return;
    for (Recording* r : recordings) {
        // A recording that is already being muxed must not get a second muxer.
        if (r->hasMuxerStage())
            continue;
        // Caught for each recording, so one that cannot start does not keep the rest from being
        // converted.
        try {
            r->startAudioMuxer();
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "%@", e.description());
        }
    }
}

// Stops at the first match. A recording whose tracks cannot be read is logged and counts as having
// no more than two channels.
bool RecordingsController::anySelectedRecordingHasOverTwoChannels(const QList<Recording*>& recordings) const
{
    for (Recording* r : recordings) {
        try {
            if (r->anyTrackHasOverTwoChannels())
                return true;
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "%@", e.description());
        }
    }
    return false;
}

// Returns true if the conversion may go ahead. The user is not asked when no recording has over
// two channels or when the warning is turned off.
bool RecordingsController::checkThatWeShouldCompressSelectedRecordingsToAAC(const QList<Recording*>& recordings)
{
    if (!anySelectedRecordingHasOverTwoChannels(recordings))
        return true;
    QString list;
    for (Recording* r : recordings) {
        // Declared outside the try block so that both the normal and the failing path can release
        // the movie while they hold the QuickTime lock.
        std::unique_ptr<MovieFile> movie;
        try {
            movie = r->nonAutoreleasedImmutableQTMovie();
            if (!list.isEmpty())
                list += QStringLiteral("\n\r");
            list += stringWithFormat("%@ - %@", QFileInfo(r->filename()).fileName(),
                                     QTMovieVMRLeopardAdditions::fullAudioSummary(movie.get()));
        } catch (...) {
            // Unwinding alone would destroy the movie without the lock, so it is released here
            // before the exception goes on to the caller.
            std::lock_guard lock(Device::generalQTLock());
            movie.reset();
            throw;
        }
        std::lock_guard lock(Device::generalQTLock());
        // The explicit reset is needed: locals are destroyed in reverse order, so at the end of
        // the scope the lock would be given up before the movie is destroyed.
        movie.reset();
    }
    if (!UserDefaults::standard().boolForKey(kShowAudioMuxingWarning))
        return true;
    bool suppress = false;
    const QString informative = stringWithFormat(
        localized("Mux warning", "The movies:\r\n\r\n%@\r\n\r\nwill be affected. Are you sure you want to continue?"), list);
    const bool go = hooks_.confirm(text("Please confirm that you want to convert the audio to a Stereo AAC mix"), informative,
                                   text("Don't ask again, always convert audio to 2ch AAC"), &suppress);
    // The setting is stored only together with consent, so a cancelled question comes back next
    // time.
    if (go && suppress)
        UserDefaults::standard().setBool(kShowAudioMuxingWarning, false);
    return go;
}

// ---------------------------------------------------------------------------------------------
// Progress and saving

void RecordingsController::updateCompressionProgress()
{
    for (Recording* r : copyOfArrangedObjects()) {
        // Without a tile the recording is still logged and completed; only the display is skipped.
        RecordingTileService* tile = hooks_.tileFor ? hooks_.tileFor(r) : nullptr;
        if (r->isPerformingWork()) {
            const float progress = r->workProgress();
            const QString text = r->progressDescription();
            const QString icon = r->workIconPath();
            if (tile)
                tile->updateProgressView(progress, text, icon);
            // Progress is a fraction, so 0.425 is logged as 42.50.
            VMR_LOG_VERBOSE(Application, "%@ is %@, %2.2f%", r->filename(), text, double(progress) * 100.0);
            if (r->hasCompressorAndHasFinished()) {
                VMR_LOG_INFO(Application, "Recording %@ is now complete", r->filename());
                try {
                    // An empty string means that the move worked. The file name is read when the
                    // callback runs, not when the work is started, so the message gives the path
                    // the recording has by then.
                    r->completeVideoRecordingInTheBackground([this, r](const QString& moveFailure) {
                        if (!moveFailure.isEmpty())
                            tellThatTheMovieStayedBehind(moveFailure, r->filename());
                    });
                } catch (const VMRException& e) {
                    VMR_LOG_ERROR(Application, "%@", e.description());
                }
            }
        } else if (tile) {
            tile->removeProgressViewIfNecessary();
        }
    }
    saveWhatFailedToSave();
}

void RecordingsController::saveWhatFailedToSave()
{
    // A save that failed (its disk full) leaves the changes in the context: they are saved again
    // every few ticks until it works, and the user is told once that the list is not on disk.
    if (!context_ || ++ticksSinceSaveTried_ < kSaveRetryTicks)
        return;
    ticksSinceSaveTried_ = 0;
    VMRError error;
    {
        // The inner scope gives the context lock back before the failure is logged and the alert
        // is prepared.
        ObjectContext::Locker lock(context_);
        // Having no changes counts as success, so a save made elsewhere in the meantime also
        // clears the flag and lets a later failure be told again.
        if (!context_->hasChanges() || context_->save(&error)) {
            if (saveFailureTold_) {
                VMR_LOG_INFO(Application, "The recordings are saved again");
                saveFailureTold_ = false;
            }
            return;
        }
    }
    VMR_LOG_ERROR(Application, "Error saving recordings: %@", error.description());
    if (saveFailureTold_)
        return;
    saveFailureTold_ = true;
    // What failed and where: "The file … could not be saved. (write failed: No space left on
    // device)" and the folder it is in.
    QString why = error.localizedDescription();
    // Reason and folder are added only when the error carries them; otherwise the plain
    // description stands alone.
    if (const QString reason = error.userInfo.value(kErrorFailureReasonKey).toString(); !reason.isEmpty())
        why += stringWithFormat(" (%@)", reason);
    if (const QString path = error.userInfo.value(kErrorFilePathKey).toString(); !path.isEmpty())
        why += stringWithFormat(text("\r\n\r\nIt is kept in the folder %@."), QFileInfo(path).absolutePath());
    // Posted to the event loop so that the modal alert does not run inside the timer tick. Only
    // the finished text is captured, so the alert does not depend on the controller still
    // existing.
    QTimer::singleShot(0, QCoreApplication::instance(), [why] {
        VMRAlert::alertWithMessageText(
            text("The list of recordings could not be saved"), text("OK"), QString(), QString(),
            stringWithFormat(text("%@\r\n\r\nYour movies are not affected. Glimtra HD keeps the list and saves it again as soon as "
                                  "its disk has room; until then, recordings made since would be missing from the list if Glimtra HD "
                                  "ended unexpectedly."),
                             why))
            ->runModal();
    });
}

void RecordingsController::tellThatTheMovieStayedBehind(const QString& reason, const QString& keptAt)
{
    // Told once the progress tick is over: the alert runs its own event loop.
    // Only a movie that is there is said to be kept: a temporary file removed with its folder
    // while it was recorded is lost when it could not be written elsewhere either.
    const bool kept = !keptAt.isEmpty() && QFileInfo(keptAt).isFile();
    QTimer::singleShot(0, QCoreApplication::instance(), [reason, keptAt, kept] {
        if (kept)
            VMRAlert::alertWithMessageText(
                text("The movie could not be put in its folder"), text("OK"), QString(), QString(),
                stringWithFormat(text("%@\r\n\r\nNothing is lost: the whole movie is kept at %@, and its recording plays it from there."),
                                 reason, keptAt))
                ->runModal();
        else
            VMRAlert::alertWithMessageText(
                text("The movie could not be saved"), text("OK"), QString(), QString(),
                stringWithFormat(text("%@\r\n\r\nThe movie could not be written to its folder, and its temporary file was "
                                      "removed while it was recorded, so the recording is lost."),
                                 reason))
                ->runModal();
    });
}

// Saves at once and reports nothing to the caller. A failure is only logged here; changes still in
// the context are picked up by the periodic retry, which also informs the user.
void RecordingsController::save()
{
    if (!context_)
        return;
    try {
        ObjectContext::Locker lock(context_);
        // Pending changes are processed under the same lock as the save, so that the save includes
        // them.
        context_->processPendingChanges();
        VMRError error;
        if (!context_->save(&error))
            VMR_LOG_ERROR(Application, "Error saving recordings: %@", error.description());
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Exception while processing pending changes, and saving: %@", QString::fromUtf8(e.what()));
    }
}

QVariant RecordingsController::valueForKey(const QString& key) const
{
    // Answers the computed key that setSelectedObjects announces; other keys go to the base class.
    if (key == QLatin1String("selectionIncludesWeblinks"))
        return selectionIncludesWeblinks();
    return Observable::valueForKey(key);
}
