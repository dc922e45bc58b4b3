#pragma once
// Damage made to order in movie files written by others (ffmpeg), in place: the header says what
// a damaged header says, the samples stay as they are. Plain Qt; the worker's and the client's
// tests use it as well.

#include <QByteArray>
#include <QString>

namespace movietest {

// Sets the duration of the first edit of the first track whose handler is `handler` ("soun",
// "vide"), of that track's header and of the movie header, all in the movie's time scale; false
// when the file lacks one of them or a 32-bit field cannot hold the duration.
bool setTrackEditDuration(const QString& path, const QByteArray& handler, quint64 duration);

} // namespace movietest
