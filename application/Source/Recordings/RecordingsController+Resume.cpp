// Crash resume: the temporary movies and disk-stage files that an interrupted recording left in
// the temporary folder become recordings again at the next start.
//
// Three threads take part: the search thread (finding and deciding), the resume queue's thread
// (one resume at a time) and the main thread (the 2 s bounce, the progress window, the alerts).

#include "LiveTemporaryMovies.h"
#include "RecordingsController.h"

#include "CapturePipelineController.h"
#include "CapturePipelineStages.h"
#include "CompressorResume.h"
#include "DBStateStore.h"
#include "DisplaysProvider.h"
#include "KeyedArchiver.h"
#include "Log.h"
#include "Logging.h"
#include "MovieFile.h"
#include "NSFileManager+NameForTempFile.h"
#include "NSManagedObjectContext+Additions.h"
#include "ObjectContext.h"
#include "OperationQueue.h"
#include "ProgressController.h"
#include "QTTimeAsDuration.h"
#include "Recording.h"
#include "StandardPaths.h"
#include "TakePlaceholders.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRMovie.h"
#include "LocalizedText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStorageInfo>
#include <QTimer>

#include <chrono>
#include <thread>

namespace {

// The stages of resumed pipelines; they outlive every pipeline.
PipelineStageFactory& resumeStages()
{
    static CapturePipelineStages stages;
    return stages;
}

// The frame rate the interrupted recording was captured at, from its frame database.
double storedFrameRate(const QString& dbPath)
{
    const auto db = DBStateStore::initWithExistingDatabase(dbPath);
    const auto state = db ? db->retrieveState(kCapturePipelineControllerState) : std::nullopt;
    if (!state)
        throw VMRException(QStringLiteral("Resume"), stringWithFormat("Cannot retrieve pipeline state from DB file %@", dbPath));
    KeyedUnarchiver coder(*state, {QStringLiteral("SavedSettings")});
    const double rate = coder.decodeFloat(QStringLiteral("desiredRate"));
    if (!(rate > 0))
        throw VMRException(QStringLiteral("Resume"), stringWithFormat("Stored frame rate is wonky, it's %ld!", long(rate > 0 ? rate : 0)));
    return rate;
}

// A file of an interrupted recording that we may take: a plain file (never a link that could
// point anywhere), owned by the owner of our private temporary folder.
bool isOurFile(const QFileInfo& file, uint ownerId)
{
    return file.isFile() && !file.isSymLink() && file.ownerId() == ownerId;
}

// The movie opens and holds a picture (its samples indexed by its header, or by their records
// when they came after it). Sound alone, of a take cut off before its first frame, is no movie.
bool holdsRecordedPicture(const QString& path)
{
    try {
        const std::unique_ptr<MovieFile> movie = MovieFile::open(path, MovieFile::OpenMode::ReadOnly);
        for (Track* track : movie->tracks())
            if (track->mediaType() == MediaType::Video && track->media() && track->media()->sampleCount() > 0 && track->duration() > 0)
                return true;
    } catch (const std::exception& e) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "No readable track in %@: %@", path, QString::fromUtf8(e.what()));
    }
    return false;
}

// The disk stage can give back at least one frame: its first stored frame is there with every
// block of it inside the bulk file.
bool diskStageHoldsFrames(const QString& dbPath, const QString& bulkPath)
{
    const QFileInfo db(dbPath), bulk(bulkPath);
    if (!db.isFile() || db.size() == 0 || !bulk.isFile())
        return false;
    try {
        const auto store = DBStateStore::initWithExistingDatabase(dbPath);
        if (!store)
            return false;
        const std::optional<QString> count = store->singleValueQuery(QStringLiteral(
            "select count(*) from frames f where f.frame_no = (select min(frame_no) from frames) and not exists (select 1 from "
            "dirty_rects d where d.frame_no = f.frame_no and (case when d.bitmap_loc < 0 then d.bitmap_loc + 4294967296 else "
            "d.bitmap_loc end) + d.compressed_bitmap_len > %1)").arg(bulk.size()));
        store->close();
        return count && count->toLongLong() > 0;
    } catch (const std::exception& e) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "No frames to rebuild from %@: %@", dbPath, QString::fromUtf8(e.what()));
    }
    return false;
}

// What a leftover keeps of its sound. The sound tracks write their samples straight into the
// movie: a header indexes them, and so do the records that precede the samples written after it.
// A movie written without records (by an older version) keeps its sound up to its last header:
// the samples after it are in the file but cannot be told apart (two tracks of compressed
// packets, no sizes), so they are lost.
struct SoundInLeftover {
    int tracks = 0;        // sound tracks that hold samples
    QTTime kept{0, 600, 0}; // how far the longest of them goes
    bool writtenAfter = false; // media data follows the last header
};

