// Finishing a recording: completion after the compressor has drained, the move to the final name
// and the two-channel mixdown through the worker.

#include "Recording.h"

#include "CapturePipelineController.h"
#include "Device.h"
#include "FileAlias.h"
#include "HeapMemory.h"
#include "HostTime.h"
#include "HostingServices.h"
#include "Log.h"
#include "MovieFile.h"
#include "NSManagedObjectContext+Additions.h"
#include "NSFileManager+NameForTempFile.h"
#include "NSWorkspace+VMR_Additions.h"
#include "QTTimeAsDuration.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "TakePlaceholders.h"
#include "Track.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRMovie.h"
#include "LocalizedText.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool sizeOf(const QString& path, qint64* size)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *size = st.st_size;
    return true;
}

QString folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

// Renames without ever replacing a file that appeared at the target meanwhile; errno on failure.
bool renameNoReplace(const QString& source, const QString& target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link cannot replace either.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

// Copies the whole file to a new file at the target, synced to the disk; a copy that fails part
// way (the disk full) is removed, so that nothing at the target passes for the movie. *why: the
// system's words.
bool copyWhole(const QString& source, const QString& target, QString* why)
{
    auto failed = [why](int error) {
        *why = QString::fromLocal8Bit(::strerror(error));
        return false;
    };
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failed(errno);
    const QByteArray to = QFile::encodeName(target);
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return failed(e);
    }
    constexpr size_t kBlock = 4 << 20;
    QByteArray block(qsizetype(kBlock), Qt::Uninitialized);
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(in, block.data(), kBlock);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n && error == 0;) {
            const ssize_t w = ::write(out, block.constData() + done, size_t(n - done));
            if (w < 0 && errno != EINTR)
                error = errno;
            else if (w > 0)
                done += w;
        }
        if (error != 0)
            break;
    }
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    ::close(in);
    if (error != 0) {
        ::unlink(to.constData());
        return failed(error);
    }
    return true;
}

} // namespace

bool Recording::hasCompressorAndHasFinished() const
{
    const auto pipeline = videoCapture();
    const bool done = hasCompressorStage() && !completing_.load() && !(pipeline && pipeline->stopping()) && !resuming();
    if (done)
        VMR_LOG_INFO(Application, "%@ is no longer compressing. We've got components and are not resuming. We're done here!",
                     description());
    return done;
}

float Recording::compressorProgress()
{
    const auto pipeline = videoCapture();
    const int n = pipeline ? pipeline->preCompressFrames() : 0;
    if (n > framesInQueueWhenCreated())
        setFramesInQueueWhenCreated(n);
    if (n == 0)
        return 1.0f;
    return 1.0f - float(n) / float(framesInQueueWhenCreated());
}

// What the completion's work on the disk needs of the recording, read on the main thread
// before it, and what it leaves for the main thread to record after it.
struct Recording::Completion {
    std::shared_ptr<VMRMovie> movie;
    std::shared_ptr<CapturePipelineController> pipeline;
    int64_t micLag = 0, sfLag = 0, trim = 0;
    int32_t micTrack = -1, sfTrack = -1;
    bool failedBefore = false, pictureEndsTheTake = false, hasFilename = false;
    QSizeF aperture;
    QString finalName;
    // The outcome.
    QString writeFailure, target, moveFailure;
    bool framesOnlyInTheDiskStage = false, moved = true;
};

Recording::Completion Recording::beginCompletion()
{
    if (!hasCompressorAndHasFinished())
        throw VMRException(QStringLiteral("Recording"), QStringLiteral("Cannot show the recording yet, the compression is still in progress"));
    Completion c;
    c.movie = movie();
    if (!c.movie)
        throw VMRException(QStringLiteral("Recording"), QStringLiteral("Cannot complete the recording, there is no movie reference"));
    c.pipeline = videoCapture();
    c.micLag = micTrackLag();
    c.sfLag = sfTrackLag();
    c.micTrack = micTrackID();
    c.sfTrack = sysAudioTrackID();
    c.trim = uSecondsToTrimFromEnd();
    c.failedBefore = failedToWriteItsTake();
    c.pictureEndsTheTake = pictureEndsTheTake_.load();
    c.aperture = cleanApertureSize();
    c.finalName = finalName();
    c.hasFilename = !filename().isEmpty();
    completing_.store(true);
    return c;
}

