#pragma once
// The file operations that the whole product shares: free names for new movies and temporary
// files, folder chains, a writability check whose error is a sentence for an alert, a same-volume
// test, folder sizes, the Trash with undo, and privileged execution of the product's helper.
// All functions may be called from any thread.
//
// Name finders reserve the name they answer: they create an empty file there exclusively
// (O_CREAT|O_EXCL), so that two callers, in this process or another, never get the same name. The
// caller writes over that file (opens it for writing, or renames onto it). Where nothing can be
// created (a folder that does not exist yet), the first name that does not exist is answered
// unreserved. Temporary names live in the user's private temporary folder (mode 0700).

#include "FileAlias.h"
#include "VMRException.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

class UndoManager;

// Error domain and code of canWriteTo(); the sentence is under kErrorFailureReasonKey.
inline const QString kFileManagerErrorDomain = QStringLiteral("Glimtra");
inline constexpr long kFileManagerErrorCode = 1;

// Statuses of privileged execution (the values of the platform's authorization statuses).
inline constexpr int32_t kAuthorizationSuccess = 0;
inline constexpr int32_t kAuthorizationBadArguments = -50;
inline constexpr int32_t kAuthorizationDenied = -60005;
inline constexpr int32_t kAuthorizationCanceled = -60006;
inline constexpr int32_t kAuthorizationToolExecuteFailure = -60031;

// The one program that may run with administrator rights: installed by the system's package,
// owned by root and writable by root only (and so every folder above it).
inline const QString kPrivilegedHelperPath = QStringLiteral("/usr/libexec/glimtra-hd/glimtra-privileged-helper");

// Told while a folder size is counted; answering false cancels the count.
class FolderSizeDelegate {
public:
    virtual ~FolderSizeDelegate() = default;
    virtual bool progressDuringDiscovery(const QString& folder, float sizeInMb)
    {
        (void)folder;
        (void)sizeInMb;
        return true;
    }
};

// What the undo of a trash needs; kept by the undo manager.
struct TrashUndoRecord {
    QString originalFilename;
    std::optional<FileAlias> currentAliasTiger; // follows the item into the Trash
    bool wasMovedToTrash = false;
    // Told the restored path (the former path when nothing was restored); optional.
    std::function<void(const QString& path)> notify;
};

