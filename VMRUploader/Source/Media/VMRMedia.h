#pragma once
// One movie of the hosting library together with its life on the hosting service: the reference
// to its file, what is published with it, the variants to encode, where and whether it is
// published, what the hosting operations do with it right now, and a download of the published
// copy when the local file is gone.
//
// Threads: operations call the item from their queue threads. Everything that views observe
// (Observable keys) changes on the main thread: the thread-safe setters set at once on the main
// thread and otherwise post their change there. Title, description, alias, media key and link are
// guarded by the item's own (recursive) lock, the task list by another. Make items with
// VMRMedia::create (the item hands out weak references of itself to posted work).

#include "FileAlias.h"
#include "KeyedArchiver.h"
#include "Observable.h"
#include "VMRException.h"
#include "VMRMediaTasks.h"
#include "VMROperation.h"

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class VMRUploader;

inline const QString kVMRErrorDomainMedia = QStringLiteral("VMRMedia");
inline const QString kVMRMediaProgressChanged = QStringLiteral("kVMRMediaProgressChanged");
inline const QString kVMRMediaUploaderURLChanged = QStringLiteral("kVMRMediaUploaderURLChanged");
inline const QString kVMRMediaBeingCleanedUp = QStringLiteral("kVMRMediaBeingCleanedUp");

// User defaults that choose the variants of a new item.
inline const QString kEncodeOriginalToH264 = QStringLiteral("encodeOriginalToH264");
inline const QString kEncodeOriginalToiPad = QStringLiteral("encodeOriginalToiPad");
inline const QString kEncodeOriginalToiPhone = QStringLiteral("encodeOriginalToiPhone");

// Who hears of an item's work (the application's recording); every call is optional and arrives on
// the thread of the operation that reports.
class VMRMediaDelegate : public VMROperationFeedback, public MediaLifecycle {};

