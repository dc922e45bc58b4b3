#pragma once
// The folders whose files a client may name in a request: the user's movies, caches and
// temporary folders, and any folder listed in the user default "VMRQuicktimeProcessAllowedFolders"
// (an array of paths). A path is judged after symbolic links and "." or ".." are resolved, so a
// link inside an allowed folder cannot lead out of it. Thread-safe once set up.

#include <QString>
#include <QStringList>

inline const QString kVMRQuicktimeProcessAllowedFolders = QStringLiteral("VMRQuicktimeProcessAllowedFolders");

class RequestPathPolicy {
public:
    // The standard folders and the user default's, read now.
    static RequestPathPolicy standard();
    explicit RequestPathPolicy(const QStringList& folders = {});

    // True when path is absolute and lies in an allowed folder; *why says why not.
    bool allows(const QString& path, QString* why = nullptr) const;
    // The path with links and dot components resolved, also when its last parts do not exist
    // yet; null for a relative or empty path.
    static QString resolved(const QString& path);
    QStringList folders() const { return folders_; }

private:
    QStringList folders_;
};
