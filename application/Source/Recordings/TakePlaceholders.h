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

// Where each take's movie is to go: its temporary movie and the name the take was started with,
// kept in the user defaults ("takeDestinations") from the moment the temporary movie is made
// until the movie has reached its final name or the take is discarded, so that a take
// interrupted by the end of the program (or a crash) is completed at the next start into the
// file it was named for, in whatever folder that is. Any thread.
namespace TakeDestinations {

// The take recording into the temporary movie is to become finalName.
void record(const QString& temporaryMovie, const QString& finalName);
// The final name recorded for the temporary movie; empty when there is none.
QString of(const QString& temporaryMovie);
// The temporary movie has reached its final name, or is gone.
void forget(const QString& temporaryMovie);
// Forgets every temporary movie that is no longer on disk (of earlier runs' takes that ended).
void forgetVanished();

} // namespace TakeDestinations
