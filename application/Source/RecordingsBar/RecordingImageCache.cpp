/*
 * Keeps scrub thumbnails on disk and has a worker process render them. A request starts on the
 * main thread, marks the movie's Info as open and starts a thread that blocks in the worker;
 * progress flows back through Progress into the same Info, and the thread ends by marking it
 * complete and posting a notification. Reading is separate: a position becomes a file name, the
 * movie's dates are compared with remembered ones, and a changed movie loses its folder. Where
 * locks nest, the order is cacheLock_, then Info's lock, then threadsLock_; request threads are
 * joined with none of them held.
 */
#include "RecordingImageCache.h"

#include "BundleResources.h"
#include "KeyedArchiver.h"
#include "LayerGeometry.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSFileManager+NameForTempFile.h"
#include "NotificationCenter.h"
#include "Recording.h"
#include "StandardPaths.h"
#include "Threads.h"
#include "VMROperationBase.h"
#include "VMRQTProcessOperations.h"
#include "VMRQuicktimeProcessClient.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

#include <atomic>
#include <cmath>

namespace {

// Both keys are also stored in the metadata files on disk. If one were renamed, files already
// written would lack it, the dates would compare unequal and isStale would delete those
// thumbnails.
const QString kModificationDate = QStringLiteral("NSFileModificationDate");
const QString kCreationDate = QStringLiteral("NSFileCreationDate");

Recording* asRecording(ManagedObject* object) { return dynamic_cast<Recording*>(object); }

QString movieOf(ManagedObject* object)
{
    Recording* r = asRecording(object);
    return r ? r->filename() : QString();
}

// The movie file's attributes as the file system reports them (links followed); empty when the
// file is not there.
QVariantMap fileAttributes(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return {};
    QVariantMap attributes{{kModificationDate, info.lastModified()}};
    // Some file systems record no birth time. The metadata change time then stands in, so on those
    // a mere change of permissions also makes the movie count as changed.
    const QDateTime born = info.birthTime();
    attributes.insert(kCreationDate, born.isValid() ? born : info.metadataChangeTime());
    return attributes;
}

QImage drawnPlaceholder(bool caution)
{
    QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (caution) {
        QPainterPath triangle;
        triangle.moveTo(64, 10);
        triangle.lineTo(122, 114);
        triangle.lineTo(6, 114);
        triangle.closeSubpath();
        p.fillPath(triangle, QColor(250, 200, 30));
        p.setPen(QPen(QColor(90, 60, 0), 4));
        p.drawPath(triangle);
        p.fillRect(QRectF(58, 42, 12, 42), Qt::black);
        p.drawEllipse(QRectF(58, 92, 12, 12));
        p.setBrush(Qt::black);
        p.drawEllipse(QRectF(58, 92, 12, 12));
    } else {
        p.setBrush(QColor(40, 90, 170));
        p.setPen(QPen(QColor(200, 220, 255), 4));
        p.drawEllipse(QRectF(8, 8, 112, 112));
        QPainterPath play;
        play.moveTo(48, 34);
        play.lineTo(96, 64);
        play.lineTo(48, 94);
        play.closeSubpath();
        p.fillPath(play, Qt::white);
    }
    return image;
}

// A shipped picture of that name when there is one, else the drawn one.
QImage placeholder(const QString& resource, bool caution)
{
    for (const char* ext : {".icns", ".png"}) {
        const QImage shipped = CreateCGImageFromFile(BundleResources::mainBundleResourcePath() + u'/' + resource + QLatin1String(ext));
        if (!shipped.isNull())
            return shipped;
    }
    return drawnPlaceholder(caution);
}

} // namespace

