/*
 * Holds a library of media items and turns each kind of change into its follow-up work: item
 * observers restart a delayed save or send key notifications, while scope, search or sort changes
 * rebuild the filtered list. Adding an item attaches these observers, and removing it takes them
 * off again. Neither step rebuilds the filtered order, so callers refilter afterwards, once per
 * batch. A load must succeed before a save writes anything. Timer starts, notifications and
 * filtering are handed to the main thread when requested elsewhere. Work handed over this way
 * holds a weak pointer to the controller, so it does nothing once the controller is gone.
 */
#include "VMRMediaController.h"

#include "Format.h"
#include "KeyedArchiver.h"
#include "Log.h"
#include "MediaServerOperation.h"
#include "NSFileManager+NameForTempFile.h"
#include "QueueVisualizationController.h"
#include "RemoteOperationsController.h"
#include "HideyWindowThing.h"
#include "Threads.h"
#include "TipRotation.h"
#include "UserDefaults.h"
#include "VMRMedia.h"
#include "VMRQueueFactory.h"
#include "VMRUploaderPrefs.h"
#include "VideoEncoderOperation.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QProgressBar>

#include <algorithm>

QString VMRMediaController::scopeName(Scope scope)
{
    switch (scope) {
    case AllScope: return tr("All");
    case PublishedScope: return tr("Published");
    case UnpublishedScope: return tr("Unpublished");
    case MissingScope: return tr("Missing");
    }
    // Reached only for a value outside the enum, which gives a null string.
    return {};
}

// The text doubles as the stored preference: setSortOrder writes it and restoreSortOrder compares
// against it. If the wording changes, a stored reverse choice no longer matches and falls back to
// chronological order.
QString VMRMediaController::sortOrderName(SortOrder order)
{
    return order == SortChronologically ? tr("Sort by creation date") : tr("Sort by reverse creation date");
}

// Shared ownership is needed for the controller to work: observers and queued calls reach it
// through weak_from_this, which is empty for an object that no shared_ptr owns, and resyncMedia
// calls shared_from_this.
std::shared_ptr<VMRMediaController> VMRMediaController::create()
{
    return std::make_shared<VMRMediaController>();
}

VMRMediaController::VMRMediaController()
{
    // Starting a running QTimer restarts its interval, so with single-shot timers a burst of
    // requests ends in one timeout after the last request.
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(kSaveDelayMs);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { saveVMRMediaObjects(); });
    filterTimer_.setSingleShot(true);
    filterTimer_.setInterval(kBulkFilterDelayMs);
    connect(&filterTimer_, &QTimer::timeout, this, [this] { filterMoviesByScopeAndSearch(); });
    setDependentKeys(QStringLiteral("hostingCredits"), {QStringLiteral("statusDescription"), QStringLiteral("backgroundOperationsInProgress")});
    setDependentKeys(QStringLiteral("statusDescription"), {QStringLiteral("backgroundOperationsInProgress")});
}

VMRMediaController::~VMRMediaController()
{
    // The popups go first, while the members they may use still exist. Items can outlive the
    // controller through other owners, so its observers are taken off them here.
    closeQuickEdit();
    delete firstPromptWindow_.data();
    std::lock_guard lock(moviesLock_);
    for (const auto& m : movies_)
        for (auto id : observers_.value(m.get()))
            m->removeObserver(id);
}

void VMRMediaController::showOperationQueueMonitor()
{
    if (!queueMonitor_)
        queueMonitor_ = std::make_unique<QueueVisualizationController>();
    queueMonitor_->showOperationQueueMonitor();
}

void VMRMediaController::hideOperationQueueMonitor()
{
    if (queueMonitor_)
        queueMonitor_->hideOperationQueueMonitor();
}

// ---- the library ----

std::shared_ptr<VMRMedia> VMRMediaController::newMediaObject(const QString& path)
{
    return newMediaObjectAndTitle(path, QString());
}

