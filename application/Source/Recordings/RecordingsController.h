#pragma once
// The one owner of the list of recordings shown in the recordings bar: every Recording of the
// recordings store, oldest first. It drives each recording's background work on a progress timer
// (every 1/3 s), completes a recording once its compressor has drained, answers the main window's
// questions about work in progress, performs the recordings menu's actions (open or show upload
// errors, copy links, mix down to stereo AAC) and saves the store.
//
// A stopped recording reaches the list without a call here: the capture session inserts it into
// the store and the next fetch sees it.
//
// Threads: main thread only.

#include "Observable.h"
#include "TandrelSynchronization.h"
#include "Threads.h"
#include "VMRMovie.h"

#include <QList>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CapturePipelineController;
class CapturePipelineDelegate;
class DoneBarService;
class OperationQueue;
class ProgressController;
class QWidget;
class UndoManager;
class ObjectContext;
class QTimer;
class Recording;
class RecordingTileService;

class RecordingsController : public Observable, public VMRMovieProgressDelegate, public VMRMediaSyncNotifications {
public:
    // What the controller asks of the window around it. Defaults: no bar, no tiles, the
    // clipboard, a modal question, feedback in the log only.
    struct Hooks {
        DoneBarService* doneBar = nullptr;
        std::function<RecordingTileService*(Recording*)> tileFor;
        // Puts plain text on the clipboard.
        std::function<void(const QString&)> setPasteboardString;
        // The main window's feedback line, shown for the seconds.
        std::function<void(const QString&, double seconds)> userFeedback;
        // A modal question with Continue / Cancel and a suppression check box; true for Continue,
        // *suppress tells whether the box was ticked.
        std::function<bool(const QString& message, const QString& informative, const QString& suppressionTitle, bool* suppress)>
            confirm;
        // The window the recovery progress is shown over, and the delegate of resumed pipelines.
        QWidget* mainWindow = nullptr;
        CapturePipelineDelegate* pipelineDelegate = nullptr;
        // The bridge to the hosting library (none until it has been made).
        MediaSyncBridge* uploaderClient = nullptr;
        // The undo manager of the recordings bar's window.
        UndoManager* barUndoManager = nullptr;
        // The keyboard modifiers held now (kEventFlag... of the screen layer); default: the
        // pointer's state on the X server.
        std::function<uint64_t()> keyboardModifiers;
    };

    // The resume request handed from step to step.
    struct ResumeRequest {
        QString movieFile;
        QString dbFile;
        QString bulkFile;
        QString finalFilename;
        bool existingMovieHasBeenCheckpointed = false;
    };

    // Menu item tags of the recordings menu.
    static constexpr int kShowOnWebTag = 10;
    static constexpr int kCopyLinkTag = 20;
    static constexpr int kMovieActionTag = 30;
    // Abort the work in progress: enabled while a recording compresses or uploads.
    static constexpr int kAbortWorkTag = 40;
    static constexpr int kProgressIntervalMs = 333;

    explicit RecordingsController(ObjectContext* context);
    RecordingsController(ObjectContext* context, Hooks hooks);
    ~RecordingsController() override;
    RecordingsController(const RecordingsController&) = delete;
    RecordingsController& operator=(const RecordingsController&) = delete;

    // Starts the progress timer (never stopped while the controller lives) and, 2 s later, the
    // search for recordings a crash interrupted (checkForResumableMovies).
    void awakeFromNib();
    static constexpr int kResumeSearchDelayMs = 2000;
    ObjectContext* managedObjectContext() const { return context_; }

    // ---- the list and the selection (copies: recordings may come and go while one is walked)
    QList<Recording*> copyOfArrangedObjects() const;
    QList<Recording*> copyOfSelectedObjects() const;
    void setSelectedObjects(const QList<Recording*>& selection);
    // The selected recordings, or all of them when none is selected.
    QList<Recording*> getRecordingsToMixdown() const;
    void selectLastRecording();
    void checkForTrashedRecordings() {}

    // ---- work in progress
    // True while quitting would lose work: a compression still draining, an upload, a mixdown
    // (its copy would be left half written) or a resume.
    bool workGoingOn() const;
    void pauseExistingWork();
    void resumeExistingWork();
    void abortExistingWork();
    // The newest recording that performs no work; nullptr when none.
    Recording* latestCompletedRecordingByDate() const;

