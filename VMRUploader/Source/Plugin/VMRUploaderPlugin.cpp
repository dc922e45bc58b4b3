// The framework's side of its entry-point table: the library controller, its window, the
// account sheet and the media items, handed to the loading program through the plug-in's one
// export.

#include "VMRUploaderPlugin.h"

#include "IntroWindow.h"
#include "IntroWindowController.h"
#include "Log.h"
#include "VMRAccountLookup.h"
#include "VMRCredentialsController.h"
#include "VMRCredentialsDialog.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "VMRUploaderMainWindow.h"
#include "VMRUploaderPrefs.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <mutex>

namespace {

// One handle per item, so that the loading program sees one identity and the item one delegate.
class PluginMedia : public VMRUploaderPluginMedia, public VMRMediaDelegate, public std::enable_shared_from_this<PluginMedia> {
public:
    explicit PluginMedia(std::shared_ptr<VMRMedia> media) : media_(std::move(media)) {}
    // The registrations live in the item, which may outlast this handle, so they are taken back
    // here.
    ~PluginMedia() override { dropObservers(); }

    const void* identity() const override { return media_.get(); }
    QString path() const override { return media_->path(); }
    bool locked() const override { return media_->locked(); }
    bool isMarkedForRemoval() const override { return media_->isMarkedForRemoval(); }
    void markForRemoval() override { media_->markForRemoval(); }
    void markForTrash() override { media_->markForTrash(); }
    bool isVisuallyIdle() const override { return media_->isVisuallyIdle(); }
    float progress() const override { return media_->progress(); }
    QString currentActionName() const override { return media_->currentActionName(); }
    bool published() const override { return media_->published(); }
    bool live() const override { return media_->live(); }
    QUrl publishedURL() const override { return media_->publishedURL(); }
    void resolveMovieMetadata() override { media_->resolveMovieMetadata(); }
    void movieReplacedAt(const QString& path) override { media_->movieReplacedAt(path); }
    bool startEncodingAndUploadProcess() override { return media_->startEncodingAndUploadProcess(); }
    void setCancelCurrentOperation() override { media_->setCancelCurrentOperation(); }
    bool isUploading() const override { return media_->isUploading(); }
    int lastErrorCode() const override { return int(media_->lastError().code); }
    QString lastErrorDescription() const override
    {
        // Fetched once, so that the test and the text concern the same error even if the item
        // changes in between.
        const VMRError e = media_->lastError();
        return e.isNull() ? QString() : e.localizedDescription();
    }
    bool hasLastError() const override { return !media_->lastError().isNull(); }
    bool unpublishBlocking() override { return media_->unpublishBlocking(); }

    // Replaces the whole set of callbacks: old registrations go first, then the new ones are made.
    // The handle must be owned by a shared_ptr, as handleFor sees to, or shared_from_this throws.
    void setObserver(Observer observer) override
    {
        dropObservers();
        std::lock_guard lock(lock_);
        observer_ = std::move(observer);
        // With no callback set there is nothing to register. The item may still have this handle
        // as its delegate, but tell then finds empty functions and nothing is called.
        if (!observer_.progressChanged && !observer_.cancelChanged && !observer_.uploadCompleted && !observer_.operationFailed)
            return;
        // The handle owns the item, so a strong pointer back from the item would keep both alive
        // for good. The callbacks below capture a weak pointer for the same reason.
        media_->setDelegate(std::weak_ptr<VMRMediaDelegate>(shared_from_this()));
        std::weak_ptr<PluginMedia> weak = shared_from_this();
        progressObserver_ = media_->addObserver(QStringLiteral("progress"), [weak](const Observable::Change&) {
            // Does nothing once the handle is gone. Otherwise the strong pointer keeps it alive
            // for the call, and the value passed on is read from the item now, not taken from the
            // change.
            if (auto self = weak.lock())
                self->tell([&](const Observer& o) {
                    if (o.progressChanged)
                        o.progressChanged(self->media_->progress());
                });
        });
        cancelObserver_ = media_->addObserver(QStringLiteral("cancelCurrentOperation"), [weak](const Observable::Change&) {
            if (auto self = weak.lock())
                self->tell([&](const Observer& o) {
                    if (o.cancelChanged)
                        o.cancelChanged(self->media_->cancelCurrentOperation());
                });
        });
    }

    // VMRMediaDelegate
    void uploadCompleted(VMRMediaTasks*) override
    {
        tell([](const Observer& o) {
            if (o.uploadCompleted)
                o.uploadCompleted();
        });
    }
    void operationFailedWithError(VMROperation*, const VMRError& error) override
    {
        // Runs on whatever thread reports the failure. The code is narrowed to int because just
        // plain types cross to the loading program.
        tell([&](const Observer& o) {
            if (o.operationFailed)
                o.operationFailed(int(error.code), error.localizedDescription());
        });
    }

