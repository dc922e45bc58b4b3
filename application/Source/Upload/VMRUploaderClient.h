#pragma once
// The application's side of the hosting framework: it loads the framework by name, as a plug-in
// (VMRUploader.so in the private frameworks folder: <program folder>/../lib/glimtra-hd/
// PrivateFrameworks, or $GLIMTRA_PRIVATE_FRAMEWORKS), never linking it, and drives the library
// through the plug-in's entry-point table. Before the library is loaded (windowController) every
// forwarded call raises "NoController". The media items come back as HostedMediaService.
//
// Threads: main thread; the items' reports arrive on any thread.

#include "HostingServices.h"
#include "RecordingsBarServices.h"
#include "TandrelSynchronization.h"
#include "VMRUploaderEntryPoints.h"

#include <QHash>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <memory>

class QLibrary;
class QWidget;
struct ItemReportSink;

// Posted (object: the client) once the library is loaded; the recordings controller then becomes
// its synchronisation delegate.
inline const QString kUploaderProxyInitialized = QStringLiteral("kUploaderProxyInitialized");
// Posted by the framework's intro for its try-now action: show the library.
inline const QString kShowUploaderUINotification = QStringLiteral("kShowUploaderUINotification");

class VMRUploaderClient : public MediaSyncBridge, private VMRUploaderPluginSync {
public:
    // table: a table already at hand (the framework's own tests); none: the plug-in is loaded
    // from pluginPath (empty: the private frameworks folder).
    explicit VMRUploaderClient(VMRUploaderPluginTable* table = nullptr, QString pluginPath = QString());
    ~VMRUploaderClient() override;

    static QString defaultPluginPath();
    // The process's client, made on first use.
    static VMRUploaderClient& shared();
    // The client whose library is loaded; throws "FactoryNotSetup" before.
    static VMRUploaderClient& defaultFactory();
    static bool hasDefaultFactory();

    // Throws "VMRUploader" ("Unable to find the VMRUploader bundle") or "BrokenUploadClient" (a
    // table of another version, also one handed to the constructor).
    VMRUploaderPluginTable& uploaderBundle();
    // Loads the library once, becomes the default factory and posts kUploaderProxyInitialized.
    VMRUploaderClient& windowController();
    bool libraryLoaded() const { return table_ && table_->libraryLoaded(); }

    bool uploaderAvailable() const { return true; }
    // True (after telling the user, who is named twice) when another program holds the hosting
    // store.
    bool isPrefsFileLocked();
    static QString prefsLockedInformativeText(const QString& holder);
    void showUploaderUI();
    // The framework's intro at start-up (needs no loaded library): from the third run on, until
    // declined for the product; see VMRUploaderPluginTable. False, logged, when the framework
    // cannot be found.
    bool possiblyLaunchIntroWindowWithProduct(const QString& product, std::function<bool(bool)> shownBefore,
                                              std::function<void()> tryingNow);
    void showOperationQueueMonitor();
    void hideOperationQueueMonitor();
    // Asks for the hosting account over parent; true when one is stored afterwards.
    bool requestCredentials(QWidget* parent);
    bool userValidated();

    // ---- popups over the application's window ----
    // Kept here until the framework is loaded (it loads on its first use), then handed on.
    void rememberWhereMouseClickedForTandrel(const QPoint& globalPoint);
    void setAlternateWindowToUseForCredentials(QWidget* window);
    // Forwarded; "NoController" before the library is loaded. Without an item the view is not
    // passed either.
    void doFirstTimePromptAboutUploading(const std::shared_ptr<HostedMediaService>& media, QWidget* view);
    void hideFirstTimeWindow();
    void showQuickEditWindow(const std::shared_ptr<HostedMediaService>& media);
    // The item of one of this client's wrappers that is still alive (a notice's sender, which is
    // never dereferenced); null otherwise.
    std::shared_ptr<HostedMediaService> knownMedia(const void* media) const;

    // ---- forwarded calls ----
    bool isCurrentlyDoingWork();
    void cancelAllOperations();
    int numberOfMediaObjects();
    void performNextActionOn(const std::shared_ptr<HostedMediaService>& media);
    // The item becomes the library window's only selection (also when the window opens later).
    void selectMediaObject(const std::shared_ptr<HostedMediaService>& media);
    std::shared_ptr<HostedMediaService> mediaObjectForDomainObjectByPath(const QString& path);

    // ---- MediaSyncBridge ----
    void setMediaSyncDelegate(VMRMediaSyncNotifications* delegate) override;
    void setUndoManager(UndoManager* undo) override;
    std::shared_ptr<HostedMediaService> newMediaObject(const QString& moviePath, const QString& title) override;
    std::shared_ptr<HostedMediaService> newMediaObject(const QString& moviePath) override;
    void removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<HostedMediaService>>& keep) override;
    void unpublishMediaObject(const std::shared_ptr<HostedMediaService>& media) override;

    // Told of every item's failure and finished upload, whoever started its work (the library's
    // own Publish too), after the item's upload job, on the thread the item reports on. Until
    // set, and once set empty, nothing is told.
    struct ItemReports {
        std::function<void(const std::shared_ptr<HostedMediaService>& media, int code, const QString& error)> failed;
        std::function<void(const std::shared_ptr<HostedMediaService>& media)> completed;
    };
    void setItemReports(ItemReports reports);

    // The bar's and main window's view of the bridge.
    UploaderClientService& clientService();

    // Wraps a handle of the framework's (one wrapper per item while it lives).
    std::shared_ptr<HostedMediaService> mediaFor(const std::shared_ptr<VMRUploaderPluginMedia>& handle);

private:
    // The forwarded call's way in: "NoController", with its stack printed, before loading.
    VMRUploaderPluginTable& controllerOrThrow();
    static std::shared_ptr<VMRUploaderPluginMedia> handleOf(const std::shared_ptr<HostedMediaService>& media);

    // VMRUploaderPluginSync
    void mediaHasBeenAdded(const std::shared_ptr<VMRUploaderPluginMedia>& media, bool duringUndoRedo) override;
    bool mediaWillBeRemoved(const std::shared_ptr<VMRUploaderPluginMedia>& media) override;
    void mediaHasBeenRemoved(const std::shared_ptr<VMRUploaderPluginMedia>& media) override;

    class Service;
    // The table handed to the constructor, and the table in use once its version was checked.
    VMRUploaderPluginTable* offered_ = nullptr;
    VMRUploaderPluginTable* table_ = nullptr;
    QString pluginPath_;
    // Why the plug-in's table was refused (its version), once it was.
    QString refusal_;
    std::unique_ptr<QLibrary> library_;
    VMRMediaSyncNotifications* syncDelegate_ = nullptr;
    QHash<const void*, std::weak_ptr<HostedMediaService>> wrappers_;
    std::shared_ptr<ItemReportSink> reports_;
    // The wrappers of the items the library holds, until it removes them.
    QHash<const void*, std::shared_ptr<HostedMediaService>> kept_;
    std::unique_ptr<Service> service_;
    quint64 showObserver_ = 0;
    QPoint clickPoint_;
    QPointer<QWidget> alternateWindow_;
};
