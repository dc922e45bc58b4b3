/*
 * Opens a movie, gathers its attributes into a map and writes them as aligned text lines to a file
 * in a private folder. The constructor does all of this, and an empty metaPath_ afterwards is the
 * sign of failure. The destructor deletes the file, so the extractor has to outlive the sending of
 * the ticket. validMoviePath() works without an instance and opens the movie itself just to test
 * it.
 */
#include "MovieFileMetaExtract.h"

#include "Format.h"
#include "Log.h"
#include "MovieDocument.h"
#include "StandardPaths.h"
#include "VMRException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {

const QSet<QString>& movieExtensions()
{
    // Lower case only, because validMoviePath() lowers the suffix before the lookup: "CLIP.MOV" is
    // found as "mov".
    static const QSet<QString> types{QStringLiteral("mov"), QStringLiteral("qt"),  QStringLiteral("mp4"),
                                     QStringLiteral("m4v"), QStringLiteral("m4a"), QStringLiteral("3gp"),
                                     QStringLiteral("3g2")};
    return types;
}

// The attributes a movie answers, as the movie layer knows them.
QVariantMap movieAttributes(const MovieDocument& movie, const QString& path)
{
    bool audio = false, video = false;
    for (const DocumentTrack* t : movie.tracks()) {
        audio = audio || t->mediaType() == MediaType::Sound;
        video = video || t->mediaType() == MediaType::Video;
    }
    const QSizeF size = movie.naturalSize();
    const QString sizeText = stringWithFormat("NSSize: {%g, %g}", size.width(), size.height());
    // Every value is later printed through QVariant::toString(), so the flags are stored as int to
    // read 1 or 0 instead of true or false. The duration stays an exact fraction: 1500 units at a
    // time scale of 600 give "1500/600".
    return {
        {QStringLiteral("QTMovieFileNameAttribute"), path},
        {QStringLiteral("QTMovieDisplayNameAttribute"), QFileInfo(path).fileName()},
        {QStringLiteral("QTMovieDataSizeAttribute"), QFileInfo(path).size()},
        {QStringLiteral("QTMovieDurationAttribute"), stringWithFormat("%lld/%d", (long long)movie.duration(), movie.timeScale())},
        {QStringLiteral("QTMovieTimeScaleAttribute"), movie.timeScale()},
        {QStringLiteral("QTMovieHasAudioAttribute"), int(audio)},
        {QStringLiteral("QTMovieHasVideoAttribute"), int(video)},
        {QStringLiteral("QTMovieHasDurationAttribute"), int(movie.duration() > 0)},
        {QStringLiteral("QTMovieNaturalSizeAttribute"), sizeText},
        {QStringLiteral("QTMovieCurrentSizeAttribute"), sizeText},
        {QStringLiteral("QTMovieEditableAttribute"), int(movie.isEditable())},
        {QStringLiteral("QTMovieLoadStateAttribute"), qlonglong(movie.loadState())},
        {QStringLiteral("QTMovieTrackCountAttribute"), int(movie.tracks().size())},
    };
}

} // namespace

MovieFileMetaExtract::MovieFileMetaExtract(const QString& moviePath)
{
    VMRError error;
    const auto movie = MovieDocument::open(moviePath, &error);
    if (!movie) {
        VMR_LOG_ERROR(Application, "failed to load up meta data for movie path : %@", moviePath);
        return;
    }
    // Must be set before createFilesForUpload(), which takes the file's name and heading from it.
    originalPath_ = moviePath;
    // createFilesForUpload() sets metaPath_ before it writes, so a failed write has to clear it
    // again or callers would attach a bad file.
    if (!createFilesForUpload(movieAttributes(*movie, moviePath), movie->duration(), movie->timeScale()))
        metaPath_.clear();
}

MovieFileMetaExtract::~MovieFileMetaExtract()
{
    // The file goes first, since rmdir() removes only an empty folder.
    if (!metaPath_.isEmpty())
        QFile::remove(metaPath_);
    if (!folder_.isEmpty())
        QDir().rmdir(folder_);
}

QString MovieFileMetaExtract::formattedContentForKey(const QString& key, const QString& value)
{
    // Keys are right-aligned to 45 columns so that the colons line up: "duration" gets 37 blanks
    // before it. A longer key is not cut.
    return stringWithFormat("%45s: %@\n", key.toUtf8().constData(), value);
}

bool MovieFileMetaExtract::validMoviePath(const QString& path)
{
    const QFileInfo info(path);
    // The cheap checks come first, so that only a regular file with a listed extension is opened
    // and parsed.
    if (!info.isFile() || !movieExtensions().contains(info.suffix().toLower()))
        return false;
    const auto movie = MovieDocument::open(path);
    return movie && !movieAttributes(*movie, path).isEmpty();
}

bool MovieFileMetaExtract::createFilesForUpload(const QVariantMap& attributes, long long durationValue, int timeScale)
{
    try {
        folder_ = StandardPaths::makeUniquePrivateFolder(QStringLiteral("movie-meta"));
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "failed to load up meta data for movie path : %@ (%@)", originalPath_, e.reason());
        return false;
    }
    metaPath_ = folder_ + u'/' + stringWithFormat("meta-%@.txt", QFileInfo(originalPath_).fileName());
    QString text = stringWithFormat("Quicktime attribute keys for file: %@\n\n", originalPath_);
    // A time scale of 0 or less would make the division meaningless and yields 0 seconds; 1500 at
    // 600 yields 2.5.
    const double seconds = timeScale > 0 ? double(durationValue) / timeScale : 0.0;
    text += formattedContentForKey(QStringLiteral("duration"),
                                   stringWithFormat("%llu duration, %f seconds", (unsigned long long)durationValue, seconds));
    // QVariantMap iterates in key order, so the lines come out sorted by attribute name.
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
        text += formattedContentForKey(it.key(), it.value().toString());
    QFile file(metaPath_);
    // NewOnly makes the open fail when the file already exists, so nothing is overwritten.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(text.toUtf8()) < 0) {
        VMR_LOG_ERROR(Application, "Cannot write the movie attributes %@: %@", metaPath_, file.errorString());
        return false;
    }
    return true;
}
