// Resuming an interrupted recording: the rebuild of the frames its movie lacks from the disk
// stage, its progress, and what becomes of the files when the rebuild fails.

#include "Recording.h"
#include "ResumeErrorDetailController.h"

#include "CapturePipelineController.h"
#include "DBStateStore.h"
#include "Log.h"
#include "NSFileManager+NameForTempFile.h"
#include "NSManagedObjectContext+Additions.h"
#include "ObjectContext.h"
#include "QTTimeAsDuration.h"
#include "StandardPaths.h"
#include "Threads.h"
#include "VMRAlert.h"
#include "VMRMovie.h"
#include "LocalizedText.h"
#include "MovieFile.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace {

// Joins a bulk file to its movie by name alone: the movie's path plus this suffix is the bulk
// file's path. companionSuffixes() and movieFileForBulkFile() both rely on it, so they must keep
// sharing this one constant.
const QString kBulkSuffix = QStringLiteral("-bulk");

// How far the movie plays, in its time scale: to its last picture, or to the end of its sound
// where that goes further (a take cut off before its picture was written keeps its sound).
int64_t keptLength(VMRMovie& movie)
{
    // Clamped at zero, so a movie without a usable picture time counts as empty unless its sound
    // adds length.
    int64_t last = std::max<int64_t>(0, movie.lastVideoFrameTime());
    // Sound tracks without samples are passed over, so an empty track's duration can't make the
    // movie look recoverable. With the last picture at 600 and a filled sound track of 900, the
    // result is 900.
    for (Track* track : movie.movie()->tracks())
        if (track->mediaType() == MediaType::Sound && track->media() && track->media()->sampleCount() > 0)
            last = std::max(last, track->duration());
    return last;
}

// The keep-movie choice of the failure alert: it names how much of the movie can be kept, or
// says that the movie is damaged.
QString keepMovieTitle(bool recoverable, const std::shared_ptr<VMRMovie>& movie)
{
    // Reading the length may throw; the error is logged and control falls through to the damaged
    // wording, so the alert still gets its fourth button.
    if (recoverable && movie) {
        try {
            const QTTime last{keptLength(*movie), movie->timeScale(), 0};
            return stringWithFormat(textIn("Recording", "When deleting, keep the partial recording, %@"),
                                    QTTimeAsDuration::formatQTTimeAsHMS(last, true));
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Cannot read the recoverable length of %@: %@", movie->pathToMovie(), e.description());
        }
    }
    return textIn("Recording", "Keep damaged movie file");
}

} // namespace

float Recording::resumeProgressFor(int32_t first, int32_t last, int32_t current)
{
    // Equal bounds would divide by zero, and a current frame of 0 would give a negative fraction
    // when first is above 0. Otherwise, frames 100 to 300 with 150 reached give 50 / 200 = 0.25.
    if (first == last || current == 0)
        return 0;
    return float(current - first) / float(last - first);
}

float Recording::resumeProgress() const
{
    // While resuming, the fraction is computed live from the pipeline's counters. Afterwards the
    // stored value answers, which startLoadingFramesFromBulk() sets before it clears the resuming
    // flag.
    if (const auto pipeline = videoCapture(); pipeline && resuming())
        return resumeProgressFor(pipeline->firstResumeFrame(), pipeline->lastResumeFrame(), pipeline->currentResumeFrame());
    return resumeProgress_.load();
}

void Recording::resumeCompressionUsingBulkFile(const QString& bulkPath, const std::shared_ptr<DBStateStore>& db)
{
    // The pipeline is started before any frame is loaded. A failed save below is only logged and
    // doesn't hold up the rebuild.
    if (const auto pipeline = videoCapture())
        pipeline->start();
    VMRError error;
    if (!NSManagedObjectContextAdditions::lockedSave(managedObjectContext(), &error))
        VMR_LOG_ERROR(Application, "Error saving the resumed recording: %@", error.description());
    startLoadingFramesFromBulk(bulkPath, db);
}

void Recording::startLoadingFramesFromBulk(const QString& bulkPath, const std::shared_ptr<DBStateStore>& db)
{
    const auto pipeline = videoCapture();
    try {
        // Thrown inside the try so that a missing pipeline reaches the same alert as a failed
        // rebuild; this is why the handler tests the pipeline again.
        if (!pipeline)
            throw VMRException(QStringLiteral("Recording"), QStringLiteral("There is no pipeline to resume the recording with"));
        // A missing bulk file isn't an error: there is nothing to rebuild, so the pipeline is
        // simply stopped and the resume ends normally.
        if (QFileInfo::exists(bulkPath)) {
            pipeline->reconstructFramesFromDB(bulkPath, db);
            if (db)
                tellFramesLeftOut(db->framesSkippedByLastReconstruction(), db->framesDamagedInLastReconstruction());
        }
        pipeline->stop();
        setResumeProgress(resumeProgressFor(pipeline->firstResumeFrame(), pipeline->lastResumeFrame(), pipeline->currentResumeFrame()));
    } catch (const VMRException& e) {
        // The files must outlast the abort here, because the alert that follows lets the user
        // choose what becomes of them.
        if (pipeline)
            pipeline->abortButKeepFiles();
        // Both strings are copied into the closure for the main thread. The movie path is empty if
        // the bulk path lacks its suffix, and then relatedFiles() finds nothing to move.
        const QString reason = e.reason();
        const QString movieFile = movieFileForBulkFile(bulkPath);
        // resuming stays set until the user has answered.
        performOnMainThread([this, reason, movieFile] { showResumeError(reason, movieFile); }, true);
    }
    setResuming(false);
}

