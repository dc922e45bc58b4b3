/*
 * Rewrites a movie so that its sound becomes AAC while its video tracks are carried over from the
 * source. It works in two passes: the sound tracks are exported with the AAC settings to a
 * temporary .mov, then that file's sound and the source's video are put together in a new movie
 * and flattened to the destination. The work runs on the main thread under the general QuickTime
 * lock, and both passes report through the same delegate callback, which a flag steers to the
 * right half of the progress. The settings are loaded at construction and released by the cleanup
 * after a mux, so a further mux needs a new object.
 */
#include "QTAudioMuxer.h"

#include "Device.h"
#include "ErrorException.h"
#include "MovieExport.h"
#include "NSApplication+Identification.h"
#include "QTMovieCreator.h"
#include "StandardPaths.h"
#include "Threads.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unistd.h>

namespace {

const FourCC kAppleManufacturer = fourCC("appl");
const char kTempSuffix[] = ".mov";

[[noreturn]] void raiseOpenError(const char* name, const QTMovieCreator& opener)
{
    throw VMRException(QString::fromLatin1(name), opener.error().description());
}

// An opener counts as failed if it has an error or if it yields no movie, so callers may use
// movie() without a null check afterwards.
bool openFailed(const QTMovieCreator& opener)
{
    return !opener.error().isNull() || !opener.movie();
}

} // namespace

QTAudioMuxer::QTAudioMuxer(const QString& path, MuxProgressDelegate* progressDelegate)
    : QTConverterBase(path, progressDelegate)
{
    // Loaded here so that missing settings raise before any movie is opened or temporary file
    // made.
    aacSettings_ = loadAACAudioSettings();
    if (!aacSettings_)
        throw VMRException(QStringLiteral("NoSettings"),
                           QStringLiteral("Cannot mux audio - no AAC settings are available"));
}

QTAudioMuxer::~QTAudioMuxer()
{
    cleanup();
}

SavedSettings::Ptr QTAudioMuxer::loadAACAudioSettings() const
{
    return SavedSettings::loadFromBundle(SavedSettings::libraryResourcePath(), QStringLiteral("AAC-Stereo44"), false);
}

