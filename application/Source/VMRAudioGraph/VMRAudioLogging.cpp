/*
 * Keeps one process-wide flag in step with the visibility notices of the statistics window.
 * Setting the flag by hand also registers the listener, so later notices can override that value.
 */
#include "VMRAudioLogging.h"

#include "Log.h"
#include "NotificationCenter.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<bool> collecting{false};
std::once_flag registered;
} // namespace

void VMRAudioLogging::initialize()
{
    std::call_once(registered, [] {
        NotificationCenter::defaultCenter().addObserver(kSoundStatisticsVisibilityChanged, nullptr, [](const Notification& n) {
            // A notice without "isVisible" reads as hidden.
            setCollectStatistics(n.userInfo.value(QStringLiteral("isVisible")).toBool());
        });
    });
}

bool VMRAudioLogging::collectStatistics()
{
    // Relaxed order is enough, as the flag guards no other data.
    return collecting.load(std::memory_order_relaxed);
}

void VMRAudioLogging::setCollectStatistics(bool collect)
{
    initialize();
    VMR_LOG_VERBOSE(Application, "Sound statistics being collected: %@", collect ? "YES" : "NO");
    collecting.store(collect, std::memory_order_relaxed);
}
