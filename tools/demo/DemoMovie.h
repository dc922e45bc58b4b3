#pragma once
// The demo's recordings: a generated moving picture in H.264 with a tone in AAC, written through
// the recording movie with a checkpoint every second. One writer is killed mid-way and its file
// kept ("-killed.mov"); a complete one is flattened ("-flat.mov"). ffprobe's view of each goes to
// standard output.

#include <QString>
#include <QStringList>

// Writes the movies into the folder; answers the files written.
QStringList demoMovie(const QString& out);

// Prints ffprobe's view of a movie under a title, keeps it beside the movie as
// "<movie>.ffprobe.txt" and adds that file to `written`. Answers the view.
QString showMovie(const QString& title, const QString& path, QStringList& written);

// The argument that makes the demo program the writer that demoMovie() kills, and its body:
// records into the path until killed, printing "checkpoint <frames> <sound frames>" after each
// header write.
inline const char* const kRecordUntilKilled = "--record-until-killed";
int recordUntilKilled(const QString& path);