class VMRMedia : public Observable,
                 public Coding,
                 public VMRMediaTasks,
                 public MediaLifecycle,
                 public VMROperationFeedback,
                 public std::enable_shared_from_this<VMRMedia> {
public:
    enum State : int {
        Idle = 0,
        Synchronizing = 1,
        GettingInfo = 2,
        UpdatingMetadata = 3,
        Renaming = 4,
        Removing = 5,
        Uploading = 6,
        Encoding = 7,
        Downloading = 8,
    };
    static constexpr int kObjectNameLength = 150;
    static constexpr int kMaxMetadataAttempts = 5;

    static std::shared_ptr<VMRMedia> create();
    // With metadata sync off while the file is taken.
    static std::shared_ptr<VMRMedia> createWithPath(const QString& path);
    VMRMedia();
    // From the library's archive, with metadata sync off while it is read; "path" is not read
    // back (the alias finds the file), "url" only for a published item.
    explicit VMRMedia(KeyedUnarchiver& coder);
    ~VMRMedia() override;

    // ---- archive (class "VMRMedia") ----
    static void registerForArchiving();
    QString className() const override { return QStringLiteral("VMRMedia"); }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    // Asks for the movie's metadata when the archive held none (an item cannot do that while it
    // is being decoded).
    void awakeAfterDecoding();
    // A new item from this one's archive.
    std::shared_ptr<VMRMedia> copy() const;

    // ---- identity and archive ----
    quint32 oid() const { return oid_; }
    void updateOID(quint32 oid);
    QDateTime dateObjectCreated() const;
    // Ascending by creation date; anything that is no item compares as ascending (-1).
    int compareByMovieObjectCreationDate(const VMRMedia* other) const;
    int compareByMovieObjectCreationDateReversed(const VMRMedia* other) const;
    bool isEqual(const VMRMedia* other) const;
    QString description() const;
    QString shortDescription() const;
    QString toolTip() const { return path(); }

    // ---- the movie file ----
    std::optional<FileAlias> alias() const;
    void setAlias(const std::optional<FileAlias>& alias);
    // A new alias for the file; an item without title takes the file's name.
    void setAliasByPath(const QString& path);
    // The item's movie is the file at path now (the finished take in place of its temporary
    // file, a mixed copy in place of the original): the item follows it and reads its facts again.
    void movieReplacedAt(const QString& path);
    QString path() const;
    bool missingLocalFile() const;
    QString savedPath() const;
    void setSavedPath(const QString& path);

    // ---- what is published ----
    QString title() const;
    // With metadata sync on: clears the last error, raises the version and queues a rename when
    // the title's slug changed. The same text again does nothing.
    void setTitle(const QString& title);
    // "Please enter a movie title" for an empty title.
    static bool validateTitle(const QString& title, VMRError* error);
    QString movieDescription() const;
    void setMovieDescription(const QString& text);
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden);
    bool locked() const { return locked_; }
    void setLocked(bool locked);
    QString objectName() const; // at most kObjectNameLength characters
    void setObjectName(const QString& name);
    // Queues a rename when the slugs of title and object name differ.
    void propagateTitleToObjectName();
    quint32 version() const { return version_; }
    void setVersion(quint32 v) { version_ = v; }
    void incrementVersion() { ++version_; }
    bool performMetadataSync() const { return performMetadataSync_; }
    void setPerformMetadataSync(bool on) { performMetadataSync_ = on; }
    // Queues a metadata update of the item.
    void republishMetadata();

    // Variants to produce.
    bool encodeOriginalToH264() const { return encodeToH264_; }
    bool encodeOriginalToiPad() const { return encodeToiPad_; }
    bool encodeOriginalToiPhone() const { return encodeToiPhone_; }
    void setEncodeOriginalToH264(bool on) { encodeToH264_ = on; }
    void setEncodeOriginalToiPad(bool on) { encodeToiPad_ = on; }
    void setEncodeOriginalToiPhone(bool on) { encodeToiPhone_ = on; }

    // ---- publishing state ----
    bool published() const { return published_; }
    // NO also clears the upload date, the object name and the version.
    void setPublished(bool published);
    bool live() const { return live_; }
    void setLive(bool live);
    // Null unless published.
    QString mediaKey() const;
    // The key as stored, published or not (the synchronisation matches by it).
    QString mediaKeyStored() const;
    void setMediaKey(const QString& key);
    std::optional<QDateTime> uploadDate() const;
    void setUploadDate(const std::optional<QDateTime>& date);
    QString formattedUploadDate() const;
    // Empty unless published; a published item that is not live yet gets its link built from the
    // account's publishing name and the title.
    QUrl publishedURL() const;
    void setPublishedURL(const QUrl& url);
    QString publishedURLAsString() const { return publishedURL().toString(); }
    QVariantMap mostRecentServerInfo() const;
    void setMostRecentServerInfo(const QVariantMap& record);
    bool talkingToServer() const { return talkingToServer_; }
    void setTalkingToServer()
    {
        talkingToServer_ = true;
        changedValueForKey(QStringLiteral("talkingToServer"));
    }
    void resetTalkingToServer()
    {
        talkingToServer_ = false;
        changedValueForKey(QStringLiteral("talkingToServer"));
    }

    // ---- movie metadata ----
    QVariantMap movieMetadata() const;
    // True when the facts held were read from the item's file under its present name and size.
    bool movieMetadataIsCurrent() const;
    void setMovieMetadata(const QVariantMap& metadata);
    bool isSourceMediaCompressed() const;
    QString formattedDuration() const;
    static QString describeQTTimeString(const QString& timeString);
    // The poster, or the missing-file picture; without poster it schedules a retry.
    QImage icon();
    // Reads the movie's facts unless those held were read from the file as it is now.
    void resolveMovieMetadata();
    void resolveMovieMetadataInABit();
    void resolveMetadataCompleted();
    bool metadataBeingResolved() const { return metadataBeingResolved_; }
    int metadataResolutionAttempts() const { return metadataResolutionAttempts_; }

    // What the media server receives with "uploaded" and "replace_metadata".
    QVariantMap metadata();
    static QString getUTCFormateDate(const QDateTime& date);
    // The date form the framework sends and reads back: "2026-12-17 09:30:00 +0100".
    static QString dateDescription(const QDateTime& date);
    static std::optional<QDateTime> dateFromDescription(const QString& text);
    void setupUploaderStateFromSelf(VMRUploader& uploader) const;

    // ---- state ----
    int state() const;
    int storedState() const { return state_; }
    int stateBasedOnTasksInProgress() const;
    int stateBasedOnWhatIsQueued() const;
    QStringList tasksInProgress() const;
    void startDoing(int state);
    void finishDoing(int state);
    void beginSynchronization() { startDoing(Synchronizing); }
    void endSynchronization() { finishDoing(Synchronizing); }
    void setStateWithNumber(int state) { setStateOnMainThread(state); }
    void setStateOnMainThread(int state);
    bool isVisuallyIdle() const { return state() < Removing; }
    bool isIdle() const { return state() == Idle; }
    bool isUploading() const
    {
        const int s = state();
        return s == Uploading || s == Encoding;
    }
    bool canBeSynchronized() const { return state() < GettingInfo; }
    static QString stringFromState(int state);
    QString currentActionName() const;
    QString nextActionName() const;
    bool nextActionAvailable() const;
    bool downloadActionAvailable() const;
    bool findActionAvailable() const;

    // ---- progress ----
    float progress() const;
    void setProgress(float fraction); // posts kVMRMediaProgressChanged
    float currentUploadProgress() const { return currentUploadProgress_; }
    float currentEncodingProgress() const { return currentEncodingProgress_; }
    int expectedNumberOfEncodeUploadTasks() const { return expectedTasks_; }
    int completedNumberOfEncodeUploadTasks() const { return completedTasks_; }
    bool finishedUploading() const { return completedTasks_ == expectedTasks_; }
    void uploadTaskComplete();
    void encodeTaskComplete();

    // ---- thread-safe setters (from any thread; the change happens on the main thread) ----
    void setLiveThreadSafe(bool live);
    void setPublishedThreadSafe(bool published);
    void setURLAndPublishedThreadSafe(const QUrl& url);
    void setProgressThreadSafe(float fraction);
    void setCurrentUploadProgressThreadSafe(float fraction);
    void setCurrentEncodeProgressThreadSafe(float fraction);
    void setUploadDateThreadSafe(const std::optional<QDateTime>& date);
    void setUploadDateAndMakePublishedNotificationOnMainThread(const QDateTime& date);

    // ---- errors ----
    VMRError lastError() const;
    void setLastError(const VMRError& error);
    VMRError constructError(const QString& message) const;

    // ---- actions ----
    void performNextAction();
    bool startEncodingAndUploadProcess();
    void encoding();
    void setCancelCurrentOperation();
    bool cancelCurrentOperation() const { return cancelCurrentOperation_; }
    // Returns once the removal from the server has ended (or timed out: false).
    bool unpublishBlocking();
    void resetStateAfterUnpublish();
    void resetStateBasedOnUploadFailure();
    void wasNotSyncedWithServer();
    void markForTrash() { markedForTrash_ = true; }
    void markForRemoval() { markedForRemoval_ = true; }
    bool isMarkedForTrash() const { return markedForTrash_; }
    bool isMarkedForRemoval() const { return markedForRemoval_; }
    // Posts kVMRMediaBeingCleanedUp.
    void removeExternalObservers();
    // Cancels the item's local work and waits for it, stops a download. Not from the item's own
    // queues.
    void cleanUp();

    // ---- the download of the published copy ----
    QString suggestedFilenameForDownloading() const;
    QString suggestedURLForDownloading() const;
    // Starts the download on a thread of its own; the file appears at path only when the whole
    // movie arrived with status 200.
    void downloadTo(const QString& path);
    bool downloadInProgress() const;
    quint64 expectedDownloadLength() const { return expectedDownloadLength_; }
    quint64 downloadedThusFar() const { return downloadedThusFar_; }
    QString fileBeingDownloaded() const;

    // ---- delegate (not owned) ----
    void setDelegate(std::weak_ptr<VMRMediaDelegate> delegate);
    std::shared_ptr<VMRMediaDelegate> delegate() const;
    // The identity under which the operations controller keeps the item's queues.
    const void* queueIdentity() const { return static_cast<const VMRMediaTasks*>(this); }
    // The uploader factory locks on it so one item's operations never make two clients.
    std::mutex& uploaderFactoryMutex() { return uploaderFactoryMutex_; }

    // ---- VMRMediaTasks ----
    bool hasMediaKey() const override { return !mediaKey().isEmpty(); }
    QList<int> encodingVariants() const override;
    void prepareForEncodingAndUploadSpecification() override;
    void expectEncodeAndUploadOperation() override;
    void encodeOrUploadStateChange() override;

    // ---- feedback of the item's operations ----
    void provideUserFeedback(const QString& status) override;
    void operationFailedWithError(VMROperation* operation, const VMRError& error) override;
    void operationSucceeded() override;
    void mediaRemovedFromServer(VMRMediaTasks* media) override;
    void uploadCompleted(VMRMediaTasks* media) override;

    QVariant valueForKey(const QString& key) const override;
    // Tells observers of key about its current value, on the main thread.
    void changedValueForKey(const QString& key);