    const std::shared_ptr<VMRMedia>& media() const { return media_; }

private:
    // Calls fn with a copy of the observer, outside the lock, so a callback may itself call
    // setObserver without deadlock. The price is that a callback copied just before a replacement
    // can still run once after it.
    void tell(const std::function<void(const Observer&)>& fn)
    {
        Observer copy;
        {
            std::lock_guard lock(lock_);
            copy = observer_;
        }
        fn(copy);
    }
    void dropObservers()
    {
        if (progressObserver_)
            media_->removeObserver(progressObserver_);
        if (cancelObserver_)
            media_->removeObserver(cancelObserver_);
        // Zero stands for "not registered", so a second call, such as the destructor's after an
        // empty setObserver, removes nothing twice.
        progressObserver_ = cancelObserver_ = 0;
    }

    // A strong reference: as long as the loading program holds a handle, the item and its address
    // stay valid.
    std::shared_ptr<VMRMedia> media_;
    // Guards observer_, which reports may read on another thread while setObserver writes it.
    std::mutex lock_;
    Observer observer_;
    Observable::ObserverId progressObserver_ = 0, cancelObserver_ = 0;
};

// The loading program's answers to the intro, for as long as its window is up.
class IntroAnswers : public QObject, public IntroWindowDelegate {
public:
    IntroAnswers(std::function<bool(bool)> shownBefore, std::function<void()> tryingNow)
        : shownBefore_(std::move(shownBefore)), tryingNow_(std::move(tryingNow))
    {
    }
    // Without a callback the mark itself is the answer: a product marked as shown counts as shown.
    bool shownIntroWindowBefore(bool marked) override { return shownBefore_ ? shownBefore_(marked) : marked; }
    void tryingUploaderNow() override
    {
        if (tryingNow_)
            tryingNow_();
    }

private:
    std::function<bool(bool)> shownBefore_;
    std::function<void()> tryingNow_;
};

// Declared ahead because the adapter refers to the table while the table creates the adapter; the
// adapter's bodies follow the table for the same reason.
class PluginTable;

// Translates the library's notices about raw items into calls with handles. It asks the table for
// the receiver at each notice, so the receiver can be set, changed or cleared after the library
// was loaded.
class SyncAdapter : public VMRMediaSyncNotifications {
public:
    explicit SyncAdapter(PluginTable& table) : table_(table) {}
    bool mediaWillBeRemoved(VMRMedia* media) override;
    void mediaHasBeenRemoved(VMRMedia* media) override;
    void mediaHasBeenAdded(VMRMedia* media, bool duringUndoRedo) override;

private:
    // A plain reference is enough, as the table is kept until the process ends.
    PluginTable& table_;
};

class PluginTable : public VMRUploaderPluginTable {
public:
    QString bundleIdentifier() const override { return kVMRUploaderBundleIdentifier; }

    void loadLibrary() override
    {
        // A second call leaves the loaded library as it is; showLibraryWindow relies on this.
        if (controller_)
            return;
        controller_ = VMRMediaController::create();
        // The adapter and the window are set before the store is read, so whatever the load
        // reports already finds them.
        controller_->setMediaSyncDelegate(std::make_shared<SyncAdapter>(*this));
        controller_->setApplicationWindow(alternateWindow_);
        controller_->loadVMRMediaObjects();
    }
    bool libraryLoaded() const override { return controller_ != nullptr; }
    bool exclusiveLock(QString* holderName) override { return VMRUploaderPrefs::exclusiveLock(holderName); }

