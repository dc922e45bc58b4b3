/*
 * Computes an overlay's eased opacity from the clock whenever it is asked, while a worker thread
 * sleeps until the fade's end and then calls the end notice. Both sides share one set of fields
 * under one lock. Starting or stopping a fade raises a generation number and wakes the worker,
 * which can then tell that the fade it was timing is gone.
 */
#include "CompositorFade.h"

#include "Threads.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <numbers>

CompositorFade::~CompositorFade()
{
    {
        std::lock_guard guard(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void CompositorFade::start(double seconds, std::function<void()> ended)
{
    {
        std::lock_guard guard(lock_);
        ++generation_;
        present_ = true;
        waiting_ = true;
        started_ = Clock::now();
        seconds_ = std::max(0.0, seconds);
        ended_ = std::move(ended);
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void CompositorFade::stop()
{
    {
        std::lock_guard guard(lock_);
        ++generation_;
        present_ = false;
        waiting_ = false;
        ended_ = nullptr;
    }
    wake_.notify_all();
}

bool CompositorFade::present() const
{
    std::lock_guard guard(lock_);
    return present_;
}

bool CompositorFade::running() const
{
    std::lock_guard guard(lock_);
    return present_ && waiting_;
}

float CompositorFade::currentValue() const
{
    std::lock_guard guard(lock_);
    if (!present_)
        return 0.0f;
    if (seconds_ <= 0)
        return 1.0f;
    // A 2 second fade read after 0.5 s has p = 0.25 and gives (1 - cos 45°) / 2, about 0.15;
    // halfway through it gives 0.5.
    const double p = std::clamp(std::chrono::duration<double>(Clock::now() - started_).count() / seconds_, 0.0, 1.0);
    return float((1.0 - std::cos(std::numbers::pi * p)) / 2.0);
}

void CompositorFade::run()
{
    setCurrentThreadName(QStringLiteral("Overlay fade"));
    std::unique_lock guard(lock_);
    while (!quit_) {
        if (!waiting_) {
            wake_.wait(guard);
            continue;
        }
        const uint64_t generation = generation_;
        const auto end = started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_));
        wake_.wait_until(guard, end, [&] { return quit_ || generation_ != generation; });
        if (quit_ || generation_ != generation)
            continue;
        // Cleared before the lock is released: a notice that starts the next fade sets it again,
        // and clearing it afterwards would lose that fade.
        waiting_ = false;
        std::function<void()> ended = std::move(ended_);
        ended_ = nullptr;
        guard.unlock();
        // The notice may start or stop a fade: it runs without the lock.
        if (ended)
            ended();
        guard.lock();
    }
}
