/*
 * Connects the application to the hosting plug-in. uploaderBundle finds the plug-in's table and
 * checks its version, windowController loads the library behind it and makes this client the
 * default factory, and calls that need the library pass through controllerOrThrow, which refuses
 * until both are done. mediaFor wraps the framework's handles, one living wrapper per item, and
 * handleOf unwraps them on the way back. Upload reports go from the handle to the wrapper, then to
 * the job's observer and to a sink the client's wrappers share. Library changes arrive at the
 * client, which passes them to syncDelegate_.
 */
#include "VMRUploaderClient.h"

#include "Format.h"
#include "Log.h"
#include "NSError+Additions.h"
#include "NotificationCenter.h"
#include "VMRAVFoundationLoader.h"
#include "VMRAlert.h"
#include "VMRQuicktimeProcessClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QWidget>

#include <cstdio>
#include <mutex>

// The reports are read on the items' threads and set on the main thread.
struct ItemReportSink {
    // Returns a copy, so the callbacks run after the lock is released and a handler may itself
    // call setItemReports without blocking.
    VMRUploaderClient::ItemReports get() const
    {
        std::lock_guard l(lock);
        return reports;
    }
    mutable std::mutex lock;
    VMRUploaderClient::ItemReports reports;
};

namespace {

// A hosting item as the application sees it, over the framework's handle.
class BridgedMedia : public HostedMediaService {
public:
    explicit BridgedMedia(std::shared_ptr<VMRUploaderPluginMedia> handle) : handle_(std::move(handle)) {}
    QString path() const override { return handle_->path(); }
    bool locked() const override { return handle_->locked(); }
    bool isMarkedForRemoval() const override { return handle_->isMarkedForRemoval(); }
    void markForRemoval() override { handle_->markForRemoval(); }
    void markForTrash() override { handle_->markForTrash(); }
    bool isVisuallyIdle() const override { return handle_->isVisuallyIdle(); }
    float progress() const override { return handle_->progress(); }
    QString currentActionName() const override { return handle_->currentActionName(); }
    bool published() const override { return handle_->published(); }
    bool live() const override { return handle_->live(); }
    QUrl publishedURL() const override { return handle_->publishedURL(); }
    void resolveMovieMetadata() override { handle_->resolveMovieMetadata(); }
    void movieReplacedAt(const QString& path) override { handle_->movieReplacedAt(path); }
    bool startEncodingAndUploadProcess() override { return handle_->startEncodingAndUploadProcess(); }
    void setCancelCurrentOperation() override { handle_->setCancelCurrentOperation(); }
    bool isUploading() const override { return handle_->isUploading(); }
    bool hasLastError() const override { return handle_->hasLastError(); }
    int lastErrorCode() const override { return handle_->lastErrorCode(); }
    QString lastErrorDescription() const override { return handle_->lastErrorDescription(); }
    bool unpublishBlocking() override { return handle_->unpublishBlocking(); }
    void setUploadObserver(UploadObserver o) override
    {
        // One observer at a time: a second upload job of the same item takes over the reports from
        // the first. The lock is needed because job() reads the observer on the thread the item
        // reports on.
        std::lock_guard lock(lock_);
        job_ = std::move(o);
    }
    const std::shared_ptr<VMRUploaderPluginMedia>& handle() const { return handle_; }

