/*
 * Runs checkpoint rounds from a QTimer and closes each one by counting reports.
 * startCheckpointTimer() starts either the preroll polling, whose last tick calls it again without
 * preroll, or the checkpoint timer. Its tick, checkpointTimerFired(), opens a round, sums the
 * reports the items announce and then asks them to checkpoint; mediaFinishedCheckpointing() counts
 * the answers, and the last one leads to completeRound(). The state shared between threads sits
 * behind one non-recursive mutex, so the methods copy what they need under it and call items and
 * delegate after letting it go.
 */
#include "MediaCheckpointer.h"

#include "Log.h"
#include "VMRException.h"

#include <QTimer>
#include <QThread>

MediaCheckpointer::MediaCheckpointer() = default;

MediaCheckpointer::~MediaCheckpointer()
{
    // Participants must not keep a pointer to a checkpointer that is gone.
    stopCheckpointTimer();
    std::lock_guard l(lock_);
    items_.clear();
}

// ---- Items, delegate, state

void MediaCheckpointer::addMediaForCheckpointing(const std::shared_ptr<MediaCheckpointOperations>& item)
{
    if (!item)
        throw VMRException(QStringLiteral("MediaCheckpointer"), QStringLiteral("Cannot add a nil media to the checkpointer"));
    int count = 0;
    {
        std::lock_guard l(lock_);
        // Compares the pointers, not the contents. An item added while the timer runs is not told
        // of the checkpointer here; the next round's tick does that.
        if (items_.contains(item))
            return;
        items_.append(item);
        count = int(items_.size());
    }
    VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Added %@ as a media to checkpoint. Have %d to checkpoint.",
                      item->description(), count);
}

QList<std::shared_ptr<MediaCheckpointOperations>> MediaCheckpointer::checkpointableItems() const
{
    return snapshot();
}

// The copy lets callers loop over the items without the lock, so an item may call back into this
// object without a deadlock. Its shared pointers also keep the items alive during the loop.
MediaCheckpointer::Items MediaCheckpointer::snapshot() const
{
    std::lock_guard l(lock_);
    return items_;
}

std::shared_ptr<MediaCheckpointerDelegate> MediaCheckpointer::delegate() const
{
    std::lock_guard l(lock_);
    return delegate_;
}

void MediaCheckpointer::setNotificationDelegate(const std::shared_ptr<MediaCheckpointerDelegate>& delegate)
{
    // Dropping the last reference runs the delegate's destructor, which would deadlock if it
    // called back in here with the lock held.
    std::shared_ptr<MediaCheckpointerDelegate> old;
    {
        std::lock_guard l(lock_);
        old = std::exchange(delegate_, delegate);
    }
    // The old one is released outside the lock.
}

void MediaCheckpointer::setShouldPreroll(bool preroll)
{
    {
        std::lock_guard l(lock_);
        shouldPreroll_ = preroll;
        // Wanting preroll reopens the phase and makes shouldAddMediaFrames() answer false until
        // prerollTimerFired() finds every item ready; not wanting it counts as complete.
        prerollComplete_ = !preroll;
    }
    tellItemsAboutPreroll(snapshot());
}

bool MediaCheckpointer::shouldPreroll() const
{
    std::lock_guard l(lock_);
    return shouldPreroll_;
}

bool MediaCheckpointer::prerollComplete() const
{
    std::lock_guard l(lock_);
    return prerollComplete_;
}

bool MediaCheckpointer::shouldAddMediaFrames() const
{
    std::lock_guard l(lock_);
    return shouldPreroll_ ? prerollComplete_ : true;
}

void MediaCheckpointer::tellItemsAboutPreroll(const Items& items)
{
    if (!shouldPreroll())
        return;
    for (const auto& item : items)
        item->prerollRequired();
}

double MediaCheckpointer::checkpointTimerInterval() const
{
    std::lock_guard l(lock_);
    return checkpointTimerInterval_;
}

void MediaCheckpointer::setRoundTimeout(double seconds)
{
    std::lock_guard l(lock_);
    roundTimeout_ = seconds;
}

