/*
 * Spots leftover temporary movies purely by file name, with one pattern serving both the folder
 * scan and the extraction of the movie's name. No file is opened, so a match says nothing about
 * its contents.
 */
#include "CompressorResume.h"

#include "Log.h"
#include "NSString+Additions.h"
#include "UserDefaults.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Group 2 is the movie's name without the suffix, which extractMovieFilenameFrom asks for by
// number; regrouping the pattern changes its answer.
const QString kResumeCandidatePattern = QStringLiteral("^((.*\\.mov)_(\\d+))$");

} // namespace

QStringList CompressorResume::incompleteMovies() const
{
    return incompleteMovies(UserDefaults::standard().stringForKey(QStringLiteral("temporaryStoragePath")));
}

QStringList CompressorResume::incompleteMovies(const QString& folder) const
{
    VMR_LOG_AREA_INFO(Application, kLoggingResume, "Checking directory %@", folder);
    QStringList result;
    // QDir takes an empty path as the current directory, so without this an unset default would
    // scan an unrelated folder.
    if (folder.isEmpty())
        return result;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (!NSStringAdditions::isMatchedByRegex(name, kResumeCandidatePattern))
            continue;
        const QString path = dir.filePath(name);
        result.append(path);
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "Resume candidate: %@", path);
    }
    return result;
}

QString CompressorResume::extractMovieFilenameFrom(const QString& path) const
{
    return NSStringAdditions::stringByMatchingRegex(QFileInfo(path).fileName(), kResumeCandidatePattern, 2);
}