    // The item's one observer in the framework, for as long as this wrapper lives: the upload
    // job's callbacks, then the client's reports of failures and finished uploads. The reports
    // come whoever started the work, so that a publish pressed in the library reaches the
    // recording's tile too; without an observer the framework tells the application nothing.
    static void observe(const std::shared_ptr<BridgedMedia>& media, std::shared_ptr<ItemReportSink> sink)
    {
        // The wrapper owns the handle and the handle keeps these callbacks, so they hold the
        // wrapper weakly to avoid a cycle. Once the wrapper is gone, a report finds nothing to
        // lock and is dropped.
        const std::weak_ptr<BridgedMedia> weak = media;
        media->handle_->setObserver({[weak](float f) {
                                         if (const auto m = weak.lock())
                                             if (const auto job = m->job(); job.progressChanged)
                                                 job.progressChanged(f);
                                     },
                                     [weak](bool c) {
                                         if (const auto m = weak.lock())
                                             if (const auto job = m->job(); job.cancelChanged)
                                                 job.cancelChanged(c);
                                     },
                                     [weak, sink] {
                                         // Held for the whole callback: the wrapper stays alive
                                         // while the job and then the client's reports run, even
                                         // if its last other owner lets go meanwhile. The job
                                         // comes first, so its result is already stored when the
                                         // client's handler looks at it.
                                         const auto m = weak.lock();
                                         if (!m)
                                             return;
                                         if (const auto job = m->job(); job.uploadCompleted)
                                             job.uploadCompleted();
                                         if (const auto reports = sink->get(); reports.completed)
                                             reports.completed(m);
                                     },
                                     [weak, sink](int code, const QString& error) {
                                         const auto m = weak.lock();
                                         if (!m)
                                             return;
                                         if (const auto job = m->job(); job.operationFailed)
                                             job.operationFailed(code, error);
                                         if (const auto reports = sink->get(); reports.failed)
                                             reports.failed(m, code, error);
                                     }});
    }

private:
    // Copied under the lock and called outside it, so a callback may replace the observer while it
    // runs.
    UploadObserver job() const
    {
        std::lock_guard lock(lock_);
        return job_;
    }

    std::shared_ptr<VMRUploaderPluginMedia> handle_;
    mutable std::mutex lock_;
    UploadObserver job_;
};

// The client whose library is loaded, not owned. windowController sets it and that client's
// destructor clears it; controllerOrThrow compares against it, so a second client cannot use a
// library that another one has taken over.
VMRUploaderClient* defaultFactory_ = nullptr;

} // namespace

void VMRUploaderClient::setItemReports(ItemReports reports)
{
    // Wrappers hold the sink itself and read it at each report, so new reports also reach items
    // wrapped earlier.
    std::lock_guard l(reports_->lock);
    reports_->reports = std::move(reports);
}

// The recordings bar's and main window's calls, which name items by their file.
class VMRUploaderClient::Service : public UploaderClientService {
public:
    explicit Service(VMRUploaderClient& client) : client_(client) {}
    bool uploaderAvailable() const override { return client_.uploaderAvailable(); }
    // Asking about work, or cancelling it, must not fail just because publishing was never used:
    // before the library is loaded the answer is false and the cancel does nothing. The item count
    // and newMediaObject below have no such check and raise "NoController" then.
    bool isCurrentlyDoingWork() const override { return client_.libraryLoaded() && client_.isCurrentlyDoingWork(); }
    void cancelAllOperations() override
    {
        if (client_.libraryLoaded())
            client_.cancelAllOperations();
    }
    int numberOfMediaObjects() const override { return client_.numberOfMediaObjects(); }
    QString newMediaObject(const QString& moviePath, const QString& title) override
    {
        // The item's own path serves as its identifier, and selectMediaObject looks it up by that
        // path again. An empty string means no item was made.
        const auto media = client_.newMediaObject(moviePath, title);
        return media ? media->path() : QString();
    }
    void selectMediaObject(const QString& mediaIdentifier) override
    {
        if (auto media = client_.mediaObjectForDomainObjectByPath(mediaIdentifier))
            client_.selectMediaObject(media);
    }
    void showUploaderUI() override { client_.showUploaderUI(); }

private:
    VMRUploaderClient& client_;
};

UploaderClientService& VMRUploaderClient::clientService() { return *service_; }