double MediaCheckpointer::roundTimeout() const
{
    std::lock_guard l(lock_);
    // Zero or a negative setting means the default, which follows the interval: with checkpoints
    // every 10 s a round may take 30 s.
    return roundTimeout_ > 0 ? roundTimeout_ : kRoundTimeoutIntervals * checkpointTimerInterval_;
}

bool MediaCheckpointer::checkpointInProgress() const
{
    std::lock_guard l(lock_);
    return checkpointInProgress_;
}

bool MediaCheckpointer::mediaChangedDuringLastCheckpoint() const
{
    std::lock_guard l(lock_);
    return mediaChangedDuringLastCheckpoint_;
}

int MediaCheckpointer::numberOfItemsParticipating() const
{
    std::lock_guard l(lock_);
    return numberOfItemsParticipating_;
}

int MediaCheckpointer::numberOfItemsThatHaveCompleted() const
{
    std::lock_guard l(lock_);
    return numberOfItemsThatHaveCompleted_;
}

// ---- Timers

void MediaCheckpointer::startTimer(QTimer*& slot, double seconds, void (MediaCheckpointer::*tick)())
{
    auto* timer = new QTimer; // lives on the calling thread, whose event loop fires it
    timer->setTimerType(Qt::PreciseTimer);
    // Rounds to whole milliseconds, so 1/3 s becomes 333. The floor of 1 matters for tiny
    // intervals: 0.0001 s would round to 0, and a zero QTimer fires on every pass of the event
    // loop.
    timer->setInterval(std::max(1, int(seconds * 1000.0 + 0.5)));
    QObject::connect(timer, &QTimer::timeout, timer, [this, tick] { (this->*tick)(); });
    slot = timer;
    timer->start();
}

void MediaCheckpointer::stopTimers()
{
    QTimer* timers[2];
    {
        std::lock_guard l(lock_);
        // Taking the pointers out under the lock gives each timer to one caller only, so it is not
        // deleted twice, and checkpointAtOnce() finds no timer to post to from here on.
        timers[0] = std::exchange(checkpointTimer_, nullptr);
        timers[1] = std::exchange(prerollingTimer_, nullptr);
        atOnceWanted_ = false; // its posted tick goes with the timer
    }
    for (QTimer* t : timers) {
        if (!t)
            continue;
        // No tick after this; the timer itself goes when its thread next runs its loop (it may
        // be the one firing right now).
        QObject::disconnect(t, nullptr, nullptr, nullptr);
        if (t->thread() == QThread::currentThread())
            t->stop();
        else
            QMetaObject::invokeMethod(t, &QTimer::stop, Qt::QueuedConnection);
        t->deleteLater();
    }
}

void MediaCheckpointer::startCheckpointTimer(double interval, const std::shared_ptr<MediaCheckpointerDelegate>& delegate)
{
    // Checked before anything is touched, so a bad interval leaves running timers, the delegate
    // and the stored interval as they were.
    if (interval <= 0)
        throw VMRException(QStringLiteral("MediaCheckpointing"),
                           stringWithFormat("Cannot set a checkpoint interval <= 0. You specified %lf", interval));
    {
        std::lock_guard l(lock_);
        checkpointTimerInterval_ = interval;
    }
    // Has to come before the delegate is set and the items are told, because stopping clears the
    // delegate and sends releaseCheckpointer to every item.
    stopCheckpointTimer();
    setNotificationDelegate(delegate);
    const Items items = snapshot();
    for (const auto& item : items)
        item->acceptCheckpointer(this);
    if (shouldPreroll()) {
        {
            std::lock_guard l(lock_);
            prerollComplete_ = false;
        }
        tellItemsAboutPreroll(items);
        // The timer goes into a local first, so that the lock is held only to publish the pointer.
        // No tick can slip in between, as ticks need this thread's event loop to run.
        QTimer* t = nullptr;
        startTimer(t, kPrerollInterval, &MediaCheckpointer::prerollTimerFired);
        std::lock_guard l(lock_);
        prerollingTimer_ = t;
    } else {
        QTimer* t = nullptr;
        startTimer(t, interval, &MediaCheckpointer::checkpointTimerFired);
        std::lock_guard l(lock_);
        checkpointTimer_ = t;
    }
}