// Media data follows the movie's last header: what it holds is indexed only by its records.
bool mediaDataAfterLastHeader(const QString& path)
{
    const QList<MovieFile::FileAtom> atoms = MovieFile::scanAtoms(path);
    qsizetype lastHeader = -1;
    for (qsizetype i = 0; i < atoms.size(); ++i)
        if (atoms[i].type == fourCC("moov"))
            lastHeader = i;
    for (qsizetype i = lastHeader + 1; lastHeader >= 0 && i < atoms.size(); ++i)
        if (atoms[i].type == fourCC("mdat") && atoms[i].size > 16)
            return true;
    return false;
}

SoundInLeftover soundIn(const QString& path)
{
    SoundInLeftover s;
    try {
        const std::unique_ptr<MovieFile> movie = MovieFile::open(path, MovieFile::OpenMode::ReadOnly);
        s.kept.timeScale = movie->timeScale();
        for (Track* track : movie->tracks())
            if (track->mediaType() == MediaType::Sound && track->media() && track->media()->sampleCount() > 0) {
                ++s.tracks;
                s.kept.timeValue = std::max(s.kept.timeValue, track->duration());
            }
    } catch (const std::exception& e) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "No sound read from %@: %@", path, QString::fromUtf8(e.what()));
    }
    s.writtenAfter = mediaDataAfterLastHeader(path);
    return s;
}

// Leaves the movie as players read it: one live header, the newest, with nothing torn after it
// (what opening it for writing repairs), and its sound ending with its picture, as the completion
// of a take whose picture could not all be written leaves it (the sound written past the last
// picture, after a quit on a full disk for one, is cut). A movie that cannot be opened so is left
// as it is. Answers why its new header could not be written (a full disk), empty when it was.
QString settleForPlayers(const QString& path)
{
    try {
        const std::unique_ptr<MovieFile> movie = MovieFile::open(path, MovieFile::OpenMode::ReadWrite);
        const Track* video = movie->firstTrack(MediaType::Video);
        const int64_t pictureEnd = video ? video->duration() : 0;
        for (Track* track : pictureEnd > 0 ? movie->tracks() : QList<Track*>())
            if (track->mediaType() == MediaType::Sound && track->duration() > pictureEnd)
                if (const MovieStatus s = movie->deleteTrackSegment(track, pictureEnd, track->duration() - pictureEnd); !s.ok())
                    VMR_LOG_ERROR(Application, "Could not cut the sound of %@ at its last picture: %@", path, s.description());
        if (const MovieStatus s = movie->close(); !s.ok()) {
            VMR_LOG_ERROR(Application, "Could not settle the leftover %@: %@", path, s.description());
            return s.description();
        }
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Could not settle the leftover %@: %@", path, QString::fromUtf8(e.what()));
    }
    // Players read only what a header indexes: media data after the last one, on a disk without
    // the room a long take's header takes, means the new header did not reach the file, whatever
    // the writes answered. (A movie of an older version, without records, keeps such data
    // whatever is done: on a disk with room it goes on as it is.)
    constexpr qint64 kRoomForAHeader = 8 << 20;
    const qint64 room = QStorageInfo(QFileInfo(path).absolutePath()).bytesAvailable();
    if (room >= 0 && room < kRoomForAHeader && mediaDataAfterLastHeader(path)) {
        const QString why = stringWithFormat(text("Its new header could not be written: %@ free on its disk."),
                                             QLocale().formattedDataSize(room));
        VMR_LOG_ERROR(Application, "Could not settle the leftover %@: %@", path, why);
        return why;
    }
    return {};
}

// Seconds from the disk stage's first stored frame to its last.
QTTime storedPictureLength(const QString& dbPath)
{
    QTTime t{0, 1000, 0};
    try {
        const auto store = DBStateStore::initWithExistingDatabase(dbPath);
        if (!store)
            return t;
        const std::optional<QString> span = store->singleValueQuery(QStringLiteral("select max(timeStamp) - min(timeStamp) from frames"));
        store->close();
        if (span)
            t.timeValue = span->toLongLong() / 1000000;
    } catch (const std::exception& e) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "No frames counted in %@: %@", dbPath, QString::fromUtf8(e.what()));
    }
    return t;
}

