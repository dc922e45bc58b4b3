/*
 * Creates, opens, closes and inspects a single movie file. A reference has to be set first; then
 * setupMovieStorage() opens the file for writing into storage_, or movie() opens it on demand into
 * opened_. These two own their files, while movie_ merely points to one of them or to a movie
 * handed in through setMovie(). closeMovieStorage() therefore compares pointers to decide what to
 * clear, and the functions that open storage call it first. The aspect and aperture readers go
 * through movie() and walk the video sample descriptions.
 */
#include "MovieVars.h"

#include "Log.h"
#include "NSFileManager+NameForTempFile.h"
#include "QTMovie+VMR_Additions.h"
#include "VMRException.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QtEndian>

namespace {

const QString kMovieVars = QStringLiteral("MovieVars");

int codeOf(const std::exception& e)
{
    return movieErrorCode(e);
}

} // namespace

// The extra reset covers a movie opened by movie() and then displaced by setMovie(), which
// closeMovieStorage() leaves alone.
MovieVars::~MovieVars()
{
    closeMovieStorage();
    opened_.reset();
}

std::unique_ptr<MovieVars> MovieVars::allocNewMovie(const QString& path)
{
    auto vars = std::make_unique<MovieVars>(path);
    const QString temp = NSFileManagerNameForTempFile::nameForTempFile(NSFileManagerNameForTempFile::temporaryDirectory(),
                                                                       QStringLiteral("movietemp"));
    // The temporary file need not exist yet, hence notFoundOK; its folder must.
    vars->setupReferencesTo(temp, true);
    vars->setupMovieStorage(kCreateMovieFileDeleteCurFile | kCreateMovieFileDontCreateResFile);
    // Closed before the copy so that the file on disk is complete with its header.
    vars->closeMovieStorage();
    if (path != temp) {
        // QFile::copy refuses to overwrite, so a file already at the path has to go first.
        QFile::remove(path);
        QFile source(temp);
        if (!source.copy(path)) {
            const QString error = source.errorString();
            QFile::remove(temp);
            throw VMRException(QStringLiteral("NoMovieFile"),
                               stringWithFormat("Failed to copy the movie file %@ to %@. Error: %@", temp, path, error));
        }
        QFile::remove(temp);
    }
    vars->setupReferencesTo(path);
    // Without the delete flag setupMovieStorage() opens the copy just made instead of replacing
    // it. It tests no other flag.
    vars->setupMovieStorage(kNewMovieActive);
    return vars;
}

void MovieVars::setupReferencesTo(const QString& path, bool notFoundOK)
{
    const QFileInfo info(path);
    // The folder must exist even when the file may be missing, since a file can be created later
    // but its folder is not.
    if (path.isEmpty() || !info.absoluteDir().exists() || (!info.exists() && !notFoundOK))
        throw VMRException(kMovieVars, stringWithFormat("Cannot setup data reference to %@, %d", path, MovieErr::fnfErr));
    // Kept as an absolute path, so a later change of the working directory does not redirect it.
    movieDataRef_ = info.absoluteFilePath();
    movieDataRefType_ = kDataRefTypeFile;
}

void MovieVars::setupMovieStorage(uint32_t flags)
{
    // Lets go of the file held so far before the same path may be recreated or reopened.
    closeMovieStorage();
    try {
        // Without the delete flag an existing file keeps its movie and gets appended to.
        if ((flags & kCreateMovieFileDeleteCurFile) || !QFileInfo::exists(movieDataRef_))
            storage_ = MovieFile::create(movieDataRef_, 600, true);
        else
            storage_ = MovieFile::open(movieDataRef_, MovieFile::OpenMode::ReadWrite);
    } catch (const std::exception& e) {
        throw VMRException(kMovieVars, stringWithFormat("Cannot setup movie storage, %d", codeOf(e)));
    }
    movie_ = storage_.get();
    deallocMovie_ = true;
}

// The flags are ignored. Where setupMovieStorage() would create a missing file, this goes straight
// to MovieFile::open. An error of any kind comes out as "MovieVars" with its code in the text.
void MovieVars::openExistingMovieStorage(uint32_t)
{
    closeMovieStorage();
    try {
        storage_ = MovieFile::open(movieDataRef_, MovieFile::OpenMode::ReadWrite);
    } catch (const std::exception& e) {
        throw VMRException(kMovieVars, stringWithFormat("Cannot open existing movie storage, %d", codeOf(e)));
    }
    movie_ = storage_.get();
}

void MovieVars::closeMovieStorage()
{
    if (storage_) {
        // A failed close is logged and not thrown, which matters because the destructor comes
        // through here too.
        if (MovieStatus s = storage_->close(); !s.ok())
            VMR_LOG_ERROR(Legacy, "Cannot close movie storage of %@: %@", pathToMovie_, s.description());
        // Compared before the reset, while the address is still valid. A movie set from outside
        // does not match and stays in place.
        if (movie_ == storage_.get())
            movie_ = nullptr;
        storage_.reset();
    }
    // Reached with movie_ set only if it was not the storage's movie; the pointer test limits the
    // release to the one opened by setupMovieFromDataRefs().
    if (movie_ && deallocMovie_ && movie_ == opened_.get()) {
        opened_.reset();
        movie_ = nullptr;
    }
}