// Creates an item, fills it in and adds it to the library. An empty path is allowed and skips both
// the duplicate check and the alias, so several items without a file can coexist.
std::shared_ptr<VMRMedia> VMRMediaController::newMediaObjectAndTitle(const QString& path, const QString& title)
{
    // This lookup also compares file identity, so it catches a known file under a different path;
    // the check in addMediaToMoviesArray compares only the object and the path text.
    if (!path.isEmpty() && mediaObjectForDomainObjectByPath(path))
        throw VMRException(QStringLiteral("MediaAlreadyExists"),
                           stringWithFormat("The media \"%@\" already exists in the array. Can't add it twice", path));
    auto media = VMRMedia::create();
    // Metadata sync is off while the title and file are set, and is turned on again before the
    // item joins the library.
    media->setPerformMetadataSync(false);
    if (!title.isEmpty())
        media->setTitle(title);
    if (!path.isEmpty())
        media->setAliasByPath(path);
    media->setPerformMetadataSync(true);
    addMediaToMoviesArray(media);
    filterMoviesByScopeAndSearch();
    return media;
}

std::shared_ptr<VMRMedia> VMRMediaController::mediaObjectForDomainObjectByPath(const QString& path) const
{
    const auto alias = FileAlias::create(path);
    for (const auto& m : movies()) {
        const auto a = m->alias();
        if ((alias && a && a->device() == alias->device() && a->inode() == alias->inode()) || (!path.isEmpty() && m->path() == path))
            return m;
    }
    return nullptr;
}

void VMRMediaController::removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<VMRMedia>>& keep)
{
    // The loop runs over the copy returned by movies(), so removing from movies_ inside it does
    // not disturb the iteration. The filter then runs once for the whole batch.
    for (const auto& m : movies())
        if (!m->published() && !keep.contains(m))
            removeMediaFromMoviesArray(m);
    filterMoviesByScopeAndSearch();
}

void VMRMediaController::addMediaToMoviesArray(const std::shared_ptr<VMRMedia>& media)
{
    {
        // Check and append share one lock, so two threads adding the same path cannot both pass
        // the check. Items with an empty path are duplicates only if they are the same object.
        std::lock_guard lock(moviesLock_);
        const QString path = media->path();
        for (const auto& m : movies_)
            if (m == media || (!path.isEmpty() && m->path() == path))
                throw VMRException(QStringLiteral("MediaAlreadyExists"),
                                   stringWithFormat("The media \"%@\" already exists in the array. Can't add it twice", path));
        movies_.append(media);
    }
    // Observers are attached only after the append succeeded; a rejected duplicate throws before
    // this and gains no second set.
    observe(media);
    if (syncDelegate_)
        syncDelegate_->mediaHasBeenAdded(media.get(), !media->missingLocalFile());
    delayedDefaultsSync();
    announce(QStringLiteral("numberOfMediaObjects"));
}

void VMRMediaController::removeMediaFromMoviesArray(const std::shared_ptr<VMRMedia>& media)
{
    QList<Observable::ObserverId> ids;
    {
        std::lock_guard lock(moviesLock_);
        // An item that is not in the library ends the call here, so a second removal neither
        // notifies the delegate nor schedules a save.
        if (!movies_.removeOne(media))
            return;
        filteredMovies_.removeOne(media);
        // The observer ids are taken out under the lock but removed from the item after it is
        // released, so the item is not called with the library locked.
        ids = observers_.take(media.get());
    }
    for (auto id : ids)
        media->removeObserver(id);
    VideoEncoderOperation::encoderFor(media, 0)->removeCachedFiles();
    media->removeExternalObservers();
    if (syncDelegate_)
        syncDelegate_->mediaHasBeenRemoved(media.get());
    delayedDefaultsSync();
    announce(QStringLiteral("numberOfMediaObjects"));
}

QList<std::shared_ptr<VMRMedia>> VMRMediaController::movies() const
{
    // The copy keeps its items alive through their shared pointers, even if another thread removes
    // them from the library while the caller iterates.
    std::lock_guard lock(moviesLock_);
    return movies_;
}

int VMRMediaController::numberOfMediaObjects() const
{
    std::lock_guard lock(moviesLock_);
    return int(movies_.size());
}

void VMRMediaController::cancelAllOperations()
{
    for (const auto& m : movies())
        if (!m->isIdle())
            m->setCancelCurrentOperation();
}