// The leftover holds nothing at all: an empty movie file (the name a take made for its movie,
// never written to), and no disk stage or only empty files of one.
bool holdsNothingAtAll(const RecordingsController::ResumeRequest& request)
{
    for (const QString& file : {request.movieFile, request.dbFile, request.bulkFile})
        if (const QFileInfo info(file); info.exists() && (!info.isFile() || info.size() > 0))
            return false;
    return true;
}

// The leftovers the user has been told about, by path, with the time their movie was last
// written: told once, they are passed over at later starts while they stay as they were.
const QString kReportedLeftoversKey = QStringLiteral("unrecoverableMoviesReported");

qint64 writtenAt(const QString& path) { return QFileInfo(path).lastModified().toMSecsSinceEpoch(); }

bool alreadyReported(const QString& path)
{
    const QVariantMap reported = UserDefaults::standard().dictionaryForKey(kReportedLeftoversKey);
    const auto it = reported.find(path);
    return it != reported.end() && it->toLongLong() == writtenAt(path);
}

void rememberReported(const QString& path)
{
    UserDefaults& defaults = UserDefaults::standard();
    QVariantMap reported = defaults.dictionaryForKey(kReportedLeftoversKey);
    // Leftovers that are gone need no remembering.
    for (auto it = reported.begin(); it != reported.end();)
        it = QFileInfo::exists(it.key()) ? std::next(it) : reported.erase(it);
    reported.insert(path, writtenAt(path));
    defaults.setObject(kReportedLeftoversKey, reported);
    defaults.synchronize();
}

} // namespace

// What a resumed pipeline says goes on to the window controller, except that it stopped: the
// window controller takes that for the end of its own session's pipeline.
class RecordingsController::ResumedPipelineRelay : public CapturePipelineDelegate {
public:
    std::atomic<CapturePipelineDelegate*> target{nullptr};

    void previewFrame(const std::shared_ptr<RawFrame>& frame) override
    {
        if (CapturePipelineDelegate* t = target.load())
            t->previewFrame(frame);
    }
    bool wantsPreviewFrames() override
    {
        CapturePipelineDelegate* t = target.load();
        return t && t->wantsPreviewFrames();
    }
    bool wantsCompressedFrames() override
    {
        CapturePipelineDelegate* t = target.load();
        return t && t->wantsCompressedFrames();
    }
    void timingInformation(CapturePipelineController& controller) override
    {
        if (CapturePipelineDelegate* t = target.load())
            t->timingInformation(controller);
    }
    void previewCompressFrame(const std::shared_ptr<RawFrame>& frame) override
    {
        if (CapturePipelineDelegate* t = target.load())
            t->previewCompressFrame(frame);
    }
    void grabberIsBeingThrottled(CapturePipelineController& controller) override
    {
        if (CapturePipelineDelegate* t = target.load())
            t->grabberIsBeingThrottled(controller);
    }
    void recordingFailed(CapturePipelineController& controller, const QString& message) override
    {
        if (CapturePipelineDelegate* t = target.load())
            t->recordingFailed(controller, message);
    }
    void pipelineIsBeingDeallocated(CapturePipelineController& controller) override
    {
        if (CapturePipelineDelegate* t = target.load())
            t->pipelineIsBeingDeallocated(controller);
    }
};

void RecordingsController::setMainWindow(QWidget* window, CapturePipelineDelegate* windowController)
{
    hooks_.mainWindow = window;
    hooks_.pipelineDelegate = windowController;
    if (windowController && !relay_)
        relay_ = std::make_shared<ResumedPipelineRelay>();
    if (relay_)
        relay_->target.store(windowController);
    if (windowController)
        return;
    // Detached: the resumed pipelines, which may outlive this controller, let go of the relay.
    std::lock_guard lock(resumedLock_);
    for (const auto& weak : resumedPipelines_)
        if (auto pipeline = weak.lock())
            pipeline->setDelegate(nullptr);
    resumedPipelines_.clear();
}

void RecordingsController::checkForResumableMovies()
{
    // The running search may be waiting for this thread (an alert): it is left to finish.
    if (searching_.load()) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "A search for resumable movies is already running");
        return;
    }
    if (resumeThread_.joinable())
        resumeThread_.join();
    (void)resumeQueue();
    // Resumed pipelines ask for the displays; the shared provider keeps its timer on the thread
    // that made it, which must be this one.
    (void)DisplaysProvider::defaultProvider();
    searching_.store(true);
    resumeThread_ = NamedThread(QStringLiteral("Resume search"), [this] {
        doCheckForResumables();
        searching_.store(false);
    });
}

