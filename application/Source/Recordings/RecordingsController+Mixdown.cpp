// Mixdowns that an earlier run did not finish: the program ended while the worker wrote a
// recording's mixed copy, which then lies beside the movie under its mixdown name.

#include "RecordingsController.h"

#include "Log.h"
#include "ObjectContext.h"
#include "Recording.h"

#include <QFile>
#include <QFileInfo>

void RecordingsController::redoInterruptedMixdowns()
{
    if (!context_)
        return;
    for (Recording* r : copyOfArrangedObjects()) {
        // Thumbnails may be under way for it already at the start; they are made again after.
        if (r->isDeleted() || r->hasCompressorStage() || r->hasMuxerStage() || r->resuming())
            continue;
        const QString movie = r->filename();
        if (movie.isEmpty() || !QFileInfo(movie).isFile())
            continue;
        const QString copy = Recording::temporaryMuxingName(movie);
        if (copy == movie || !QFileInfo(copy).isFile())
            continue;
        // Nothing said that the copy was whole (its writer was cut off with us): it is made again,
        // and the movie, which was never touched, stays until the new copy takes its place.
        VMR_LOG_INFO(Application, "The mixdown of %@ was interrupted: its copy %@ is made again", movie, copy);
        if (!QFile::remove(copy)) {
            VMR_LOG_ERROR(Application, "Could not remove the unfinished mixdown %@", copy);
            continue;
        }
        try {
            r->startAudioMuxer();
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Could not mix %@ down again: %@", movie, QString::fromUtf8(e.what()));
        }
    }
}