void VMRMediaController::setMediaSyncDelegate(std::shared_ptr<VMRMediaSyncNotifications> delegate)
{
    syncDelegate_ = std::move(delegate);
}

// Attaches the controller's observers to an item and records their ids for removal. The callbacks
// are stored with the item, so they hold only weak pointers: a strong one to the item would make
// it keep itself alive.
void VMRMediaController::observe(const std::shared_ptr<VMRMedia>& media)
{
    std::weak_ptr<VMRMediaController> weak = weak_from_this();
    QList<Observable::ObserverId> ids;
    // The movie's metadata too: read through the worker, it is kept for the next start.
    for (const QString& key : {QStringLiteral("oid"), QStringLiteral("mediaKey"), QStringLiteral("movieMetadata")})
        ids.append(media->addObserver(key, [weak, key](const Observable::Change&) {
            if (auto self = weak.lock()) {
                VMR_LOG_VERBOSE(Uploader, "Delayed defaults sync due to change in %@", key);
                self->delayedDefaultsSync();
            }
        }));
    for (const QString& key : {QStringLiteral("state"), QStringLiteral("talkingToServer")})
        ids.append(media->addObserver(key, [weak](const Observable::Change&) {
            if (auto self = weak.lock()) {
                self->announce(QStringLiteral("backgroundOperationsInProgress"));
                self->announce(QStringLiteral("statusDescription"));
            }
        }));
    // A failed operation is told in the status line whoever started it (the library's own
    // actions, the application's tile, a synchronisation): the item's error is what failed.
    // An error cleared (the item tried again) takes its text away with it.
    std::weak_ptr<VMRMedia> weakMedia = media;
    // Remembers the error text this item last put in the status line, shared by successive calls
    // of the observer below.
    auto told = std::make_shared<QString>();
    ids.append(media->addObserver(QStringLiteral("lastErrorPrivate"), [weak, weakMedia, told](const Observable::Change&) {
        const auto self = weak.lock();
        const auto item = weakMedia.lock();
        if (!self || !item)
            return;
        const VMRError error = item->lastError();
        const QString text = error.isNull() ? QString() : error.descriptionWithShortReason();
        if (!text.isEmpty()) {
            self->setStatusText(text);
            *told = text;
            return;
        }
        bool ours = false;
        {
            // The status is cleared only if it still shows this item's error. If the item wrote
            // "Upload failed" and another operation has since written "Encoding", clearing the
            // error leaves "Encoding" in place. The lock ends before setStatusText, which takes
            // the same non-recursive mutex and would otherwise deadlock.
            std::lock_guard lock(self->textLock_);
            ours = !told->isEmpty() && self->statusText_ == *told;
        }
        if (ours)
            self->setStatusText(QString());
        told->clear();
    }));
    std::lock_guard lock(moviesLock_);
    observers_.insert(media.get(), ids);
}

// Sends a change notification for a key on the main thread. The value is read when the
// notification runs, so one queued from another thread carries the value current at that moment.
// Callers must not hold textLock_, because on the main thread the getters run at once and lock it.
void VMRMediaController::announce(const QString& key)
{
    std::weak_ptr<VMRMediaController> weak = weak_from_this();
    auto fn = [weak, key] {
        if (auto self = weak.lock())
            self->didChangeValueForKey(key, {}, self->valueForKey(key));
    };
    if (isMainThread())
        fn();
    else
        performOnMainThread(fn, false);
}

// ---- store ----