void RecordingsController::waitForResumes()
{
    // The threads wait for the main thread (alerts, the bounce), so it keeps turning meanwhile.
    while (searching_.load() || bouncesPending_.load() > 0 || (resumeQueue_ && resumeQueue_->operationCount() > 0)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (resumeThread_.joinable())
        resumeThread_.join();
}

void RecordingsController::doCheckForResumables()
{
    (void)resumeQueue();
    try {
        const QString folder = UserDefaults::standard().stringForKey(QStringLiteral("temporaryStoragePath"));
        // Another user's folder (or a link planted in place of ours) is never searched: its
        // files could be anyone's, and resuming them would move them into our movies.
        if (!StandardPaths::isOwnFolder(folder)) {
            VMR_LOG_AREA_INFO(Application, kLoggingResume, "Not looking for resumable movies in %@: not our own folder", folder);
            return;
        }
        // The names that takes of an earlier run reserved and never filled: a movie resumed
        // below takes its name again.
        TakePlaceholders::releaseLeftovers();
        TakeDestinations::forgetVanished();
        const uint owner = QFileInfo(folder).ownerId();
        for (const QString& path : CompressorResume().incompleteMovies(folder)) {
            const QFileInfo movie(path), db(path + QStringLiteral("-db")), bulk(path + QStringLiteral("-bulk"));
            if (!isOurFile(movie, owner) || (db.exists() && !isOurFile(db, owner)) || (bulk.exists() && !isOurFile(bulk, owner))) {
                VMR_LOG_ERROR(Application, "Not resuming %@: its files are not plain files of ours", path);
                continue;
            }
            // A session of this run is still recording into it (the search runs shortly after
            // the start, when a recording may already be under way).
            if (LiveTemporaryMovies::contains(path)) {
                VMR_LOG_AREA_INFO(Application, kLoggingResume, "Not resuming %@: it is being recorded", path);
                continue;
            }
            if (!recordingExistsForTemporaryFile(path))
                resumeCompressionOf(path);
        }
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error checking for resumable movies, %@", QString::fromUtf8(e.what()));
    }
}

bool RecordingsController::recordingExistsForTemporaryFile(const QString& path)
{
    if (!context_)
        return false;
    ObjectContext::Locker lock(context_);
    for (Recording* r : copyOfArrangedObjects()) {
        r->recacheMovieProperties();
        if (r->ownsTemporaryFile(path) && r->existsAndHasLengthGreaterThanZero())
            return true;
    }
    return false;
}

bool RecordingsController::recordingExistsFor(const QString& path)
{
    if (!context_)
        return false;
    ObjectContext::Locker lock(context_);
    return Recording::recordingExistsWithName(path, copyOfArrangedObjects());
}

Recording* RecordingsController::unfinishedOwnerOf(const QString& path, const Recording* except)
{
    if (!context_)
        return nullptr;
    for (Recording* r : copyOfArrangedObjects())
        if (r != except && !r->isDeleted() && !r->hasCompressorStage() && r->ownsTemporaryFile(path))
            return r;
    return nullptr;
}

void RecordingsController::forgetUnfinishedOwnersOf(const QString& path, const Recording* except)
{
    if (!context_)
        return;
    ObjectContext::Locker lock(context_);
    bool forgot = false;
    while (Recording* stale = unfinishedOwnerOf(path, except)) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "The take's own recording of %@ is replaced by its completed movie", path);
        context_->deleteObject(stale);
        context_->processPendingChanges();
        forgot = true;
    }
    if (forgot) {
        VMRError ignored;
        context_->save(&ignored);
    }
}