    // ---- recordings menu
    bool selectionIncludesWeblinks() const;
    // Enabled state of the item of the tag; *title (when given) becomes the item's title where
    // the tag has one.
    bool validateUserInterfaceItem(int tag, QString* title = nullptr) const;
    void showOnWebOrShowErrors();
    // The links of the selected recordings (copyLinksOf with the selection).
    void copyLinkToClipboard();
    // Every link copy, from the menus and the tiles: the published links of those recordings
    // (none with an upload error) joined by ", " onto the clipboard, with feedback in the main
    // window; nothing changes when none qualifies.
    void copyLinksOf(const QList<Recording*>& recordings);
    // The main window's feedback line (default: the log).
    void setUserFeedback(std::function<void(const QString&, double seconds)> feedback);
    void mixAudioDownTo2ch();
    // Main thread, at the start: a recording whose mixed copy lies beside its movie was being
    // mixed down when the program ended; the copy is made again (RecordingsController+Mixdown.cpp).
    void redoInterruptedMixdowns();
    bool checkThatWeShouldCompressSelectedRecordingsToAAC(const QList<Recording*>& recordings);
    bool anySelectedRecordingHasOverTwoChannels(const QList<Recording*>& recordings) const;

    // One progress tick (the timer's action).
    void updateCompressionProgress();
    // Saves the recordings store; failures are logged.
    void save();
    // Part of each progress tick: a store whose save failed is saved again every few ticks.
    void saveWhatFailedToSave();
    static constexpr int kSaveRetryTicks = 9;

    QVariant valueForKey(const QString& key) const override;

    // ---- crash resume (RecordingsController+Resume.cpp)
    // Main thread: starts the search for interrupted recordings on its own thread (one search at
    // a time: asked while one runs, nothing happens). Run by awakeFromNib, and whenever
    // the user asks for it.
    void checkForResumableMovies();
    // The search thread: every resume candidate of the temporary folder that no recording owns
    // is resumed, one after another. Only the user's own private folder is searched and only
    // files the user owns are taken.
    void doCheckForResumables();
    // Waits for the search thread and every queued resume to end (quit and tests); main thread.
    void waitForResumes();
    bool recordingExistsForTemporaryFile(const QString& path);
    bool recordingExistsFor(const QString& path);
    // The recording that the take which left the temporary file made at its stop: it names the
    // movie the take was to become, and its movie was never finished. Null when there is none.
    // Call with the context locked.
    Recording* unfinishedOwnerOf(const QString& path, const Recording* except = nullptr);
    // The unfinished owners go: the recording completed from the file takes their place.
    void forgetUnfinishedOwnersOf(const QString& path, const Recording* except = nullptr);
    void resumeCompressionOf(const QString& path);
    void queueResume(const ResumeRequest& request, std::shared_ptr<VMRMovie> movie);
    // A failed resume reaches the user (main thread): the recording's own question when one was
    // made, else the class-level alert.
    void showErrorOnMainThread(Recording* recording, const QString& reason, const ResumeRequest& request,
                               std::shared_ptr<VMRMovie> movie);
    // Moves a leftover's movie to its final name (or a free one beside it) and lists it: the
    // take's own recording shows it, else a new one. Answers where it went; empty, with the
    // error, when it could not be moved.
    QString moveIntoPlaceAndList(const QString& path, const QString& finalFilename, VMRError* error);
    bool movieOperationProgress(VMRMovie* movie, float progress) override;
    void updateProgress(float progress);
    // The main window, which the recovery progress is shown over, and its controller, which hears
    // from the pipelines of resumed recordings. Set by the application once the window exists;
    // nullptrs detach them (the pipelines of resumes already running hear nothing more).
    void setMainWindow(QWidget* window, CapturePipelineDelegate* windowController);
    // The delay before a flattened movie's resume is queued (2 s; tests shorten it).
    void setBounceDelayMs(int ms) { bounceDelayMs_ = ms; }
    ProgressController* progressController() const { return progressController_.get(); }