// Nothing is loaded here; that waits for the first call that needs the plug-in. The service
// receives a reference to a client still under construction and merely stores it.
VMRUploaderClient::VMRUploaderClient(VMRUploaderPluginTable* table, QString pluginPath)
    : offered_(table), pluginPath_(pluginPath.isEmpty() ? defaultPluginPath() : std::move(pluginPath)), reports_(std::make_shared<ItemReportSink>()),
      service_(std::make_unique<Service>(*this))
{
    // showUploaderUI returns without loading anything when another program holds the store, and
    // hideFirstTimeWindow would then raise "NoController"; hence the check between them. The
    // callback captures this, so the destructor has to remove the observer.
    showObserver_ = NotificationCenter::defaultCenter().addObserver(kShowUploaderUINotification, nullptr,
                                                                    [this](const Notification&) {
                                                                        showUploaderUI();
                                                                        if (libraryLoaded())
                                                                            hideFirstTimeWindow();
                                                                    }, true);
}

VMRUploaderClient::~VMRUploaderClient()
{
    NotificationCenter::defaultCenter().removeObserver(showObserver_);
    // The table can outlive this client, for instance when it was handed to the constructor, so
    // the pointers given to it are withdrawn here. The delegate was set only after the library was
    // loaded, hence the condition.
    if (table_ && table_->libraryLoaded())
        table_->setMediaSyncDelegate(nullptr);
    if (table_ && alternateWindow_)
        table_->setAlternateWindowToUseForCredentials(nullptr);
    if (defaultFactory_ == this)
        defaultFactory_ = nullptr;
}

QString VMRUploaderClient::defaultPluginPath()
{
    return QDir(VMRAVFoundationLoader::privateFrameworksPath()).filePath(QString::fromLatin1(kVMRUploaderPluginFileName));
}

VMRUploaderClient& VMRUploaderClient::shared()
{
    static VMRUploaderClient* client = new VMRUploaderClient; // lives with the framework it loaded
    return *client;
}

VMRUploaderClient& VMRUploaderClient::defaultFactory()
{
    if (!defaultFactory_)
        throw VMRException(QStringLiteral("FactoryNotSetup"),
                           QStringLiteral("Please load the window controller first (by using the windowController method)"));
    return *defaultFactory_;
}

bool VMRUploaderClient::hasDefaultFactory() { return defaultFactory_ != nullptr; }

// Gives the checked table, loading the plug-in on the first call that needs it. table_ is set only
// after the version matched, so a non-null table_ elsewhere in the class means a usable table. A
// missing file or entry point is not remembered, and the next call tries again; a wrong version is
// remembered in refusal_ and throws the same message each time.
VMRUploaderPluginTable& VMRUploaderClient::uploaderBundle()
{
    if (table_)
        return *table_;
    // A refused plug-in stays refused: it is neither loaded nor told of again.
    if (!refusal_.isEmpty())
        throw VMRException(QStringLiteral("BrokenUploadClient"), refusal_);
    // A table handed to the constructor wins, and pluginPath_ is then not looked at.
    VMRUploaderPluginTable* offered = offered_;
    if (!offered && QFileInfo(pluginPath_).isFile()) {
        // Kept for the life of the process: the library's items and windows live in it.
        library_ = std::make_unique<QLibrary>(pluginPath_);
        // resolve() loads the library if needed and gives null both when loading fails and when
        // the symbol is absent; errorString() tells which. Either way offered stays null and the
        // check below throws.
        auto entry = reinterpret_cast<VMRUploaderEntryPointsFunction>(library_->resolve(kVMRUploaderEntryPointsSymbol));
        if (!entry)
            VMR_LOG_ERROR(Uploader, "Unable to load the framework. Bad news! %@", library_->errorString());
        else
            offered = entry();
    }
    if (!offered)
        throw VMRException(QStringLiteral("VMRUploader"), QStringLiteral("Unable to find the VMRUploader bundle"));
    // A table of another version has other entries, or none, at the places this one expects:
    // nothing but version() is called on it.
    if (const int version = offered->version(); version != VMRUploaderPluginTable::kVersion) {
        // A non-empty refusal_ is also the flag tested at the top of this method. The casts to
        // long match the %ld in the format.
        refusal_ = stringWithFormat("Refusing the hosting plug-in at %@: it offers entry points of version %ld, and this program needs "
                                    "version %ld. The plug-in is of another build of the program; publishing to the hosting service "
                                    "is off until the program is installed again.",
                                    pluginPath_, long(version), long(VMRUploaderPluginTable::kVersion));
        VMR_LOG_ERROR(Uploader, "%@", refusal_);
        throw VMRException(QStringLiteral("BrokenUploadClient"), refusal_);
    }
    table_ = offered;
    // The library's operations ask for the worker's client on their queues' threads, where it
    // cannot be made: it is made here, on the main thread, as the framework comes in.
    VMRQuicktimeProcessClient::defaultClient();
    // Replays what was set before the plug-in was there. A null QPoint is (0, 0), which stands for
    // no click remembered.
    if (!clickPoint_.isNull())
        table_->rememberWhereMouseClickedForTandrel(clickPoint_);
    // A QPointer turns null when its widget is destroyed, so a window closed before the plug-in
    // came in is not handed on.
    if (alternateWindow_)
        table_->setAlternateWindowToUseForCredentials(alternateWindow_);
    return *table_;
}