void RecordingsController::resumeCompressionOf(const QString& path)
{
    if (alreadyReported(path)) {
        VMR_LOG_INFO(Application, "Not resuming %@: it cannot be recovered, as the user was told", path);
        return;
    }
    VMR_LOG_INFO(Application, "Attempting to resume %@", path);
    ResumeRequest request;
    request.movieFile = path;
    request.dbFile = stringWithFormat("%@-db", path);
    request.bulkFile = stringWithFormat("%@-bulk", path);
    bool openable = false;
    try {
        // A leftover of an earlier run, which no take writes to: the file itself is looked at
        // (a take of this run holding the QuickTime lock must not make a broken movie look whole).
        openable = MovieFile::canOpen(path);
    } catch (const std::exception& e) {
        VMR_LOG_AREA_ERROR(Application, kLoggingDebug, "Can't open movie: %@", QString::fromUtf8(e.what()));
    }
    if (!openable)
        VMR_LOG_ERROR(Application, "Could not open %@, assuming it's broken. We'll try to reconstruct it.", path);
    request.existingMovieHasBeenCheckpointed = openable;
    // The take's own name, in whatever folder it was named for; one whose folder has gone, or a
    // take of no known name, goes into the movies folder under its temporary movie's name.
    const QString destined = TakeDestinations::of(path);
    if (!destined.isEmpty() && QFileInfo(QFileInfo(destined).absolutePath()).isDir()) {
        request.finalFilename = destined;
    } else {
        const QString finalFile = destined.isEmpty() ? CompressorResume().extractMovieFilenameFrom(path) : QFileInfo(destined).fileName();
        request.finalFilename = QDir(NSFileManagerNameForTempFile::expandTilde(UserDefaults::standard().stringForKey(QStringLiteral("movieDestination")))).filePath(finalFile);
    }
    // A take interrupted after its stop made its recording already, under the name it was given:
    // the movie is completed under that name, not under the temporary file's.
    if (context_) {
        ObjectContext::Locker lock(context_);
        if (Recording* owner = unfinishedOwnerOf(path); owner && !owner->finalName().isEmpty())
            request.finalFilename = owner->finalName();
    }

    // Nothing to make a recording of: the movie holds no picture, and the disk stage holds no
    // frame. Completing it would list an empty movie; the files stay where they
    // are, and the user hears of them once.
    if (!holdsRecordedPicture(path) && !diskStageHoldsFrames(request.dbFile, request.bulkFile)) {
        // The take's own recording would show a movie that never came to be.
        forgetUnfinishedOwnersOf(path);
        if (holdsNothingAtAll(request))
            removeEmptyLeftover(request);
        else
            reportUnrecoverable(request);
        return;
    }

    std::shared_ptr<VMRMovie> movie;
    try {
        if (!QFileInfo::exists(request.dbFile)) {
            if (!openable)
                throw VMRException(QStringLiteral("Error"),
                                   stringWithFormat(text("We cannot recover %@ because no DB file exists, and the movie itself cannot be opened"), path));
            // Settled before it moves: a crash between a header write and the retiring of the
            // header before leaves both live, and players take the first, older one.
            // Unsettled, other players would read it only up to an older header, or not at all:
            // it stays a leftover until its disk has room.
            if (const QString why = settleForPlayers(path); !why.isEmpty()) {
                reportNotYetRecovered(request, why);
                return;
            }
            VMRError error;
            if (moveIntoPlaceAndList(path, request.finalFilename, &error).isEmpty())
                throw VMRException(QStringLiteral("Error"), error.localizedDescription());
            return;
        }
        if (openable) {
            noticeOfSoundNotRecovered(request);
            std::shared_ptr<VMRMovie> editable(VMRMovie::openMovieForReadWrite(path));
            movie = editable;
            std::shared_ptr<VMRMovie> flattened(editable->flatten(this, true));
            if (!flattened)
                throw VMRException(QStringLiteral("Flatten"), QStringLiteral("Flattening failed - didn't get a movie back"));
            movie = flattened;
            flattened->closeMovieStorage();
            bouncesPending_.fetch_add(1);
            std::weak_ptr<int> alive = alive_;
            performOnMainThread(
                [this, alive, request] {
                    if (alive.lock())
                        bounceResumeToMainThreadWithArgs(request);
                },
                false);
            performOnMainThread(
                [this, alive] {
                    if (alive.lock() && progressController_)
                        progressController_->hide();
                },
                false);
            return;
        }
        // The movie holds no readable header: nothing of it was checkpointed, so the picture comes
        // back from the disk stage alone, at the rate it was captured at. Its samples cannot be
        // read without a header; the damaged file goes to the Trash, where the user can still
        // reach it.
        const double rate = storedFrameRate(request.dbFile);
        const bool hadData = QFileInfo(path).size() > 0;
        if (QFileInfo::exists(path)) {
            VMR_LOG_WARN(Application, "Moved %@ to trash - cannot open it as a QT Movie", path);
            if (!NSFileManagerNameForTempFile::moveFileToTrash(path))
                throw VMRException(QStringLiteral("Error"), stringWithFormat("Cannot move the damaged movie %@ to the Trash", path));
        }
        movie = std::shared_ptr<VMRMovie>(VMRMovie::createNewMovie(path, rate));
        VMR_LOG_INFO(Application, "Reconstructed %@ from its disk stage at %2.2f frames a second.  Will write contents of bulk file to this movie",
                     path, rate);
        if (hadData)
            partialRecoveryNotice(request.finalFilename,
                                  text("The movie file could not be read, so its sound is lost; the picture was rebuilt from the frames stored on disk. The damaged file is in the Trash."));
        queueResume(request, movie);
    } catch (const VMRException& e) {
        Recording::showResumeError(e.reason(), path, false, movie);
    }
}

