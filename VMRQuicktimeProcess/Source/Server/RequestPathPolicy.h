#pragma once
// The paths a client may name in a request. Allowed folders are the worker's own standard ones
// (the user's movies, caches and temporary folders, and any folder listed in the user default
// "VMRQuicktimeProcessAllowedFolders", an array of paths) and the folders the client's request
// carries (where its application keeps the user's movies), as long as each of those is a folder
// of the worker's own user. A path is judged after symbolic links are resolved, so a link inside
// an allowed folder cannot lead out of it, nor can a link whose target is missing; ".." is
// refused outright. A path that exists must belong to the worker's user, and a movie read must
// be a regular file.
//
// Thread-safe once set up (a policy is a value).

#include <QString>
#include <QStringList>

inline const QString kVMRQuicktimeProcessAllowedFolders = QStringLiteral("VMRQuicktimeProcessAllowedFolders");

class RequestPathPolicy {
public:
    enum class Use {
        Read,  // a movie: when it exists, a regular file of the user
        Write, // an output file or folder: when it exists, the user's file or folder
    };

    // The standard folders and the user default's, read now.
    static RequestPathPolicy standard();
    explicit RequestPathPolicy(const QStringList& folders = {});

    // This policy plus those of the told folders that are folders of the worker's user; the
    // others go to *ignored with the reason.
    RequestPathPolicy withToldFolders(const QStringList& told, QStringList* ignored = nullptr) const;

    // True when path may be used so; *why says why not, naming the path.
    bool allows(const QString& path, Use use, QString* why = nullptr) const;
    // The path with links and dot components resolved, also when its last parts do not exist
    // yet; null for a relative or empty path.
    static QString resolved(const QString& path);
    QStringList folders() const { return folders_; }

private:
    void add(const QString& resolvedFolder);

    QStringList folders_;
};