// May be called repeatedly: once this client is the default factory of a loaded library, it
// returns at once without posting again. If another client is the default, this one takes over as
// delegate and factory.
VMRUploaderClient& VMRUploaderClient::windowController()
{
    VMRUploaderPluginTable& table = uploaderBundle();
    if (table.libraryLoaded() && defaultFactory_ == this)
        return *this;
    table.loadLibrary();
    table.setMediaSyncDelegate(this);
    // Set before the post below, because a handler that answers with setMediaSyncDelegate or
    // another forwarded call goes through controllerOrThrow, which throws while this client is not
    // the default factory.
    defaultFactory_ = this;
    NotificationCenter::defaultCenter().postNotification(kUploaderProxyInitialized, this);
    return *this;
}

// Checks but never loads: a caller has to have gone through windowController() first. The stack is
// written to stdout and flushed before the throw, so the origin of the call is visible even if the
// exception is caught and dropped higher up.
VMRUploaderPluginTable& VMRUploaderClient::controllerOrThrow()
{
    if (!libraryLoaded() || defaultFactory_ != this) {
        const VMRException e(QStringLiteral("NoController"),
                             QStringLiteral("mediaController not initialized yet - init it first using windowController"),
                             NSExceptionStackTrace::withCallStack());
        const QByteArray trace = NSExceptionStackTrace::stackTraceForException(e).toLocal8Bit();
        std::fwrite(trace.constData(), 1, size_t(trace.size()), stdout);
        std::fflush(stdout);
        throw e;
    }
    return *table_;
}

QString VMRUploaderClient::prefsLockedInformativeText(const QString& holder)
{
    return stringWithFormat(
        "%@ is currently using Tandrel Publishing and (sadly) we can't access it from two apps at once. Please quit it and try again...",
        holder);
}

// Works on the plug-in's table alone, so it can be asked before the library is loaded, but it
// throws if the plug-in cannot be had. When the store is held elsewhere, it returns only after the
// user has closed the alert.
bool VMRUploaderClient::isPrefsFileLocked()
{
    QString holder;
    if (uploaderBundle().exclusiveLock(&holder))
        return false;
    VMRAlert::alertWithMessageText(QCoreApplication::translate("VMRUploaderClient", "Tandrel Publishing currently in use"),
                                   QStringLiteral("OK"), QString(), QString(), prefsLockedInformativeText(holder))
        ->runModal();
    return true;
}

void VMRUploaderClient::showUploaderUI()
{
    // Checked before windowController(), so the library is not loaded while another program holds
    // its store.
    if (isPrefsFileLocked())
        return;
    windowController();
    table_->showLibraryWindow();
}

