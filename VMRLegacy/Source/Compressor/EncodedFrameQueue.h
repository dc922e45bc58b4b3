#pragma once
// What both video frame writers do the same way: the queue of encoded frames between the
// encoder's output and the writer thread, the backlog check that tells of a slow disk, and the
// writer thread's rounds. Each writer keeps its own rules for durations, failures and stopping.
//
// Threads: every call of the queue on any thread (one lock inside, never held while a frame is
// written); runRounds on the writer thread.

#include "ImageCompression.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class EncodedFrameQueue {
public:
    EncodedFrameQueue();

    // Appends the frame (null is ignored). True when the backlog check of this push (made at
    // most once per backlog interval) finds more than maxFrameRate frames waiting and more than
    // at the check before: the writer then posts that the disk is slow.
    bool push(const icm::EncodedFrameRef& frame);
    // The oldest frame; null when none waits.
    icm::EncodedFrameRef takeOldest();
    // The oldest frame while a later one waits, with the time until that one's decode time as
    // its duration; null when fewer than two wait.
    icm::EncodedFrameRef takeOldestBeforeNext(int64_t& duration);
    int size() const;
    // Empties the queue; answers how many frames it held.
    int clear();
    // Empties the queue and starts the backlog checks over from now.
    void restart();
    // More frames wait than maxFrameRate.
    bool largeNumberOfFramesWaiting() const;

    float maxFrameRate() const;
    void setMaxFrameRate(float rate);
    QDateTime lastBufferCheckTime() const;
    void setLastBufferCheckTime(const QDateTime& time);
    double backlogCheckInterval() const;
    void setBacklogCheckInterval(double seconds);

    // The writer thread's loop: while flushing, or while more than `keep` frames wait, it waits
    // pollMs() and lets round() write what it can. A round that throws is handed to failed()
    // with the error's description, and the next round follows.
    void runRounds(const std::atomic<bool>& flushing, int keep, const std::function<int()>& pollMs,
                   const std::function<void()>& round, const std::function<void(const QString&)>& failed) const;

private:
    mutable std::mutex mutex_;
    std::deque<icm::EncodedFrameRef> frames_;
    QDateTime lastBufferCheckTime_;
    int previousOutstandingFrameCount_ = 0;
    float maxFrameRate_ = 60.0f;
    double backlogCheckInterval_ = 1.0; // seconds
};
