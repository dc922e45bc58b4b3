#pragma once
// The user's standard folders, after the XDG base-directory and user-directory conventions. Every
// call reads the environment afresh, so a changed HOME or XDG_* variable takes effect at once.
// Paths come back cleaned, without a trailing slash; only temporaryDirectory() and
// makeDesktopDirectory() create anything.
// All functions are thread-safe.

#include <QString>

class StandardPaths {
public:
    // $HOME, else the home folder of the user's passwd entry.
    static QString homeDirectory();
    // $XDG_VIDEOS_DIR from the environment, else from $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Videos.
    static QString moviesDirectory();
    // $XDG_DESKTOP_DIR from the environment, else from user-dirs.dirs, else ~/Desktop.
    static QString desktopDirectory();
    // desktopDirectory(), made (with its parents) when missing: where files "saved to the
    // Desktop" go. Empty, with *why set, when it is not a folder and cannot be made one.
    static QString makeDesktopDirectory(QString* why = nullptr);
    // $XDG_DATA_HOME, else ~/.local/share.
    static QString applicationSupportDirectory();
    // $XDG_CACHE_HOME, else ~/.cache.
    static QString cachesDirectory();
    // $XDG_CONFIG_HOME, else ~/.config.
    static QString preferencesDirectory();
    // The home trash of the freedesktop.org Trash: $XDG_DATA_HOME/Trash.
    static QString trashDirectory();
    // A folder only this user can enter: glimtra-<uid> in $TMPDIR (else /tmp), created with mode
    // 0700 when missing. An existing one must be a real folder owned by the user; its mode is
    // narrowed to 0700. When that name is taken by something else, a fresh private folder
    // beside it is made and used for the rest of the process (with a line on standard error).
    // Throws VMRException "TemporaryDirectory" when no private folder can be made.
    static QString temporaryDirectory();
    // Makes path a folder only this user can enter: missing parents are created, the folder
    // itself with mode 0700; an existing one must be a real folder (not a link) owned by the user,
    // and its mode is narrowed to 0700. Answers an empty string on success, else why not.
    static QString ensurePrivateFolder(const QString& path);
    // True when path names a folder (links followed) that belongs to this user.
    static bool isOwnFolder(const QString& path);
    // A new, empty folder "<prefix>-XXXXXX" (mkdtemp, mode 0700) inside temporaryDirectory(), for
    // files that must not be found or replaced by other users. Throws VMRException
    // "TemporaryDirectory" when none can be made.
    static QString makeUniquePrivateFolder(const QString& prefix);

    // The user's login name and full name from the password database; the full name is the
    // first comma-separated field of the GECOS entry, or the login name when that is empty.
    static QString loginName();
    static QString fullUserName();
};