QString RecordingsController::moveIntoPlaceAndList(const QString& path, const QString& finalFilename, VMRError* error)
{
    // The take's own recording is known by the temporary file it points at: found before
    // the move, as a copy to another disk leaves it pointing at nothing.
    Recording* ownerBefore = nullptr;
    if (context_) {
        ObjectContext::Locker lock(context_);
        ownerBefore = unfinishedOwnerOf(path);
    }
    const QString moved = Recording::moveOrCopyMovie(path, finalFilename, error);
    if (moved.isEmpty())
        return {};
    TakePlaceholders::fulfil(moved);
    if (moved != finalFilename)
        TakePlaceholders::release(finalFilename);
    TakeDestinations::forget(path);
    if (context_) {
        ObjectContext::Locker lock(context_);
        Recording* owner = unfinishedOwnerOf(path);
        if (!owner && ownerBefore && !ownerBefore->isDeleted())
            owner = ownerBefore;
        if (owner) {
            // The take's own recording shows its movie now.
            owner->setFinalName(moved);
            owner->setFilename(moved);
            forgetUnfinishedOwnersOf(path, owner);
            VMRError ignored;
            context_->save(&ignored);
        } else if (!recordingExistsFor(moved)) {
            Recording::createWithMovie(moved, context_);
            VMRError ignored;
            context_->save(&ignored);
        }
    }
    return moved;
}

void RecordingsController::bounceResumeToMainThreadWithArgs(const ResumeRequest& request)
{
    std::weak_ptr<int> alive = alive_;
    QTimer::singleShot(bounceDelayMs_, [this, alive, request] {
        if (!alive.lock())
            return;
        try {
            queueResume(request, std::shared_ptr<VMRMovie>(VMRMovie::openMovieForReadWrite(request.movieFile)));
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Error performing resume: %@", QString::fromUtf8(e.what()));
        }
        bouncesPending_.fetch_sub(1);
    });
}

OperationQueue& RecordingsController::resumeQueue()
{
    if (!resumeQueue_) {
        resumeQueue_ = std::make_unique<OperationQueue>(QStringLiteral("Resume queue"));
        resumeQueue_->setMaxConcurrentOperationCount(1);
    }
    return *resumeQueue_;
}

void RecordingsController::queueResume(const ResumeRequest& request, std::shared_ptr<VMRMovie> movie)
{
    resumeQueue().addOperation([this, request, movie] { kickOffResume(request, movie); });
}

void RecordingsController::kickOffResume(const ResumeRequest& request, const std::shared_ptr<VMRMovie>& movie)
{
    try {
        Recording* recording = nullptr;
        try {
            auto db = std::shared_ptr<DBStateStore>(DBStateStore::initWithExistingDatabase(request.dbFile));
            auto pipeline = CapturePipelineController::initForResumeWithMovie(movie, db, request.bulkFile, resumeStages());
            {
                std::lock_guard lock(resumedLock_);
                if (relay_ && relay_->target.load()) {
                    pipeline->setDelegate(relay_.get());
                    std::erase_if(resumedPipelines_, [](const auto& weak) { return weak.expired(); });
                    resumedPipelines_.push_back(pipeline);
                } else {
                    pipeline->setDelegate(hooks_.pipelineDelegate);
                }
            }
            recording = Recording::createByResumingWith(movie, request.finalFilename, pipeline, context_);
            if (!recording)
                throw VMRException(QStringLiteral("Recording"), QStringLiteral("No recording could be made for the resumed movie"));
            if (context_) {
                ObjectContext::Locker lock(context_);
                if (const Recording* take = unfinishedOwnerOf(request.movieFile, recording))
                    recording->takeOverTheFailureOf(*take);
            }
            forgetUnfinishedOwnersOf(request.movieFile, recording);
            if (const std::optional<TakeCompletion> stop = CapturePipelineController::storedTakeCompletion(*db))
                recording->takeOverTheStopOf(*stop);
            recording->resumeCompressionUsingBulkFile(request.bulkFile, db);
            VMRError ignored;
            NSManagedObjectContextAdditions::lockedSave(context_, &ignored);
        } catch (const VMRException& e) {
            std::weak_ptr<int> alive = alive_;
            const QString reason = e.reason();
            performOnMainThread(
                [this, alive, recording, reason, request, movie] {
                    if (alive.lock())
                        showErrorOnMainThread(recording, reason, request, movie);
                },
                false);
        }
    } catch (const std::exception& e) {
        Logging::setLoggingEnabled(true);
        VMR_LOG_ERROR(Application, "Failed to kick of resume of recording: %@", QString::fromUtf8(e.what()));
    }
}