void MediaCheckpointer::stopCheckpointTimer()
{
    stopTimers();
    for (const auto& item : snapshot())
        item->releaseCheckpointer();
    setNotificationDelegate(nullptr);
}

// ---- Preroll

void MediaCheckpointer::prerollTimerFired()
{
    std::shared_ptr<MediaCheckpointOperations> notReady;
    const Items items = snapshot();
    // Every item is asked on each poll, even after one has said no; the log names the last one
    // that was not ready.
    for (const auto& item : items)
        if (!item->prerollingCompleted(this))
            notReady = item;
    if (notReady) {
        VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Performing preroll check ... %@ isn't ready.", notReady->description());
        return;
    }
    double interval = 0;
    {
        std::lock_guard l(lock_);
        // Must be cleared before startCheckpointTimer() is called below, which would otherwise
        // start another preroll. It stays cleared, so a later start prerolls only after a new
        // setShouldPreroll(true).
        shouldPreroll_ = false;
        prerollComplete_ = true;
        interval = checkpointTimerInterval_;
    }
    // Held in a local because the restart below drops the stored delegate before setting it again.
    const std::shared_ptr<MediaCheckpointerDelegate> d = delegate();
    if (d)
        d->prerollingCompleted();
    for (const auto& item : items)
        item->prerollCompleted();
    // Preroll is no longer wanted, so this stops the preroll polling and starts the checkpoints.
    startCheckpointTimer(interval, d);
}

// ---- Rounds

void MediaCheckpointer::postTick()
{
    // The timer's own signal, emitted on its thread: a timer stopped since has been
    // disconnected, and one deleted takes the posted call with it.
    QMetaObject::invokeMethod(checkpointTimer_, "timeout", Qt::QueuedConnection);
}

// Requests merge into one flag. With round 4 finished, two quick calls post a single tick, which
// runs round 5 and clears the flag. During round 4 nothing is posted; the flag alone is set, and
// completeRound() posts the tick.
void MediaCheckpointer::checkpointAtOnce()
{
    long round = 0;
    {
        std::lock_guard l(lock_);
        if (!checkpointTimer_)
            return;
        if (!atOnceWanted_ && !checkpointInProgress_)
            postTick();
        atOnceWanted_ = true;
        round = round_ + 1;
    }
    VMR_LOG_INFO(Legacy, "Checkpoint round %ld is wanted at once", round);
}