void Recording::completeOnDisk(Completion& c)
{
    VMRMovie& m = *c.movie;
    VMR_LOG_INFO(Application, "Closing movie storage and finalizing movie");
    m.stopEditsAndUpdateStorage(false);
    m.closeMovieStorage();
    if (c.pipeline) {
        c.writeFailure = c.pipeline->writeFailure();
        c.framesOnlyInTheDiskStage = c.pipeline->diskStageHoldsFramesTheMovieLacks();
        if (c.framesOnlyInTheDiskStage)
            c.pipeline->keepSupportingFiles();
        else
            c.pipeline->removeSupportingFiles();
        // Its compressor has drained: the stages are let go here, not by the last reference.
        try {
            c.pipeline->dispose();
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Unable to let the capture pipeline go: %@", e.description());
        }
    }
    if (c.framesOnlyInTheDiskStage)
        return;
    // The sound is put in step with the picture first: the take's end is a time on the
    // picture's time line, and cuts there must cut the sound where it will play. Sound that
    // outlasts the picture is cut where the picture ends, before the last frame would be
    // extended over it: the picture of a stopped take ends where the stop came (its tracks are
    // closed a moment later, once the sound up to there has arrived), and a failed picture
    // where it failed.
    try {
        if (c.micLag != 0)
            m.shiftAudioTrack(c.micTrack, c.micLag);
        if (c.sfLag != 0)
            m.shiftAudioTrack(c.sfTrack, c.sfLag);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, " *** Couldn't shift the audio: %@", e.description());
    }
    // A take resumed from the files its failed writes left keeps the account of that failure.
    if (!c.writeFailure.isEmpty() || c.failedBefore || c.pictureEndsTheTake)
        cutAtTheLastPicture(m);
    trimFinalVideo(m, c.trim);
    if (!c.aperture.isEmpty()) {
        try {
            m.setCleanApertureSize(c.aperture);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, " *** Couldn't set the clean aperture: %@", e.description());
        }
    }
    // A full disk keeps the edits above from reaching the temporary file: the finished movie is
    // then written whole at its final name instead. So is a movie whose temporary file was
    // removed while it was recorded (its folder deleted): the open file still holds every
    // sample, and nothing else will once it is closed.
    const bool temporaryGone = !QFileInfo::exists(m.pathToMovie());
    if (temporaryGone)
        VMR_LOG_ERROR(Application, "The temporary movie %@ was removed while it was recorded: it is written whole to its final name",
                      m.pathToMovie());
    const bool headerWritten = !temporaryGone && m.updateMovieInStorage();
    const QString written = headerWritten ? QString() : writeFinishedMovieTo(m, c.finalName);
    m.disposeMovie();
    try {
        if (!written.isEmpty()) {
            // The temporary file is an older copy of it now.
            QFile::remove(m.pathToMovie());
            m.setPathToMovie(written);
            c.target = written;
        } else {
            c.target = moveToTheFinalName(m, c.finalName, c.hasFilename);
        }
    } catch (const VMRException& e) {
        // The movie stays where it is and the recording keeps pointing at it; the bar shows the
        // reason.
        c.moved = false;
        VMR_LOG_ERROR(Application, "%@", e.description());
        c.moveFailure = e.reason();
    }
}