namespace NSFileManagerNameForTempFile {

// ---- Names ----

// "~" and a leading "~/" stand for the home folder; other paths are answered unchanged.
QString expandTilde(const QString& path);

// The longest file name, in bytes, that the folder's file system takes (255 where it cannot be
// asked, as for a folder that does not exist yet).
int fileNameLimit(const QString& folder);
// The name cut to at most that many bytes of its file-system encoding, on a character boundary
// (a letter keeps its combining marks); unchanged when it fits, empty when nothing fits.
QString nameFitting(const QString& name, int bytes);
// Bytes kept free beside a movie's base name made from a title or user text: its numbering
// ("-2", up to "-99999"), ".mov", and the longest name made from it afterwards (the flatten's
// hidden copy "." + name + ".mov.flatten-XXXXXX"; the mixed-down copy and the Trash's record
// take less), so that every file of the movie's life fits the file system too.
inline constexpr int kMovieNameRoom = 32;
// A movie's base name from a title or user text: what the file system takes, with that room.
QString movieBaseName(const QString& folder, const QString& name);

// The first free <folder>/<name>.<ext>, <name>-2.<ext>, <name>-3.<ext>, ... (folder tilde-expanded).
// A name too long for the file system is cut (nameFitting) so that each candidate fits; so are
// the prefixes of the finders below.
QString fileOn(const QString& folder, const QString& name, const QString& ext);
// fileOn(), telling each free name just before its file is made (willMake) and again when another
// process made that file first (lostTo): what must be on record before the file exists, such as
// a reservation that the next start after a crash goes by, is recorded in between.
QString fileOn(const QString& folder, const QString& name, const QString& ext,
               const std::function<void(const QString& path)>& willMake,
               const std::function<void(const QString& path)>& lostTo);
// The first <prefix><suffix>, <prefix>2<suffix>, <prefix>3<suffix>, ... that exists in none of the
// folders, inside the last folder; null for no folders.
QString fileWithin(const QStringList& folders, const QString& prefix, const QString& suffix);
// fileWithin() with one folder.
QString fileOnFilePrefixSuffix(const QString& folder, const QString& prefix, const QString& suffix);
// A free <folder>/<prefix>_<n>, n counting up from a random start (a different one in every
// process). A null folder logs a warning and uses the temporary folder.
QString nameForTempFile(const QString& folder, const QString& prefix);
// As above, for a temporary movie: a name is free only when no file named <name><suffix> exists
// either, for every companion suffix (the files that go with it); the file is made as the user's
// new files are (their umask), not private, since the movie it becomes is theirs.
QString nameForTempFile(const QString& folder, const QString& prefix, const QStringList& companionSuffixes);
// As above, counting up from first (tests).
QString nameForTempFile(const QString& folder, const QString& prefix, const QStringList& companionSuffixes, int first);
QString nameForTempFile(); // in the temporary folder, prefix "temp"
// <temporary folder>/<name> (nothing reserved); null without a temporary folder.
QString fileInTempDir(const QString& name);
// A free <temporary folder>/<application identifier>_<n>, n pseudo-random from 0 to 100000; null
// without a temporary folder or an identifier.
QString newTmpFilePath();
// The user's private temporary folder; null when none can be made.
QString temporaryDirectory();

// ---- Folders and files ----

// Creates every missing folder of the path, from the root. False (with a warning) when a part is a
// file or cannot be created; failure, when given, then says which part and why.
bool ensureDirectoryExists(const QString& path, QString* failure = nullptr);
// True when path is, or could be made, a folder this user can write to. Otherwise false and, when
// error is given, an error of kFileManagerErrorDomain / kFileManagerErrorCode whose failure reason
// says why in a sentence.
bool canWriteTo(const QString& path, VMRError* error);
// True when both exist on the same volume.
bool fileAreOnSameDevice(const QString& path, const QString& otherFile);
// The folder's size in megabytes (links not followed); 0 when the delegate cancelled.
float sizeOfFolderInMb(const QString& folder, FolderSizeDelegate* delegate = nullptr);
// The recursive step: visited holds "_.time.lastUpdate" (the time of the last report); -1 when
// cancelled.
float sizeOfFolderInMb(const QString& folder, QVariantMap& visited, FolderSizeDelegate* delegate, float currentSize);

// ---- Trash ----

bool isFileInTrash(const QString& path);
// Whether a Trash of the item's volume holds an item trashed from that same path.
bool trashHoldsItemFrom(const QString& path);
// False when the item already is in the Trash or cannot be trashed.
bool moveFileToTrash(const QString& path);
// As above; after a successful move, registers with undo an action that brings the item back
// (to its former name, or the next free "-2" name when that is taken) and then calls notify.
// When it fails, *why says why.
bool moveFileToTrash(const QString& path, UndoManager* undo, std::function<void(const QString& path)> notify = {},
                     QString* why = nullptr);
// The undo action.
void moveFromTrashAndNotify(TrashUndoRecord& record);

// ---- Privileged execution ----

// True when the system can run programs with administrator rights (pkexec); otherwise logs
// "Could not get authorization, failing." to the system log. Decided once per process.
bool setupAuthorizationRights();
// Runs kPrivilegedHelperPath with administrator rights and waits for it. Any other tool, a helper
// that is not root's alone, or arguments that are empty, start with "-", or hold control
// characters are refused before anything runs. kAuthorizationSuccess only when the helper ran and
// succeeded; otherwise one of the statuses above.
int32_t executeAuthorized(const QString& tool, const QStringList& args);
// executeAuthorized() after setupAuthorizationRights(); kAuthorizationDenied when that fails.
int32_t authorizedExecuteScript(const QString& script, const QStringList& args);

} // namespace NSFileManagerNameForTempFile