void Recording::tellFramesLeftOut(int skipped, int damaged) const
{
    // The damaged count is part of the skipped count: 5 skipped with 5 damaged takes the first
    // wording, 5 with 2 the second, which gives both numbers.
    if (skipped <= 0)
        return;
    // Falls back to the current file name as long as no final name is set.
    const QString name = QFileInfo(finalName().isEmpty() ? filename() : finalName()).fileName();
    const QString why =
        damaged == skipped
            ? stringWithFormat(textIn("Recording", "%d of the frames stored on disk could not be rebuilt, as their pictures are damaged; "
                                                   "the movie leaves them out."),
                               skipped)
            : stringWithFormat(textIn("Recording", "%d of the frames stored on disk could not be rebuilt (%d of them as their pictures "
                                                   "are damaged); the movie leaves them out."),
                               skipped, damaged);
    VMR_LOG_WARN(Application, "Recording %@ is recovered only in part: %@", name, why);
    // Told without waiting: the rebuild goes on while the notice is up.
    performOnMainThread(
        [name, why] {
            VMRAlert::alertWithMessageText(stringWithFormat(textIn("Recording", "%@ was recovered only in part"), name),
                                           textIn("Recording", "OK"), QString(), QString(), why)
                ->runModal();
        },
        false);
}

// Runs the failure to its end: asks the user through the overload below, which moves the files,
// then winds down the pipeline according to the answer and deletes this recording from its
// context. The deletion follows every answer, even the one that leaves the files alone.
void Recording::showResumeError(const QString& reason, const QString& movieFile)
{
    const auto m = movie();
    bool recoverable = false;
    if (m) {
        try {
            recoverable = keptLength(*m) > 0;
        } catch (const VMRException&) {
            // A movie whose length can't be read is offered as damaged rather than stopping the
            // alert.
            recoverable = false;
        }
    }
    const int outcome = showResumeError(reason, movieFile, recoverable, m);
    const auto pipeline = videoCapture();
    // Only the two Trash answers abort outright. After the others the files still matter, and the
    // pipeline is just stopped below.
    if (pipeline && (outcome == kResumeErrorTrashed || outcome == kResumeErrorTrashedKeptMovie))
        pipeline->abort();
    if (outcome == kResumeErrorTrashedKeptMovie) {
        try {
            // The movie's storage is closed before the file is moved to its final name.
            if (m)
                m->closeMovieStorage();
            moveMovieToItsFinalLocation();
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "The kept movie could not be moved to its final name: %@", e.description());
        }
    }
    if (pipeline)
        pipeline->stop();
    setResuming(false);
    ObjectContext* context = managedObjectContext();
    if (!context)
        return;
    // The lock is held over both the deletion and the processing of the pending change.
    ObjectContext::Locker lock(context);
    context->deleteObject(this);
    context->processPendingChanges();
}

