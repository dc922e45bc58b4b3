/*
 * Joins the format summaries of a movie's sound tracks in track order, passing over other media
 * and empty summaries so that no stray separators appear; a null movie gives the empty text.
 */
#include "QTMovie+VMRLeopardAdditions.h"

#include "MovieFile.h"
#include "NSString+Additions.h"
#include "QTTrack+MVR_Additions.h"

namespace QTMovieVMRLeopardAdditions {

QString fullAudioSummary(MovieFile* movie)
{
    QString summary = QStringLiteral("");
    if (!movie)
        return summary;
    for (Track* t : movie->tracks()) {
        if (t->mediaType() != MediaType::Sound)
            continue;
        const QString s = QTTrackMVRAdditions::formatSummary(t);
        if (!s.isEmpty())
            NSMutableStringAdditions::appendWithComma(summary, s);
    }
    return summary;
}

} // namespace QTMovieVMRLeopardAdditions
