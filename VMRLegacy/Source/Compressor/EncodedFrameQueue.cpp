/*
 * Holds encoded frames in arrival order between the threads that push them and the one that takes
 * them out. Frames enter at the back through push(), which also runs the timed backlog check, and
 * leave at the front through the two take calls. runRounds() is the consumer's loop: it holds no
 * lock while a round runs, so the round may call back into the queue although the mutex is not
 * recursive.
 */
#include "EncodedFrameQueue.h"

#include "VMRException.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

EncodedFrameQueue::EncodedFrameQueue() : lastBufferCheckTime_(QDateTime::currentDateTimeUtc()) {}

bool EncodedFrameQueue::push(const icm::EncodedFrameRef& frame)
{
    if (!frame)
        return false;
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Wall-clock time can be set back, so the distance counts in either direction; with the signed
    // difference, a clock put back by an hour would silence the check for that hour.
    if (std::fabs(double(lastBufferCheckTime_.msecsTo(now)) / 1000.0) < backlogCheckInterval_)
        return false;
    const int length = int(frames_.size());
    // Both conditions must hold: with a limit of 60, going from 65 to 70 waiting frames since the
    // last check is slow, while 80 down to 70 is a backlog being worked off.
    const bool slow = length > previousOutstandingFrameCount_ && float(length) > maxFrameRate_;
    previousOutstandingFrameCount_ = length;
    lastBufferCheckTime_ = now;
    return slow;
}

icm::EncodedFrameRef EncodedFrameQueue::takeOldest()
{
    std::lock_guard lock(mutex_);
    if (frames_.empty())
        return {};
    icm::EncodedFrameRef frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

icm::EncodedFrameRef EncodedFrameQueue::takeOldestBeforeNext(int64_t& duration)
{
    std::lock_guard lock(mutex_);
    if (frames_.size() < 2)
        return {};
    icm::EncodedFrameRef frame = std::move(frames_.front());
    frames_.pop_front();
    // Read after the pop, so front() is now the later frame: decode times 1000 and 1040 give 40.
    duration = frames_.front()->decodeTimeStamp - frame->decodeTimeStamp;
    return frame;
}

int EncodedFrameQueue::size() const
{
    std::lock_guard lock(mutex_);
    return int(frames_.size());
}

int EncodedFrameQueue::clear()
{
    std::lock_guard lock(mutex_);
    const int count = int(frames_.size());
    frames_.clear();
    return count;
}

void EncodedFrameQueue::restart()
{
    std::lock_guard lock(mutex_);
    frames_.clear();
    previousOutstandingFrameCount_ = 0;
    lastBufferCheckTime_ = QDateTime::currentDateTimeUtc();
}

bool EncodedFrameQueue::largeNumberOfFramesWaiting() const
{
    std::lock_guard lock(mutex_);
    return float(frames_.size()) > maxFrameRate_;
}

float EncodedFrameQueue::maxFrameRate() const
{
    std::lock_guard lock(mutex_);
    return maxFrameRate_;
}

void EncodedFrameQueue::setMaxFrameRate(float rate)
{
    std::lock_guard lock(mutex_);
    maxFrameRate_ = rate;
}

QDateTime EncodedFrameQueue::lastBufferCheckTime() const
{
    std::lock_guard lock(mutex_);
    return lastBufferCheckTime_;
}

void EncodedFrameQueue::setLastBufferCheckTime(const QDateTime& time)
{
    std::lock_guard lock(mutex_);
    lastBufferCheckTime_ = time;
}

double EncodedFrameQueue::backlogCheckInterval() const
{
    std::lock_guard lock(mutex_);
    return backlogCheckInterval_;
}

void EncodedFrameQueue::setBacklogCheckInterval(double seconds)
{
    std::lock_guard lock(mutex_);
    backlogCheckInterval_ = seconds;
}

void EncodedFrameQueue::runRounds(const std::atomic<bool>& flushing, int keep, const std::function<int()>& pollMs,
                                  const std::function<void()>& round,
                                  const std::function<void(const QString&)>& failed) const
{
    // Turning flushing off does not end the loop while more than keep frames wait, so the rounds
    // have to take frames out for it to finish.
    while (flushing.load() || size() > keep) {
        try {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, pollMs())));
            round();
        } catch (const VMRException& e) {
            failed(e.description());
        } catch (const std::exception& e) {
            failed(QString::fromUtf8(e.what()));
        }
    }
}
