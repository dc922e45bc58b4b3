/*
 * Lists the "qtz" files of a folder as name and path pairs and finds a path by name. patchFor
 * searches the list that patches keeps for the whole process, so a name has to be spelled as
 * createPatchInfoFor forms it.
 */
#include "ClickAnimations.h"

#include "BundleResources.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace ClickAnimations {

QVariantList patchesIn(const QString& folder)
{
    QStringList paths;
    for (const QFileInfo& f : QDir(folder).entryInfoList({QStringLiteral("*.qtz")}, QDir::Files))
        paths.append(f.absoluteFilePath());
    std::sort(paths.begin(), paths.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QVariantList out;
    for (const QString& p : paths)
        out.append(createPatchInfoFor(p));
    return out;
}

QVariantList patches()
{
    // Initialised once, even with several threads calling; files added to the folder later are not
    // seen.
    static const QVariantList list = patchesIn(BundleResources::mainBundleResourcePath());
    return list;
}

QVariantMap createPatchInfoFor(const QString& path)
{
    // Lower-casing first leaves capitals only at word starts: "big RED ring.qtz" becomes "Big Red
    // Ring". Only white space starts a new word, so "soft-ring" gives "Soft-ring".
    QString name = QFileInfo(path).completeBaseName().toLower();
    bool wordStart = true;
    for (QChar& c : name) {
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return {{QStringLiteral("name"), name}, {QStringLiteral("path"), path}};
}

QString patchFor(const QString& name)
{
    for (const QVariant& v : patches()) {
        const QVariantMap patch = v.toMap();
        // The comparison is case-sensitive; among equal names the first in path order wins.
        if (patch.value(QStringLiteral("name")).toString() == name)
            return patch.value(QStringLiteral("path")).toString();
    }
    return QString();
}

} // namespace ClickAnimations