QString Recording::endCompletion(Completion& c)
{
    {
        std::lock_guard lock(stateLock_);
        audioCapture_.reset();
        videoCapture_.reset();
    }
    completing_.store(false);
    if (!c.writeFailure.isEmpty()) {
        setLastErrorAction(textIn("Recording", "record"));
        setLastErrorMessage(c.writeFailure);
    }
    if (c.framesOnlyInTheDiskStage) {
        // The user was told when the disk filled; the next start completes it.
        keepTheTakeForTheNextStart(*c.movie);
        return {};
    }
    if (!c.moved)
        setLastErrorMessage(c.moveFailure);
    else if (!c.target.isEmpty())
        setFilename(c.target);
    if (const auto services = RecordingServices::current(); services->imageCache)
        services->imageCache->binCacheFor(this);
    setMovie(nullptr);
    giveBackTheTakesMemory();

    // The item in the hosting library was made from the take's temporary file: it takes the
    // finished movie's facts now.
    if (const auto media = vmrMedia())
        media->movieReplacedAt(filename());
    if (c.moved && mixAudioTo2ch())
        startAudioMuxer();
    // The store keeps the finished movie's file, not the temporary one it was made with: a crash
    // from here on must not leave the recording following that file wherever it goes next.
    saveStore();
    announce(QStringLiteral("hasCompressorStage"));
    ping();
    return c.moveFailure;
}

QString Recording::completeVideoRecording()
{
    Completion c = beginCompletion();
    completeOnDisk(c);
    return endCompletion(c);
}

void Recording::completeVideoRecordingInTheBackground(std::function<void(const QString& moveFailure)> done)
{
    auto c = std::make_shared<Completion>(beginCompletion());
    if (completionThread_.joinable())
        completionThread_.join();
    // Closing, cutting and moving the movie wait for its disks, which may stall: the main thread
    // goes on answering meanwhile, and records the outcome once they are done.
    completionThread_ = NamedThread(QStringLiteral("Completion"), [this, c, done = std::move(done)] {
        try {
            completeOnDisk(*c);
        } catch (const std::exception& e) {
            const auto* v = dynamic_cast<const VMRException*>(&e);
            VMR_LOG_ERROR(Application, "Could not complete the movie: %@", v ? v->description() : QString::fromUtf8(e.what()));
        }
        onMainThread([this, c, done] {
            const QString moveFailure = endCompletion(*c);
            if (done)
                done(moveFailure);
        });
    });
}

void Recording::keepTheTakeForTheNextStart(VMRMovie& movie)
{
    // The movie could not take the frames the disk stage held: with its files, the temporary
    // movie is the take. Nothing of it is moved or cut; the next start completes it under the
    // take's name (this recording names it), once the disk has room.
    const QString temporary = movie.pathToMovie();
    VMR_LOG_ERROR(Application, "The frames of %@ are only in its disk stage: the take stays in %@ for the next start", finalName(),
                  temporary);
    movie.disposeMovie();
    setLastErrorMessage(lastErrorMessage() + QStringLiteral(" ") +
                        stringWithFormat(textIn("Recording", "Its picture could not be written to the movie, so the take is kept as it "
                                                             "was recorded, in %@. It is completed the next time Glimtra HD starts, "
                                                             "once the disk has room."),
                                         QFileInfo(temporary).absolutePath()));
    if (const auto services = RecordingServices::current(); services->imageCache)
        services->imageCache->binCacheFor(this);
    setMovie(nullptr);
    giveBackTheTakesMemory();
    announce(QStringLiteral("hasCompressorStage"));
}

bool Recording::failedToWriteItsTake() const
{
    return !lastErrorMessage().isEmpty() && lastErrorAction() == textIn("Recording", "record");
}

void Recording::takeOverTheFailureOf(const Recording& take)
{
    if (!take.failedToWriteItsTake())
        return;
    setLastErrorAction(take.lastErrorAction());
    setLastErrorMessage(textIn("Recording", "The take could not be written whole, as its disk was full; it was completed from the "
                                            "picture and sound stored until then."));
}

