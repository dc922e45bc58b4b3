#pragma once
// The hosting library: the list of media items under one recursive lock, stored as one keyed
// archive under "savedMovies" in the uploader store, filtered by scope and search and sorted for
// the library window, and the feedback target of the shared operations (status line, hosting
// credit). The synchronisation's source.
//
// Threads: made and used on the main thread; the operations' feedback and the items' changes may
// arrive on any thread and reach the controller's state through the main thread. Readers that
// iterate take a copy of the list under the lock.

#include "GetCustomerMetadataOperation.h"
#include "VMRLibraryPrompts.h"
#include "Observable.h"
#include "UndoManager.h"
#include "VMRMediaFactory.h"
#include "VMRMediaSync.h"
#include "VMROperation.h"

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSizeF>
#include <QUrl>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>

class HideyWindowThing;
class QLineEdit;
class QProgressBar;
class QueueVisualizationController;
class QWidget;
class TipRotation;

inline const QString kSavedMoviesKey = QStringLiteral("savedMovies");
// The archive as the last good load read it, kept beside it in the store.
inline const QString kSavedMoviesBackupKey = QStringLiteral("savedMoviesBackup");
inline const QString kTandrelSortOrderKey = QStringLiteral("kTandrelSortOrderKey");
// Set: the first-time publishing prompt is never shown (its check box writes it).
inline const QString kDontShowFirstTimePublishingKey = QStringLiteral("dontShowFirsTimePublishingNotification");

// The application's side (its recordings controller). In a namespace of its own: the application
// has a class of this name for its end of the plug-in bridge, and both are loaded into one
// process, where two classes of one name would share one vtable and type name.
namespace vmruploader {
class VMRMediaSyncNotifications {
public:
    virtual ~VMRMediaSyncNotifications() = default;
    virtual bool mediaWillBeRemoved(VMRMedia* media)
    {
        (void)media;
        return true;
    }
    virtual void mediaHasBeenRemoved(VMRMedia* media) { (void)media; }
    virtual void mediaHasBeenAdded(VMRMedia* media, bool duringUndoRedo)
    {
        (void)media;
        (void)duringUndoRedo;
    }
};
} // namespace vmruploader
using vmruploader::VMRMediaSyncNotifications;

