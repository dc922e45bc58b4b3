#pragma once
// The demo's recording: a generated moving picture in H.264 with a tone in AAC, written through
// the recording movie, then shown as ffprobe reads it.

#include <QString>
#include <QStringList>

// Writes the movies into the folder; answers the files written. ffprobe's view goes to
// standard output.
QStringList demoMovie(const QString& out);