void Recording::takeOverTheStopOf(const TakeCompletion& stop)
{
    setMicTrackLag(stop.micLag);
    setSfTrackLag(stop.systemLag);
    setMicTrackID(stop.micTrackID);
    setSysAudioTrackID(stop.systemTrackID);
    setUSecondsToTrimFromEnd(stop.end);
}

void Recording::giveBackTheTakesMemory()
{
    // The take's encoder, frames, sound buffers and movie index were freed on the arenas of the
    // threads that used them, and the allocator keeps those pages: without this each take would
    // start where the last one's high-water mark left the process.
    const size_t before = HeapMemory::residentBytes();
    const uint64_t started = vmr_useconds();
    HeapMemory::giveBackFreeMemory();
    const double ms = double(vmr_useconds() - started) * 1000.0 / VMR_USECONDS_TIMESCALE;
    const size_t after = HeapMemory::residentBytes();
    VMR_LOG_INFO(Application, "Gave back %.1f MB of memory freed by the take in %.1f ms; %.1f MB in use",
                 double(before > after ? before - after : 0) / (1 << 20), ms, double(after) / (1 << 20));
}

void Recording::cutAtTheLastPicture()
{
    if (const std::shared_ptr<VMRMovie> m = movie())
        cutAtTheLastPicture(*m);
}

void Recording::cutAtTheLastPicture(VMRMovie& m)
{
    try {
        const Track* video = m.firstVideoTrack();
        const int64_t pictureEnd = video ? video->duration() : 0;
        if (pictureEnd > 0 && pictureEnd < m.videoDuration().timeValue) {
            VMR_LOG_INFO(Application, "The picture ends at %lld: cutting the sound recorded after it", (long long)pictureEnd);
            m.trimFrom(QTTime{pictureEnd, m.timeScale(), 0});
        }
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, " *** Couldn't cut the sound at the last picture: %@", e.description());
    }
}

void Recording::trimFinalVideo()
{
    if (const std::shared_ptr<VMRMovie> m = movie())
        trimFinalVideo(*m, uSecondsToTrimFromEnd());
}

void Recording::trimFinalVideo(VMRMovie& m, int64_t t)
{
    if (t != 0) {
        try {
            const long scale = m.timeScale();
            const QTTime scaled{int64_t((__int128(t) * scale) / int64_t(VMR_USECONDS_TIMESCALE)), scale, 0};
            if (scaled.timeValue > 0)
                m.trimFrom(scaled);

        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, " *** Couldn't trim the end off: %@", e.description());
        }
    }
    try {
        m.extendVideoToEnd();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, " *** Couldn't extend the last frame %@", e.description());
    }
}

void Recording::moveMovieToItsFinalLocation()
{
    const std::shared_ptr<VMRMovie> m = movie();
    if (!m)
        throw VMRException(QStringLiteral("Recording"), QStringLiteral("This recording doesn't have a movie - can't move 'nothing'"));
    setFilename(moveToTheFinalName(*m, finalName(), !filename().isEmpty()));
}

QString Recording::moveToTheFinalName(VMRMovie& m, const QString& finalName, bool hasFilename)
{
    const QString source = m.pathToMovie();
    if (source.isEmpty())
        throw VMRException(QStringLiteral("Recording"), QStringLiteral("This recordings movie doesn't have a full path"));
    if (!hasFilename)
        throw VMRException(QStringLiteral("Recording"),
                           QStringLiteral("The recording doesn't have a filename, I don't know where to move the temporary movie to"));
    VMRError error;
    const QString target = moveOrCopyMovie(source, finalName, &error);
    if (target.isEmpty())
        throw VMRException(QStringLiteral("Recording"), error.localizedDescription());
    // The take's reserved name holds its movie now (or, taken meanwhile, a file of its own).
    TakePlaceholders::fulfil(target);
    if (target != finalName)
        TakePlaceholders::release(finalName);
    m.setPathToMovie(target);
    TakeDestinations::forget(source);
    return target;
}

