// The user's flows on the library: adding movies, the next action, unpublishing, removing with
// or without the Trash and undoing that.

#include "VMRMediaController.h"

#include "Format.h"
#include "Log.h"
#include "MovieFile.h"
#include "RemoteOperationsController.h"
#include "Trash.h"
#include "UndoManager.h"
#include "VMRMedia.h"

#include <QFileInfo>

#include <cmath>

namespace {

// Takes the user's library actions from request to result: it filters the input, asks through
// prompts_, changes the movies array and refreshes the filtered list. Removal is the longest path:
// removeMedia sorts the items, asks once and marks them, then either starts unpublishing or calls
// handleRemoveAndMoveToTrash. That method and addMediaToMoviesArrayWithRedo are opposites, and
// each registers the other with the undo manager. The saved path on the item connects them:
// moveToTrash sets it, and undo reads it to decide whether a file must come back from the Trash.
constexpr int kNamesListed = 10;

} // namespace

// An undo manager set from outside wins; otherwise the controller creates its own on first use and
// keeps it. Callers go through this method so that grouping and registration land on the same
// manager.
UndoManager& VMRMediaController::undoManager()
{
    if (undoManager_)
        return *undoManager_;
    if (!ownUndoManager_)
        ownUndoManager_ = std::make_unique<UndoManager>();
    return *ownUndoManager_;
}

// Without prompts_ the text goes to the log as a warning, so flows can call this with no window
// present.
void VMRMediaController::notice(const QString& title, const QString& text)
{
    if (prompts_)
        prompts_->notice(title, text);
    else
        VMR_LOG_WARN(Uploader, "%@: %@", title, text);
}

// Passing false for refreshFilters lets a batch add many items and refresh the list once at its
// end. An exception from creating or adding the item passes to the caller.
std::shared_ptr<VMRMedia> VMRMediaController::addNewMedia(const QString& path, bool refreshFilters)
{
    auto media = VMRMedia::createWithPath(path);
    addMediaToMoviesArray(media);
    if (refreshFilters)
        filterMoviesByScopeAndSearch();
    return media;
}

void VMRMediaController::addNewMediaObjects(const QStringList& paths)
{
    QString duplicates;
    for (const QString& path : paths) {
        // Only what reads as a movie becomes an item; other dropped files are left alone.
        if (!QFileInfo(path).isFile() || !MovieFile::canOpen(path)) {
            VMR_LOG_INFO(Uploader, "Not a movie, not added: %@", path);
            continue;
        }
        try {
            addNewMedia(path, false);
        } catch (const VMRException& e) {
            // A duplicate is an expected outcome here: its file name is collected for one notice
            // after the loop, and the remaining paths are still tried. Exceptions with another
            // name go on to the caller.
            if (e.name() != QLatin1String("MediaAlreadyExists"))
                throw;
            duplicates += QFileInfo(path).fileName() + QLatin1Char('\n');
        }
    }
    filterMoviesByScopeAndSearch();
    if (!duplicates.isEmpty())
        notice(tr("Duplicate Media"),
               stringWithFormat(tr("The following media already exists in the manager and will not be added.\n\n%@"), duplicates));
}

// For an item that is both published and live the next action is unpublishing, which a lock blocks
// with a notice. In other states the item picks its own action. A VMRException ends up as the
// item's last error instead of reaching the caller.
void VMRMediaController::performNextAction(const std::shared_ptr<VMRMedia>& media)
{
    try {
        if (!media->published() || !media->live())
            media->performNextAction();
        else if (media->locked())
            notice(tr("Media Locked"), tr("Unable to unpublish the media since it is currently locked. Please unlock and try again."));
        else
            unpublishMedia(media);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Uploader, "Got exception: %@", e.reason());
        media->setLastError(media->constructError(e.reason()));
    }
}

// shared_from_this needs the controller to be owned by a shared_ptr; on a stack object it would
// throw.
void VMRMediaController::unpublishMedia(const std::shared_ptr<VMRMedia>& media)
{
    RemoteOperationsController::remoteOperationsController()->removeMediaFromServer(media, shared_from_this());
}