void RecordingsController::showErrorOnMainThread(Recording* recording, const QString& reason, const ResumeRequest& request,
                                                 std::shared_ptr<VMRMovie> movie)
{
    const QString& path = request.movieFile;
    try {
        if (recording && !recording->isDeleted()) {
            recording->showResumeError(reason, path);
        } else if (Recording::showResumeError(reason, path, request.existingMovieHasBeenCheckpointed, movie) ==
                   Recording::kResumeErrorTrashedKeptMovie) {
            // The movie kept is the user's: it goes where the take was to go and is listed, as a
            // recording's kept movie is, not left in the temporary folder.
            if (movie)
                movie->closeMovieStorage();
            VMRError error;
            if (moveIntoPlaceAndList(path, request.finalFilename, &error).isEmpty())
                VMR_LOG_ERROR(Application, "The kept movie %@ could not be moved to %@: %@", path, request.finalFilename,
                              error.localizedDescription());
        }
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error showing resume error (%@) to the user. Got: %@", reason, QString::fromUtf8(e.what()));
    }
}

bool RecordingsController::movieOperationProgress(VMRMovie* /*movie*/, float progress)
{
    std::weak_ptr<int> alive = alive_;
    performOnMainThread(
        [this, alive, progress] {
            if (alive.lock())
                updateProgress(progress);
        },
        false);
    return true;
}

void RecordingsController::updateProgress(float progress)
{
    if (!progressController_)
        progressController_ = std::make_unique<ProgressController>();
    // Over the main window; on its own (centred on the screen) before there is one.
    if (!progressController_->visible())
        progressController_->showCenteredOver(hooks_.mainWindow);
    progressController_->setTitle(text("Recording recovery"));
    progressController_->setTaskTitle(text("Preparing..."));
    progressController_->setProgress(progress);
}

void RecordingsController::tellInTurn(const QString& what, std::function<void()> show)
{
    // Told without waiting: the search goes on while the notice is up.
    std::weak_ptr<int> alive = alive_;
    performOnMainThread(
        [this, alive, what, show = std::move(show)] {
            if (!alive.lock())
                return;
            noticesInTurn_.push_back(show);
            // A notice is up: this one follows once it has been answered (the modal loop of the
            // one up runs this).
            if (noticeShowing_) {
                VMR_LOG_INFO(Application, "The notice of %@ waits for the one on the screen", what);
                return;
            }
            noticeShowing_ = true;
            while (!noticesInTurn_.empty()) {
                const std::function<void()> next = std::move(noticesInTurn_.front());
                noticesInTurn_.pop_front();
                next();
                // The controller went while the notice was up (the program quits).
                if (!alive.lock())
                    return;
            }
            noticeShowing_ = false;
        },
        false);
}

void RecordingsController::partialRecoveryNotice(const QString& path, const QString& why)
{
    VMR_LOG_WARN(Application, "Recording %@ is recovered only in part: %@", path, why);
    tellInTurn(path, [path, why] {
        auto alert = VMRAlert::alertWithMessageText(stringWithFormat(text("%@ was recovered only in part"), QFileInfo(path).fileName()),
                                                    text("OK"), QString(), QString(), why);
        alert->runModal();
    });
}

void RecordingsController::noticeOfSoundNotRecovered(const ResumeRequest& request)
{
    const SoundInLeftover sound = soundIn(request.movieFile);
    // No sound in the movie, and nothing written after its header: the take recorded none.
    if (sound.tracks == 0 && !sound.writtenAfter)
        return;
    const QTTime pictureLength = storedPictureLength(request.dbFile);
    const double lost = double(pictureLength.timeValue) / double(pictureLength.timeScale) -
                        double(sound.kept.timeValue) / double(sound.kept.timeScale);
    // The movie is completed as it is, its sound ending where it was kept (not padded with
    // silence: the movie shows where the sound stops). Within a frame or so of the picture's end
    // is what any stop costs; more is told, with how much.
    constexpr double kNoticeableLossSeconds = 0.5;
    if (sound.tracks > 0 && lost <= kNoticeableLossSeconds) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "The sound of %@ ends %.2f s before its picture", request.movieFile, lost);
        return;
    }
    const QString picture = QTTimeAsDuration::formatQTTimeAsHMS(pictureLength);
    QString why;
    if (sound.tracks == 0)
        why = stringWithFormat(text("Its sound could not be recovered: Glimtra HD ended before any of it could be read back from "
                                         "the movie. The picture, %@ long, was rebuilt from the frames stored on disk."),
                               picture);
    else
        why = stringWithFormat(sound.tracks == 1
                                   ? text("Its sound track is kept up to %@, when it was last saved into the movie; the sound "
                                               "recorded after that could not be recovered. The picture, %@ long, was rebuilt from the "
                                               "frames stored on disk.")
                                   : text("Its sound tracks are kept up to %@, when they were last saved into the movie; the "
                                               "sound recorded after that could not be recovered. The picture, %@ long, was rebuilt "
                                               "from the frames stored on disk."),
                               QTTimeAsDuration::formatQTTimeAsHMS(sound.kept), picture);
    if (sound.tracks > 0)
        why += QStringLiteral("\r\n\r\n") + stringWithFormat(text("The sound ends %@ s before the picture."), QLocale().toString(lost, 'f', 1));
    partialRecoveryNotice(request.finalFilename, why);
}