bool Recording::writeFinishedMovieToItsFinalLocation(VMRMovie& movie)
{
    const QString target = writeFinishedMovieTo(movie, finalName());
    if (target.isEmpty())
        return false;
    setFilename(target);
    return true;
}

QString Recording::writeFinishedMovieTo(VMRMovie& movie, const QString& finalName)
{
    if (finalName.isEmpty())
        return {};
    const QString target = freeNameFor(finalName);
    VMR_LOG_INFO(Application, "Writing the finished movie %@ to %@", movie.pathToMovie(), target);
    MovieStatus status;
    {
        std::lock_guard lock(Device::generalQTLock());
        status = movie.qtEditableMovie()->flatten(target);
    }
    if (!status.ok()) {
        VMR_LOG_ERROR(Application, "Could not write the finished movie to %@: %@", target, status.description());
        return {};
    }
    return target;
}

QString Recording::freeNameFor(const QString& requested)
{
    QString target = requested;
    const QFileInfo requestedInfo(requested);
    const int limit = NSFileManagerNameForTempFile::fileNameLimit(requestedInfo.absolutePath());
    // A name the folder cannot take (named by an earlier version, or in a folder of shorter
    // names) would keep the movie in the temporary folder for good: it is cut as a new one is.
    if (QFile::encodeName(requestedInfo.fileName()).size() > limit) {
        const QString ext = requestedInfo.suffix().isEmpty() ? QString() : u'.' + requestedInfo.suffix();
        target = requestedInfo.absolutePath() + u'/'
            + NSFileManagerNameForTempFile::movieBaseName(requestedInfo.absolutePath(), requestedInfo.completeBaseName()) + ext;
        VMR_LOG_INFO(Application, "The name %@ is too long for its folder: writing to %@", requested, target);
    }
    qint64 size = 0;
    if (sizeOf(target, &size)) {
        if (size != 0) {
            const QFileInfo info(target);
            const QString folder = info.absolutePath();
            const QString base = info.completeBaseName();
            const QString ext = info.suffix();
            for (int n = 2;; ++n) {
                const QString number = stringWithFormat("-%d", n);
                const QString extension = ext.isEmpty() ? QString() : u'.' + ext;
                QString name = stringWithFormat("%@%@", NSFileManagerNameForTempFile::nameFitting(
                                                           base, int(limit - QFile::encodeName(number + extension).size())),
                                                number)
                    + extension;
                const QString candidate = folder + u'/' + name;
                qint64 ignored = 0;
                if (!sizeOf(candidate, &ignored)) {
                    target = candidate;
                    break;
                }
            }
            VMR_LOG_INFO(Application,
                         "File %@ exists. We don't want to overwrite it as it's got a non-zero size and might be important.  Will write to %@",
                         QFileInfo(requested).completeBaseName(), target);
        } else if (!QFile::remove(target)) {
            // An empty placeholder made when the recording started.
            VMR_LOG_ERROR(Application, "Error removing existing movie %@, %@", target, QStringLiteral("cannot remove"));
        }
    }
    return target;
}

QString Recording::moveOrCopyMovie(const QString& source, const QString& requested, VMRError* error)
{
    VMR_LOG_INFO(Application, "Moving the movie from %@ to %@", source, folderOf(requested));
    const QString target = freeNameFor(requested);
    if (renameNoReplace(source, target))
        return target;
    QString why;
    if (errno == EXDEV) {
        VMR_LOG_ERROR(Application, "Move didn't work, might be on a separate volume - will try to copy");
        if (copyWhole(source, target, &why)) {
            VMR_LOG_INFO(Application, "Removing old movie file, %@", source);
            if (!QFile::remove(source))
                VMR_LOG_INFO(Application, "Couldn't remove the old temporary file %@, %@", source, QStringLiteral("cannot remove"));
            return target;
        }
    } else {
        why = QString::fromLocal8Bit(::strerror(errno));
    }
    if (!QFileInfo::exists(source))
        why = QStringLiteral("the movie file is gone");
    VMR_LOG_ERROR(Application, "Failed to move or copy the movie file %@ to %@ - %@", source, target, why);
    if (error)
        *error = VMRError{QStringLiteral("Recording"), 1,
                          {{kErrorDescriptionKey, stringWithFormat("Failed to move or copy the movie file %@ to %@ - %@", source, target, why)},
                           {kErrorFailureReasonKey, why},
                           {kErrorFilePathKey, source}}};
    return {};
}