// Works in two passes. The first sorts out locked items and gathers what the question needs
// without changing an item, so a null entry throws before anything is removed. The second, after
// the user's answer, marks and removes. Passing true for trash skips the question.
void VMRMediaController::removeMedia(const QList<std::shared_ptr<VMRMedia>>& items, bool trash)
{
    QString locked, names;
    QList<std::shared_ptr<VMRMedia>> collected;
    bool somePublished = false, someMissing = false, someWithFile = false;
    for (const auto& m : items) {
        if (!m)
            throw VMRException(QStringLiteral("IncorrectMethodCalled"), QStringLiteral("Expected a VMRMedia object."));
        if (m->locked()) {
            locked += stringWithFormat("\"%@\"\n", m->title());
            continue;
        }
        collected.append(m);
        // The question lists at most ten titles and counts the rest: with 12 unlocked items, ten
        // names are followed by "(2 more movies...)".
        if (collected.size() <= kNamesListed)
            names += stringWithFormat("\"%@\"\n", m->title());
        if (m->published() && m->live())
            somePublished = true;
        if (m->missingLocalFile())
            someMissing = true;
        else
            someWithFile = true;
    }
    if (collected.size() > kNamesListed)
        names += stringWithFormat("(%d more movies...)\n", int(collected.size() - kNamesListed));

    if (!locked.isEmpty()) {
        // Every locked title was appended with a line break, so one line break means one locked
        // movie and selects the singular text.
        const bool one = locked.count(QLatin1Char('\n')) == 1;
        notice(tr("Movie Locked"),
               stringWithFormat(one ? tr("%@\nThe preceeding movie is locked and will not be removed. Please unlock it and try again.\n")
                                    : tr("%@\nThe preceeding movies are locked and will not be removed. Please unlock them and try again.\n"),
                                locked));
        if (items.size() == 1)
            return;
    }
    if (collected.isEmpty())
        return;

    if (!trash) {
        // q stays empty when the collected items are unpublished and their files are missing:
        // there is nothing to unpublish or keep, so they leave the list without a question.
        std::optional<VMRLibraryPrompts::Question> q;
        const QString hint = QStringLiteral("\n\nHint: Hold down the cmd key when deleting to do the same thing without this prompt.\n");
        if (somePublished && someMissing)
            q = VMRLibraryPrompts::Question{tr("Do you really want to Unpublish the movie?"),
                                            stringWithFormat(tr("%@\nDo you want to unpublish the movie?") + hint, names), tr("Unpublish"), {}};
        else if (somePublished)
            q = VMRLibraryPrompts::Question{
                tr("Do you really want to Unpublish & Remove the movie?"),
                stringWithFormat(tr("%@\nDo you want to unpublish and keep the movie, or unpublish and move them to the trash?") + hint, names),
                tr("Unpublish & Move to Trash"), tr("Unpublish & Keep Movie")};
        else if (someWithFile)
            q = VMRLibraryPrompts::Question{tr("Do you really want to remove the movie?"),
                                            stringWithFormat(tr("%@\nDo you want to keep the movie, or move them to the trash?") + hint, names),
                                            tr("Move to Trash"), tr("Keep Movie")};
        if (q) {
            // With no prompts_ the answer counts as Cancel, so an unconfirmed removal changes
            // nothing.
            const auto answer = prompts_ ? prompts_->ask(*q) : VMRLibraryPrompts::Cancel;
            if (answer == VMRLibraryPrompts::Cancel)
                return;
            trash = answer == VMRLibraryPrompts::Default;
        }
    }

    // Undo steps registered while the group is open belong together, so one undo can bring back
    // several movies.
    undoManager().beginUndoGrouping();
    for (const auto& m : collected) {
        try {
            // The delegate can refuse an item. It is asked before the marks are set, so a refused
            // item stays unmarked.
            if (syncDelegate_ && !syncDelegate_->mediaWillBeRemoved(m.get()))
                continue;
            // The marks must be set before the branch below, because handleRemoveAndMoveToTrash
            // reads them from the item to decide what to do.
            m->markForRemoval();
            if (trash)
                m->markForTrash();
            if (m->published() && m->live())
                unpublishMedia(m);
            else
                handleRemoveAndMoveToTrash(m);
        } catch (const VMRException& e) {
            // A failure is recorded on its own item and the loop goes on, so the other movies are
            // still handled and the undo group is closed.
            VMR_LOG_ERROR(Uploader, "Got exception: %@", e.reason());
            m->setLastError(m->constructError(e.reason()));
        }
    }
    undoManager().endUndoGrouping();
}

