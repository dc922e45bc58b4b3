#pragma once
// The empty files that reserve the movie names of takes: made when a take is named (and when its
// name is taken again from a window title at the stop), filled when the finished movie is moved
// over them. Each reservation is kept in the user defaults ("takePlaceholders") until the take
// has ended, so that the next start after a crash can remove the ones of takes that never got
// their movie. Only a file that is still empty is ever removed: whatever was written there since
// stays. Any thread.

#include <QString>
#include <QStringList>

namespace TakePlaceholders {

// The empty file at the path was made (or is about to be made) for a take of this run.
void reserve(const QString& path);
// A name reserved before its file was made went to another file: the reservation ends, and that
// file, which is not ours, stays.
void withdraw(const QString& path);
// The take no longer needs the name (it was discarded, renamed, or never started): the empty
// file goes, and the reservation with it.
void release(const QString& path);
// The finished movie is at the path now: the reservation ends, the file stays.
void fulfil(const QString& path);
// At the end of the run: every reservation of this run whose take did not get its movie is
// released (an interrupted take's movie is completed at the next start under its own name).
void releaseAll();
// At a start: the reservations that an earlier run left (it ended without releasing them) are
// released. Answers the paths of the empty files removed.
QStringList releaseLeftovers();
// The reservations on record, of this run and of earlier ones.
QStringList reserved();

} // namespace TakePlaceholders