void VMRMediaController::loadVMRMediaObjects()
{
    // Cleared first, so that an early return or an exception below leaves saving disabled.
    loaded_ = false;
    auto prefs = VMRUploaderPrefs::uploaderPrefs();
    if (!prefs) {
        // Another running program holds the library; this one must not write over it.
        VMR_LOG_ERROR(Uploader, "The media library is in use by another application; it is not loaded");
        filterMoviesByScopeAndSearch();
        return;
    }
    const QByteArray data = prefs->objectForKey(kSavedMoviesKey).toByteArray();
    // Nothing stored counts as a successful load: a new library starts empty and may be saved.
    if (data.isEmpty()) {
        loaded_ = true;
        filterMoviesByScopeAndSearch();
        return;
    }
    // A damaged archive raises to the caller, and the library stays unsaved, so the stored one
    // is kept for a later version or by hand.
    const QVariantList list = KeyedUnarchiver::unarchiveValueWithData(data, {QStringLiteral("VMRMedia")}).toList();
    QList<std::shared_ptr<VMRMedia>> items;
    // Entries that do not decode to a media item are skipped.
    for (const QVariant& v : list)
        if (auto m = std::dynamic_pointer_cast<VMRMedia>(v.value<CodingPtr>()))
            items.append(m);
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a->compareByMovieObjectCreationDate(b.get()) < 0; });
    {
        std::lock_guard lock(moviesLock_);
        movies_.clear();
        filteredMovies_.clear();
    }
    for (const auto& m : items) {
        // Exceptions are caught for each item, so one duplicate in the archive is logged and left
        // out while the rest still load. Decoding is completed after the item is added, when its
        // observers are already attached.
        try {
            addMediaToMoviesArray(m);
            m->awakeAfterDecoding();
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Uploader, "Error adding: %@, ex: %@", m->shortDescription(), e.reason());
        }
    }
    loaded_ = true;
    // The backup is replaced only once the archive has been decoded, so a damaged archive, which
    // throws earlier, leaves the previous backup untouched. Identical data is not written again.
    if (prefs->objectForKey(kSavedMoviesBackupKey).toByteArray() != data)
        prefs->setObject(data, kSavedMoviesBackupKey);
    saveTimer_.stop(); // what was just read needs no save
    filterMoviesByScopeAndSearch();
}

bool VMRMediaController::saveVMRMediaObjects()
{
    if (!loaded_) {
        VMR_LOG_ERROR(Uploader, "The media library was not loaded; it is not saved");
        return false;
    }
    auto prefs = VMRUploaderPrefs::uploaderPrefs();
    if (!prefs)
        return false;
    QByteArray data;
    {
        // The list is archived under the lock so that no item joins or leaves halfway through; the
        // write to the store happens after the lock is released.
        std::lock_guard lock(moviesLock_);
        QVariantList list;
        for (const auto& m : movies_)
            list.append(QVariant::fromValue(CodingPtr(m)));
        data = KeyedArchiver::archivedDataWithRootValue(list);
    }
    prefs->setObject(data, kSavedMoviesKey);
    prefs.reset();
    VMRUploaderPrefs::synchronize();
    ++saves_;
    return true;
}

// Restarts the save timer, which must be started on the thread it belongs to, hence the hand-over
// from other threads. Changes at 0, 1.5 and 3 seconds lead to one save at about 5 seconds. Without
// a shared owner the queued restart finds no controller and nothing is scheduled.
void VMRMediaController::delayedDefaultsSync()
{
    std::weak_ptr<VMRMediaController> weak = weak_from_this();
    auto restart = [weak] {
        if (auto self = weak.lock())
            self->saveTimer_.start();
    };
    if (isMainThread() && weak.lock())
        saveTimer_.start();
    else
        performOnMainThread(restart, false);
}

// ---- filtering ----

void VMRMediaController::setScope(Scope scope)
{
    scope_ = scope;
    filterMoviesByScopeAndSearch();
}

void VMRMediaController::setSearchText(const QString& text)
{
    searchText_ = text;
    filterMoviesByScopeAndSearch();
}

void VMRMediaController::setSortOrder(SortOrder order)
{
    sortOrder_ = order;
    UserDefaults::standard().setObject(kTandrelSortOrderKey, sortOrderName(order));
    filterMoviesByScopeAndSearch();
}

void VMRMediaController::restoreSortOrder()
{
    const QString stored = UserDefaults::standard().objectForKey(kTandrelSortOrderKey).toString();
    sortOrder_ = stored == sortOrderName(SortChronologicallyReversed) ? SortChronologicallyReversed : SortChronologically;
    filterMoviesByScopeAndSearch();
}

QList<std::shared_ptr<VMRMedia>> VMRMediaController::filteredMovies() const
{
    std::lock_guard lock(moviesLock_);
    return filteredMovies_;
}

