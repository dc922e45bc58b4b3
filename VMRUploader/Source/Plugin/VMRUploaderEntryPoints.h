#pragma once
// The hosting framework as a plug-in: the table of entry points through which a program that
// loads the framework by name (dlopen of VMRUploader.so from its private frameworks folder)
// drives the hosting library without linking it. The framework exports one extern "C" function,
// VMRUploaderEntryPoints, that answers its table. Only Qt and standard types cross it, so the
// loading program needs this header and nothing else of the framework.
//
// Threads: main thread, except where a call says otherwise.

#include <QList>
#include <QPoint>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QWidget;
class UndoManager;

// One media item of the hosting library.
class VMRUploaderPluginMedia {
public:
    // What the item reports while it publishes; on any thread.
    struct Observer {
        std::function<void(float)> progressChanged;
        std::function<void(bool)> cancelChanged;
        std::function<void()> uploadCompleted;
        std::function<void(int code, const QString& error)> operationFailed;
    };
    virtual ~VMRUploaderPluginMedia() = default;
    // The same for every handle of one item.
    virtual const void* identity() const = 0;
    virtual QString path() const = 0;
    virtual bool locked() const = 0;
    virtual bool isMarkedForRemoval() const = 0;
    virtual void markForRemoval() = 0;
    virtual void markForTrash() = 0;
    virtual bool isVisuallyIdle() const = 0;
    virtual float progress() const = 0;
    virtual QString currentActionName() const = 0;
    virtual bool published() const = 0;
    virtual bool live() const = 0;
    virtual QUrl publishedURL() const = 0;
    virtual void resolveMovieMetadata() = 0;
    // False when its file is missing or work is already queued for it.
    virtual bool startEncodingAndUploadProcess() = 0;
    virtual void setCancelCurrentOperation() = 0;
    virtual bool isUploading() const = 0;
    // Code 0 and an empty text when the item has no last error.
    virtual int lastErrorCode() const = 0;
    virtual QString lastErrorDescription() const = 0;
    virtual bool hasLastError() const = 0;
    // Blocks until the server confirmed (false: it did not in time).
    virtual bool unpublishBlocking() = 0;
    // One observer at a time; an empty one stops the reports.
    virtual void setObserver(Observer observer) = 0;

    // ---- version 4 ----
    // The item's movie is the file at path now (the finished take in place of its temporary
    // file, a mixed copy in place of the original): the item follows it and reads its facts again.
    virtual void movieReplacedAt(const QString& path) = 0;
};

// The loading program's side of the synchronisation of the library with its own list.
class VMRUploaderPluginSync {
public:
    virtual ~VMRUploaderPluginSync() = default;
    virtual void mediaHasBeenAdded(const std::shared_ptr<VMRUploaderPluginMedia>& media, bool duringUndoRedo) = 0;
    virtual bool mediaWillBeRemoved(const std::shared_ptr<VMRUploaderPluginMedia>& media) = 0;
    virtual void mediaHasBeenRemoved(const std::shared_ptr<VMRUploaderPluginMedia>& media) = 0;
};

// The table is a C++ interface: a loader reaches an entry through its place in the table, so a
// table built from an older header simply has no place for a newer entry. The destructor and
// version() therefore stay first, new entries go at the end, and every change of the table or of
// the media items it hands out raises kVersion; a loader asks version() before anything else and
// refuses a table of another version (built into the framework from its own copy of this header).
class VMRUploaderPluginTable {
public:
    // 2: the first-time prompt, quick edit, the click point and the application's window.
    // 3: the intro at start-up and the library's selection.
    // 4: the media item's movieReplacedAt.
    static constexpr int kVersion = 4;
    virtual ~VMRUploaderPluginTable() = default;
    virtual int version() const { return kVersion; }
    virtual QString bundleIdentifier() const = 0;

