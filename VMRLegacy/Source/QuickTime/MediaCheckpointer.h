#pragma once
// Drives the crash safety of a recording: every interval it asks each media writer to checkpoint
// its media into the movie, counts their reports, and tells its delegate when the round is
// complete, so that the delegate writes the movie header. Before the first round it can poll the
// participants (every 1/3 s) until all are ready to record.
//
// Threads: the timers fire on the thread that called startCheckpointTimer(), which must run a Qt
// event loop. Participants report from their own writer threads; a round completes on the thread
// of its last report (or on the timer's thread when nobody takes part or the round timed out).
// The item list, the delegate and the counters are guarded by the checkpointer's lock; no
// participant or delegate is called with it held. Stop the timers, and destroy the checkpointer,
// on the thread that started them.

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>

class MediaCheckpointer;
class QTimer;

// What every participant of the checkpoints does.
class MediaCheckpointOperations {
public:
    virtual ~MediaCheckpointOperations() = default;
    // Keep this checkpointer as the receiver of your reports (sent when the timer starts and at
    // the start of every round).
    virtual void acceptCheckpointer(MediaCheckpointer* checkpointer) = 0;
    // Drop it (sent when the timers stop).
    virtual void releaseCheckpointer() = 0;
    // How many reports you will send this round; 0: you do not take part.
    virtual int checkpointStarting() = 0;
    // Checkpoint your media now or at your next write, then report once per counted report.
    virtual void checkpointYourMediaPlease() = 0;
    // The round is over and the delegate has been told.
    virtual void checkpointEnded() = 0;

    // Preroll (optional): hold media back until prerollCompleted(); answer true once ready.
    virtual void prerollRequired() {}
    virtual bool prerollingCompleted(MediaCheckpointer* checkpointer)
    {
        (void)checkpointer;
        return true;
    }
    virtual void prerollCompleted() {}

    virtual QString description() const { return QStringLiteral("<MediaCheckpointOperations>"); }
};

class MediaCheckpointerDelegate {
public:
    virtual ~MediaCheckpointerDelegate() = default;
    // The preroll phase ended; checkpoints begin.
    virtual void prerollingCompleted() {}
    // A round is complete; mediaChanged: some participant reported changed media.
    virtual void checkpointCompleted(bool mediaChanged) { (void)mediaChanged; }
};

class MediaCheckpointer {
public:
    // Polling period of the preroll phase.
    static constexpr double kPrerollInterval = 1.0 / 3.0;
    // A round that has not had all its reports after this many intervals is given up (logged,
    // completed with what was reported) so that the next round can start.
    static constexpr double kRoundTimeoutIntervals = 3.0;

    MediaCheckpointer();
    ~MediaCheckpointer();
    MediaCheckpointer(const MediaCheckpointer&) = delete;
    MediaCheckpointer& operator=(const MediaCheckpointer&) = delete;

    // Registers a participant; one already registered is ignored. Null raises "MediaCheckpointer".
    void addMediaForCheckpointing(const std::shared_ptr<MediaCheckpointOperations>& item);
    QList<std::shared_ptr<MediaCheckpointOperations>> checkpointableItems() const;

    void setShouldPreroll(bool preroll);
    bool shouldPreroll() const;
    bool prerollComplete() const;
    // False only while a wanted preroll is not complete.
    bool shouldAddMediaFrames() const;

    // Starts the preroll polling (when wanted) or the checkpoint timer, on the calling thread's
    // event loop, after stopping any running timers. An interval <= 0 raises "MediaCheckpointing".
    void startCheckpointTimer(double interval, const std::shared_ptr<MediaCheckpointerDelegate>& delegate = {});
    // Stops both timers, sends releaseCheckpointer to every item and drops the delegate.
    void stopCheckpointTimer();
    void setNotificationDelegate(const std::shared_ptr<MediaCheckpointerDelegate>& delegate);

    // One report (any thread). The item is not looked at: a participant may have its sub-writers
    // report for it, each with its own pointer. Reports are counted against the sum that the
    // participants announced; one that comes when no round is waiting, or beyond that sum, is
    // logged and ignored.
    void mediaFinishedCheckpointing(MediaCheckpointOperations* item, bool mediaWasChanged);

    // Asks for a round as soon as one can run (any thread; a writer whose samples the disk
    // refused asks, so that a header indexes at once what it wrote before): at the next turn of
    // the timers' thread, or, while a round is under way (its participants may have checkpointed
    // already), right after that one. Nothing before the checkpoints begin or after they stop.
    void checkpointAtOnce();

    // The timers' ticks (public so that a caller can run a round at once on the timers' thread).
    void checkpointTimerFired();
    void prerollTimerFired();

    double checkpointTimerInterval() const;
    // A round's time-out, in seconds (default kRoundTimeoutIntervals x the interval).
    void setRoundTimeout(double seconds);
    double roundTimeout() const;
    bool checkpointInProgress() const;
    bool mediaChangedDuringLastCheckpoint() const;
    int numberOfItemsParticipating() const;
    int numberOfItemsThatHaveCompleted() const;

    QString description() const { return QStringLiteral("<MediaCheckpointer>"); }

private:
    using Items = QList<std::shared_ptr<MediaCheckpointOperations>>;

    Items snapshot() const;
    std::shared_ptr<MediaCheckpointerDelegate> delegate() const;
    void tellItemsAboutPreroll(const Items& items);
    void completeRound(bool changed);
    void startTimer(QTimer*& slot, double seconds, void (MediaCheckpointer::*tick)());
    // A tick of the checkpoint timer posted to its thread; the lock held, the timer running.
    void postTick();
    void stopTimers();

    mutable std::mutex lock_;
    Items items_;
    QTimer* checkpointTimer_ = nullptr;
    QTimer* prerollingTimer_ = nullptr;
    bool checkpointInProgress_ = false;
    bool atOnceWanted_ = false; // a round was asked for at once and has not begun
    bool mediaChangedDuringLastCheckpoint_ = false;
    bool shouldPreroll_ = false;
    bool prerollComplete_ = true;
    int numberOfItemsThatHaveCompleted_ = 0;
    int numberOfItemsParticipating_ = 0;
    QString announced_; // who announced how many reports this round, for the time-out's line
    bool countsFixed_ = false; // every participant has announced; reports are counted
    long round_ = 0;
    QElapsedTimer roundClock_;
    double checkpointTimerInterval_ = 0;
    double roundTimeout_ = 0; // 0: kRoundTimeoutIntervals x the interval
    std::shared_ptr<MediaCheckpointerDelegate> delegate_;
};
