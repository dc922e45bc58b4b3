#pragma once
// The durations of the frames handed to an encoder, kept by presentation time until the encoder
// gives each frame back: encoders reorder frames and do not carry durations through. Fixed
// capacity, no allocation per frame. One thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>

namespace codec {

template <size_t Slots>
class FrameTimings {
public:
    // False when `Slots` frames are already waiting.
    bool remember(int64_t pts, int64_t duration)
    {
        if (count_ == Slots)
            return false;
        slots_[(head_ + count_) % Slots] = {pts, duration};
        ++count_;
        return true;
    }

    // The duration of the frame with that presentation time, which stops waiting; 0 when none is.
    int64_t take(int64_t pts)
    {
        for (size_t i = 0; i < count_; ++i) {
            Slot& s = slots_[(head_ + i) % Slots];
            if (s.pts == pts && s.duration >= 0) {
                const int64_t d = s.duration;
                s.duration = -1;
                while (count_ > 0 && slots_[head_].duration < 0) {
                    head_ = (head_ + 1) % Slots;
                    --count_;
                }
                return d;
            }
        }
        return 0;
    }

    void clear() { head_ = count_ = 0; }

private:
    struct Slot {
        int64_t pts = 0;
        int64_t duration = -1;
    };
    std::array<Slot, Slots> slots_{};
    size_t head_ = 0, count_ = 0;
};

} // namespace codec