    // ---- deletion and the hosting library (RecordingsController+Delete.cpp)
    // The user default "synchronizeRecordingsWithTandrel", read anew each time.
    bool synchronizeMedia() const;
    // The bridge announced itself: become its delegate and follow the synchronisation setting
    // (retried every 0.5 s until the bridge is set).
    void uploaderProxyInitialized();
    void setUploaderClient(MediaSyncBridge* bridge) { hooks_.uploaderClient = bridge; }
    // The history that undoes a deletion (Edit > Undo's).
    void setBarUndoManager(UndoManager* undo) { hooks_.barUndoManager = undo; }
    void checkForTandrelSyncAndSetUndoManager();
    // Registers every recording with the library and prunes what the library holds besides.
    // Called when the list changed for a reason other than the library.
    void synchronizeRecordingsWithTandrel();
    void tellTandrelRecordingAdded(Recording* recording);
    void tellTandrelToRemoveAnythingOtherThan(const QList<std::shared_ptr<HostedMediaService>>& keep);
    Recording* recordingForMediaObject(const std::shared_ptr<HostedMediaService>& media) const;
    void mediaHasBeenAdded(const std::shared_ptr<HostedMediaService>& media, bool duringUndoRedo) override;
    bool mediaWillBeRemoved(const std::shared_ptr<HostedMediaService>& media) override;
    void mediaHasBeenRemoved(const std::shared_ptr<HostedMediaService>& media) override;
    // True while the library's removal of a media item removes its recording: that change of
    // the list must not start a synchronisation.
    bool tandrelTalkingToUs() const { return tandrelTalkingToUs_; }
    // Asks the user and deletes (the recordings bar's Delete).
    void deleteRecording(Recording* recording);
    void remove(Recording* recording, bool fromViewAndPossiblyTrash);

private:
    // A finished movie that could not be put at its final name: the user is told why and where
    // it is kept.
    static void tellThatTheMovieStayedBehind(const QString& reason, const QString& keptAt);
    void bounceResumeToMainThreadWithArgs(const ResumeRequest& request);
    void kickOffResume(const ResumeRequest& request, const std::shared_ptr<VMRMovie>& movie);
    void partialRecoveryNotice(const QString& path, const QString& why);
    // A leftover whose sound tracks were written after its last header: the user is told that
    // the sound is lost from there (or wholly), beside the picture the disk stage gives back.
    void noticeOfSoundNotRecovered(const ResumeRequest& request);
    // A leftover with nothing to make a recording of: kept where it is, remembered, and the user
    // told once, with its path.
    void reportUnrecoverable(const ResumeRequest& request);
    // A leftover that holds nothing at all (an empty movie file, no disk stage): it is ours, and
    // removed; the user is told that the recording was lost.
    void removeEmptyLeftover(const ResumeRequest& request);
    // A leftover whose movie could not be settled for players (its disk full): kept as it is for
    // a later start, and the user told why and where.
    void reportNotYetRecovered(const ResumeRequest& request, const QString& why);
    // Shows a notice of the recovery (from any thread, without waiting): one at a time, each
    // after the one before was answered, never one over another. what names it in the log.
    void tellInTurn(const QString& what, std::function<void()> show);
    // The queue that resumes one recording at a time, made on first use.
    OperationQueue& resumeQueue();
    class ResumedPipelineRelay;

    ObjectContext* context_;
    Hooks hooks_;
    int ticksSinceSaveTried_ = 0;
    bool saveFailureTold_ = false;
    QList<Recording*> selection_;
    std::unique_ptr<QTimer> progressTimer_;
    std::unique_ptr<ProgressController> progressController_;
    std::unique_ptr<OperationQueue> resumeQueue_;
    NamedThread resumeThread_;
    int bounceDelayMs_ = 2000;
    std::atomic<int> bouncesPending_{0};
    std::atomic<bool> searching_{false};
    bool talkingToTandrel_ = false;
    bool tandrelTalkingToUs_ = false;
    bool synchronizing_ = false;
    quint64 syncSettingObserver_ = 0;
    quint64 listChangeObserver_ = 0;
    // Between the resumed pipelines and the window controller; the pipelines are detached from it
    // before it goes (they may outlive this controller with their recordings).
    std::shared_ptr<ResumedPipelineRelay> relay_;
    std::mutex resumedLock_;
    std::vector<std::weak_ptr<CapturePipelineController>> resumedPipelines_;
    // Expires with the controller: main-thread work queued by the resume threads then does nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // The recovery notices waiting for the one on the screen (main thread).
    std::deque<std::function<void()>> noticesInTurn_;
    bool noticeShowing_ = false;
};