private:
    // Runs fn with the item on the main thread (at once when called there).
    void onMain(std::function<void(VMRMedia&)> fn);
    void resetDownloadVariables();
    // Points the item at a file without asking for its metadata.
    void storeAlias(const QString& path);
    void runDownload(QString url, QString path);

    mutable std::recursive_mutex lock_;
    mutable std::mutex tasksLock_;
    QStringList tasksInProgress_;
    std::atomic<quint32> oid_{0};
    QDateTime dateObjectCreated_;
    std::atomic<float> currentUploadProgress_{0}, currentEncodingProgress_{0}, progress_{0};
    std::atomic<int> expectedTasks_{0}, completedTasks_{0};
    std::atomic<bool> metadataBeingResolved_{false};
    std::atomic<int> metadataResolutionAttempts_{0};
    std::atomic<bool> videoEncodingInProgress_{false}, uploadInProgress_{false};
    std::atomic<int> state_{Idle};
    std::atomic<bool> performMetadataSync_{true}, talkingToServer_{false};
    std::atomic<bool> markedForRemoval_{false}, markedForTrash_{false};
    std::atomic<quint32> version_{0};
    std::atomic<bool> encodeToH264_{false}, encodeToiPad_{false}, encodeToiPhone_{false};
    std::atomic<bool> locked_{false}, hidden_{false}, cancelCurrentOperation_{false};
    std::atomic<bool> published_{false}, live_{false};
    VMRError lastError_;
    QString objectName_;
    std::optional<FileAlias> alias_;
    QString title_, movieDescription_, mediaKey_, savedPath_, fileBeingDownloaded_;
    std::optional<QDateTime> uploadDate_;
    QUrl publishedURL_;
    QVariantMap mostRecentServerInfo_, movieMetadata_;
    std::atomic<quint64> expectedDownloadLength_{0}, downloadedThusFar_{0};
    std::weak_ptr<VMRMediaDelegate> delegate_;
    std::mutex uploaderFactoryMutex_;
    std::thread download_;
    std::atomic<bool> downloading_{false};
};