bool VMRUploaderClient::possiblyLaunchIntroWindowWithProduct(const QString& product, std::function<bool(bool)> shownBefore,
                                                             std::function<void()> tryingNow)
{
    // Start-up must go on without the plug-in, so its exceptions end here as false; the other
    // callers of uploaderBundle in this class let them through.
    try {
        return uploaderBundle().possiblyLaunchIntroWindowWithProduct(product, std::move(shownBefore), std::move(tryingNow));
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Uploader, "No hosting intro: %@", e.description());
        return false;
    }
}

void VMRUploaderClient::rememberWhereMouseClickedForTandrel(const QPoint& globalPoint)
{
    // Stored as well as forwarded: if the plug-in is not in yet, uploaderBundle passes the point
    // on when it is.
    clickPoint_ = globalPoint;
    if (table_)
        table_->rememberWhereMouseClickedForTandrel(globalPoint);
}

void VMRUploaderClient::setAlternateWindowToUseForCredentials(QWidget* window)
{
    alternateWindow_ = window;
    if (table_)
        table_->setAlternateWindowToUseForCredentials(window);
}

void VMRUploaderClient::doFirstTimePromptAboutUploading(const std::shared_ptr<HostedMediaService>& media, QWidget* view)
{
    const auto handle = handleOf(media);
    controllerOrThrow().doFirstTimePromptAboutUploading(handle, handle ? view : nullptr);
}

void VMRUploaderClient::hideFirstTimeWindow()
{
    controllerOrThrow().hideFirstTimeWindow();
    clickPoint_ = QPoint();
}

void VMRUploaderClient::showQuickEditWindow(const std::shared_ptr<HostedMediaService>& media)
{
    controllerOrThrow().showQuickEditWindow(handleOf(media));
}

std::shared_ptr<HostedMediaService> VMRUploaderClient::knownMedia(const void* media) const
{
    if (!media)
        return nullptr;
    // wrappers_ is keyed by the framework's identity, not by the wrapper's address, so the entries
    // are searched one by one. An expired one locks to null and cannot equal the non-null address.
    for (const auto& weak : wrappers_)
        if (auto m = weak.lock(); m.get() == media)
            return m;
    return nullptr;
}

void VMRUploaderClient::showOperationQueueMonitor() { controllerOrThrow().showOperationQueueMonitor(); }
void VMRUploaderClient::hideOperationQueueMonitor() { controllerOrThrow().hideOperationQueueMonitor(); }

// Account questions need the plug-in but not the loaded library, so they use uploaderBundle() and
// can be asked before windowController().
bool VMRUploaderClient::requestCredentials(QWidget* parent) { return uploaderBundle().requestCredentials(parent, true); }
bool VMRUploaderClient::userValidated() { return uploaderBundle().accountStored(); }

bool VMRUploaderClient::isCurrentlyDoingWork() { return controllerOrThrow().isCurrentlyDoingWork(); }
void VMRUploaderClient::cancelAllOperations() { controllerOrThrow().cancelAllOperations(); }
int VMRUploaderClient::numberOfMediaObjects() { return controllerOrThrow().numberOfMediaObjects(); }

void VMRUploaderClient::performNextActionOn(const std::shared_ptr<HostedMediaService>& media)
{
    // The user is told of a held store before anything else; with the store free but the library
    // not loaded, the call below raises "NoController".
    if (isPrefsFileLocked())
        return;
    controllerOrThrow().performNextAction(handleOf(media));
}

void VMRUploaderClient::selectMediaObject(const std::shared_ptr<HostedMediaService>& media)
{
    controllerOrThrow().selectMediaObject(handleOf(media));
}

std::shared_ptr<HostedMediaService> VMRUploaderClient::mediaObjectForDomainObjectByPath(const QString& path)
{
    // Gives null when the library has no item for the path, which callers use as the sign to make
    // one.
    return mediaFor(controllerOrThrow().mediaObjectForDomainObjectByPath(path));
}

void VMRUploaderClient::setMediaSyncDelegate(VMRMediaSyncNotifications* delegate)
{
    // Called for its check alone. The framework keeps this client as its delegate; the one given
    // here is stored, not owned, and hears of changes through the callbacks at the end of the
    // class.
    controllerOrThrow();
    syncDelegate_ = delegate;
}