    // Makes the library and restores it from the hosting store; once.
    virtual void loadLibrary() = 0;
    virtual bool libraryLoaded() const = 0;
    // Takes the cross-process lock of the hosting store; false with the holder's name when another
    // program has it.
    virtual bool exclusiveLock(QString* holderName) = 0;
    virtual void showLibraryWindow() = 0;
    virtual void showOperationQueueMonitor() = 0;
    virtual void hideOperationQueueMonitor() = 0;
    // Both find the stored account without holding up the program's events (its password may
    // wait on the desktop's keyring; a sheet over parent says so and lets the user stop).
    // requestCredentials makes sure an account with e-mail and password is stored, asking for it
    // with the framework's log-in sheet over parent when none is; false when there is none
    // afterwards or the user stopped the wait.
    virtual bool requestCredentials(QWidget* parent, bool allowCreationOfAccount) = 0;
    virtual bool accountStored() const = 0;

    // Throws the framework's exceptions ("MediaAlreadyExists", ...).
    virtual std::shared_ptr<VMRUploaderPluginMedia> newMediaObject(const QString& path, const QString& title) = 0;
    virtual std::shared_ptr<VMRUploaderPluginMedia> mediaObjectForDomainObjectByPath(const QString& path) = 0;
    virtual int numberOfMediaObjects() const = 0;
    virtual bool isCurrentlyDoingWork() const = 0;
    virtual void cancelAllOperations() = 0;
    virtual void performNextAction(const std::shared_ptr<VMRUploaderPluginMedia>& media) = 0;
    virtual void unpublishMediaObject(const std::shared_ptr<VMRUploaderPluginMedia>& media) = 0;
    virtual void removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<VMRUploaderPluginMedia>>& keep) = 0;
    // Not owned: the caller clears it before it goes.
    virtual void setMediaSyncDelegate(VMRUploaderPluginSync* delegate) = 0;
    virtual void setUndoManager(UndoManager* undo) = 0;

    // ---- version 2 ----
    // Where the user last clicked a publishing control (global coordinates): the first-time
    // prompt and quick edit attach there. Needs no loaded library; a null point forgets it.
    virtual void rememberWhereMouseClickedForTandrel(const QPoint& globalPoint) = 0;
    // The loading program's window (not owned; null clears it): the first-time prompt and quick
    // edit attach to it, and the account sheet takes it as parent while the library window is
    // hidden. Needs no loaded library.
    virtual void setAlternateWindowToUseForCredentials(QWidget* window) = 0;
    // The first-time publishing prompt for the item, once per movie in a run, while the
    // program's window is active; view (may be null) anchors it when no click point is known.
    virtual void doFirstTimePromptAboutUploading(const std::shared_ptr<VMRUploaderPluginMedia>& media, QWidget* view) = 0;
    // Closes the prompt once it has been up for more than a second; forgets the click point.
    virtual void hideFirstTimeWindow() = 0;
    // The item's title and description in a popup at the click point.
    virtual void showQuickEditWindow(const std::shared_ptr<VMRUploaderPluginMedia>& media) = 0;

    // ---- version 3 ----
    // The hosting intro of the product at start-up: counts this run and, from the third run on
    // until the user declined it for the product, shows the intro window, modal to the
    // application while it is up. shownBefore (may be empty) is given whether the product is
    // marked as shown and answers whether it counts as shown; tryingNow (may be empty) runs when
    // the user chooses to try the service, before the library window is asked for. Answers
    // whether the window is shown. Needs no loaded library.
    virtual bool possiblyLaunchIntroWindowWithProduct(const QString& product, std::function<bool(bool)> shownBefore,
                                                      std::function<void()> tryingNow) = 0;
    // Makes the item the library window's only selection.
    virtual void selectMediaObject(const std::shared_ptr<VMRUploaderPluginMedia>& media) = 0;
};

extern "C" {
using VMRUploaderEntryPointsFunction = VMRUploaderPluginTable* (*)();
}
inline constexpr const char* kVMRUploaderEntryPointsSymbol = "VMRUploaderEntryPoints";
inline constexpr const char* kVMRUploaderPluginFileName = "VMRUploader.so";
inline const QString kVMRUploaderBundleIdentifier = QStringLiteral("com.velmarook.VMRUploader");
