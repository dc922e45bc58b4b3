#pragma once
// A summary of every sound track's format, for the mixdown question.

#include <QString>

class MovieFile;

namespace QTMovieVMRLeopardAdditions {

// The format summaries of the sound tracks that have one, joined by ", "; empty without any.
QString fullAudioSummary(MovieFile* movie);

} // namespace QTMovieVMRLeopardAdditions