    void showLibraryWindow() override
    {
        loadLibrary();
        // The pointer turns null by itself if the window is deleted, and the next call then builds
        // a new one.
        if (!window_) {
            window_ = new VMRUploaderMainWindow(controller_);
            // An item chosen before the window existed is its first selection.
            if (auto wanted = pendingSelection_.lock())
                controller_->selectMediaObject(wanted);
            // Cleared even if the item had gone, so a window built later does not pick up an old
            // choice.
            pendingSelection_.reset();
        }
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    void showOperationQueueMonitor() override { controllerOrThrow().showOperationQueueMonitor(); }
    void hideOperationQueueMonitor() override { controllerOrThrow().hideOperationQueueMonitor(); }

    bool requestCredentials(QWidget* parent, bool allowCreationOfAccount) override
    {
        if (!parent)
            parent = credentialsParent();
        // Only a definite "not stored" goes on to the log-in sheet. A user who stopped the wait is
        // not asked for an account on top of it.
        switch (VMRAccountLookup::lookUp(parent)) {
        case VMRAccountLookup::Answer::Stored:
            return true;
        case VMRAccountLookup::Answer::Cancelled:
            return false;
        case VMRAccountLookup::Answer::NotStored:
            break;
        }
        VMRCredentialsController credentials;
        credentials.setAllowCreationOfAccount(allowCreationOfAccount);
        credentials.setPresenter([parent](VMRCredentialsController& c) { return VMRCredentialsDialog::present(c, parent); });
        credentials.requestCredentialsFromUser();
        // The store is asked again instead of trusting the sheet, so a dismissed sheet and an
        // account that was not saved both answer false.
        return VMRAccountLookup::lookUp(parent) == VMRAccountLookup::Answer::Stored;
    }
    // A stopped lookup counts as no account here, so false does not prove that none is stored.
    bool accountStored() const override { return VMRAccountLookup::lookUp(credentialsParent()) == VMRAccountLookup::Answer::Stored; }

    std::shared_ptr<VMRUploaderPluginMedia> newMediaObject(const QString& path, const QString& title) override
    {
        auto& c = controllerOrThrow();
        // An empty title means none was given, and the item is made from the path alone.
        return handleFor(title.isEmpty() ? c.newMediaObject(path) : c.newMediaObjectAndTitle(path, title));
    }
    std::shared_ptr<VMRUploaderPluginMedia> mediaObjectForDomainObjectByPath(const QString& path) override
    {
        return handleFor(controllerOrThrow().mediaObjectForDomainObjectByPath(path));
    }
    // Before the library is loaded the count is 0, the busy test is false and a cancel does
    // nothing; entries that go through controllerOrThrow throw instead.
    int numberOfMediaObjects() const override { return controller_ ? controller_->numberOfMediaObjects() : 0; }
    bool isCurrentlyDoingWork() const override { return controller_ && controller_->isCurrentlyDoingWork(); }
    void cancelAllOperations() override
    {
        if (controller_)
            controller_->cancelAllOperations();
    }
    void performNextAction(const std::shared_ptr<VMRUploaderPluginMedia>& media) override
    {
        // The handle is unwrapped first, so a null or foreign one is ignored, even when no library
        // is loaded.
        if (auto m = unwrap(media))
            controllerOrThrow().performNextAction(m);
    }
    void unpublishMediaObject(const std::shared_ptr<VMRUploaderPluginMedia>& media) override
    {
        if (auto m = unwrap(media))
            controllerOrThrow().unpublishMedia(m);
    }
    void removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<VMRUploaderPluginMedia>>& keep) override
    {
        // Entries that cannot be unwrapped are left out: of three handles with one null, two items
        // are passed on.
        QList<std::shared_ptr<VMRMedia>> items;
        for (const auto& k : keep)
            if (auto m = unwrap(k))
                items.append(m);
        controllerOrThrow().removeUnpublishedMediaNotMatching(items);
    }
    void setMediaSyncDelegate(VMRUploaderPluginSync* delegate) override
    {
        std::lock_guard lock(lock_);
        sync_ = delegate;
    }
    void setUndoManager(UndoManager* undo) override { controllerOrThrow().setUndoManager(undo); }

    void rememberWhereMouseClickedForTandrel(const QPoint& globalPoint) override
    {
        VMRMediaController::rememberWhereMouseClickedForTandrel(globalPoint);
    }
    void setAlternateWindowToUseForCredentials(QWidget* window) override
    {
        // Kept here as well as passed on, because it may arrive before the library is loaded;
        // loadLibrary then hands it to the new controller.
        alternateWindow_ = window;
        if (controller_)
            controller_->setApplicationWindow(window);
    }
    void doFirstTimePromptAboutUploading(const std::shared_ptr<VMRUploaderPluginMedia>& media, QWidget* view) override
    {
        auto m = unwrap(media);
        // Without an item the view goes unused too.
        controllerOrThrow().doFirstTimePromptAboutUploading(m, m ? view : nullptr);
    }
    void hideFirstTimeWindow() override { controllerOrThrow().hideFirstTimeWindow(); }
    void showQuickEditWindow(const std::shared_ptr<VMRUploaderPluginMedia>& media) override
    {
        controllerOrThrow().showQuickEditWindow(unwrap(media));
    }