void MediaCheckpointer::checkpointTimerFired()
{
    {
        std::unique_lock l(lock_);
        // The time limit is looked at only when a tick comes, so an overdue round is given up at
        // the first tick past the limit, not at the limit itself. Until then ticks are skipped and
        // rounds do not overlap.
        if (checkpointInProgress_) {
            const double timeout = roundTimeout_ > 0 ? roundTimeout_ : kRoundTimeoutIntervals * checkpointTimerInterval_;
            if (roundClock_.isValid() && double(roundClock_.elapsed()) < timeout * 1000.0) {
                l.unlock();
                VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Not checkpointing, a checkpoint is already in progress");
                return;
            }
            // Give the round up: what was reported still gets its header.
            const int received = numberOfItemsThatHaveCompleted_, expected = numberOfItemsParticipating_;
            const QString announced = announced_;
            // Closes the count before the lock is released, so a late report is ignored and cannot
            // complete this round a second time.
            countsFixed_ = false;
            const bool changed = mediaChangedDuringLastCheckpoint_;
            const long round = round_;
            l.unlock();
            VMR_LOG_ERROR(Legacy, "Checkpoint round %ld timed out after %.1f s with %d of %d reports (announced: %@)",
                          round, timeout, received, expected, announced);
            completeRound(changed);
        }
    }

    Items items;
    {
        std::lock_guard l(lock_);
        // The whole round state is reset under one lock. With countsFixed_ false, reports that
        // arrive before the new total is known are turned away rather than counted.
        checkpointInProgress_ = true;
        mediaChangedDuringLastCheckpoint_ = false;
        numberOfItemsThatHaveCompleted_ = 0;
        numberOfItemsParticipating_ = 0;
        countsFixed_ = false;
        announced_.clear();
        ++round_;
        atOnceWanted_ = false; // this round covers it
        roundClock_.start();
        items = items_;
    }
    // Repeated every round so that items registered since the timer started also learn where to
    // report.
    for (const auto& item : items)
        item->acceptCheckpointer(this);
    // With no items the round ends without completeRound(), so the delegate hears nothing.
    if (items.isEmpty()) {
        VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Not checkpointing, there are no media items to checkpoint");
        std::lock_guard l(lock_);
        checkpointInProgress_ = false;
        return;
    }
    // The expected reports are fixed before anyone is asked, since reports may come at once.
    QStringList announced;
    // Items that announce 2, 0 and 1 reports give a total of 3, and the round then ends on the
    // third report, whoever sends it. A count of zero or less adds nothing.
    int total = 0;
    for (const auto& item : items) {
        const int n = item->checkpointStarting();
        if (n > 0) {
            announced << stringWithFormat("%@ %d", item->description(), n);
            total += n;
        }
    }
    {
        std::lock_guard l(lock_);
        numberOfItemsParticipating_ = total;
        announced_ = announced.join(QStringLiteral(", "));
        // Opens the count. This has to happen before checkpointYourMediaPlease() is sent, since an
        // item may report from within that call.
        countsFixed_ = total > 0;
    }
    // No report will come to end the round, so it is completed here; unlike with an empty list,
    // the delegate is told, with no change.
    if (total == 0) {
        completeRound(false);
        return;
    }
    // Items that announced 0 are asked as well and have to cope with the call.
    for (const auto& item : items)
        item->checkpointYourMediaPlease();
}

void MediaCheckpointer::mediaFinishedCheckpointing(MediaCheckpointOperations* item, bool mediaWasChanged)
{
    bool accepted = false, complete = false, changed = false;
    {
        std::lock_guard l(lock_);
        // The count and the test for the last report share one lock, so of several writer threads
        // reporting together exactly one sees the round complete.
        if (countsFixed_ && numberOfItemsThatHaveCompleted_ < numberOfItemsParticipating_) {
            accepted = true;
            ++numberOfItemsThatHaveCompleted_;
            mediaChangedDuringLastCheckpoint_ = mediaChangedDuringLastCheckpoint_ || mediaWasChanged;
            complete = numberOfItemsThatHaveCompleted_ == numberOfItemsParticipating_;
            changed = mediaChangedDuringLastCheckpoint_;
            // Closes the count at once, so a surplus report is refused while completeRound() is
            // still running.
            if (complete)
                countsFixed_ = false;
        }
    }
    if (!accepted) {
        VMR_LOG_WARN(Legacy, "Ignoring a checkpoint report of %@: no round is waiting for one",
                     item ? item->description() : QStringLiteral("(null)"));
        return;
    }
    if (complete)
        completeRound(changed);
}

// The delegate comes first, so items hear checkpointEnded only after its work for the round is
// done. The items are read afresh: one added during the round gets checkpointEnded without having
// been asked to start.
void MediaCheckpointer::completeRound(bool changed)
{
    if (const auto d = delegate())
        d->checkpointCompleted(changed);
    for (const auto& item : snapshot())
        item->checkpointEnded();
    // The round counts as in progress until the delegate and the items have returned. Clearing the
    // flag and looking for a waiting request under the same lock means a concurrent
    // checkpointAtOnce() either leaves its flag for this check or posts its own tick.
    std::lock_guard l(lock_);
    checkpointInProgress_ = false;
    // Asked for during this round: the next one follows at once.
    if (atOnceWanted_ && checkpointTimer_)
        postTick();
}