// Shows the alert and carries out the file moves, returning which choice was made. The closure
// captures by reference, which holds only because it runs either directly or through a call that
// waits; without the wait, outcome and the arguments could be gone.
int Recording::showResumeError(const QString& reason, const QString& movieFile, bool haveRecoverableMovie,
                               const std::shared_ptr<VMRMovie>& movie)
{
    int outcome = kResumeErrorLeftAlone;
    auto run = [&] {
        VMR_LOG_ERROR(Application, "Recovery didn't work out for %@, %@", movieFile, reason);
        VMRAlert alert;
        alert.setMessageText(textIn("Recording", "Movie recovery failed"));
        alert.setInformativeText(textIn("Recording", "An error occurred while reconstructing the movie.\r\nWhat would you like to do?") +
                                 QStringLiteral("\r\n\r\n") +
                                 stringWithFormat(textIn("Recording", "Error: %@\r\n\r\nWhile trying to reconstruct from movie %@"), reason, movieFile));
        // The error in the detail view under a disclosure (widgets need the GUI application).
        // Its keep-movie check box is offered as a button of its own, the Trash choice that
        // spares the movie, so the view leaves it out.
        std::optional<ResumeErrorDetailController> details;
        // Declared outside the condition so that the controller, and with it the view, lives until
        // the alert has closed.
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
            details.emplace();
            details->setError(reason);
            details->setupCheckboxWithMovie(haveRecoverableMovie ? movie.get() : nullptr);
            details->setOffersKeepingTheMovie(false);
            alert.setAccessoryView(details->view());
        }
        const QString keepTitle = keepMovieTitle(haveRecoverableMovie, movie);
        alert.addButtonWithTitle(textIn("Recording", "Do nothing"));
        alert.addButtonWithTitle(textIn("Recording", "Move movie/temp to Trash"));
        alert.addButtonWithTitle(textIn("Recording", "Move to safe location"));
        alert.addButtonWithTitle(keepTitle);
        // Turns the answer into a zero-based index in the order the buttons were added: "Move to
        // safe location", added third, gives 2. Reordering the buttons means changing the tests
        // below; 0 falls through both and touches nothing.
        const int answer = alert.runModal() - VMRAlert::kAlertFirstButtonReturn;
        if (answer == 1 || answer == 3) {
            QStringList files = relatedFiles(movieFile);
            outcome = kResumeErrorTrashed;
            if (answer == 3) {
                // Only the movie itself is spared; its database and bulk companions still go to
                // the Trash.
                files.removeAll(movieFile);
                outcome = kResumeErrorTrashedKeptMovie;
            }
            for (const QString& f : files)
                if (QFileInfo::exists(f) && !NSFileManagerNameForTempFile::moveFileToTrash(f))
                    VMR_LOG_ERROR(Application, "Could not move %@ to the Trash", f);
        } else if (answer == 2) {
            // Set before the moves, so the outcome records the user's choice and not whether each
            // file arrived; failures are logged and the loop goes on.
            outcome = kResumeErrorSafety;
            const QString safety = safetyFolder();
            NSFileManagerNameForTempFile::ensureDirectoryExists(safety);
            for (const QString& f : relatedFiles(movieFile)) {
                VMRError error;
                // File names are kept, so the companions still match their movie by name in the
                // new folder. An empty result means failure.
                if (moveOrCopyMovie(f, safety + u'/' + QFileInfo(f).fileName(), &error).isEmpty())
                    VMR_LOG_ERROR(Application, "%@", error.localizedDescription());
            }
        }
    };
    if (isMainThread())
        run();
    else
        performOnMainThread(run, true);
    return outcome;
}

// Lists the movie, through the empty suffix, and those companions that are present. Symbolic links
// are tested separately because exists() follows a link and reports false when its target is gone.
QStringList Recording::relatedFiles(const QString& moviePath)
{
    QStringList files;
    // With an empty path the bare suffixes would be looked up as file names in the working
    // directory.
    if (moviePath.isEmpty())
        return files;
    // The database's journal and log go with it: apart, a half-written transaction could not be
    // rolled back, nor the frames committed to the log since its last checkpoint found.
    for (const QString& suffix : QStringList{QString()} + companionSuffixes())
        if (const QString f = moviePath + suffix; QFileInfo(f).exists() || QFileInfo(f).isSymLink())
            files.append(f);
    return files;
}

QStringList Recording::companionSuffixes()
{
    return {QStringLiteral("-db"), QStringLiteral("-db-journal"), QStringLiteral("-db-wal"), QStringLiteral("-db-shm"), kBulkSuffix};
}

QString Recording::movieFileForBulkFile(const QString& bulkPath)
{
    // Turns "take.mov-bulk" into "take.mov". A path that is nothing but the suffix is refused too,
    // as no movie name would remain.
    if (!bulkPath.endsWith(kBulkSuffix) || bulkPath.size() == kBulkSuffix.size())
        return {};
    return bulkPath.left(bulkPath.size() - kBulkSuffix.size());
}

// Callers must tell two failures apart: a path without the bulk suffix throws, while a well-formed
// one whose movie is missing returns null.
std::shared_ptr<VMRMovie> Recording::canOpenMovieForBulkFile(const QString& bulkPath)
{
    const QString moviePath = movieFileForBulkFile(bulkPath);
    if (moviePath.isEmpty())
        throw VMRException(QStringLiteral("Recording"), QStringLiteral("Can't extract movie name from bulk file, it doesn't end in '-bulk'"));
    if (!QFileInfo::exists(moviePath)) {
        VMR_LOG_ERROR(Application, "Movie %@ doesn't exist - can't open movie related to bulk file %@", moviePath, bulkPath);
        return nullptr;
    }
    return std::shared_ptr<VMRMovie>(VMRMovie::openMovieForReadWrite(moviePath));
}

QString Recording::safetyFolder()
{
    // Only builds the path; showResumeError() makes sure the folder exists before moving files
    // into it.
    return StandardPaths::moviesDirectory() + QStringLiteral("/Glimtra HD/Safety");
}