void MovieVars::addMovieToStorage()
{
    if (!movie_)
        throw VMRException(kMovieVars, stringWithFormat("Cannot add movie to storage - no movie var for %@", pathToMovie_));
    // Happens when the movie came from movie() or setMovie(): it can be read, but there is no
    // storage to write the header into.
    if (!storage_)
        throw VMRException(kMovieVars,
                           stringWithFormat("Cannot add movie to storage - no movie data handler for %@", pathToMovie_));
    if (MovieStatus s = storage_->updateMovieInStorage(); !s.ok())
        throw VMRException(kMovieVars, stringWithFormat("Cannot add movie to storage - error %d (path: %@)", s.code,
                                                        pathToMovie_));
}

MovieFile* MovieVars::movie()
{
    // Opens the file only when nothing is set, so while storage is open this returns the storage's
    // own movie and not a second handle on the file.
    if (!movie_) {
        if (movieDataRef_.isEmpty())
            throw VMRException(QStringLiteral("NoDataRefs"),
                               QStringLiteral("No data refs have been setup yet - set those before asking for the movie"));
        setupMovieFromDataRefs();
    }
    return movie_;
}

void MovieVars::setupMovieFromDataRefs()
{
    try {
        try {
            opened_ = MovieFile::open(movieDataRef_, MovieFile::OpenMode::ReadWrite);
        } catch (const std::exception& e) {
            // Only a permission error leads to the read-only attempt. Other errors are rethrown to
            // the outer catch, which also receives a failure of the second open, so callers see
            // "NoMovie" either way.
            if (codeOf(e) != MovieErr::permErr)
                throw;
            opened_ = MovieFile::open(movieDataRef_, MovieFile::OpenMode::ReadOnly);
        }
    } catch (const std::exception& e) {
        throw VMRException(QStringLiteral("NoMovie"), stringWithFormat("Could not create the movie reference (err %d)", codeOf(e)));
    }
    movie_ = opened_.get();
    deallocMovie_ = true;
}

void MovieVars::attachToCurrentThread()
{
    if (!movie_)
        VMR_LOG_WARN(Legacy, "** Warning: Attempting to attach movie to current thread - but no movie var exists for %@",
                     pathToMovie_);
}

void MovieVars::extendVideoToEnd()
{
    MovieFile* m = nullptr;
    // Both "NoDataRefs" and "NoMovie" from movie() reach the caller as "CantDoThis", with the
    // first reason kept in the text.
    try {
        m = movie();
    } catch (const VMRException& e) {
        throw VMRException(QStringLiteral("CantDoThis"), stringWithFormat("Unable to create the QTMovie, %@", e.reason()));
    }
    if (!m)
        throw VMRException(QStringLiteral("CantDoThis"),
                           QStringLiteral("Unable to create the QTMovie, no movie returned from self"));
    QTMovieVMRAdditions::extendVideoToEnd(m);
}

void MovieVars::removeMovieFromDisk()
{
    // Works on pathToMovie_ and not on the data reference; the two are set separately and can
    // differ. A failed removal is only logged.
    if (pathToMovie_.isEmpty())
        return;
    QFile f(pathToMovie_);
    if (!f.remove())
        VMR_LOG_WARN(Legacy, "*** Warning: Could not remove movie file %@. Error: %@", pathToMovie_, f.errorString());
}

namespace {

// Every video sample description of the movie, in track order, with its index.
template <typename F>
void forEachImageDescription(MovieFile* movie, F&& f)
{
    const QList<Track*> tracks = movie->tracks();
    for (qsizetype t = 0; t < tracks.size(); ++t) {
        Media* media = tracks[t]->media();
        if (!media || media->type() != MediaType::Video)
            continue;
        const int count = media->sampleDescriptionCount();
        VMR_LOG_VERBOSE(Legacy, "We've %d image description counts for track %d", count, int(t + 1));
        // Sample descriptions are numbered from 1, so the loop includes count.
        for (int i = 1; i <= count; ++i)
            f(media->sampleDescription(i), i);
    }
}

} // namespace

PixelAspectRatio MovieVars::pixelAspectRatio()
{
    PixelAspectRatio result;
    forEachImageDescription(movie(), [&](const SampleDescription& d, int index) {
        uint32_t h = 0, v = 0;
        // Each hit overwrites the one before, and a description without the value leaves the
        // result alone: 4:3 followed by none stays 4:3.
        if (d.pixelAspect(&h, &v))
            result = {h, v};
        else
            VMR_LOG_WARN(Legacy, "Couldn't get pasp for image desc at index %d", index);
    });
    return result;
}

CleanAperture MovieVars::cleanAperture()
{
    CleanAperture result;
    forEachImageDescription(movie(), [&](const SampleDescription& d, int index) {
        const QByteArray atom = d.extension(fourCC("clap"));
        // The atom starts with 8 bytes of size and type, then holds eight 32-bit numbers, 40 bytes
        // in all. The last read, at i = 7, covers bytes 36 to 39, so anything shorter is skipped.
        if (atom.size() < 8 + 32) {
            VMR_LOG_WARN(Legacy, "Couldn't get clap for image desc at index %d", index);
            return;
        }
        // Signed, because the offsets can be negative. The values lie in the order of the struct's
        // fields, numerator before denominator, so v[0] / v[1] is the width.
        int32_t v[8];
        for (int i = 0; i < 8; ++i)
            v[i] = qFromBigEndian<int32_t>(atom.constData() + 8 + 4 * i);
        result = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    });
    return result;
}
