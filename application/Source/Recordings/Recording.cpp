/*
 * Ties a stored record to its movie file and to the work still going on for it. The factories fill
 * a new record under the context's lock; later the stored alias leads to the file, through a cache
 * of its path, validity and duration. Resuming, compressing, muxing, thumbnails and upload are
 * separate flags or held objects, and the tile's progress, text, icon and image are worked out
 * from them at each ask. stateLock_ guards the movie, capture and upload objects and the cache.
 * Setters let go of it before announcing, since the announcement reads values back under the same
 * lock.
 */
#include "Recording.h"

#include "BundleResources.h"
#include "CapturePipelineController.h"
#include "Device.h"
#include "FileAlias.h"
#include "Format.h"
#include "HostingServices.h"
#include "Log.h"
#include "MovieFile.h"
#include "NSManagedObjectContext+Additions.h"
#include "NSObject+Additions.h"
#include "NotificationCenter.h"
#include "ObjectContext.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "UploadJob.h"
#include "VMRMovie.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <iterator>

#include <sys/stat.h>

namespace {

// The filename key has two uses: a stored attribute that older stores filled with a plain path,
// and an entry of the in-memory cache. The validity and duration keys below are used for the cache
// alone.
const QString kFilenameKey = QStringLiteral("filename");
const QString kAliasKey = QStringLiteral("alias");
const QString kMovieIsValidKey = QStringLiteral("movieIsValid");
const QString kMovieDurationKey = QStringLiteral("movieDuration");

// Objects fetched from the recordings store are made by class name, so the class is registered
// when the library is loaded, before any store can be opened.
const bool registered = [] {
    Recording::registerClasses();
    return true;
}();

// The result is optional, so callers test it before use: a record without a usable alias has no
// path to follow.
std::optional<FileAlias> aliasFrom(const QVariant& stored)
{
    return FileAlias::fromArchive(stored.toByteArray());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Life

Recording::Recording(const EntityDescription& entity, ObjectContext* context) : ManagedObject(entity, context)
{
    (void)registered;
    setDependentKeys(kFilenameKey, {kAliasKey, QStringLiteral("exists")});
}

// The joins inside cleanupTransients have to happen here, while the members still exist, because
// the upload watch runs on this object and reads its uploader on each pass.
Recording::~Recording()
{
    VMR_LOG_INFO(Application, "%@ is deallocing", isFault() ? QStringLiteral("Recording (faulted)") : description());
    cleanupTransients();
}

void Recording::awakeFromInsert() { commonAwake(); }

// Runs for both inserted and fetched records. Earlier tokens are given back first, so a record
// that awakes twice does not end up with two observers for one notice.
void Recording::commonAwake()
{
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(urlChangedToken_);
    center.removeObserver(cleanedUpToken_);
    // The held media item is only touched on the main thread, so both notices are looked at there.
    urlChangedToken_ = center.addObserver(kVMRMediaUploaderURLChanged, nullptr, [this](const Notification& n) {
        // The notice may concern any recording's media, so the sender is compared with the held
        // item. The comparison is made on the main thread, not at delivery, as the item can change
        // in between; the sender's pointer is only compared, not followed.
        onMainThread([this, sender = n.sender] {
            if (media_ && sender == media_.get())
                updateUploadURLFromMedia(media_);
        });
    });
    cleanedUpToken_ = center.addObserver(kVMRMediaBeingCleanedUp, nullptr, [this](const Notification& n) {
        onMainThread([this, sender = n.sender] {
            if (media_ && sender == media_.get())
                removeVMRMediaReference();
        });
    });
}

// The order matters. Observers go first so no new notice arrives; then the uploader is dropped,
// which is what makes the watch thread leave its loop; then the threads are joined; and only then
// are the remaining objects released.
void Recording::cleanupTransients()
{
    VMR_LOG_INFO(Application, "%@ is cleaning transients", isFault() ? QStringLiteral("Recording (faulted)") : description());
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(urlChangedToken_);
    center.removeObserver(cleanedUpToken_);
    urlChangedToken_ = cleanedUpToken_ = 0;
    {
        std::lock_guard lock(stateLock_);
        uploader_.reset();
    }
    // Joined without stateLock_ held: the upload watch takes that lock on every pass to read the
    // current job, so waiting for it under the lock would never end.
    joinThreads();
    std::lock_guard lock(stateLock_);
    media_.reset();
    movie_.reset();
    audioCapture_.reset();
    videoCapture_.reset();
    creationDate_ = QDateTime();
    propertiesCache_.clear();
}

// A thread that was not started, or was joined before, is not joinable and is skipped, so calling
// this again does no harm.
void Recording::joinThreads()
{
    if (muxerThread_.joinable())
        muxerThread_.join();
    if (completionThread_.joinable())
        completionThread_.join();
    if (uploadWatchThread_.joinable())
        uploadWatchThread_.join();
}

// The closure may come up after the recording has been destroyed. The weak handle to alive_
// expires with the recording, and fn, which usually captures this, is then dropped instead of run.
void Recording::onMainThread(std::function<void()> fn)
{
    performOnMainThread([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
        if (!alive.expired())
            fn();
    }, false);
}

// Reached both from the load-time initializer and from insertInto, so the once flag keeps the
// class from being registered twice, whichever comes first.
void Recording::registerClasses()
{
    static std::once_flag once;
    std::call_once(once, [] { ManagedObject::registerClass<Recording>(QStringLiteral("Recording")); });
}

void Recording::awakeFromFetch()
{
    commonAwake();
    // Only a record without an alias is converted. Once an alias has been stored, the next fetch
    // takes the other branch and leaves the old path alone.
    if (value(kAliasKey).toByteArray().isEmpty()) {
        // Older stores kept a plain path: it becomes the alias once, and is never written again.
        const QString stored = value(kFilenameKey).toString();
        if (!stored.isEmpty()) {
            if (const auto alias = FileAlias::create(stored)) {
                setValue(kAliasKey, alias->archive());
                VMR_LOG_INFO(Application, "Constructed alias %@ for file %@", alias->description(), stored);
            } else {
                // The file is not there now (an unmounted volume, say): the path is remembered
                // so the record still names its movie.
                cacheValue(kFilenameKey, stored);
            }
        }
        // A record of this older kind can hold an error message without the action that failed.
        // The action is filled in as an upload, and only if none is stored, so one already
        // recorded is kept.
        if (value(QStringLiteral("lastErrorAction")).isNull() && !value(QStringLiteral("lastErrorMessage")).isNull())
            setValue(QStringLiteral("lastErrorAction"), QStringLiteral("upload"));
    } else {
        VMR_LOG_INFO(Application, "Recording has alias %@ - which resolves to %@", description(), pathFromAlias());
    }
}

// ---------------------------------------------------------------------------------------------
// Creation

Recording* Recording::insertInto(ObjectContext* context)
{
    registerClasses();
    return context->insertNewObject<Recording>(QStringLiteral("Recording"));
}

// Returns null without a movie, before anything is inserted. The path and the queued frame count
// are read from the shared pointers before these are moved into the record; after the move they
// would be empty. Without a video pipeline the frame count is 0.
Recording* Recording::createNew(std::shared_ptr<VMRMovie> movie, const QString& finalName,
                                std::shared_ptr<CapturePipelineController> videoCapture,
                                std::shared_ptr<VMRAudioRecorder> audioCapture, ObjectContext* context,
                                bool mixAudioTracksTogether)
{
    if (!movie) {
        VMR_LOG_INFO(Application, "Movie nil. Ignored");
        return nullptr;
    }
    // Held until the return, so the insertion and all the attributes set after it form one step
    // for other users of the context.
    ObjectContext::Locker lock(context);
    Recording* r = insertInto(context);
    r->setFinalName(finalName);
    r->setFilename(movie->pathToMovie());
    r->setMixAudioTo2ch(mixAudioTracksTogether);
    r->setFramesInQueueWhenCreated(videoCapture ? videoCapture->preCompressFrames() : 0);
    r->setMovie(std::move(movie));
    r->setAudioCapture(std::move(audioCapture));
    r->setVideoCapture(std::move(videoCapture));
    r->pictureEndsTheTake_.store(true);
    return r;
}

// The movie is already a finished file here: one path serves as both final name and file, and with
// no movie object or capture attached the record has no compressor stage.
Recording* Recording::createWithMovie(const QString& path, ObjectContext* context)
{
    if (path.isEmpty()) {
        VMR_LOG_INFO(Application, "File nil. Ignored");
        return nullptr;
    }
    ObjectContext::Locker lock(context);
    Recording* r = insertInto(context);
    r->setFinalName(path);
    r->setFilename(path);
    return r;
}

// Differs from createNew in that no audio recorder is attached and the mixing choice is left as it
// is. The resuming flag is stored directly, so no change is announced for it.
Recording* Recording::createByResumingWith(std::shared_ptr<VMRMovie> movie, const QString& finalName,
                                           std::shared_ptr<CapturePipelineController> videoCapture, ObjectContext* context)
{
    if (!movie) {
        VMR_LOG_INFO(Application, "Resume movie nil. Ignored");
        return nullptr;
    }
    ObjectContext::Locker lock(context);
    Recording* r = insertInto(context);
    r->setFinalName(finalName);
    r->setFilename(movie->pathToMovie());
    r->setFramesInQueueWhenCreated(videoCapture ? videoCapture->preCompressFrames() : 0);
    r->setMovie(std::move(movie));
    r->setVideoCapture(std::move(videoCapture));
    r->resuming_.store(true);
    // Its picture is what the take kept of it, and its sound ends there too, as a leftover
    // without frames to rebuild is settled: the sound that reached the movie after the last
    // frame that reached the disk (the last moments before a crash, or a stop's) is cut.
    r->pictureEndsTheTake_.store(true);
    return r;
}

// Faulted and deleted records are passed over before their file name is asked for. The name is not
// a plain stored string: filename() may look at the disk and follow a moved file, so a recording
// is found under its present path. The comparison is exact, and the first match wins.
Recording* Recording::recordingWithName(const QString& path, const QList<Recording*>& within)
{
    for (Recording* r : within)
        if (r && !r->isFault() && !r->isDeleted() && r->filename() == path)
            return r;
    return nullptr;
}

bool Recording::recordingExistsWithName(const QString& path, const QList<Recording*>& within)
{
    return recordingWithName(path, within) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Stored attributes

void Recording::setUSecondsToTrimFromEnd(int64_t ticks) { setValue(QStringLiteral("uSecondsToTrimFromEnd"), qint64(ticks)); }
void Recording::setMicTrackLag(int64_t ticks) { setValue(QStringLiteral("micTrackLag"), qint64(ticks)); }
void Recording::setSfTrackLag(int64_t ticks) { setValue(QStringLiteral("sfTrackLag"), qint64(ticks)); }
// An attribute that was not set reads as 0 in these three getters, so a missing value and a true
// zero look the same to the caller.
int64_t Recording::uSecondsToTrimFromEnd() const { return value(QStringLiteral("uSecondsToTrimFromEnd")).toLongLong(); }
int64_t Recording::micTrackLag() const { return value(QStringLiteral("micTrackLag")).toLongLong(); }
int64_t Recording::sfTrackLag() const { return value(QStringLiteral("sfTrackLag")).toLongLong(); }

// The two track IDs are held in memory, not written with setValue as the lags above are, so they
// do not come back with a record fetched later.
void Recording::setMicTrackID(int trackID) { micTrackID_.store(trackID); }
void Recording::setSysAudioTrackID(int trackID) { sysAudioTrackID_.store(trackID); }
int Recording::micTrackID() const { return micTrackID_.load(); }
int Recording::sysAudioTrackID() const { return sysAudioTrackID_.load(); }

QString Recording::finalName() const { return value(QStringLiteral("finalName")).toString(); }
void Recording::setFinalName(const QString& path) { setValue(QStringLiteral("finalName"), path); }
QString Recording::uploadURL() const { return value(QStringLiteral("uploadURL")).toString(); }
// Both a null and an empty address clear the attribute. The error message, log and action setters
// below differ: only a null string clears them, and an empty one is stored as such. Passing
// QString() is therefore the way to erase those.
void Recording::setUploadURL(const QString& url) { setValue(QStringLiteral("uploadURL"), url.isEmpty() ? QVariant() : QVariant(url)); }
bool Recording::hasBeenUploaded() const { return value(QStringLiteral("hasBeenUploaded")).toBool(); }
void Recording::setHasBeenUploaded(bool uploaded) { setValue(QStringLiteral("hasBeenUploaded"), uploaded); }
QString Recording::lastErrorMessage() const { return value(QStringLiteral("lastErrorMessage")).toString(); }
void Recording::setLastErrorMessage(const QString& message)
{
    setValue(QStringLiteral("lastErrorMessage"), message.isNull() ? QVariant() : QVariant(message));
}
int64_t Recording::lastErrorCode() const { return value(QStringLiteral("lastErrorCode")).toLongLong(); }
void Recording::setLastErrorCode(int64_t code) { setValue(QStringLiteral("lastErrorCode"), qint64(code)); }
QString Recording::lastUploadLog() const { return value(QStringLiteral("lastUploadLog")).toString(); }
void Recording::setLastUploadLog(const QString& log) { setValue(QStringLiteral("lastUploadLog"), log.isNull() ? QVariant() : QVariant(log)); }
QString Recording::lastErrorAction() const { return value(QStringLiteral("lastErrorAction")).toString(); }
void Recording::setLastErrorAction(const QString& action)
{
    setValue(QStringLiteral("lastErrorAction"), action.isNull() ? QVariant() : QVariant(action));
}
QByteArray Recording::alias() const { return value(kAliasKey).toByteArray(); }

// ---------------------------------------------------------------------------------------------
// The movie file

void Recording::cacheValue(const QString& key, const QVariant& v) const
{
    // Const, so that readers such as duration() and isMovieValid() can keep what they found.
    std::lock_guard lock(stateLock_);
    propertiesCache_.insert(key, v);
}

// A key that is not cached gives an invalid variant. Callers test isValid() rather than the value,
// since a cached false or 0.0 is a real answer.
QVariant Recording::cachedValue(const QString& key) const
{
    std::lock_guard lock(stateLock_);
    return propertiesCache_.value(key);
}

QVariantMap Recording::propertiesCache() const
{
    std::lock_guard lock(stateLock_);
    return propertiesCache_;
}

// Path, validity and duration describe the same file, so they are dropped together. The cleared
// search time lies in the past, which lets the next pathFromAlias() make a full search at once.
void Recording::recacheMovieProperties()
{
    std::lock_guard lock(stateLock_);
    propertiesCache_.clear();
    nextAliasSearch_ = {};
    aliasSearchWait_ = {};
}

QString Recording::pathFromAlias() const
{
    auto alias = aliasFrom(value(kAliasKey));
    if (!alias)
        return QString();
    // A movie that is gone (deleted, or on a volume that is not mounted) is asked for at every
    // progress tick, and a search of the Trash and the folders around it reads up to thousands
    // of entries. After a search that finds nothing the next one waits, twice as long each time
    // (2 s up to 5 minutes); in between only the known paths are looked at, so a movie put back
    // where it was is found at once. Looking again afresh (recacheMovieProperties) ends the wait.
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    bool search;
    {
        // The lock covers the time check but not the search that follows. Resolving reads the disk
        // and can be slow, and other threads need the lock for the movie, captures and cache
        // meanwhile.
        std::lock_guard lock(stateLock_);
        search = now >= nextAliasSearch_;
    }
    const QString path = search ? alias->resolve() : alias->resolveAtKnownPaths();
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard lock(stateLock_);
        // A find clears the wait, so if the movie disappears again later the steps start over at 2
        // s.
        if (!path.isEmpty()) {
            nextAliasSearch_ = {};
            aliasSearchWait_ = {};
        } else if (search) {
            // From a wait of 0 the doubling gives 0, which the clamp lifts to 2 s. Further failed
            // searches give 4, 8, 16 and so on to 256 s; the next would be 512 s and is cut to 300
            // s.
            aliasSearchWait_ = std::clamp<std::chrono::milliseconds>(aliasSearchWait_ * 2, 2s, 5min);
            nextAliasSearch_ = now + aliasSearchWait_;
            wait = aliasSearchWait_;
        }
    }
    // The local wait is set only by a search that failed, so the passes in between, which look at
    // known paths alone, add nothing to the log.
    if (wait.count() > 0)
        VMR_LOG_INFO(Application, "The movie of %@ is gone from %@; looking for it again in %lld s", description(),
                     alias->lastKnownPath(), qlonglong(wait.count() / 1000));
    return path;
}

// An empty result is not cached, so a missing movie is asked for again each time and is noticed
// when it returns. How costly that is depends on the wait kept by pathFromAlias().
QString Recording::filenameFromCache() const
{
    const QString cached = cachedValue(kFilenameKey).toString();
    if (!cached.isEmpty())
        return cached;
    const QString path = pathFromAlias();
    if (!path.isEmpty())
        cacheValue(kFilenameKey, path);
    return path;
}

QString Recording::filename() const
{
    QString path = filenameFromCache();
    // Needs an alias, because clearing the cache of a record without one would lose the remembered
    // path, its only one in memory. It also happens once per loss: if the search fails the cache
    // stays empty, so the next call has no path to test, skips this block and leaves the growing
    // wait between searches in place.
    if (!path.isEmpty() && !QFileInfo::exists(path) && !alias().isEmpty()) {
        // Moved or renamed since it was cached: the alias follows the file.
        const_cast<Recording*>(this)->recacheMovieProperties();
        path = filenameFromCache();
    }
    return path;
}

void Recording::setFilename(const QString& path)
{
    VMR_LOG_INFO(Application, "Recording now aliased to %@", path);
    const auto alias = path.isEmpty() ? std::nullopt : FileAlias::create(path);
    if (alias) {
        setValue(kAliasKey, alias->archive());
    } else {
        // Nothing at the path yet (or any more): the record keeps the path it was given.
        setValue(kAliasKey, QVariant());
        // With no alias, filename() finds the movie through this cache entry. The path is made
        // absolute so that it does not depend on the working directory at a later read. The guard
        // ends with the block, before the announcement below, which may read the cache under the
        // same lock.
        std::lock_guard lock(stateLock_);
        if (path.isEmpty())
            propertiesCache_.remove(kFilenameKey);
        else
            propertiesCache_.insert(kFilenameKey, QFileInfo(path).absoluteFilePath());
    }
    announce(kFilenameKey);
}

bool Recording::movieIsMissing() const
{
    const QString path = filename();
    return path.isEmpty() || !QFileInfo::exists(path);
}

// A true answer lets frameForTimeInPercent delete the record, so every doubtful case answers
// false. That includes a record with just a remembered path and no alias.
bool Recording::movieIsGoneForGood() const
{
    auto alias = aliasFrom(value(kAliasKey));
    if (!alias)
        return false;
    // Gone only when the volume it was on is there to say so: the nearest folder above its last
    // known path that still exists lies on the movie's own device. A volume that is not mounted
    // leaves the mount point (another device) or nothing, and its movie comes back with it; it
    // is not searched for here, as the bar asks again and again.
    QString folder = QFileInfo(alias->lastKnownPath()).absolutePath();
    struct stat st;
    // Climbs until a folder exists. For /Volumes/Disk/Takes/A.mov with Takes deleted, it stops at
    // /Volumes/Disk, on the movie's device, and the search decides. With the disk unmounted it
    // gets to /Volumes, on another device, and the answer is false. At the root the parent equals
    // the folder itself, which ends the climb.
    while (::stat(QFile::encodeName(folder).constData(), &st) != 0) {
        const QString up = QFileInfo(folder).absolutePath();
        if (up == folder)
            return false;
        folder = up;
    }
    // The volume is there: one search of it, whatever the wait between searches, decides.
    return st.st_dev == alias->device() && alias->resolve().isEmpty();
}

// The date is kept once found. The first lock ends before filename() is called, since that takes
// stateLock_ itself.
QDateTime Recording::creationDate() const
{
    {
        std::lock_guard lock(stateLock_);
        if (creationDate_.isValid())
            return creationDate_;
    }
    const QString path = filename();
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) {
        std::lock_guard lock(stateLock_);
        // Sorting and drawing can ask again and again, so the missing file is logged once and the
        // flag silences the rest. No date is cached, so a movie that returns still gets one.
        if (!creationDateMissingTold_)
            VMR_LOG_ERROR(Application, "Error getting attributes for %@, %@", path, QStringLiteral("No such file or directory"));
        creationDateMissingTold_ = true;
        return {};
    }
    // Not every file system records a birth time; the date is then invalid and the last
    // modification stands in for it.
    QDateTime date = info.birthTime();
    if (!date.isValid())
        date = info.lastModified();
    std::lock_guard lock(stateLock_);
    creationDate_ = date;
    return date;
}

// A recording whose movie is missing takes part with an invalid date, as does a null other. Two of
// these compare as 0.
int Recording::compareByCreationDate(const Recording* other) const
{
    const QDateTime a = creationDate();
    const QDateTime b = other ? other->creationDate() : QDateTime();
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Only file names are compared, not folders. For a movie named Take.mov, the names Take.mov,
// Take.mov-db and Take.mov-bulk match. The empty check is needed because two empty names would
// otherwise count as equal.
bool Recording::ownsTemporaryFile(const QString& path) const
{
    const QString theirs = QFileInfo(path).fileName();
    const QString mine = QFileInfo(filename()).fileName();
    if (theirs.isEmpty() || mine.isEmpty())
        return false;
    // The movie itself, or the disk stage's files named after it; a longer name that merely
    // begins the same (Movie.mov_1 against Movie.mov_12) belongs to another recording.
    return theirs == mine || theirs == mine + QStringLiteral("-db") || theirs == mine + QStringLiteral("-bulk");
}

bool Recording::isMovieValid() const
{
    // Asked before the cache is read, and in that order on purpose: if the cached path has
    // vanished, filename() empties the cache, so a verdict about the old file is not given for the
    // one now found.
    const QString path = filename();
    if (path.isEmpty())
        return false;
    const QVariant cached = cachedValue(kMovieIsValidKey);
    if (cached.isValid())
        return cached.toBool();
    bool valid = false;
    try {
        // While a take holds the QuickTime lock the movie counts as valid and is not looked at;
        // that guess is not kept, so a later question looks at the file.
        const std::optional<bool> checked = VMRMovie::canMovieBeOpenedUnlessLockBusy(path);
        if (!checked)
            return true;
        valid = *checked;
    } catch (const std::exception& e) {
        // An exception leaves valid at false, and that answer is cached like any other. It stands
        // until recacheMovieProperties() clears it.
        VMR_LOG_ERROR(Application, "Unable to open the QTMovie %@, error %@", path, QString::fromUtf8(e.what()));
    }
    cacheValue(kMovieIsValidKey, valid);
    return valid;
}

// The guard ends on return, so callers take the QuickTime lock again before reading the movie.
// Failure is thrown as a VMRException: duration() catches it, while the two sound track questions
// below let it through to their callers.
std::unique_ptr<MovieFile> Recording::nonAutoreleasedImmutableQTMovie() const
{
    const QString path = filename();
    std::lock_guard lock(Device::generalQTLock());
    try {
        return MovieFile::open(path, MovieFile::OpenMode::ReadOnly);
    } catch (const std::exception& e) {
        throw VMRException(QStringLiteral("CannotOpenMovie"),
                           stringWithFormat("Cannot open movie for read (immutable) %@.", QString::fromUtf8(e.what())));
    }
}

double Recording::duration() const
{
    const QVariant cached = cachedValue(kMovieDurationKey);
    if (cached.isValid())
        return cached.toDouble();
    try {
        std::unique_ptr<MovieFile> m = nonAutoreleasedImmutableQTMovie();
        std::lock_guard lock(Device::generalQTLock());
        // The movie counts in units of its time scale: 1800 units at 600 per second are 3.0 s. A
        // scale of 0 would divide by zero, so it gives 0.0.
        const double seconds = m->timeScale() > 0 ? double(m->duration()) / m->timeScale() : 0.0;
        // Closed by hand while the lock is held. The lock was declared after the movie and so is
        // released first at the end of the scope; without this line the movie would be closed
        // outside the lock.
        m.reset();
        cacheValue(kMovieDurationKey, seconds);
        return seconds;
    } catch (const std::exception& e) {
        // The 0.0 returned here is not cached, so the next question tries to open the movie again.
        VMR_LOG_ERROR(Application, "Couldn't get duration of movie %@, error %@", filename(), QString::fromUtf8(e.what()));
        return 0.0;
    }
}

namespace {
// The sound tracks' channel counts of an open movie.
QList<uint32_t> soundChannels(const MovieFile& movie)
{
    // One entry per sound track, so the list's size is also the number of sound tracks. A track
    // without media or descriptions still gets an entry, of 0 channels.
    QList<uint32_t> out;
    for (Track* t : movie.tracks()) {
        if (t->mediaType() != MediaType::Sound)
            continue;
        uint32_t channels = 0;
        Media* m = t->media();
        // Sample descriptions are numbered from 1. A track can change format along the way, and
        // its widest one counts: descriptions of 1 and 6 channels give 6.
        for (int i = 1; m && i <= m->sampleDescriptionCount(); ++i)
            channels = std::max(channels, m->sampleDescription(i).channels);
        out.append(channels);
    }
    return out;
}
} // namespace

bool Recording::hasMultipleAudioTracks() const
{
    std::unique_ptr<MovieFile> m = nonAutoreleasedImmutableQTMovie();
    std::lock_guard lock(Device::generalQTLock());
    const bool many = soundChannels(*m).size() > 1;
    m.reset();
    return many;
}

// Looks at the widest single track, not the sum. Two stereo tracks give 2 and so false here,
// though hasMultipleAudioTracks() is true for them; one track of 6 channels gives true.
bool Recording::anyTrackHasOverTwoChannels() const
{
    std::unique_ptr<MovieFile> m = nonAutoreleasedImmutableQTMovie();
    std::lock_guard lock(Device::generalQTLock());
    uint32_t most = 0;
    for (uint32_t c : soundChannels(*m))
        most = std::max(most, c);
    m.reset();
    return most > 2;
}

bool Recording::exists() const
{
    const QString path = filename();
    return !path.isEmpty() && QFileInfo::exists(path);
}

// Checks the final name, not the file that filename() follows through the alias. lstat looks at
// the entry itself, so a symbolic link counts by its own size and not its target's.
bool Recording::existsAndHasLengthGreaterThanZero() const
{
    const QString path = finalName();
    struct stat st;
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_size > 0;
}

// ---------------------------------------------------------------------------------------------
// Transient state

std::shared_ptr<VMRMovie> Recording::movie() const
{
    // The pointer is copied under the lock, so the caller's copy keeps the movie alive even if it
    // is replaced or cleaned up a moment later. The capture getters below work the same way.
    std::lock_guard lock(stateLock_);
    return movie_;
}

// Announces the compressor stage because the movie is half of its condition; the capture setters
// do so for the other half. The inner block lets go of the lock first, as working out
// hasCompressorStage takes it again.
void Recording::setMovie(std::shared_ptr<VMRMovie> movie)
{
    {
        std::lock_guard lock(stateLock_);
        movie_ = std::move(movie);
    }
    announce(QStringLiteral("hasCompressorStage"));
}

std::shared_ptr<CapturePipelineController> Recording::videoCapture() const
{
    std::lock_guard lock(stateLock_);
    return videoCapture_;
}

void Recording::setVideoCapture(std::shared_ptr<CapturePipelineController> pipeline)
{
    {
        std::lock_guard lock(stateLock_);
        videoCapture_ = std::move(pipeline);
    }
    announce(QStringLiteral("hasCompressorStage"));
}

std::shared_ptr<VMRAudioRecorder> Recording::audioCapture() const
{
    std::lock_guard lock(stateLock_);
    return audioCapture_;
}

void Recording::setAudioCapture(std::shared_ptr<VMRAudioRecorder> recorder)
{
    {
        std::lock_guard lock(stateLock_);
        audioCapture_ = std::move(recorder);
    }
    announce(QStringLiteral("hasCompressorStage"));
}

bool Recording::mixAudioTo2ch() const { return mixAudioTo2ch_.load(); }
void Recording::setMixAudioTo2ch(bool mix) { mixAudioTo2ch_.store(mix); }

void Recording::setResuming(bool resuming)
{
    resuming_.store(resuming);
    announce(QStringLiteral("resuming"));
}

QSizeF Recording::cleanApertureSize() const
{
    // Width and height have to be read as a pair, so the size is guarded by the lock instead of
    // being atomic like the flags around it.
    std::lock_guard lock(stateLock_);
    return cleanApertureSize_;
}

void Recording::setCleanApertureSize(const QSizeF& size)
{
    std::lock_guard lock(stateLock_);
    cleanApertureSize_ = size;
}

void Recording::setMuxerProgress(float progress)
{
    muxerProgress_.store(progress);
    announce(QStringLiteral("muxerProgress"));
}

void Recording::setHasMuxerStage(bool running)
{
    // The time is set before the flag. Otherwise a reader could see the stage running with an old
    // or unset time, and waitsForTheWorker() would report a silent worker at the very start.
    if (running)
        muxerHeardAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    hasMuxerStage_.store(running);
    announce(QStringLiteral("hasMuxerStage"));
}

// Both parts are needed: a movie with neither capture attached has nothing left to compress, and a
// capture without a movie does not count.
bool Recording::hasCompressorStage() const
{
    std::lock_guard lock(stateLock_);
    return movie_ && (videoCapture_ || audioCapture_);
}

bool Recording::creatingThumbnails() const
{
    const auto services = RecordingServices::current();
    return services->imageCache && services->imageCache->creatingThumbnailsFor(const_cast<Recording*>(this));
}

// The argument is ignored. Whether thumbnails are being made is known by the image cache, which
// creatingThumbnails() asks; this call just tells observers to ask again.
void Recording::setCreatingThumbnails(bool) { NSObjectAdditions::changedValueForKey(*this, QStringLiteral("creatingThumbnails")); }

// Also protects a record from being removed when its movie is missing, so a new kind of work has
// to be added here as well as to the progress and description methods.
bool Recording::isPerformingWork() const
{
    return hasCompressorStage() || hasUploaderStage() || creatingThumbnails() || resuming() || hasMuxerStage() ||
           doingVisualTandrelWork();
}

// ---------------------------------------------------------------------------------------------
// Status of the tile

namespace {
QString localizedText(const char* english) { return QCoreApplication::translate("Recording", english); }
const QString kBusyIcon = QStringLiteral("QuickTimePlayer");
} // namespace

// The first running stage in this order supplies the number. It is not const, as asking can change
// the record: uploaderProgress() stores the result of a job that has ended and detaches it, which
// ends the upload stage.
float Recording::workProgress()
{
    if (resuming())
        return resumeProgress();
    if (hasCompressorStage())
        return compressorProgress();
    if (hasMuxerStage())
        return muxerProgress();
    if (creatingThumbnails())
        return RecordingServices::current()->imageCache->percentCompletionFor(this);
    if (hasUploaderStage())
        return uploaderProgress();
    if (doingVisualTandrelWork())
        return media_->progress();
    return 0;
}

QStringList Recording::stageDescriptions()
{
    // The positions are a contract with the stages array in progressDescription() and the stage
    // numbers in waitsForTheWorker(): 0 is mixing and 3 is thumbnailing. Reordering one means
    // reordering all.
    return {localizedText("Mixing..."), localizedText("Resuming..."), localizedText("Compressing..."), localizedText("Thumbnailing..."),
            localizedText("Uploading...")};
}

bool Recording::waitsForTheWorker(int stage) const
{
    if (stage == 0) {
        // The atomic holds a bare tick count of the steady clock, as setHasMuxerStage() wrote it,
        // and is turned back into a time point here. The steady clock does not jump when the
        // system time is set.
        const auto heard = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(muxerHeardAt_.load()));
        return std::chrono::steady_clock::now() - heard >= kWorkerSilence;
    }
    const auto services = RecordingServices::current();
    return stage == 3 && services->imageCache && services->imageCache->waitingForWorkerFor(const_cast<Recording*>(this));
}

QString Recording::progressDescription() const
{
    const bool stages[] = {hasMuxerStage(), resuming(), hasCompressorStage(), creatingThumbnails(), hasUploaderStage()};
    // The lowest running index wins. With thumbnails and an upload both under way, index 3 is met
    // first, so the text is about thumbnails, or about waiting if their worker is silent.
    for (int i = 0; i < int(std::size(stages)); ++i)
        if (stages[i])
            return waitsForTheWorker(i) ? localizedText("Waiting for the worker...") : stageDescriptions().at(i);
    if (doingVisualTandrelWork())
        return media_->currentActionName();
    return {};
}

QString Recording::workIconPath() const
{
    if (resuming() || hasMuxerStage() || hasCompressorStage())
        return kBusyIcon;
    if (creatingThumbnails())
        return QStringLiteral("Thumbnails");
    if (hasUploaderStage() || doingVisualTandrelWork()) {
        // The job is fetched afresh and tested, because the stage may be true through the hosted
        // media alone, or the job may have been detached since the check. Both give an empty path.
        const auto job = uploader();
        return job ? job->iconPath() : QString();
    }
    return {};
}

QImage Recording::frameForTimeInPercent(float position, VMRError* error)
{
    const auto services = RecordingServices::current();
    RecordingImageCacheService* cache = services->imageCache.get();
    // Comes before any question about the file, so a deleted or faulted record gets the
    // placeholder without its alias or stored names being read.
    if (isDeleted() || isFault())
        return cache ? cache->fileDoesntExistImage() : QImage();
    // A resuming take is let past even when its movie is missing: it has its own placeholder
    // further down and must not be taken for a deleted one.
    if (movieIsMissing() && !resuming()) {
        // A renamed or moved movie is followed by its alias. One that no search finds on its
        // volume is gone (deleted, emptied from the Trash): its recording goes with it, and the
        // store forgets it. On a volume that is not mounted it is shown as missing and kept.
        if (!isPerformingWork() && movieIsGoneForGood()) {
            VMR_LOG_INFO(Application, "The movie of %@ is gone: its recording is removed", description());
            if (ObjectContext* context = managedObjectContext()) {
                // The deletion, its processing and the save happen under one hold of the context's
                // lock. Nothing of this record is used after deleteObject; only the context and a
                // local error are, and the method then returns.
                ObjectContext::Locker lock(context);
                context->deleteObject(this);
                context->processPendingChanges();
                VMRError error;
                if (!NSManagedObjectContextAdditions::lockedSave(context, &error))
                    VMR_LOG_ERROR(Application, "Error saving the recordings: %@", error.description());
            }
            return {};
        }
        return cache ? cache->fileDoesntExistImage() : QImage();
    }
    try {
        const bool valid = isMovieValid();
        // isMovieValid() also answers true while a take holds the QuickTime lock, so a valid movie
        // may still be being written. No frame is fetched or queued from it until the compressor
        // stage is over.
        if (valid && hasCompressorStage()) {
            VMR_LOG_INFO(Application, "Not returning image - we are currently compressing");
            return {};
        }
        if (valid) {
            if (!cache)
                return {};
            QImage image = cache->retrieveFromCache(position, this);
            // A miss starts the filling and returns the null image for now; the frame can be had
            // by a later ask once the cache holds it.
            if (image.isNull())
                cache->queueFillingOfCacheForPercent(position, this);
            return image;
        }
        if (resuming()) {
            // The caller may pass no error object. It is filled in this branch alone, which tells
            // a take being resumed from one that merely has no image yet.
            if (error)
                *error = VMRError{QStringLiteral("Recording"), 1, {{kErrorDescriptionKey, localizedText("Resuming...")}}};
            return cache ? cache->resumingImage() : QImage();
        }
        if (isPerformingWork()) {
            // Loaded from disk at the first use and then shared by all recordings.
            static const QImage busy(BundleResources::mainBundleResourcePath() + u'/' + kBusyIcon + QStringLiteral(".png"));
            return busy;
        }
        return cache ? cache->fileDoesntExistImage() : QImage();
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error trying to queue and get closest image ref, %@", QString::fromUtf8(e.what()));
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// The compressor stage

void Recording::pauseCompressor()
{
    // The local copy keeps the pipeline alive through the call, even if it is detached from the
    // record meanwhile. Without a pipeline this does nothing, and resumeCompressor() behaves
    // alike.
    if (const auto pipeline = videoCapture())
        pipeline->setPauseFinalCompressor(true);
}

void Recording::resumeCompressor()
{
    if (const auto pipeline = videoCapture())
        pipeline->setPauseFinalCompressor(false);
}

void Recording::abortCompressionStage()
{
    // The compression is over once the completion is under way; its stages are let go by it.
    if (completing_.load())
        return;
    if (const auto pipeline = videoCapture())
        pipeline->abort();
    // Set even when no pipeline is attached, so the abort is still recorded for a take that has
    // only sound.
    setAborted(true);
}

// ---------------------------------------------------------------------------------------------
// Key-value coding

QVariant Recording::valueForKey(const QString& key) const
{
    // Has to be answered before the base class is asked: a stored attribute of the same name can
    // hold an older record's plain path, while this gives the path the alias leads to now. The
    // keys below are worked out from live state, and any other key goes to the base class.
    if (key == kFilenameKey)
        return filename();
    if (key == QLatin1String("hasCompressorStage"))
        return hasCompressorStage();
    if (key == QLatin1String("hasMuxerStage"))
        return hasMuxerStage();
    if (key == QLatin1String("muxerProgress"))
        return muxerProgress();
    if (key == QLatin1String("resuming"))
        return resuming();
    if (key == QLatin1String("exists"))
        return exists();
    if (key == QLatin1String("uploader")) // observers only learn that it changed
        return hasUploaderStage();
    if (key == QLatin1String("hasUploaderStage"))
        return hasUploaderStage();
    if (key == QLatin1String("uploaderHasFinished"))
        return uploaderHasFinished();
    if (key == QLatin1String("creatingThumbnails"))
        return creatingThumbnails();
    if (key == QLatin1String("isPerformingWork"))
        return isPerformingWork();
    return ManagedObject::valueForKey(key);
}

// Old and new value are both the present one, so observers learn that the key changed but cannot
// tell from what. Call it without stateLock_ held, as valueForKey() takes that lock for several of
// the keys.
void Recording::announce(const QString& key)
{
    const QVariant v = valueForKey(key);
    didChangeValueForKey(key, v, v);
}

QString Recording::description() const
{
    // Tested first so that logging a faulted record does not read its final name.
    if (isFault())
        return QStringLiteral("<Recording (faulted)>");
    return stringWithFormat("<Recording %@>", finalName());
}