// The worker asks for progress through a shared callback; it holds the cache weakly, so a
// request that outlives the cache reports into nothing.
class RecordingImageCache::Progress : public OperationProgress {
public:
    explicit Progress(std::weak_ptr<RecordingImageCache> cache, RecordingImageCache* raw) : cache_(std::move(cache)), raw_(raw) {}
    bool operation(VMROperationBase& operation, float progress) override
    {
        // With a weak pointer that has expired and no raw pointer, the answer is true, so the
        // worker's operation carries on although nobody records its progress.
        if (auto cache = cache_.lock())
            return cache->operationProgress(operation, progress);
        return raw_ ? raw_->operationProgress(operation, progress) : true;
    }

private:
    std::weak_ptr<RecordingImageCache> cache_;
    RecordingImageCache* raw_; // for a cache not held by a shared pointer (it outlives its threads)
};

// Owned by threads_ until its thread is joined. The thread sets done as its last act, which lets
// reapFinishedThreads pick out requests it can join without a real wait.
struct RecordingImageCache::Request {
    NamedThread thread;
    std::atomic<bool> done{false};
};

RecordingImageCache::RecordingImageCache(std::shared_ptr<VMRQTProcessOperations> client) : client_(std::move(client))
{
    // Both pictures are function statics; asking for them here loads them before this cache has
    // started any thread.
    cautionImage();
    resumingPicture();
}

RecordingImageCache::~RecordingImageCache()
{
    // The request threads use this object through a plain pointer, so they must have ended before
    // any member is destroyed.
    joinRequests();
    std::lock_guard lock(cacheLock_);
    cache_.clear();
}

void RecordingImageCache::joinRequests()
{
    std::list<std::shared_ptr<Request>> threads;
    {
        // The list is emptied under the lock and joined outside it, so a long render does not hold
        // up others who need threadsLock_. A second call finds an empty list and returns at once.
        std::lock_guard lock(threadsLock_);
        threads.swap(threads_);
    }
    for (auto& request : threads)
        request->thread.join();
}

void RecordingImageCache::shutDown()
{
    std::shared_ptr<VMRQTProcessOperations> worker;
    {
        // clientLock_ covers only the copy. The thread started by deleteAllCaches takes the same
        // lock in client(), so holding it across joinRequests could leave both sides waiting for
        // each other.
        std::lock_guard lock(clientLock_);
        worker = client_;
    }
    if (worker) {
        // Cancelling comes before joining, since each request thread is blocked in the worker
        // until its call returns. A failure is only logged; the join and the release of the client
        // still follow.
        try {
            worker->cancelAllOperations(nullptr);
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Error cancelling operations - %@", QString::fromUtf8(e.what()));
        }
    }
    joinRequests();
    std::lock_guard lock(clientLock_);
    client_.reset();
}

std::shared_ptr<RecordingImageCache> RecordingImageCache::defaultCache()
{
    static std::shared_ptr<RecordingImageCache> shared = std::make_shared<RecordingImageCache>();
    return shared;
}

QImage RecordingImageCache::cautionImage()
{
    static const QImage image = placeholder(QStringLiteral("AlertCautionIcon"), true);
    return image;
}

QImage RecordingImageCache::resumingPicture()
{
    static const QImage image = placeholder(QStringLiteral("QuickTimePlayer"), false);
    return image;
}

std::shared_ptr<VMRQTProcessOperations> RecordingImageCache::client()
{
    std::lock_guard lock(clientLock_);
    // Made on first use and kept. A call after shutDown would fetch the default client again,
    // because the pointer is then null.
    if (!client_)
        client_ = VMRQuicktimeProcessClient::defaultClient();
    return client_;
}

// ---------------------------------------------------------------------------------------------
// Request state

std::shared_ptr<RecordingImageCache::Info> RecordingImageCache::cacheInfoFor(const QUrl& movie)
{
    std::lock_guard lock(cacheLock_);
    // The key is the URL's path, so lookups starting from a file name go through
    // QUrl::fromLocalFile(...).path() to arrive at the same string. The operator inserts a null
    // entry for a new movie, which is filled at once.
    auto& info = cache_[movie.path()];
    if (!info)
        info = std::make_shared<Info>();
    return info;
}

std::shared_ptr<RecordingImageCache::Info> RecordingImageCache::existingInfoFor(const QString& moviePath) const
{
    std::lock_guard lock(cacheLock_);
    // Unlike cacheInfoFor this adds nothing: an unknown movie gives a null pointer, which callers
    // must test.
    return cache_.value(moviePath);
}