class VMRMediaController : public QObject,
                           public Observable,
                           public VMRMediaFactory,
                           public VMRMediaSyncSource,
                           public VMROperationFeedback,
                           public VMRCustomerInformationFeedback,
                           public MediaLifecycle,
                           public std::enable_shared_from_this<VMRMediaController> {
    Q_OBJECT
public:
    enum Scope { AllScope, PublishedScope, UnpublishedScope, MissingScope };
    enum SortOrder { SortChronologically, SortChronologicallyReversed };
    // How long changes are gathered into one save, and filter requests during a synchronisation.
    static constexpr int kSaveDelayMs = 2000;
    static constexpr int kBulkFilterDelayMs = 250;

    static QString scopeName(Scope scope);       // "All", "Published", "Unpublished", "Missing"
    static QString sortOrderName(SortOrder order); // "Sort by creation date", ...

    static std::shared_ptr<VMRMediaController> create();
    VMRMediaController();
    ~VMRMediaController() override;

    // ---- the library ----
    // Throws "MediaAlreadyExists" for a path that is in the library already.
    std::shared_ptr<VMRMedia> newMediaObject(const QString& path) override;
    std::shared_ptr<VMRMedia> newMediaObjectAndTitle(const QString& path, const QString& title);
    std::shared_ptr<VMRMedia> mediaObjectForDomainObjectByPath(const QString& path) const;
    void removeUnpublishedMediaNotMatching(const QList<std::shared_ptr<VMRMedia>>& keep);
    void addMediaToMoviesArray(const std::shared_ptr<VMRMedia>& media);
    void removeMediaFromMoviesArray(const std::shared_ptr<VMRMedia>& media);
    QList<std::shared_ptr<VMRMedia>> movies() const;
    int numberOfMediaObjects() const;
    void cancelAllOperations();
    // The queue monitor, made on first show and kept with the library.
    void showOperationQueueMonitor();
    void hideOperationQueueMonitor();
    QueueVisualizationController* queueMonitor() const { return queueMonitor_.get(); }
    void setMediaSyncDelegate(std::shared_ptr<VMRMediaSyncNotifications> delegate);

    // ---- store ----
    // Reads "savedMovies"; throws when the archive is damaged (nothing is saved over it then).
    void loadVMRMediaObjects();
    // False (nothing written) until a load succeeded, so that a library that could not be read
    // is never replaced by an empty one.
    bool saveVMRMediaObjects();
    // One save kSaveDelayMs after the last of a burst of changes; from any thread.
    void delayedDefaultsSync();
    bool loaded() const { return loaded_; }
    int savesWritten() const { return saves_; }

    // ---- what the window shows ----
    Scope scope() const { return scope_; }
    void setScope(Scope scope);
    QString searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    SortOrder sortOrder() const { return sortOrder_; }
    // Stored under "kTandrelSortOrderKey".
    void setSortOrder(SortOrder order);
    // The sort order stored by an earlier run; none stored, or one that matches no order: by
    // creation date.
    void restoreSortOrder();
    QList<std::shared_ptr<VMRMedia>> filteredMovies() const;
    // Deferred while a synchronisation merges; on the main thread.
    void filterMoviesByScopeAndSearch();
    bool performingBulkLoad() const { return performingBulkLoad_; }

    // ---- background state ----
    // True while any item of the library (shown or not) publishes, removes, renames, encodes,
    // downloads or updates metadata: quitting then would lose work.
    bool isCurrentlyDoingWork() const;
    // The highest state among the items shown.
    int maximumBackgroundOperationState() const;
    bool backgroundOperationsInProgress() const;
    QString statusDescription() const;
    QString hostingCredits() const;

    void resyncMedia();
    // The library window became active: the first time with items in the library, a
    // synchronisation runs.
    void windowDidBecomeKey();
    bool havePerformedInitialSyncUponBeingVisible() const { return initialSyncDone_; }

    // ---- the user's flows ----
    void setPrompts(std::shared_ptr<VMRLibraryPrompts> prompts) { prompts_ = std::move(prompts); }
    std::shared_ptr<VMRLibraryPrompts> prompts() const { return prompts_; }
    // The application's, or one of the controller's own.
    UndoManager& undoManager();
    void setUndoManager(UndoManager* undo) { undoManager_ = undo; }
    // Adds the files that are movies (others are skipped); those in the library already are
    // listed in one "Duplicate Media" notice.
    void addNewMediaObjects(const QStringList& paths);
    std::shared_ptr<VMRMedia> addNewMedia(const QString& path, bool refreshFilters);
    // Publish, cancel, or unpublish a live item ("Media Locked" while it is locked).
    void performNextAction(const std::shared_ptr<VMRMedia>& media);
    void unpublishMedia(const std::shared_ptr<VMRMedia>& media);
    // Removes the items from the library, asking first (unless trash is set, as with
    // Command-Delete) whether their files go to the Trash; live items are unpublished first and
    // leave the library when the server confirms. Undoable.
    void removeMedia(const QList<std::shared_ptr<VMRMedia>>& items, bool trash);
    void handleRemoveAndMoveToTrash(const std::shared_ptr<VMRMedia>& media);
    void addMediaToMoviesArrayWithRedo(const std::shared_ptr<VMRMedia>& media);
    void moveToTrash(const std::shared_ptr<VMRMedia>& media);
    // The open panel for movies (through the prompts); the chosen files go to addNewMediaObjects.
    void addMedia();

    // ---- what the window's selection allows ----
    enum SelectionAction { DownloadAction, FindAction, CopyLinkAction };
    // Download and find: every selected item allows it (none selected: no); copy link: at least
    // one selected item is published with a link.
    static bool validateSelectionAction(SelectionAction action, const QList<std::shared_ptr<VMRMedia>>& selection);
    // The links of the published items among them, joined by ", ", put on the clipboard (which is
    // cleared when there is none). Answers the text.
    QString copyLinkToClipboard(const QList<std::shared_ptr<VMRMedia>>& selection);
    // For each item, asks for its movie file; a chosen file becomes the item's file.
    void findSelectedMedia(const QList<std::shared_ptr<VMRMedia>>& selection);
    // For each item, asks for a folder and downloads the published copy into it under the
    // suggested name.
    void downloadSelectedMedia(const QList<std::shared_ptr<VMRMedia>>& selection);
    // File URLs of the items whose files exist (what the preview shows).
    static QList<QUrl> selectedMediaURLS(const QList<std::shared_ptr<VMRMedia>>& selection);

    // ---- popups over the application's window ----
    // The window the first-time prompt and the quick-edit popup attach to.
    void setApplicationWindow(QWidget* window);
    QWidget* applicationWindow() const;
    // Where the user last clicked a publishing control (global); a null point forgets it.
    static void rememberWhereMouseClickedForTandrel(const QPoint& globalPoint);
    static QPoint pointAtWhichMouseClickedForTandrel();
    // Offered once per movie path in a run, only while the application's window is active, and
    // never once the user ticked "dontShowFirsTimePublishingNotification". view (may be null)
    // anchors it when no click point is remembered.
    void doFirstTimePromptAboutUploading(const std::shared_ptr<VMRMedia>& media, QWidget* view);
    // Stops the tips; closes the prompt once it has been up for more than a second; forgets the
    // click point.
    void hideFirstTimeWindow();
    // The prompt's close button.
    void closeFirstTimeWindow();
    HideyWindowThing* firstPromptWindow() const;
    QDateTime firstPromptWindowShowAt() const { return firstPromptWindowShowAt_; }
    // The clock the prompt's time on screen is measured by; the wall clock unless replaced (a
    // null function restores it).
    void setClock(std::function<QDateTime()> now);
    TipRotation& tipRotation();
    // Title and description of the item in a popup; Return in the title goes to the description,
    // Return there or Escape closes it.
    void showQuickEditWindow(const std::shared_ptr<VMRMedia>& media);
    void quickEditDoneEditingField(QObject* sender);
    HideyWindowThing* quickEditWindow() const;
    QLineEdit* quickEditTitleField() const;
    QLineEdit* quickEditDescriptionField() const;
    QProgressBar* quickEditProgressIndicator() const;
    // The hosting information page on the maker's web site ("vmrMakerWebSite").
    static QUrl learnMoreURL();
    // The account's page of published movies on the media server (empty without a server or a
    // publishing name), and the account server's page to buy hosting credit.
    static QUrl webIndexURL(const QString& publishingName);
    static QUrl hostingCreditURL();
    // Open them in the browser; the web index asks for the account first when it is incomplete.
    void viewWebIndex();
    void getHostingCredit();
    void learnMore();
    // Makes the item the window's only selection.
    void selectMediaObject(const std::shared_ptr<VMRMedia>& media);

    // The error popup for a text of the given width: 200 to 400 wide, one line per 320 points.
    static QSizeF errorPopupSize(double textWidth, double lineHeight);

    // ---- VMRMediaSyncSource ----
    QList<std::shared_ptr<VMRMedia>> mediaArrayForSync() override { return movies(); }
    void synchronizationStarting() override;
    void synchronizationCompleted() override;

    // ---- feedback of the shared operations (any thread) ----
    void provideUserFeedback(const QString& status) override;
    void operationFailedWithError(VMROperation* operation, const VMRError& error) override;
    void operationSucceeded() override;
    void customerHasHostingCredits(const QString& credit) override;
    void mediaRemovedFromServer(VMRMediaTasks* media) override;
    void uploadCompleted(VMRMediaTasks*) override {}

    QVariant valueForKey(const QString& key) const override;

signals:
    // The filtered list changed (main thread).
    void filteredMoviesChanged();
    // The window is to select just this item.
    void mediaSelectionRequested(std::shared_ptr<VMRMedia> media);

private:
    void filterOnMain();
    void setStatusText(const QString& text);
    void observe(const std::shared_ptr<VMRMedia>& media);
    void announce(const QString& key);
    void notice(const QString& title, const QString& text);

    mutable std::recursive_mutex moviesLock_;
    QList<std::shared_ptr<VMRMedia>> movies_, filteredMovies_;
    QHash<const VMRMedia*, QList<Observable::ObserverId>> observers_;
    std::shared_ptr<VMRMediaSyncNotifications> syncDelegate_;
    QTimer saveTimer_, filterTimer_;
    std::atomic<bool> loaded_{false};
    std::atomic<int> saves_{0};
    std::atomic<bool> performingBulkLoad_{false};
    bool initialSyncDone_ = false;
    Scope scope_ = AllScope;
    SortOrder sortOrder_ = SortChronologically;
    QString searchText_;
    mutable std::mutex textLock_;
    QString statusText_, hostingCredits_;
    std::shared_ptr<VMRLibraryPrompts> prompts_;
    UndoManager* undoManager_ = nullptr;
    std::unique_ptr<UndoManager> ownUndoManager_;
    std::unique_ptr<QueueVisualizationController> queueMonitor_;
    void closeQuickEdit();
    QPointer<QWidget> applicationWindow_;
    QPointer<HideyWindowThing> firstPromptWindow_, quickEditWindow_;
    QDateTime firstPromptWindowShowAt_;
    std::function<QDateTime()> now_;
    QDateTime now() const { return now_ ? now_() : QDateTime::currentDateTime(); }
    QStringList mediaThatsBeenShown_;
    std::unique_ptr<TipRotation> tipRotation_;
    QPointer<QLineEdit> quickEditTitleField_, quickEditDescriptionField_;
    QPointer<QProgressBar> quickEditProgressIndicator_;
    std::shared_ptr<VMRMedia> quickEditMedia_;
    Observable::ObserverId quickEditObserver_ = 0;
};
