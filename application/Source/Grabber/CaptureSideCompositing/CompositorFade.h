#pragma once
// The opacity fade of one overlay: an ease-in-out progress over a duration, read on demand by
// the capture thread (nothing is pushed per frame), and a thread of its own that waits for the
// end of the running fade and then calls the end notice. A fade that is stopped or replaced
// before its end calls nothing.
//
// Threads: start, stop and the queries from any thread; the end notice runs on the fade's
// thread ("Overlay fade"), which lives from the first fade until destruction and is joined then.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class CompositorFade {
public:
    using Clock = std::chrono::steady_clock;
    CompositorFade() = default;
    ~CompositorFade();
    CompositorFade(const CompositorFade&) = delete;
    CompositorFade& operator=(const CompositorFade&) = delete;

    // Starts a fade of that many seconds; `ended` runs on the fade thread when it reaches its end.
    void start(double seconds, std::function<void()> ended);
    // Drops the running fade without its end notice.
    void stop();
    // A fade is present (running, or ended and not yet dropped).
    bool present() const;
    // A fade is present and has not reached its end yet.
    bool running() const;
    // The ease-in-out value of the present fade, 0 to 1; 1 once it has ended.
    float currentValue() const;

private:
    void run();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
    bool quit_ = false;
    bool present_ = false;
    bool waiting_ = false; // the present fade has not reached its end notice yet
    uint64_t generation_ = 0;
    Clock::time_point started_;
    double seconds_ = 0;
    std::function<void()> ended_;
};
