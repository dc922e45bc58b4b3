#pragma once
// The flattened copy of a movie document: a new self-contained movie file holding the samples
// every track shows (disabled tracks stay, disabled, as a flattened movie keeps them) (copied as they are stored, never re-encoded), with edits that put
// each segment at its place on the document's timeline.
//
// Runs on the calling thread; reads the documents' source files through their own locks.

#include "MovieTypes.h"

#include <QString>
#include <functional>

class MovieDocument;

// progress(0..1) answers false to cancel (userCanceledErr). The destination appears only when
// complete (DestinationFile); nothing is left behind on failure.
MovieStatus writeFlattenedDocument(const MovieDocument& document, const QString& path,
                                   const std::function<bool(double)>& progress);