bool RecordingImageCache::creatingThumbnailsFor(ManagedObject* recording)
{
    const QString movie = movieOf(recording);
    if (movie.isEmpty())
        return false;
    std::lock_guard lock(cacheLock_);
    const auto info = cache_.value(QUrl::fromLocalFile(movie).path());
    if (!info)
        return false;
    // Info's lock is taken while cacheLock_ is held. Code that holds an Info's lock must therefore
    // not ask for cacheLock_, or two threads could block each other.
    std::lock_guard infoLock(info->lock);
    return info->hasComplete && !info->complete;
}

bool RecordingImageCache::thumbnailingCompleteForRecording(ManagedObject* recording)
{
    const QString movie = movieOf(recording);
    if (movie.isEmpty())
        return true;
    const auto info = cacheInfoFor(QUrl::fromLocalFile(movie));
    std::lock_guard lock(info->lock);
    // False also for a movie with no request in this run, even if its pictures are on disk from an
    // earlier one; RecordingLayer::showFirstFrame allows for that. A recording without a movie
    // counts as complete, as there is nothing to wait for.
    return info->hasComplete && info->complete;
}

float RecordingImageCache::percentCompletionFor(ManagedObject* recording)
{
    const QString movie = movieOf(recording);
    if (movie.isEmpty())
        return 0;
    const auto info = existingInfoFor(QUrl::fromLocalFile(movie).path());
    if (!info)
        return 0;
    std::lock_guard lock(info->lock);
    // A fraction despite the name: a finished request stands at 1.0, and one that has not yet
    // heard from the worker gives 0.
    return info->hasProgress ? info->progress : 0;
}

bool RecordingImageCache::waitingForWorkerFor(ManagedObject* recording)
{
    const QString movie = movieOf(recording);
    const auto info = movie.isEmpty() ? nullptr : existingInfoFor(QUrl::fromLocalFile(movie).path());
    if (!info)
        return false;
    std::lock_guard lock(info->lock);
    const auto silent = std::chrono::steady_clock::now() - info->heardAt;
    // Only an open request can be waiting. heardAt is set when the request starts, so the worker
    // gets the full kWorkerSilence before its first answer too.
    if (!info->hasComplete || info->complete || silent < kWorkerSilence)
        return false;
    // The exchange logs a silence once, however often this is asked; operationProgress resets the
    // flag when the worker answers, so a later silence is logged anew.
    if (!std::exchange(info->silenceLogged, true))
        VMR_LOG_ERROR(Application, "The thumbnails of %@ wait for the worker: it has not answered for %lld s", QFileInfo(movie).fileName(),
                      qint64(std::chrono::duration_cast<std::chrono::seconds>(silent).count()));
    return true;
}

bool RecordingImageCache::operationProgress(VMROperationBase& operation, float progress)
{
    // The operation knows only its source file, which is turned into the same key that
    // cacheInfoFor used. After deleteAllInMemoryCaches there is no entry and the progress is
    // dropped.
    const QString movie = QUrl::fromLocalFile(operation.encodingInfo().sourceFilename).path();
    if (const auto info = existingInfoFor(movie)) {
        std::lock_guard lock(info->lock);
        info->hasProgress = true;
        info->progress = progress;
        info->heardAt = std::chrono::steady_clock::now();
        if (std::exchange(info->silenceLogged, false))
            VMR_LOG_INFO(Application, "The worker answers again for the thumbnails of %@", QFileInfo(movie).fileName());
    }
    return true; // the cache never cancels a request
}

