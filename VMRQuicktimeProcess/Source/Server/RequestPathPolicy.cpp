/*
 * Judges paths by bringing the allowed folders and the asked path to one canonical form and
 * comparing them as text. Folders come in through the constructor or withToldFolders, pass through
 * resolved and are kept by add; allows puts the asked path through the same resolved, so a folder
 * reached by a link and its real location compare equal. After that text comparison, owner and
 * file type are checked on the resolved path.
 */
#include "RequestPathPolicy.h"

#include "Format.h"
#include "ProcessList.h"
#include "StandardPaths.h"
#include "UserDefaults.h"

#include <QDir>
#include <QFileInfo>

RequestPathPolicy RequestPathPolicy::standard()
{
    QStringList folders{StandardPaths::moviesDirectory(), StandardPaths::cachesDirectory(), QDir::tempPath()};
    // A failing temporaryDirectory costs only that one folder; the others still make a policy.
    try {
        folders << StandardPaths::temporaryDirectory();
    } catch (const std::exception&) {
    }
    folders << UserDefaults::standard().stringArrayForKey(kVMRQuicktimeProcessAllowedFolders);
    return RequestPathPolicy(folders);
}

RequestPathPolicy::RequestPathPolicy(const QStringList& folders)
{
    for (const QString& f : folders)
        add(resolved(f));
}

void RequestPathPolicy::add(const QString& r)
{
    // An unresolvable folder arrives here empty and is dropped. The root is dropped too, since it
    // would stand for the whole disk.
    if (!r.isEmpty() && r != QStringLiteral("/") && !folders_.contains(r))
        folders_ << r;
}

RequestPathPolicy RequestPathPolicy::withToldFolders(const QStringList& told, QStringList* ignored) const
{
    RequestPathPolicy policy = *this;
    const uid_t me = ProcessList::currentUid();
    for (const QString& folder : told) {
        QString why;
        // Looked for in the raw text, because resolved cleans the path first and would fold ".."
        // away unseen.
        const QString r = folder.split(u'/').contains(QStringLiteral("..")) ? QString() : resolved(folder);
        const QFileInfo info(r);
        if (r.isEmpty())
            why = stringWithFormat("The folder %@ is not an absolute path", folder);
        else if (!info.isDir())
            why = stringWithFormat("The folder %@ does not exist", folder);
        else if (info.ownerId() != me)
            why = stringWithFormat("The folder %@ belongs to another user", folder);
        else if (r == QStringLiteral("/"))
            why = QStringLiteral("The root folder cannot be used");
        if (!why.isEmpty()) {
            // A refused folder only leaves its reason; the rest of the list is still taken.
            if (ignored)
                *ignored << why;
            continue;
        }
        policy.add(r);
    }
    return policy;
}

QString RequestPathPolicy::resolved(const QString& path)
{
    // A NUL is refused because C file calls end a name there, so the path checked and the path
    // opened could differ.
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || path.contains(QChar(0)))
        return QString();
    // Walk up to the deepest part that exists, resolve it, and put the rest back on.
    QString existing = QDir::cleanPath(path);
    QStringList rest;
    // With only /u/Movies present, /u/Movies/new/a.mov leaves rest as new, a.mov and existing as
    // /u/Movies. exists() follows links, so a link without its target counts as absent and reaches
    // the test inside.
    while (!QFileInfo::exists(existing) && existing != QStringLiteral("/")) {
        // A link whose target is missing would be followed by whoever writes there.
        if (QFileInfo(existing).isSymLink())
            return QString();
        rest.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).path();
    }
    QString base = QFileInfo(existing).canonicalFilePath();
    if (base.isEmpty())
        return QString();
    for (const QString& part : rest) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral(".."))
            return QString();
        // The root already ends in a slash, so "/" and "new" give "/new" and not "//new".
        base += (base.endsWith(u'/') ? QString() : QStringLiteral("/")) + part;
    }
    return base;
}

bool RequestPathPolicy::allows(const QString& path, Use use, QString* why) const
{
    auto refuse = [&](const char* format) {
        if (why)
            *why = stringWithFormat(format, path);
        return false;
    };
    // ".." is refused outright: cleanPath would fold it before a link behind it is resolved.
    if (path.split(u'/').contains(QStringLiteral("..")))
        return refuse("The path %@ may not contain \"..\"");
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || path.contains(QChar(0)))
        return refuse("The path %@ is not an absolute path");
    const QString r = resolved(path);
    if (r.isEmpty())
        return refuse("The path %@ leads to a link whose target is missing");
    bool inside = false;
    // The added slash keeps /u/Movies from covering its neighbour /u/Movies2.
    for (const QString& folder : folders_)
        inside = inside || r == folder || r.startsWith(folder + u'/');
    if (!inside)
        return refuse("The path %@ is outside the folders the worker may use");
    // A movie that is not there is the job's to report, like one it cannot open.
    const QFileInfo info(r);
    // For Use::Write this is the usual case of a new output file.
    if (!info.exists())
        return true;
    if (info.ownerId() != ProcessList::currentUid())
        return refuse("The path %@ belongs to another user");
    if (use == Use::Read && !info.isFile())
        return refuse("The movie %@ is not a regular file");
    if (use == Use::Write && !info.isFile() && !info.isDir())
        return refuse("The path %@ is neither a file nor a folder");
    return true;
}
