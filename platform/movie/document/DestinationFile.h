#pragma once
// A new file that takes the place of `path` only once it is complete: written under a unique
// temporary name in the same folder (created exclusively, mode 0666 less the umask, like any
// file the user saves), then synced and renamed over the destination. A symlink at the
// destination is replaced by the file, never followed; nothing is left behind when the writer
// gives up or fails.
//
// One thread at a time.

#include "MovieTypes.h"

#include <QByteArray>
#include <QString>

// Creates a new file named `prefix` + a random suffix, exclusively (never through a symlink),
// mode 0666 less the umask, close-on-exec. Answers the open descriptor and the name, or -1 with
// errno set.
int createUniqueFile(const QByteArray& prefix, QByteArray* name);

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

private:
    QString path_;
    QString temporary_;
    bool committed_ = false;
};
