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

void VMRTimer::fireTimerCallback()
{
    if (!running())
        return;
    VMRTimerDelegate* target = delegate();
    if (!target)
        return;
    inCallback_.store(true);
    struct Left {
        std::atomic<bool>& flag;
        ~Left() { flag.store(false); }
    } left{inCallback_};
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
    char* name = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    QString result = QString::fromUtf8(status == 0 && name ? name : typeid(*this).name());
    std::free(name);
    return result;
}

QString VMRTimer::description() const
{
    return stringWithFormat("<%@: %p>", className(), static_cast<const void*>(this));
}