void RecordingImageCache::queueFillingOfCacheForPercent(float, ManagedObject* object)
{
    Recording* recording = asRecording(object);
    const QString movie = recording ? recording->filename() : QString();
    if (movie.isEmpty())
        return;
    if (!QFileInfo::exists(movie)) {
        VMR_LOG_INFO(Application, "Not creating cached images for file %@ (the file does not exist)", movie);
        return;
    }
    // This test and the marking as open further down are not under one lock. That there is only
    // one request per movie rests on requests coming from the main thread alone.
    if (creatingThumbnailsFor(recording)) {
        VMR_LOG_INFO(Application, "Ignoring request to thumb %@. Already thumbnailing ...", movie);
        return;
    }
    const QString folder = cachePathFor(recording);
    if (folder.isEmpty())
        return;
    const auto info = cacheInfoFor(QUrl::fromLocalFile(movie));
    {
        std::lock_guard lock(info->lock);
        // With the default of 30 s, a movie that failed at 0 s is passed over at 10 s and asked
        // for again at 31 s.
        if (info->failedAt && std::chrono::steady_clock::now() - *info->failedAt < retryAfterFailure_)
            return;
    }
    // The worker's client is made on this (the main) thread; the request's thread only uses it.
    std::shared_ptr<VMRQTProcessOperations> worker;
    try {
        worker = client();
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Cannot reach the worker for thumbnails of %@: %@", movie, QString::fromUtf8(e.what()));
        // Failing to get a client counts as a failed request, so the wait applies here too. No
        // Info has been marked as open yet, so nothing needs closing.
        std::lock_guard lock(info->lock);
        info->failedAt = std::chrono::steady_clock::now();
        return;
    }
    VMR_LOG_INFO(Application, "Queue job for %@", QFileInfo(movie).fileName());
    // Nobody waits for a finished request by itself; its thread is joined when the next request or
    // deleteAllCaches comes along, which keeps threads_ from growing.
    reapFinishedThreads();
    {
        // The lock is held until the thread has been stored. A worker that answers at once has to
        // wait for it before recording progress or completion, so those cannot mix with the
        // resetting of the fields here.
        std::lock_guard lock(info->lock);
        info->failedAt.reset();
        info->hasComplete = true;
        info->complete = false;
        info->hasProgress = false;
        info->progress = 0;
        info->heardAt = std::chrono::steady_clock::now();
        info->silenceLogged = false;
        auto request = std::make_shared<Request>();
        Request* raw = request.get();
        {
            std::lock_guard threadsLock(threadsLock_);
            ++requests_;
            threads_.push_back(request);
        }
        // The lambda gets the plain pointer, since threads_ owns the Request until after the join.
        // Holding a shared pointer to it would have the thread's own function keep the thread
        // object alive.
        raw->thread = NamedThread(QStringLiteral("Thumbnailer"), [this, worker, movie, folder, raw] {
            getThumbnailFromQuicktimeServerOnThread(worker, movie, folder);
            raw->done.store(true);
        });
    }
    // RecordingLayer::urlFinished clears this flag on the main thread. As this call runs there
    // too, even a request that ends immediately clears it only after it has been set.
    recording->setCreatingThumbnails(true);
}

void RecordingImageCache::getThumbnailFromQuicktimeServerOnThread(const std::shared_ptr<VMRQTProcessOperations>& worker,
                                                                   const QString& movie, const QString& folder)
{
    bool failed = false;
    try {
        VMRError error;
        std::weak_ptr<RecordingImageCache> weak;
        try {
            weak = weak_from_this();
        } catch (...) {
        }
        // The weak pointer is empty when no shared pointer owns the cache, and expired when the
        // last owner has gone and the destructor is waiting in joinRequests. In both cases this
        // object outlives the thread, so the plain pointer is used.
        auto progress = std::make_shared<Progress>(weak, weak.expired() ? this : nullptr);
        // The worker may have been started by another program with other folders of its own; it
        // takes a folder it is told of only once it exists.
        VMRQuicktimeProcessClient::allowFolderOf(movie);
        QDir().mkpath(folder);
        VMRQuicktimeProcessClient::allowFolder(folder);
        // Blocks until the worker has finished, failed or been cancelled. Failure can arrive as a
        // filled error or as an exception, and both end in failed.
        worker->createThumbnailsFor(movie, folder, targetBounds_.size(), progress, &error);
        if (!error.isNull()) {
            VMR_LOG_ERROR(Application, "Queueing failed with error: %@", error.description());
            failed = true;
        }
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Got Exception Getting Thumbnail: %@", QString::fromUtf8(e.what()));
        failed = true;
    }
    // The time of failure is stored before the request is marked complete. In the other order a
    // paint in between would find no open request and no failure, and would ask again at once.
    if (failed)
        if (const auto info = existingInfoFor(QUrl::fromLocalFile(movie).path())) {
            std::lock_guard lock(info->lock);
            info->failedAt = std::chrono::steady_clock::now();
        }
    // Also after an exception: a request left open would keep the movie from ever being asked
    // for again in this run.
    thumbnailingCompleteFor(QUrl::fromLocalFile(movie));
}

