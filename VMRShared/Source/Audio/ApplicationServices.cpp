/*
 * Holds the registered services object as one atomic pointer, null until setShared() stores one.
 */
#include "ApplicationServices.h"

#include <atomic>

namespace {
std::atomic<ApplicationServices*> current{nullptr};
}

ApplicationServices* ApplicationServices::shared()
{
    return current.load();
}

void ApplicationServices::setShared(ApplicationServices* services)
{
    current.store(services);
}