// During a bulk load this only restarts the 250 ms filter timer. Its timeout calls this method
// again, so while the load lasts the request keeps being put off, and the list is rebuilt once the
// flag is clear. Otherwise a call on the main thread has updated the list by the time it returns,
// while one from another thread updates it later.
void VMRMediaController::filterMoviesByScopeAndSearch()
{
    if (performingBulkLoad_) {
        std::weak_ptr<VMRMediaController> weak = weak_from_this();
        performOnMainThread([weak] {
            if (auto self = weak.lock())
                self->filterTimer_.start();
        },
                            false);
        return;
    }
    if (isMainThread()) {
        filterOnMain();
        return;
    }
    std::weak_ptr<VMRMediaController> weak = weak_from_this();
    performOnMainThread([weak] {
        if (auto self = weak.lock())
            self->filterOnMain();
    },
                        false);
}

// Sorts and filters a copy of the library, taking the lock only to copy the list and to store the
// result. The signal goes out after the lock is released, so slots see the finished list.
void VMRMediaController::filterOnMain()
{
    QList<std::shared_ptr<VMRMedia>> sorted = movies();
    const bool reversed = sortOrder_ == SortChronologicallyReversed;
    std::stable_sort(sorted.begin(), sorted.end(), [reversed](const auto& a, const auto& b) {
        const int c = a->compareByMovieObjectCreationDate(b.get());
        // The comparison is turned round instead of the sorted list, so items with equal dates
        // keep their library order both ways. With A and B from day 1 and C from day 2, the orders
        // are A, B, C and C, A, B.
        return reversed ? c > 0 : c < 0;
    });
    QList<std::shared_ptr<VMRMedia>> result;
    const QString search = searchText_;
    for (const auto& m : sorted) {
        bool keep = false;
        switch (scope_) {
        case AllScope: keep = true; break;
        case PublishedScope: keep = m->published(); break;
        case UnpublishedScope: keep = !m->published(); break;
        case MissingScope: keep = m->missingLocalFile(); break;
        }
        // The search narrows what the scope let through: "beach" keeps an item titled "Beach day"
        // or one whose description contains the word. An empty search keeps everything in scope.
        if (keep && !search.isEmpty())
            keep = m->title().contains(search, Qt::CaseInsensitive) || m->movieDescription().contains(search, Qt::CaseInsensitive);
        if (keep)
            result.append(m);
    }
    {
        std::lock_guard lock(moviesLock_);
        filteredMovies_ = result;
    }
    emit filteredMoviesChanged();
}

// ---- background state ----

bool VMRMediaController::isCurrentlyDoingWork() const
{
    // Relies on the numeric order of the states: those up to and including GettingInfo do not
    // count as work. A new state must be placed on the right side of it.
    for (const auto& m : movies())
        if (m->state() > VMRMedia::GettingInfo)
            return true;
    return false;
}

int VMRMediaController::maximumBackgroundOperationState() const
{
    // Zero is also the answer when no items are shown.
    int highest = 0;
    for (const auto& m : filteredMovies())
        highest = std::max(highest, m->state());
    return highest;
}

bool VMRMediaController::backgroundOperationsInProgress() const
{
    // The shared queue is asked first, so queued work counts even when its item is hidden by the
    // scope or search. The item check below covers only the items shown.
    if (VMRQueueFactory::defaultQueueFactory().sharedOperationQueue()->operationCount() > 0)
        return true;
    for (const auto& m : filteredMovies())
        if (!m->isIdle() || m->talkingToServer())
            return true;
    return false;
}

QString VMRMediaController::hostingCredits() const
{
    std::lock_guard lock(textLock_);
    return hostingCredits_;
}

QString VMRMediaController::statusDescription() const
{
    std::lock_guard lock(textLock_);
    // The credit line is a fallback, used only when credit is known, the queue is empty and no
    // status text is set. With credit "12" it reads "You have 12 hosting credits"; any status text
    // takes precedence.
    if (!hostingCredits_.isEmpty() && VMRQueueFactory::defaultQueueFactory().sharedOperationQueue()->operationCount() == 0 &&
        statusText_.isEmpty())
        return stringWithFormat(tr("You have %@ hosting credits"), hostingCredits_);
    return statusText_;
}