void RecordingsController::reportNotYetRecovered(const ResumeRequest& request, const QString& why)
{
    const QString path = request.movieFile;
    VMR_LOG_ERROR(Application, "Recording %@ is kept at %@ until its disk has room: %@", QFileInfo(request.finalFilename).fileName(), path,
                  why);
    const QString title = stringWithFormat(text("%@ could not be recovered yet"), QFileInfo(request.finalFilename).fileName());
    const QString informative = stringWithFormat(
        text("%@\r\n\r\nIts movie could not be made readable for other players, as the disk of the temporary folder is full. "
             "Nothing is lost: its files are kept at %@, and it is recovered the next time Glimtra HD starts, once the disk has room."),
        why, path);
    tellInTurn(path, [title, informative] { VMRAlert::alertWithMessageText(title, text("OK"), QString(), QString(), informative)->runModal(); });
}

void RecordingsController::removeEmptyLeftover(const ResumeRequest& request)
{
    const QString path = request.movieFile;
    const QString name = QFileInfo(request.finalFilename).fileName();
    for (const QString& file : {path, request.dbFile, request.bulkFile})
        if (QFileInfo::exists(file) && !QFile::remove(file)) {
            // Kept, it is told as any leftover that cannot be recovered.
            VMR_LOG_ERROR(Application, "Could not remove the empty file %@", file);
            reportUnrecoverable(request);
            return;
        }
    VMR_LOG_WARN(Application, "Recording %@ cannot be recovered: nothing of it was written. Its empty file %@ is removed", name, path);
    const QString title = stringWithFormat(text("%@ could not be recovered"), name);
    const QString why = stringWithFormat(text("Glimtra HD ended before anything of this recording was written: its movie file was "
                                              "empty, and has been removed.\r\n\r\n%@"),
                                         path);
    tellInTurn(path, [title, why] { VMRAlert::alertWithMessageText(title, text("OK"), QString(), QString(), why)->runModal(); });
}

void RecordingsController::reportUnrecoverable(const ResumeRequest& request)
{
    const QString path = request.movieFile;
    VMR_LOG_WARN(Application, "Recording %@ cannot be recovered: nothing of it was kept in a readable form. Its files stay at %@",
                 QFileInfo(request.finalFilename).fileName(), path);
    rememberReported(path);
    const QString title = stringWithFormat(text("%@ could not be recovered"), QFileInfo(request.finalFilename).fileName());
    // Sound alone makes no movie, but the notice does not call it lost: it is there in the file.
    const SoundInLeftover sound = soundIn(path);
    const QString why =
        sound.tracks > 0
            ? stringWithFormat(text("Glimtra HD ended before any picture of this recording was kept: its movie holds %@ of sound "
                                    "but no picture, and no frames of it were stored on disk. Its files are left where they "
                                    "are:\r\n\r\n%@"),
                               QTTimeAsDuration::formatQTTimeAsHMS(sound.kept), path)
            : stringWithFormat(text("Glimtra HD ended before any of this recording was kept: its movie holds no picture or sound "
                                    "that can be read, and no frames of it were stored on disk. Its files are left where they "
                                    "are:\r\n\r\n%@"),
                               path);
    tellInTurn(path, [title, why, path] {
        auto alert = VMRAlert::alertWithMessageText(title, text("OK"), text("Move to Trash"), QString(), why);
        if (alert->runModal() != VMRAlert::kAlertAlternateReturn)
            return;
        for (const QString& file : Recording::relatedFiles(path))
            if (QFileInfo::exists(file) && !NSFileManagerNameForTempFile::moveFileToTrash(file))
                VMR_LOG_ERROR(Application, "Could not move %@ to the Trash", file);
    });
}
