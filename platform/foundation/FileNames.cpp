/*
 * Asks the file system how long a name may be in a folder and cuts names to a byte count. Both
 * count encoded bytes, not characters, so limitIn's result can go straight into fitting.
 */
#include "FileNames.h"

#include <QFile>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>

namespace FileNames {

int limitIn(const QString& folder)
{
    // Where the folder cannot be asked (not made yet), the limit of nearly every file system.
    constexpr int kCommonLimit = 255;
    QString dir = folder.isEmpty() ? QStringLiteral(".") : folder;
    for (int up = 0; up < 64; ++up) {
        errno = 0;
        const long limit = ::pathconf(QFile::encodeName(dir).constData(), _PC_NAME_MAX);
        if (limit > 0)
            return int(std::min<long>(limit, NAME_MAX));
        // Only a path that does not exist yet is worth retrying one folder up.
        if (errno != ENOENT && errno != ENOTDIR)
            break;
        const QString parent = QFileInfo(dir).absolutePath();
        if (parent == dir)
            break;
        dir = parent;
    }
    return kCommonLimit;
}

int bytesOf(const QString& name) { return int(QFile::encodeName(name).size()); }

QString fitting(const QString& name, int bytes)
{
    if (bytes <= 0)
        return {};
    if (bytesOf(name) <= bytes)
        return name;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    qsizetype fits = 0;
    // toNextBoundary gives -1 past the end, which ends the loop. In UTF-8, "aéé" cut to 4 bytes
    // keeps "aé" (1 + 2).
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        if (bytesOf(name.left(at)) > bytes)
            break;
        fits = at;
    }
    return name.left(fits);
}

} // namespace FileNames
