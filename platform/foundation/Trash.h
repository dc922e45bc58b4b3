#pragma once
// The freedesktop.org Trash: items of the home volume go to $XDG_DATA_HOME/Trash (default
// ~/.local/share/Trash), items of other volumes to that volume's $topdir/.Trash/$uid (when the
// administrator made $topdir/.Trash, sticky and no link) or $topdir/.Trash-$uid. Each trashed item
// sits in files/ beside an info/<name>.trashinfo that records where it came from (Path,
// percent-encoded) and when (DeletionDate). A name already taken in the Trash gets a number
// ("a.mov", "a.2.mov", ...), and a name too long for "<name>.trashinfo" is cut (on a letter's
// boundary, its extension kept), the info file keeping the whole original path; the info file is
// created exclusively first, so two processes never pick the same name. Items are renamed, never copied: an item that cannot reach a Trash on its
// own volume is not trashed. All functions are thread-safe.

#include <QString>
#include <QStringList>

#include <optional>

class Trash {
public:
    // $XDG_DATA_HOME/Trash, whether it exists or not.
    static QString homeTrashFolder();

    // Moves the item (a symbolic link itself, not what it points to) to its Trash and answers the
    // path it has there; nothing and a reason in *error when it could not be trashed.
    static std::optional<QString> moveToTrash(const QString& path, QString* error = nullptr);

    // True when the item lies inside a Trash folder (the home Trash or its volume's).
    static bool isInTrash(const QString& path);

    // The path an item inside a Trash had before it was trashed, from its info file; empty when
    // unknown.
    static QString originalPath(const QString& trashedPath);

    // Moves the item back: to destination, or to its original path when destination is empty.
    // Nothing existing is replaced: *destinationExists is set and false answered when the
    // destination is taken, so that the caller can choose another name. The info file of an item
    // that was trashed goes with it.
    static bool restore(const QString& trashedPath, const QString& destination = {}, QString* error = nullptr,
                        bool* destinationExists = nullptr);

    // The Trash folders that exist for the volume of path (the home Trash first when it is on the
    // same volume); the home Trash alone for an empty path.
    static QStringList trashFoldersFor(const QString& path = {});
};