QString Recording::temporaryMuxingName(const QString& moviePath)
{
    const QFileInfo info(moviePath);
    QString base = info.completeBaseName();
    base.replace(QStringLiteral(".premux."), QString());
    // The movie's name may take all the folder allows: the copy's base is cut to leave room.
    const QString tail = stringWithFormat(".muxed.%@", info.suffix());
    base = NSFileManagerNameForTempFile::nameFitting(
        base, NSFileManagerNameForTempFile::fileNameLimit(info.absolutePath()) - int(QFile::encodeName(tail).size()));
    return info.absolutePath() + u'/' + base + tail;
}

QString Recording::temporaryMuxingName() const { return temporaryMuxingName(filename()); }

void Recording::startAudioMuxer()
{
    if (!hasMultipleAudioTracks() && !anyTrackHasOverTwoChannels()) {
        clearUploadInformation();
        return;
    }
    if (hasMuxerStage())
        return;
    const auto services = RecordingServices::current();
    if (services->imageCache)
        services->imageCache->binCacheFor(this);
    if (services->muxerWillStart)
        services->muxerWillStart();
    clearUploadInformation();
    setLastErrorAction(textIn("Recording", "mix audio"));
    const MuxRequest request{filename(), temporaryMuxingName()};
    setHasMuxerStage(true);
    if (muxerThread_.joinable())
        muxerThread_.join();
    muxerThread_ = NamedThread(QStringLiteral("Mixdown"), [this, request] { runMuxer(request); });
}

void Recording::runMuxer(MuxRequest request)
{
    if (request.source.isEmpty() || request.copy.isEmpty()) {
        VMR_LOG_ERROR(Application, "Error running muxer thread. Incorrect arguments. Expected two args in the array");
    } else {
        try {
            VMR_LOG_INFO(Application, "Starting mux of %@ to %@", request.source, request.copy);
            VMRError error;
            const auto services = RecordingServices::current();
            // The recording outlives the call (its threads are joined before it goes), so the
            // progress object need not own it.
            services->muxMovie(request.source, request.copy, std::shared_ptr<OperationProgress>(this, [](OperationProgress*) {}),
                               &error);
            if (!error.isNull()) {
                VMR_LOG_ERROR(Application, "Mux failed with %@", error.description());
                const QString message = error.localizedDescription();
                onMainThread([this, message] { setLastErrorMessage(message); });
            } else {
                onMainThread([this, request] { cleanupMuxingOperation(request); });
            }
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Got exception from the remote quicktime process: %@", e.description());
            const QString reason = e.reason();
            onMainThread([this, reason] { setLastErrorMessage(reason); });
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Got exception from the remote quicktime process: %@", QString::fromUtf8(e.what()));
            const QString reason = QString::fromUtf8(e.what());
            onMainThread([this, reason] { setLastErrorMessage(reason); });
        }
    }
    onMainThread([this] { finishedWithExtractor(); });
}

bool Recording::operation(VMROperationBase& /*operation*/, float progress)
{
    muxerHeardAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    onMainThread([this, progress] { setMuxerProgress(progress); });
    return true;
}

