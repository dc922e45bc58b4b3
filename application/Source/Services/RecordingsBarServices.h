#pragma once
// What the recording session and the main window ask of the recordings bar, its thumbnail cache
// and the publishing side, while those have not been built: one interface per object of that
// subsystem, so that callers can be written and tested against a fake now and bound to the real
// objects later. Recordings are the recordings store's objects.
//
// Main thread, except where a call says otherwise.

#include <QImage>
#include <QString>

#include <chrono>
#include <functional>

class ManagedObject;

// Notifications of the recordings bar and the publishing side.
inline const QString kShowUploadError = QStringLiteral("kShowUploadError"); // object: the recording
inline const QString kHideUploadError = QStringLiteral("kHideUploadError"); // object: the recording, whose tile has gone
inline const QString kVMRHDUploadControllerShowUploadManager = QStringLiteral("kVMRHDUploadControllerShowUploadManager");
inline const QString kVMRTandrelRequestIntroWindow = QStringLiteral("kVMRTandrelRequestIntroWindow");
// A hosting upload failed: its first-time prompt, which told of the publishing, goes.
inline const QString kVMRTandrelUploadFailed = QStringLiteral("kVMRTandrelUploadFailed");

// The bar of recording tiles.
class DoneBarService {
public:
    virtual ~DoneBarService() = default;
    // The undo of a deletion: re-adds the file when it exists again.
    virtual void fileWasMovedBackFromTrash(const QString& path) = 0;
    virtual void selectLastRecording() = 0;
    // Creates a recording for the movie unless one with that file name exists; the recording or
    // null.
    virtual ManagedObject* stackNewRecordingForFile(const QString& path) = 0;
};

// One tile of the bar.
class RecordingTileService {
public:
    virtual ~RecordingTileService() = default;
    virtual void recordingNowTrashed() = 0;
    virtual void removeProgressViewIfNecessary() = 0;
    // fraction 0 to 1, the stage's text and icon.
    virtual void updateProgressView(float fraction, const QString& description, const QString& imagePath) = 0;
};

// How long a job of the worker's goes without an answer before its tile says that it waits for
// the worker (it answers every half second while it works).
inline constexpr std::chrono::seconds kWorkerSilence{5};

// The shared thumbnail cache. Any thread.
class RecordingImageCacheService {
public:
    virtual ~RecordingImageCacheService() = default;
    virtual void deleteAllCaches() = 0;
    virtual float sizeOfCacheInMb() = 0;
    virtual void binCacheFor(ManagedObject* recording) = 0;
    virtual bool creatingThumbnailsFor(ManagedObject* recording) = 0;
    virtual float percentCompletionFor(ManagedObject* recording) = 0;
    // Whether the recording's thumbnails are being made and the worker has not answered for a
    // while (stopped, or too busy): the tile says that they wait for it.
    virtual bool waitingForWorkerFor(ManagedObject*) { return false; }
    virtual void queueFillingOfCacheForPercent(float position, ManagedObject* recording) = 0;
    // A thumbnail near the position (0 to 1); a null image while none is cached.
    virtual QImage retrieveFromCache(float position, ManagedObject* recording) = 0;
    // The shared placeholders: a movie that cannot be found, a movie being rebuilt.
    virtual QImage fileDoesntExistImage() { return {}; }
    virtual QImage resumingImage() { return {}; }
    virtual void stop() {}
};

// The bridge to the hosting library. Calls do nothing where the hosting library is not there.
class UploaderClientService {
public:
    virtual ~UploaderClientService() = default;
    virtual bool uploaderAvailable() const = 0;
    virtual bool isCurrentlyDoingWork() const = 0;
    virtual void cancelAllOperations() = 0;
    virtual int numberOfMediaObjects() const = 0;
    // Registers the movie with the hosting library; an identifier of the new media item.
    virtual QString newMediaObject(const QString& moviePath, const QString& title) = 0;
    virtual void selectMediaObject(const QString& mediaIdentifier) = 0;
    virtual void showUploaderUI() = 0;
};