    bool possiblyLaunchIntroWindowWithProduct(const QString& product, std::function<bool(bool)> shownBefore,
                                              std::function<void()> tryingNow) override
    {
        // Owned by nobody until the window is known. With no window it has to be deleted here,
        // otherwise the window takes it over.
        auto* answers = new IntroAnswers(std::move(shownBefore), std::move(tryingNow));
        IntroWindow* window = IntroWindow::possiblyLaunchIntroWindowWithProduct(product, answers);
        if (!window) {
            delete answers;
            return false;
        }
        // As the window's child it is deleted together with it, so the callbacks stay valid for as
        // long as the window can ask.
        answers->setParent(window);
        return true;
    }
    void selectMediaObject(const std::shared_ptr<VMRUploaderPluginMedia>& media) override
    {
        auto m = unwrap(media);
        if (!m)
            return;
        // Until there is a window the choice is just remembered, weakly so that it keeps no
        // removed item alive. A later choice replaces an earlier one, and showLibraryWindow
        // applies the last.
        if (window_)
            controllerOrThrow().selectMediaObject(m);
        else
            pendingSelection_ = m;
    }

    std::shared_ptr<PluginMedia> handleFor(const std::shared_ptr<VMRMedia>& media)
    {
        if (!media)
            return nullptr;
        // Lookup and insert happen under one lock; otherwise two threads could each make a handle
        // for the same item.
        std::lock_guard lock(lock_);
        // An unknown item and one whose handle has died both give null here, and the insert below
        // replaces the dead entry. A live handle owns its item, so its address cannot meanwhile
        // belong to another one.
        if (auto known = handles_.value(media.get()).lock())
            return known;
        auto handle = std::make_shared<PluginMedia>(media);
        handles_.insert(media.get(), handle);
        return handle;
    }
    std::shared_ptr<PluginMedia> handleFor(VMRMedia* media)
    {
        // Needs an item that a shared_ptr owns, since the raw pointer from a notice is turned back
        // into shared ownership.
        return media ? handleFor(media->shared_from_this()) : nullptr;
    }
    VMRUploaderPluginSync* sync()
    {
        // Released before the receiver is used: the adapter goes on to call handleFor, which takes
        // the same non-recursive mutex, and the receiver may call back into the table.
        std::lock_guard lock(lock_);
        return sync_;
    }

private:
    // A hidden library window would be no use as the parent of a sheet, so the loading program's
    // window steps in. The result is null when neither is there.
    QWidget* credentialsParent() const { return window_ && window_->isVisible() ? window_.data() : alternateWindow_.data(); }
    VMRMediaController& controllerOrThrow() const
    {
        if (!controller_)
            throw VMRException(QStringLiteral("NoController"),
                               QStringLiteral("mediaController not initialized yet - init it first using windowController"));
        return *controller_;
    }
    static std::shared_ptr<VMRMedia> unwrap(const std::shared_ptr<VMRUploaderPluginMedia>& media)
    {
        // Null for a null handle and for one that is not a PluginMedia, so callers need a single
        // test for both.
        auto* handle = dynamic_cast<PluginMedia*>(media.get());
        return handle ? handle->media() : nullptr;
    }

    std::shared_ptr<VMRMediaController> controller_;
    QPointer<VMRUploaderMainWindow> window_;
    // Used only between a selection and the first showing of the window.
    std::weak_ptr<VMRMedia> pendingSelection_;
    QPointer<QWidget> alternateWindow_;
    std::mutex lock_;
    // Weak, so the table does not keep handles, and through them items, alive after the loading
    // program has let go.
    QHash<const VMRMedia*, std::weak_ptr<PluginMedia>> handles_;
    VMRUploaderPluginSync* sync_ = nullptr;
};

bool SyncAdapter::mediaWillBeRemoved(VMRMedia* media)
{
    auto* sync = table_.sync();
    // Without a receiver nobody objects, so the removal goes ahead; otherwise the receiver's
    // answer decides.
    return !sync || sync->mediaWillBeRemoved(table_.handleFor(media));
}

void SyncAdapter::mediaHasBeenRemoved(VMRMedia* media)
{
    if (auto* sync = table_.sync())
        sync->mediaHasBeenRemoved(table_.handleFor(media));
}

void SyncAdapter::mediaHasBeenAdded(VMRMedia* media, bool duringUndoRedo)
{
    if (auto* sync = table_.sync())
        sync->mediaHasBeenAdded(table_.handleFor(media), duringUndoRedo);
}

} // namespace

VMRUploaderPluginTable* VMRUploaderPlugin::table()
{
    static PluginTable* table = new PluginTable; // lives as long as the process: its window and items do
    return table;
}

// C linkage keeps the name unmangled so that it can be looked up by its plain text, and default
// visibility exports it even when the library hides its other symbols. Each call answers the same
// table, which the loading program must not delete.
extern "C" __attribute__((visibility("default"))) VMRUploaderPluginTable* VMRUploaderEntryPoints()
{
    return VMRUploaderPlugin::table();
}