void VMRMediaController::setStatusText(const QString& text)
{
    {
        // The lock must end before announce, which on the main thread calls statusDescription at
        // once and would lock the same mutex again.
        std::lock_guard lock(textLock_);
        statusText_ = text;
    }
    announce(QStringLiteral("statusDescription"));
}

void VMRMediaController::resyncMedia()
{
    // The controller is passed in three times because it fills three roles in the call. The shared
    // pointers require that it is already owned by a shared_ptr.
    auto self = shared_from_this();
    RemoteOperationsController::remoteOperationsController()->syncAllMedia(self, self, self);
}

void VMRMediaController::windowDidBecomeKey()
{
    // An empty library does not use up the one automatic synchronisation; it waits for the first
    // activation with items present. A direct call to resyncMedia does not set the flag either.
    if (initialSyncDone_ || numberOfMediaObjects() == 0)
        return;
    initialSyncDone_ = true;
    resyncMedia();
}

// ---- synchronisation ----

void VMRMediaController::synchronizationStarting()
{
    performingBulkLoad_ = true;
}

void VMRMediaController::synchronizationCompleted()
{
    // Must be cleared before filtering, or the request would be deferred to the timer again.
    performingBulkLoad_ = false;
    filterMoviesByScopeAndSearch();
}

// ---- feedback ----

void VMRMediaController::provideUserFeedback(const QString& status)
{
    setStatusText(status);
}

void VMRMediaController::operationFailedWithError(VMROperation* operation, const VMRError& error)
{
    VMR_LOG_ERROR(Uploader, "Failed with error: %@, reason: %@", error.localizedDescription(), error.localizedFailureReason());
    // Set for every failed operation, before the check for a removal, so the library's status line
    // shows the error in either case.
    setStatusText(error.descriptionWithShortReason());
    // An unpublish reports to this controller, whose status line shows only in the library
    // window: the item is told too, so that whoever asked for it (a take deleted from the
    // recordings bar, with the window never opened) hears that it is still published.
    if (auto* removal = dynamic_cast<MediaServerRemoveOperation*>(operation))
        if (const auto media = removal->media())
            media->operationFailedWithError(operation, error);
}

void VMRMediaController::operationSucceeded()
{
    // The reporting operation is still counted, so a count of 1 means nothing else is running and
    // the status can be cleared. With 3 counted, the text stays, as it may belong to one of the
    // others.
    if (VMRQueueFactory::defaultQueueFactory().numberOfOperations() <= 1) // the one reporting
        setStatusText(QString());
    filterMoviesByScopeAndSearch();
}

void VMRMediaController::customerHasHostingCredits(const QString& credit)
{
    {
        std::lock_guard lock(textLock_);
        hostingCredits_ = credit;
    }
    announce(QStringLiteral("hostingCredits"));
}

// Handles the server's confirmation that an item is no longer published. The raw pointer is only
// compared with the library's items, not dereferenced, and an item that has already left the
// library is ignored.
void VMRMediaController::mediaRemovedFromServer(VMRMediaTasks* media)
{
    std::shared_ptr<VMRMedia> item;
    for (const auto& m : movies())
        if (static_cast<VMRMediaTasks*>(m.get()) == media)
            item = m;
    if (!item)
        return;
    std::weak_ptr<VMRMediaController> weak = weak_from_this();
    // The closure holds the item by shared pointer, so it stays alive until the main thread
    // handles it even if it leaves the library first.
    performOnMainThread([weak, item] {
        if (auto self = weak.lock())
            self->handleRemoveAndMoveToTrash(item);
    },
                        false);
}

// Supplies the values that announce sends. A key announced by the controller needs a branch here,
// otherwise the lookup falls through to the base class.
QVariant VMRMediaController::valueForKey(const QString& key) const
{
    if (key == QLatin1String("statusDescription"))
        return statusDescription();
    if (key == QLatin1String("hostingCredits"))
        return hostingCredits();
    if (key == QLatin1String("backgroundOperationsInProgress"))
        return backgroundOperationsInProgress();
    if (key == QLatin1String("numberOfMediaObjects"))
        return numberOfMediaObjects();
    if (key == QLatin1String("performingBulkLoad"))
        return performingBulkLoad();
    return Observable::valueForKey(key);
}
