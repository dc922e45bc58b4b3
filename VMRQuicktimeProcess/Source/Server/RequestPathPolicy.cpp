#include "RequestPathPolicy.h"

#include "Format.h"
#include "StandardPaths.h"
#include "UserDefaults.h"

#include <QDir>
#include <QFileInfo>

RequestPathPolicy RequestPathPolicy::standard()
{
    QStringList folders{StandardPaths::moviesDirectory(), StandardPaths::cachesDirectory(), QDir::tempPath()};
    try {
        folders << StandardPaths::temporaryDirectory();
    } catch (const std::exception&) {
    }
    folders << UserDefaults::standard().stringArrayForKey(kVMRQuicktimeProcessAllowedFolders);
    return RequestPathPolicy(folders);
}

RequestPathPolicy::RequestPathPolicy(const QStringList& folders)
{
    for (const QString& f : folders) {
        const QString r = resolved(f);
        if (!r.isEmpty() && r != QStringLiteral("/") && !folders_.contains(r))
            folders_ << r;
    }
}

QString RequestPathPolicy::resolved(const QString& path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || path.contains(QChar(0)))
        return QString();
    // Walk up to the deepest part that exists, resolve it, and put the rest back on.
    QString existing = QDir::cleanPath(path);
    QStringList rest;
    while (!QFileInfo::exists(existing) && existing != QStringLiteral("/")) {
        rest.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).path();
    }
    QString base = QFileInfo(existing).canonicalFilePath();
    if (base.isEmpty())
        return QString();
    for (const QString& part : rest) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral(".."))
            return QString();
        base += (base.endsWith(u'/') ? QString() : QStringLiteral("/")) + part;
    }
    return base;
}

bool RequestPathPolicy::allows(const QString& path, QString* why) const
{
    // ".." is refused outright: cleanPath would fold it before a link behind it is resolved.
    if (path.split(u'/').contains(QStringLiteral(".."))) {
        if (why)
            *why = stringWithFormat("The path %@ may not contain \"..\"", path);
        return false;
    }
    const QString r = resolved(path);
    if (r.isEmpty()) {
        if (why)
            *why = stringWithFormat("The path %@ is not an absolute path", path);
        return false;
    }
    for (const QString& folder : folders_) {
        if (r == folder || r.startsWith(folder + u'/'))
            return true;
    }
    if (why)
        *why = stringWithFormat("The path %@ is outside the folders the worker may use", path);
    return false;
}
