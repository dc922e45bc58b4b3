/*
 * Holds what timers share and passes each tick from a subclass to the delegate. The flag, interval
 * and delegate are atomics, so other threads can change them while ticks run. Letting go stops the
 * timer, stores a completion call and reports whether work remains; the end of a tick then
 * triggers that call.
 */
#include "VMRTimer.h"

#include "Log.h"
#include "VMRException.h"
#include "VMRSimpleTimer.h"

#include <cxxabi.h>
#include <cstdlib>
#include <exception>
#include <typeinfo>

std::unique_ptr<VMRTimer> VMRTimer::timerNSTimerWith(VMRTimerDelegate* delegate)
{
    return std::make_unique<VMRSimpleTimer>(delegate);
}

VMRTimer::VMRTimer(VMRTimerDelegate* delegate) : delegate_(delegate) {}

VMRTimer::~VMRTimer()
{
    // Virtual calls no longer reach a subclass here, so a subclass must end its tick source in its
    // own destructor.
    VMRTimer::cleanUp();
}

void VMRTimer::start()
{
    VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Timer %@ is being started with interval %2.2f", this, interval());
    setRunning(true);
}

void VMRTimer::stop()
{
    VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Timer %@ has been stopped", this);
    setRunning(false);
}

void VMRTimer::cleanUp()
{
    setDelegate(nullptr);
}

void VMRTimer::setInterval(float seconds)
{
    if (interval_.load() == seconds)
        return;
    VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Inteval of %2.2f being set on timer %@", seconds, this);
    interval_.store(seconds);
}

bool VMRTimer::letGo(std::function<void()> done)
{
    stop();
    {
        std::lock_guard lock(doneMutex_);
        // Stored before busy() is read, so a tick that ends in between still finds it.
        done_ = std::move(done);
    }
    return busy();
}

void VMRTimer::tellDone()
{
    std::lock_guard lock(doneMutex_);
    // Runs with doneMutex_ held, so it must not call letGo() on this timer. It stays stored, and
    // each later tellDone() runs it again.
    if (done_)
        done_();
}

void VMRTimer::fireTimerCallback()
{
    // The tick is marked before the running flag is read: whoever stops the timer and then
    // finds no tick marked knows that none will begin.
    inCallback_.store(true);
    // The destructor covers every way out, the early returns included, and clears the mark before
    // tellDone() so that inCallback() already reads false there.
    struct Left {
        VMRTimer& timer;
        ~Left()
        {
            timer.inCallback_.store(false);
            timer.tellDone();
        }
    } left{*this};
    if (!running())
        return;
    // Read once, so a cleanUp() between the test and the call cannot turn the pointer null.
    VMRTimerDelegate* target = delegate();
    if (!target)
        return;
    try {
        target->vmrTimerCallback(this);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Exception during firing of timer %@, %@", this, e.description());
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Exception during firing of timer %@, %@", this, e.what());
    } catch (...) {
        // Anything else would end the tick thread and the process with it.
        VMR_LOG_ERROR(Application, "Exception during firing of timer %@, %@", this, "unknown exception");
    }
}

QString VMRTimer::className() const
{
    int status = 0;
    // typeid sees the most derived class. The demangled name is allocated with malloc, hence the
    // free() below; on failure the raw name is used.
    char* name = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    QString result = QString::fromUtf8(status == 0 && name ? name : typeid(*this).name());
    std::free(name);
    return result;
}

QString VMRTimer::description() const
{
    return stringWithFormat("<%@: %p>", className(), static_cast<const void*>(this));
}