void QTAudioMuxer::muxMovieTo(const QString& destination)
{
    if (!isMainThread()) {
        // The openers work on the main thread under the lock this holds: waiting for them from
        // here would wait for ourselves.
        std::exception_ptr failure;
        // An exception must not leave the block on the main thread, so it is caught there, kept in
        // failure and raised again on the calling thread. The call waits, which keeps the captured
        // references valid.
        performOnMainThread(
            [&] {
                try {
                    muxMovieTo(destination);
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            true);
        if (failure)
            std::rethrow_exception(failure);
        return;
    }

    const std::unique_ptr<QTMovieCreator> sourceOpener = newMovieCreatorForFile(filename(), true);
    if (openFailed(*sourceOpener))
        raiseOpenError("CantOpenMovie", *sourceOpener);
    // The temporary movie's opener, later the compressed-audio movie's; released last.
    std::unique_ptr<QTMovieCreator> opener = newEmptyMovieNotAutoreleased(false);
    if (openFailed(*opener))
        raiseOpenError("CantOpenEmptyMovie", *opener);
    const std::shared_ptr<MovieDocument> source = sourceOpener->movie();

    // Held through both passes and the cleanup, progress callbacks included.
    std::unique_lock lock(Device::generalQTLock());
    try {
        muxWithLockHeld(source.get(), opener, destination);
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

// The opener comes by reference because it is swapped midway: it first holds the empty movie for
// the export, then the compressed file. The caller still owns it on return, so the compressed
// movie outlives the final movie's opener, which is local here.
void QTAudioMuxer::muxWithLockHeld(MovieDocument* source, std::unique_ptr<QTMovieCreator>& opener,
                                   const QString& destination)
{
    const QString sourceName = filename();
    {
        const std::shared_ptr<MovieDocument> temporary = opener->movie();
        addTracksOfType(MediaType::Sound, source, temporary.get());
        const QVariantMap exportAttributes{
            {MovieAttribute::Export, true},
            {MovieAttribute::ExportType, qlonglong(MovieExport::kQuickTimeMovie)},
            {MovieAttribute::ExportManufacturer, qlonglong(kAppleManufacturer)},
            {MovieAttribute::ExportSettings, constructFullQTAtomContainer(aacSettings_.get(), nullptr).data()}};
        // Stored in the member before the export starts, so cleanup() removes the file even when
        // the export fails halfway.
        tempAudioFile_ = makeTempAudioFile();

        // Sends the delegate callbacks of this export to the conversion half of the progress; it
        // is cleared before the flatten.
        muxingAudio_ = true;
        setConversionPercentage(0.0);
        flattenPercentage_ = 0.0;
        temporary->setDelegate(this);
        sendProgressUpdate();
        VMRError error;
        const bool written = temporary->writeToFile(tempAudioFile_, exportAttributes, &error);
        // Detached before the result is checked, so the failure path leaves no pointer to this
        // object in the movie either.
        temporary->setDelegate(nullptr);
        if (!written)
            raiseTempError(error);
    }
    // The inner scope has already dropped its own reference to the temporary movie; releasing the
    // opener here lets go of it before the exported file is opened again.
    opener.reset();

    opener = newMovieCreatorForFile(tempAudioFile_, false);
    if (openFailed(*opener))
        raiseOpenError("CantOpenCompressedAudio", *opener);
    const std::unique_ptr<QTMovieCreator> finalOpener = newEmptyMovieNotAutoreleased(false);
    if (openFailed(*finalOpener))
        raiseOpenError("CantOpenNewFinalMovie", *finalOpener);
    const std::shared_ptr<MovieDocument> compressed = opener->movie();
    const std::shared_ptr<MovieDocument> finalMovie = finalOpener->movie();

    finalMovie->setDelegate(this);
    // Whatever raises in this block, the delegate is detached before the exception travels on.
    try {
        addTracksOfType(MediaType::Sound, compressed.get(), finalMovie.get());
        addTracksOfType(MediaType::Video, source, finalMovie.get());
        muxingAudio_ = false;
        VMRError error;
        if (!finalMovie->writeToFile(destination, {{MovieAttribute::Flatten, true}}, &error)) {
            const QString reason = stringWithFormat(
                localizedString("Muxing flatten error", "The movie %@ couldn't be converted to AAC: %@"), sourceName,
                error);
            throw ErrorException(QStringLiteral("CouldNotConvert2"), reason, error);
        }
        processingCompleted();
    } catch (...) {
        finalMovie->setDelegate(nullptr);
        throw;
    }
    finalMovie->setDelegate(nullptr);
}

QString QTAudioMuxer::makeTempAudioFile() const
{
    QString folder;
    try {
        // A missing temporary directory is turned into a POSIX EACCES error, so callers get the
        // same "CouldNotConvert" exception as for a failed export.
        folder = StandardPaths::temporaryDirectory();
    } catch (const VMRException& e) {
        raiseTempError(VMRError{kPOSIXErrorDomain, EACCES, {{kErrorDescriptionKey, e.reason()}}});
    }
    QString prefix = NSApplicationIdentification::applicationIdentifier();
    if (prefix.isEmpty())
        prefix = QStringLiteral("glimtra");
    QByteArray pattern = QFile::encodeName(folder + QLatin1Char('/') + prefix + QStringLiteral("_XXXXXX"))
                         + kTempSuffix;
    // mkstemps replaces the six X in place and creates the file, which reserves the name. The
    // suffix length leaves out the terminating zero: sizeof is 5 for ".mov", so 4 is passed. The
    // descriptor is closed at once because the export writes by path.
    const int fd = ::mkstemps(pattern.data(), int(sizeof(kTempSuffix) - 1));
    if (fd < 0)
        raiseTempError(ErrorException::posixError(errno));
    ::close(fd);
    return QFile::decodeName(pattern);
}

void QTAudioMuxer::raiseTempError(const VMRError& error) const
{
    const QString reason = stringWithFormat(
        localizedString("Muxing temp error", "The audio file %@ couldn't be converted to AAC: %@"), filename(), error);
    throw ErrorException(QStringLiteral("CouldNotConvert"), reason, error);
}

// True when there is more than one sound track or one that isn't stereo; a movie without sound
// gives false.
bool QTAudioMuxer::movieRequiresProcessing(const QString& path)
{
    const std::unique_ptr<QTMovieCreator> opener = newMovieCreatorForFile(path, true);
    if (openFailed(*opener))
        raiseOpenError("CantOpenMovie", *opener);
    const std::shared_ptr<MovieDocument> movie = opener->movie();
    return hasMultipleAudioTracks(movie.get()) || hasMonoOrMoreThan2ChAudioTracks(movie.get());
}

bool QTAudioMuxer::hasMultipleAudioTracks(MovieDocument* movie) const
{
    return movie->tracksOfMediaType(MediaType::Sound).size() > 1;
}

bool QTAudioMuxer::hasMonoOrMoreThan2ChAudioTracks(MovieDocument* movie) const
{
    // One track with 1 or 6 channels is enough for true, even beside stereo tracks.
    for (const DocumentTrack* track : movie->tracksOfMediaType(MediaType::Sound))
        if (track->channelCount() != 2)
            return true;
    return false;
}

// Both passes weigh the same: with the export half done this gives (0.5 + 0) / 2 = 0.25, and with
// the flatten half done (1.0 + 0.5) / 2 = 0.75.
double QTAudioMuxer::progress() const
{
    return (conversionPercentage() + flattenPercentage_) / 2.0;
}

void QTAudioMuxer::processingCompleted()
{
    // Set before the base class is told, so progress() already counts the flatten as finished
    // during that call.
    flattenPercentage_ = 1.0;
    QTConverterBase::processingCompleted();
}

bool QTAudioMuxer::movieShouldContinueOperation(MovieDocument*, const QString&, int phase, double percent,
                                                const QVariantMap&)
{
    if (!progressDelegate() || phase != MovieOperationPhase::Update)
        return true;
    const double fraction = clampedFraction(percent);
    if (muxingAudio_)
        setConversionPercentage(fraction);
    else
        flattenPercentage_ = fraction;
    // The answer is taken before pending events run, so what those events change shows in the next
    // update's answer.
    const bool goOn = sendProgressUpdate();
    if (runEventLoopFromProgressCallback_)
        runPendingEvents();
    return goOn;
}

// Runs after a mux, failed or not, and again from the destructor; clearing the file name keeps the
// second run from unlinking that path again.
void QTAudioMuxer::cleanup()
{
    if (!tempAudioFile_.isEmpty()) {
        // unlink: a link put in its place is removed, not followed.
        ::unlink(QFile::encodeName(tempAudioFile_).constData());
        tempAudioFile_.clear();
    }
    aacSettings_.reset();
    cleanUp();
}
