#pragma once
// A reference to a file that finds it again after it was moved or renamed on its volume: the
// path plus the device and inode numbers, and the file's type and birth time where the file
// system keeps one, so that a new file that reuses a freed inode is not taken for the old one. Resolving tries the last known path, the original path
// and the volume's Trash folders, then searches the original folder and the folders above it (on
// the same volume only, a few levels deep, a bounded number of entries). A value type; any
// thread.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

class FileAlias {
public:
    // Entries a resolve() may look at before it gives up, and how deep below each searched folder.
    static constexpr int kSearchBudget = 20000;
    static constexpr int kSearchDepth = 3;

    // Nothing when path does not exist. A link is referenced itself, not what it points to.
    static std::optional<FileAlias> create(const QString& path);

    QString originalPath() const { return originalPath_; }
    QString lastKnownPath() const { return lastKnownPath_; }
    // A hint from whoever moved the file; resolve() looks there first.
    void setLastKnownPath(const QString& path) { lastKnownPath_ = path; }

    // The item's current path (and the last known path updated); empty when it is gone.
    QString resolve();
    // As resolve(), but only at the last known and the original path, without the search: for
    // a caller that asks again and again about an item that may be gone.
    QString resolveAtKnownPaths();
    // The searches resolve() has made in this process (its costly part: the Trash and the
    // folders around the original path).
    static quint64 searchesMade();
    // True when path is the referenced item.
    bool matches(const QString& path) const;

    dev_t device() const { return id_.device; }
    ino_t inode() const { return id_.inode; }
    QString description() const;

    // A stored form that keeps the item's identity (for records saved with the alias); nothing
    // for bytes that are not one.
    QByteArray archive() const;
    static std::optional<FileAlias> fromArchive(const QByteArray& bytes);

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        unsigned type = 0;
        bool hasBirth = false;
        qint64 birthSec = 0;
        quint32 birthNsec = 0;
    };
    static std::optional<Identity> identify(const QString& path);
    bool sameItem(const Identity& id) const;
    QString search() const;

    QString originalPath_;
    QString lastKnownPath_;
    Identity id_;
};