void VMRMediaController::handleRemoveAndMoveToTrash(const std::shared_ptr<VMRMedia>& media)
{
    std::weak_ptr<VMRMediaController> weak = weak_from_this();
    // The undo step holds the item strongly, so it survives leaving the array, but the controller
    // weakly, so the undo stack does not keep it alive.
    undoManager().registerUndo([weak, media] {
        if (auto self = weak.lock())
            self->addMediaToMoviesArrayWithRedo(media);
    });
    // An item with a missing file leaves the list even without a removal mark. One that has its
    // file and no mark stays.
    if (media->isMarkedForRemoval() || media->missingLocalFile())
        removeMediaFromMoviesArray(media);
    if (media->isMarkedForTrash() && !media->missingLocalFile())
        moveToTrash(media);
    filterMoviesByScopeAndSearch();
}

void VMRMediaController::moveToTrash(const std::shared_ptr<VMRMedia>& media)
{
    const QString path = media->path();
    // The original path is saved before the move because path() may point into the Trash
    // afterwards. If the move fails it is cleared again, which tells undo that the file never left
    // its place.
    media->setSavedPath(path);
    QString why;
    if (!Trash::moveToTrash(path, &why)) {
        VMR_LOG_ERROR(Uploader, "Unable to move %@ to the Trash: %@", path, why);
        media->setSavedPath(QString());
    }
}

// A saved path means the file went to the Trash and must be restored first; an empty one means it
// was left in place and has to exist still. If neither holds, the user gets a notice, the item
// stays out of the list and no opposite step is registered.
void VMRMediaController::addMediaToMoviesArrayWithRedo(const std::shared_ptr<VMRMedia>& media)
{
    const QString saved = media->savedPath();
    bool back = false;
    if (!saved.isEmpty()) {
        // The alias followed the file into the Trash.
        const QString current = media->path();
        QString why;
        back = !current.isEmpty() && Trash::isInTrash(current) && Trash::restore(current, saved, &why);
        if (back) {
            // The item has to point at the restored file again. Clearing the saved path then marks
            // the file as no longer in the Trash.
            media->setAliasByPath(saved);
            media->setSavedPath(QString());
        }
    } else {
        back = !media->missingLocalFile();
    }
    if (!back) {
        notice(tr("Cannot 'Undo'."), stringWithFormat(tr("The file on disk that the media \"%@\" referred to is missing."), media->title()));
        return;
    }
    addMediaToMoviesArray(media);
    filterMoviesByScopeAndSearch();
    std::weak_ptr<VMRMediaController> weak = weak_from_this();
    // Registers the opposite step, so undo and redo can alternate between the two methods.
    undoManager().registerUndo([weak, media] {
        if (auto self = weak.lock())
            self->handleRemoveAndMoveToTrash(media);
    });
}

// The width adds 80 to the text and stays between 200 and 400, while lines are counted at 320 per
// line with a minimum of one. A text 700 wide with a line height of 16 gives a width of 400, three
// lines and a height of 40 + 48 = 88; a text 200 wide gives 280 by 56.
QSizeF VMRMediaController::errorPopupSize(double textWidth, double lineHeight)
{
    const double width = textWidth > 320 ? 400 : (textWidth < 120 ? 200 : textWidth + 80);
    const double lines = std::max(1.0, std::ceil(textWidth / 320.0));
    return QSizeF(width, 40 + lines * lineHeight);
}