void RecordingImageCache::thumbnailingCompleteFor(const QUrl& movie)
{
    // Complete means that the request has returned, not that pictures exist: a failed one ends
    // here too, with progress 1.0. If the memory cache was emptied meanwhile there is no Info to
    // mark.
    if (const auto info = existingInfoFor(movie.path())) {
        std::lock_guard lock(info->lock);
        info->hasComplete = true;
        info->complete = true;
        info->hasProgress = true;
        info->progress = 1.0f;
    }
    // Posted even without an Info, because tiles rely on it to clear their own flag, and after the
    // lock is released, so an observer may ask the cache about this movie.
    NotificationCenter::defaultCenter().postNotification(kVMRQTThumbnailProgress_Complete, this, {}, QVariant(movie));
}

void RecordingImageCache::reapFinishedThreads()
{
    std::list<std::shared_ptr<Request>> finished;
    {
        std::lock_guard lock(threadsLock_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            // A set flag means the thread has only to return, so the joins below are short. They
            // still happen outside the lock.
            if ((*it)->done.load()) {
                finished.push_back(*it);
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& request : finished)
        request->thread.join();
}

int RecordingImageCache::requestsMade() const
{
    // threadsLock_ is not declared mutable, hence the cast in this const method. The count covers
    // thumbnail requests only, not the thread that deleteAllCaches starts to cancel them.
    std::lock_guard lock(const_cast<std::mutex&>(threadsLock_));
    return requests_;
}

// ---------------------------------------------------------------------------------------------
// Reading

void RecordingImageCache::writeCacheMetadata(ManagedObject* object)
{
    const QString movie = movieOf(object);
    const QString path = cacheMetadataPathFor(object);
    // An existing file is left alone. It holds the dates the thumbnails belong to, and writing
    // today's dates over it would hide a later change of the movie from isStale.
    if (movie.isEmpty() || path.isEmpty() || QFileInfo::exists(path))
        return;
    const QVariantMap attributes = fileAttributes(movie);
    QFile file(path);
    // The conditions run in order and stop at the first that fails: dates read, folder made, file
    // opened, data written. A missing movie therefore leaves no empty metadata file behind.
    if (attributes.isEmpty() || !NSFileManagerNameForTempFile::ensureDirectoryExists(QFileInfo(path).path()) ||
        !file.open(QIODevice::WriteOnly) || file.write(KeyedArchiver::archivedDataWithRootValue(attributes)) < 0)
        VMR_LOG_ERROR(Application, "Failed to create metadata file %@", path);
}

bool RecordingImageCache::isStale(Recording* recording, const QString& folder)
{
    std::lock_guard self(selfLock_);
    const QString metaPath = folder + QStringLiteral("/metadata");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVariantMap remembered;
    {
        std::lock_guard lock(cacheLock_);
        const QDateTime last = lastChecks_.value(metaPath);
        // At most one comparison a second per folder: after one at 0 ms, a call at 400 ms answers
        // false at once and a call at 1000 ms compares again.
        if (last.isValid() && last.msecsTo(now) < 1000)
            return false;
        remembered = metadata_.value(metaPath);
    }
    // The first call for a folder only loads the remembered dates and answers false; the
    // comparison begins with the next call. Without a readable metadata file the folder never
    // counts as stale.
    if (remembered.isEmpty()) {
        QFile file(metaPath);
        if (file.open(QIODevice::ReadOnly)) {
            const QVariantMap loaded = KeyedUnarchiver::unarchiveValueWithData(file.readAll()).toMap();
            std::lock_guard lock(cacheLock_);
            if (!loaded.isEmpty())
                metadata_.insert(metaPath, loaded);
        }
        return false;
    }
    {
        std::lock_guard lock(cacheLock_);
        lastChecks_.insert(metaPath, now);
    }
    const QVariantMap current = fileAttributes(recording->filename());
    // A movie that cannot be found is not a changed one, so its thumbnails stay and are still
    // there if it comes back, for instance when a volume is mounted again.
    if (current.isEmpty()) {
        VMR_LOG_ERROR(Application, "No file?  Gone?");
        return false;
    }
    if (current.value(kModificationDate).toDateTime() != remembered.value(kModificationDate).toDateTime() ||
        current.value(kCreationDate).toDateTime() != remembered.value(kCreationDate).toDateTime()) {
        binCacheFor(recording);
        std::lock_guard lock(cacheLock_);
        // The folder's metadata file went with the folder, and the copy in memory must go too.
        // Otherwise the old dates would keep differing and the new thumbnails would be deleted at
        // a later check.
        metadata_.remove(metaPath);
        return true;
    }
    return false;
}

QImage RecordingImageCache::retrieveFromCache(float position, ManagedObject* object)
{
    Recording* recording = asRecording(object);
    if (!recording || recording->filename().isEmpty())
        return cautionImage();
    // Three results are told apart from here on: a picture, a null image for "nothing cached", and
    // the caution picture for a missing movie. An image file that cannot be read counts as not
    // cached.
    const QString path = cachePathFor(recording, position);
    if (path.isEmpty())
        return {};
    if (isStale(recording, cachePathFor(recording)))
        return {};
    if (!recording->exists())
        return cautionImage();
    if (!QFileInfo::exists(path))
        return {};
    const QImage image = CreateCGImageFromFile(path);
    if (image.isNull())
        return {};
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Read image from disk cache");
    return image;
}

// ---------------------------------------------------------------------------------------------
// Paths

QString RecordingImageCache::cachePathBase() const
{
    // deleteAllCaches removes this folder with all its contents, so a name that leads elsewhere
    // gives an empty path: ".." would mean the parent of the caches folder, and a slash would name
    // a folder at another depth.
    const QString caches = StandardPaths::cachesDirectory();
    const QString name = NSApplicationIdentification::appNameByBundle();
    // An empty name would make the base folder the user's whole caches folder.
    if (caches.isEmpty() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(u'/'))
        return {};
    return caches + u'/' + name;
}

QString RecordingImageCache::cachePathFor(ManagedObject* recording) const
{
    const QString base = cachePathBase();
    if (base.isEmpty() || !recording)
        return {};
    const QString uri = recording->objectID().uriRepresentation().toString();
    // Takes what follows the last slash, so a URI ending in "/Recording/p12" gives "p12". Without
    // a slash, lastIndexOf is -1 and the whole string is taken.
    const QString component = uri.mid(uri.lastIndexOf(u'/') + 1);
    // Without a name of its own the recording's folder would be the whole cache.
    if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
        return {};
    return base + u'/' + component;
}

QString RecordingImageCache::cachePathFor(ManagedObject* recording, float position) const
{
    const QString folder = cachePathFor(recording);
    return folder.isEmpty() ? QString() : folder + u'/' + percentToPath(position);
}

QString RecordingImageCache::cacheMetadataPathFor(ManagedObject* recording) const
{
    const QString folder = cachePathFor(recording);
    return folder.isEmpty() ? QString() : stringWithFormat("%@/metadata", folder);
}

QString RecordingImageCache::percentToPath(float position) const
{
    // The position is a fraction from 0 to 1, rounded to the nearest thumbnail. For 0.52, 20 *
    // 0.52 = 10.4 gives index 10 and the file "50"; 1.0 gives index 20 and "100".
    const long index = std::lround(double(numberToCreate_) * double(position));
    return stringWithFormat("%ld", percentFromIndex(index));
}

// 100 / numberToCreate_ is an integer division, 5 for the present 20. The count must divide 100
// evenly: with 30 the step would be 3 and the last index would give 90 instead of 100.
long RecordingImageCache::percentFromIndex(long index) const { return std::lround(double(index) * double(100 / numberToCreate_)); }

// ---------------------------------------------------------------------------------------------
// Emptying

void RecordingImageCache::binCacheFor(ManagedObject* recording)
{
    const QString folder = cachePathFor(recording);
    // exists() follows links and is false for a link whose target is gone, so the link is tested
    // for separately.
    if (!folder.isEmpty() && (QFileInfo(folder).isSymLink() || QFileInfo::exists(folder)))
        removeFrom(folder);
}

void RecordingImageCache::deleteAllInMemoryCaches()
{
    std::lock_guard lock(cacheLock_);
    // Only the request states go; files and remembered dates stay. A request under way finds no
    // Info afterwards but still posts its completion.
    cache_.clear();
}

void RecordingImageCache::cancelAllOperations()
{
    try {
        // client() stands inside the try as well, since creating the default client may throw.
        client()->cancelAllOperations(nullptr);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error cancelling operations - %@", QString::fromUtf8(e.what()));
    }
}

void RecordingImageCache::deleteAllCaches()
{
    deleteAllInMemoryCaches();
    reapFinishedThreads();
    {
        auto request = std::make_shared<Request>();
        Request* raw = request.get();
        // Cancelling runs on its own thread so that the caller does not wait for the worker. The
        // lock is held until the thread is stored, so nobody can take the Request off the list
        // before it has one.
        std::lock_guard lock(threadsLock_);
        threads_.push_back(request);
        raw->thread = NamedThread(QStringLiteral("ThumbnailCancel"), [this, raw] {
            cancelAllOperations();
            raw->done.store(true);
        });
    }
    const QString base = cachePathBase();
    if (base.isEmpty())
        VMR_LOG_ERROR(Application, "Not deleting the thumbnail cache: no cache folder is known");
    else
        removeFrom(base);
    // Sent whether or not the files could be removed; the request states are gone in either case.
    NotificationCenter::defaultCenter().postNotification(kVMRQTThumbnailCacheDestroyed, this);
}

float RecordingImageCache::sizeOfCacheInMb()
{
    const QString base = cachePathBase();
    const float size = base.isEmpty() ? 0.0f : NSFileManagerNameForTempFile::sizeOfFolderInMb(base);
    VMR_LOG_INFO(Application, "Cache is at %2.2fMb", size);
    return size;
}

bool RecordingImageCache::removeFrom(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    const QFileInfo top(folder);
    if (top.isSymLink()) {
        // The link itself goes; what it points at is not ours.
        if (!QFile::remove(folder))
            VMR_LOG_ERROR(Application, "Error removing file %@", folder);
        return !QFileInfo(folder).isSymLink();
    }
    QDir dir(folder);
    // Hidden and System bring in dot files and broken links, which would otherwise stay unseen and
    // make rmdir fail. NoDotAndDotDot keeps the recursion from climbing into the parent folder.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        const QString full = entry.absoluteFilePath();
        // isDir() is also true for a link to a folder. Without the second test the recursion would
        // be entered for links too.
        if (entry.isDir() && !entry.isSymLink()) {
            removeFrom(full);
            continue;
        }
        if (!QFile::remove(full))
            VMR_LOG_ERROR(Application, "Error removing file %@", full);
    }
    // rmdir removes only an empty folder, so anything left behind at any depth makes each folder
    // above it fail as well. That is why the results of the recursive calls need no check.
    if (!dir.rmdir(folder)) {
        VMR_LOG_ERROR(Application, "Error removing apparently empty folder %@, %@", folder, QStringLiteral("not removed"));
        return false;
    }
    return true;
}
