#pragma once
// A new file that takes the place of `path` only once it is complete: written under a unique
// temporary name in the same folder (created exclusively, mode 0666 less the umask, like any
// file the user saves), then synced and renamed over the destination. A symlink at the
// destination is replaced by the file, never followed; nothing is left behind when the writer
// gives up or fails.
//
// A writer that is killed cannot remove its file, so the temporary name says whose it is:
// ".NAME.partial-<pid>.<start>-<random>", the process identifier and the process's start time
// (clock ticks after boot, both in base 36). Preparing a file removes the temporary files in its
// folder whose process has ended (and a flatten's scratch beside them); those of a process that
// runs, of older versions (no owner in the name) and of other users stay.
//
// One thread at a time.

#include "MovieTypes.h"

#include <QByteArray>
#include <QString>

// Creates a new file named `prefix` + a random suffix (of at most suffixDigits base-36 digits,
// all 13 of 64 bits when 0), exclusively (never through a symlink), mode 0666 less the umask,
// close-on-exec. Answers the open descriptor and the name, or -1 with errno set.
int createUniqueFile(const QByteArray& prefix, QByteArray* name, int suffixDigits = 0);

class DestinationFile {
public:
    explicit DestinationFile(QString path);
    ~DestinationFile(); // removes the temporary file unless committed
    DestinationFile(const DestinationFile&) = delete;
    DestinationFile& operator=(const DestinationFile&) = delete;

    QString path() const { return path_; }
    // Makes the temporary file (empty). fnfErr when the folder does not exist, permErr/ioErr
    // when it cannot be written; paramErr for an empty path or one that names a folder.
    MovieStatus prepare();
    // Where to write; empty before prepare().
    QString temporaryPath() const { return temporary_; }
    // Syncs the temporary file and renames it over the destination.
    MovieStatus commit();
    // Removes the temporary file (also done by the destructor).
    void discard();

    // Removes the temporary files in the folder left by writers that have ended; answers how
    // many. prepare() does it for the destination's folder.
    static int removeLeftovers(const QString& folder);

private:
    QString path_;
    QString temporary_;
    bool committed_ = false;
};
