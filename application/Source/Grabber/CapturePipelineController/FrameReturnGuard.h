#pragma once
// Gives a frame back to its pool when a stage's work on it ends by an exception, so that the
// pool cannot drain and stall a recording. The stage releases the guard once it has handed the
// frame on (queued it, or returned it itself).
//
//   FrameReturnGuard guard(controller, frame);
//   ... work that may raise ...
//   queue(guard.release());

#include <memory>

class RawFrame;

template <class Pool>
class FrameReturnGuard {
public:
    FrameReturnGuard(Pool& pool, std::shared_ptr<RawFrame> frame) : pool_(pool), frame_(std::move(frame)) {}
    ~FrameReturnGuard()
    {
        if (frame_) {
            try {
                pool_.returnFrameToIdlePile(frame_);
            } catch (...) {
                // The frame is dropped instead; a destructor must not raise.
            }
        }
    }
    FrameReturnGuard(const FrameReturnGuard&) = delete;
    FrameReturnGuard& operator=(const FrameReturnGuard&) = delete;

    const std::shared_ptr<RawFrame>& frame() const { return frame_; }
    // The frame was handed on; nothing is returned at the end of the scope.
    std::shared_ptr<RawFrame> release() { return std::move(frame_); }

private:
    Pool& pool_;
    std::shared_ptr<RawFrame> frame_;
};
