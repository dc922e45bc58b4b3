#pragma once
// A first-in first-out queue of frames on a ring that is sized up front, so that queueing a
// frame allocates nothing until the ring is full (it then doubles). Not thread-safe: the
// pipeline guards each queue with its own lock.

#include <cstddef>
#include <memory>
#include <vector>

class RawFrame;

class FrameQueue {
public:
    explicit FrameQueue(size_t capacity) : ring_(capacity ? capacity : 1) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void push(std::shared_ptr<RawFrame> frame);
    // The frame that waited longest, or null.
    const std::shared_ptr<RawFrame>& oldest() const;
    std::shared_ptr<RawFrame> takeOldest();
    void clear();

private:
    std::vector<std::shared_ptr<RawFrame>> ring_;
    size_t head_ = 0; // index of the oldest frame
    size_t count_ = 0;
};
