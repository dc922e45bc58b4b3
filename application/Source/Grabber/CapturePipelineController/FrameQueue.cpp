/*
 * Frames occupy count_ slots from head_ onwards, wrapping at the ring's end; pushing fills the
 * slot after them and taking advances head_.
 */
#include "FrameQueue.h"

#include "RawFrame.h"

void FrameQueue::push(std::shared_ptr<RawFrame> frame)
{
    // Growing unwraps the ring: with four slots and head_ 3, slots 3, 0, 1, 2 become 0 to 3, so
    // order survives.
    if (count_ == ring_.size()) {
        std::vector<std::shared_ptr<RawFrame>> bigger(ring_.size() * 2);
        for (size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_ = std::move(bigger);
        head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(frame);
    ++count_;
}

const std::shared_ptr<RawFrame>& FrameQueue::oldest() const
{
    static const std::shared_ptr<RawFrame> none;
    return count_ ? ring_[head_] : none;
}

std::shared_ptr<RawFrame> FrameQueue::takeOldest()
{
    if (!count_)
        return nullptr;
    std::shared_ptr<RawFrame> frame = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return frame;
}

void FrameQueue::clear()
{
    for (auto& f : ring_)
        f.reset();
    head_ = 0;
    count_ = 0;
}