void Recording::cleanupMuxingOperation(const MuxRequest& request)
{
    const QString& s = request.source;
    const QString& c = request.copy;
    if (s.isEmpty() || c.isEmpty()) {
        VMR_LOG_ERROR(Application, "Error running muxer thread. Incorrect arguments. Expected two args in the array");
        return;
    }
    try {
        std::lock_guard lock(Device::generalQTLock());
        MovieFile::open(c, MovieFile::OpenMode::ReadOnly);
    } catch (const std::exception& e) {
        setLastErrorMessage(stringWithFormat(
            localizedIn("Recording", "Muxing error", "Mixing failed, but OS X didn't tell us why. Your original movie remains untouched. The error "
                                      "reported while attempting to open the movie is: %@"),
            QString::fromUtf8(e.what())));
        return;
    }
    {
        std::lock_guard lock(stateLock_);
        propertiesCache_.remove(QStringLiteral("filename"));
    }
    // The library item follows the original's file as the recording does: both are told of the
    // mixed movie once it is in the take's place.
    const std::shared_ptr<HostedMediaService> media = vmrMedia();
    setValue(QStringLiteral("alias"), QVariant());
    std::optional<FileAlias> sourceAlias = FileAlias::create(s);

    if (!NSFileManagerNameForTempFile::moveFileToTrash(s)) {
        setFilename(s);
        setLastErrorMessage(stringWithFormat(
            localizedIn("Recording", "Muxing move 1 error", "Failed to complete the mixing operation. Mixing worked just fine, but we couldn't move "
                                             "the movie %@ to the trash. The mixed file %@ has been left on disk."),
            s, c));
        return;
    }
    QString result = s;
    QFile copy(c);
    if (!copy.rename(s)) {
        const QString why = copy.errorString();
        setLastErrorMessage(stringWithFormat(
            localizedIn("Recording", "Muxing move 2 error", "Failed to complete the mixing operation. Mixing worked just fine, but we couldn't move "
                                             "the temporary movie %@ to the new location of %@. The error was %@."),
            c, s, why));
        const QString inTrash = sourceAlias ? sourceAlias->resolve() : QString();
        QFile original(inTrash);
        if (inTrash.isEmpty() || !original.rename(s)) {
            // The original stays in the Trash; the recording follows it there.
            const QString detail = stringWithFormat(localizedIn("Recording", "Muxing move 3 error", "We couldn't move the file from the trash back to "
                                                                                     "it's original location. It's still in the trash. "
                                                                                     "The error from OS X was: %@"),
                                                    original.errorString());
            VMR_LOG_ERROR(Application, "Mixing recovery error. %@", detail);
            auto alert = VMRAlert::alertWithMessageText(textIn("Recording", "Mixing recovery error."), textIn("Recording", "OK"),
                                                        textIn("Recording", "Reveal in Finder"), QString(), detail);
            if (alert->runModal() == VMRAlert::kAlertAlternateReturn && !inTrash.isEmpty())
                NSWorkspaceVMRAdditions::openURL(QUrl::fromLocalFile(QFileInfo(inTrash).absolutePath()));
            result = inTrash;
        }
    }
    recacheMovieProperties();
    setFilename(result);
    if (media)
        media->movieReplacedAt(result);
    // The alias of the movie in the take's place is saved at once: the one saved before follows
    // the original into the Trash.
    saveStore();
}

void Recording::saveStore()
{
    ObjectContext* context = managedObjectContext();
    if (!context)
        return;
    VMRError error;
    if (!NSManagedObjectContextAdditions::lockedSave(context, &error))
        VMR_LOG_ERROR(Application, "Error saving %@: %@", description(), error.description());
}

void Recording::finishedWithExtractor()
{
    setHasMuxerStage(false);
    setMuxerProgress(0);
}

void Recording::ping()
{
    if (!UserDefaults::standard().boolForKey(QStringLiteral("playSoundWhenRecordingDone")))
        return;
    if (const auto services = RecordingServices::current(); services->playSound)
        services->playSound(QStringLiteral("Glass"));
}
