/*
 * Turns display refreshes into ticks of a VMRTimer. The display link shares ownership of a small
 * handler that points back to the timer, so the handler may outlive the timer. A mutex guards that
 * pointer: the destructor clears it first, waiting for a tick on another thread, and then
 * deregisters.
 */
#include "VMRDisplayLinkTimer.h"

#include "DisplayLink.h"

#include <mutex>

// What the display link holds: it outlives neither the timer nor a refresh in progress.
class VMRDisplayLinkTimer::Handler : public DisplayLinkHandler {
public:
    explicit Handler(VMRDisplayLinkTimer* timer) : timer_(timer) {}
    int displayLinkCallback(const VideoTimeStamp*, const VideoTimeStamp*, uint64_t, uint64_t*) override
    {
        std::lock_guard lock(mutex_);
        if (timer_)
            timer_->fireTimerCallback();
        return 0;
    }
    void detach()
    {
        std::lock_guard lock(mutex_);
        timer_ = nullptr;
    }

private:
    // Recursive, so that detach() called from within a tick on the same thread does not deadlock.
    std::recursive_mutex mutex_;
    VMRDisplayLinkTimer* timer_;
};

VMRDisplayLinkTimer::VMRDisplayLinkTimer(VMRTimerDelegate* delegate)
    : VMRTimer(delegate), handler_(std::make_shared<Handler>(this))
{
}

VMRDisplayLinkTimer::~VMRDisplayLinkTimer()
{
    handler_->detach(); // no tick is running or follows once this returns
    if (running()) {
        // defaultInstance() can raise "Prevented", and an exception must not leave a destructor.
        try {
            DisplayLink::defaultInstance()->deregisterForCallback(handler_.get());
        } catch (const std::exception&) {
        }
    }
}

void VMRDisplayLinkTimer::start()
{
    // If this raises, the base class is not started.
    DisplayLink::defaultInstance()->registerForCallback(handler_);
    VMRTimer::start();
}

void VMRDisplayLinkTimer::stop()
{
    DisplayLink::defaultInstance()->deregisterForCallback(handler_.get());
    VMRTimer::stop();
}

void VMRDisplayLinkTimer::cleanUp()
{
    if (running())
        stop();
    VMRTimer::cleanUp();
}
