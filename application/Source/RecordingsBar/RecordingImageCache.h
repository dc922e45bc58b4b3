#pragma once
// The scrub thumbnails of every recording of the recordings bar: one folder per recording under
// $XDG_CACHE_HOME/<application name>/, filled by the QuickTime worker (21 files "0".."100"), read
// by position. Remembers per movie whether a request is outstanding and how far it has got, and
// hands out two placeholder pictures (a movie that cannot be found, a movie being rebuilt).
//
// One instance per process (defaultCache). Reads and requests come from the main thread; each
// request runs on a thread of its own ("Thumbnailer"), at most one per movie, blocked while the
// worker renders; its progress callbacks and the completion notice run on that thread. The
// other calls are thread-safe.

#include "RecordingsBarServices.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

class NamedThread;
class Recording;
class VMROperationBase;
class VMRQTProcessOperations;

// Posted with the movie's file URL as object when a request has returned (on the request thread).
inline const QString kVMRQTThumbnailProgress_Complete = QStringLiteral("kVMRQTThumbnailProgress_Complete");
inline const QString kVMRQTThumbnailProgress_ProgressPercent = QStringLiteral("kVMRQTThumbnailProgress_ProgressPercent");
// Posted with no object once the whole cache has been emptied.
inline const QString kVMRQTThumbnailCacheDestroyed = QStringLiteral("kVMRQTThumbnailCacheDestroyed");

class RecordingImageCache : public RecordingImageCacheService, public std::enable_shared_from_this<RecordingImageCache> {
public:
    // How long a movie whose thumbnails could not be made waits before it is asked for again
    // (30 s).
    void setRetryAfterFailure(std::chrono::milliseconds wait) { retryAfterFailure_ = wait; }
    // At the end of the run, while the event loops still turn: the requests under way are
    // cancelled and waited for, and the worker's client is let go.
    void shutDown();
    // The worker client is asked for thumbnails; none: the process's default client, taken on
    // first use by a request on the main thread.
    explicit RecordingImageCache(std::shared_ptr<VMRQTProcessOperations> client = nullptr);
    ~RecordingImageCache() override; // waits for the request threads
    RecordingImageCache(const RecordingImageCache&) = delete;
    RecordingImageCache& operator=(const RecordingImageCache&) = delete;

    static std::shared_ptr<RecordingImageCache> defaultCache();

    static QImage cautionImage();
    static QImage resumingPicture();
    QImage fileDoesntExistImage() override { return cautionImage(); }
    QImage resumingImage() override { return resumingPicture(); }

    bool creatingThumbnailsFor(ManagedObject* recording) override;
    bool thumbnailingCompleteForRecording(ManagedObject* recording);
    float percentCompletionFor(ManagedObject* recording) override;
    // Thumbnails being made, and no word from the worker (an answer to the request or to one of
    // its progress polls, which come every half second) for kWorkerSilence.
    bool waitingForWorkerFor(ManagedObject* recording) override;
    void writeCacheMetadata(ManagedObject* recording);

    // The position is not used: all thumbnails of the movie are asked for.
    void queueFillingOfCacheForPercent(float position, ManagedObject* recording) override;
    // Marks the movie's request complete and posts kVMRQTThumbnailProgress_Complete.
    void thumbnailingCompleteFor(const QUrl& movie);
    // A null image while none is cached; the caution picture for a missing movie.
    QImage retrieveFromCache(float position, ManagedObject* recording) override;
    void binCacheFor(ManagedObject* recording) override;

    QString cachePathFor(ManagedObject* recording, float position) const;
    QString cacheMetadataPathFor(ManagedObject* recording) const;
    // The recording's folder; empty when there is no base folder or the recording has no stored
    // identity to name one.
    QString cachePathFor(ManagedObject* recording) const;
    // $XDG_CACHE_HOME/<application name>; empty when either is unknown.
    QString cachePathBase() const;
    QString percentToPath(float position) const;
    long percentFromIndex(long index) const;

    void deleteAllCaches() override;
    void cancelAllOperations();
    void deleteAllInMemoryCaches();
    float sizeOfCacheInMb() override;
    // Deletes the folder and everything in it, depth first; links are removed, never followed.
    // Failures are logged and skipped. False when the path is empty or the folder is left.
    static bool removeFrom(const QString& folder);
    void stop() override {}

    // How many requests the cache has handed to the worker (tests).
    int requestsMade() const;

private:
    struct Info {
        std::mutex lock;
        bool hasComplete = false;
        bool complete = false;
        bool hasProgress = false;
        float progress = 0;
        // When the last request failed: the tiles ask at every paint, and a movie the worker
        // cannot thumbnail is not asked for again at once.
        std::optional<std::chrono::steady_clock::time_point> failedAt;
        // The request's start, or the worker's last answer to it; whether its silence was logged.
        std::chrono::steady_clock::time_point heardAt;
        bool silenceLogged = false;
    };
    std::chrono::milliseconds retryAfterFailure_{30000};
    class Progress;

    std::shared_ptr<Info> cacheInfoFor(const QUrl& movie);
    std::shared_ptr<Info> existingInfoFor(const QString& moviePath) const;
    bool operationProgress(VMROperationBase& operation, float progress);
    void getThumbnailFromQuicktimeServerOnThread(const std::shared_ptr<VMRQTProcessOperations>& client, const QString& movie,
                                                 const QString& folder);
    std::shared_ptr<VMRQTProcessOperations> client();
    void joinRequests(); // waits for the request threads and forgets them
    bool isStale(Recording* recording, const QString& folder);
    void reapFinishedThreads();

    QRectF targetBounds_{0, 0, 320, 200};
    int numberToCreate_ = 20;

    mutable std::mutex cacheLock_;
    QHash<QString, std::shared_ptr<Info>> cache_;
    // The staleness check: remembered attributes by metadata path, and when they were compared.
    QHash<QString, QVariantMap> metadata_;
    QHash<QString, QDateTime> lastChecks_;
    std::recursive_mutex selfLock_;

    std::mutex clientLock_;
    std::shared_ptr<VMRQTProcessOperations> client_;

    struct Request;
    std::mutex threadsLock_;
    std::list<std::shared_ptr<Request>> threads_;
    int requests_ = 0;
};