void VMRUploaderClient::setUndoManager(UndoManager* undo) { controllerOrThrow().setUndoManager(undo); }

std::shared_ptr<HostedMediaService> VMRUploaderClient::newMediaObject(const QString& moviePath, const QString& title)
{
    return mediaFor(controllerOrThrow().newMediaObject(moviePath, title));
}

std::shared_ptr<HostedMediaService> VMRUploaderClient::newMediaObject(const QString& moviePath)
{
    return newMediaObject(moviePath, QString());
}

void VMRUploaderClient::removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<HostedMediaService>>& keep)
{
    QList<std::shared_ptr<VMRUploaderPluginMedia>> handles;
    // Null items, and items that are not this bridge's wrappers, have no handle and are left out
    // of the list.
    for (const auto& m : keep)
        if (auto h = handleOf(m))
            handles.append(h);
    controllerOrThrow().removeUnpublishedMediaNotMatching(handles);
}

void VMRUploaderClient::unpublishMediaObject(const std::shared_ptr<HostedMediaService>& media)
{
    controllerOrThrow().unpublishMediaObject(handleOf(media));
}

// Gives the one living wrapper of the item, or makes it. Two wrappers for one handle would compete
// for its single observer: the second would replace the first's callbacks, and a job listening on
// the first would hear nothing more.
std::shared_ptr<HostedMediaService> VMRUploaderClient::mediaFor(const std::shared_ptr<VMRUploaderPluginMedia>& handle)
{
    if (!handle)
        return nullptr;
    // An identity not in the hash yields an empty weak pointer, so unknown and expired entries
    // both go on to a new wrapper.
    if (auto known = wrappers_.value(handle->identity()).lock())
        return known;
    // Expired entries are swept out whenever a wrapper is made, so the hash does not grow with
    // items long gone.
    for (auto it = wrappers_.begin(); it != wrappers_.end();)
        it = it.value().expired() ? wrappers_.erase(it) : std::next(it);
    auto media = std::make_shared<BridgedMedia>(handle);
    BridgedMedia::observe(media, reports_);
    wrappers_.insert(handle->identity(), media);
    // Kept while the library has the item: its reports come only through a living wrapper, also
    // when no recording holds it (yet).
    kept_.insert(handle->identity(), media);
    return media;
}

std::shared_ptr<VMRUploaderPluginMedia> VMRUploaderClient::handleOf(const std::shared_ptr<HostedMediaService>& media)
{
    // A null item, or a HostedMediaService of another class, gives a null handle, which the
    // forwarded calls pass on as it is.
    auto* bridged = dynamic_cast<BridgedMedia*>(media.get());
    return bridged ? bridged->handle() : nullptr;
}

void VMRUploaderClient::mediaHasBeenAdded(const std::shared_ptr<VMRUploaderPluginMedia>& media, bool duringUndoRedo)
{
    if (syncDelegate_)
        syncDelegate_->mediaHasBeenAdded(mediaFor(media), duringUndoRedo);
}

bool VMRUploaderClient::mediaWillBeRemoved(const std::shared_ptr<VMRUploaderPluginMedia>& media)
{
    // Without a delegate nobody objects, so the removal is allowed, and no wrapper is made just to
    // ask.
    return !syncDelegate_ || syncDelegate_->mediaWillBeRemoved(mediaFor(media));
}

void VMRUploaderClient::mediaHasBeenRemoved(const std::shared_ptr<VMRUploaderPluginMedia>& media)
{
    // The delegate is told before the entry in kept_ goes. If the item had no wrapper yet,
    // mediaFor makes one here and puts it in kept_; removing first would leave that new entry
    // behind for an item the library no longer has. Afterwards the wrapper lives only as long as
    // someone else, such as an upload job, holds it.
    if (syncDelegate_)
        syncDelegate_->mediaHasBeenRemoved(mediaFor(media));
    if (media)
        kept_.remove(media->identity());
}
