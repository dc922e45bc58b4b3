/*
 * Holds at most one QTimer and tells observers of each start and stop. Both calls delete the old
 * timer first, so starting twice still leaves one tick.
 */
#include "VMRNSTimer.h"

#include <QTimer>

namespace {
const QString kIsMonitoring = QStringLiteral("isMonitoring");
constexpr int kTickMs = 1000;
} // namespace

VMRNSTimer::VMRNSTimer() = default;

VMRNSTimer::~VMRNSTimer() { delete timer_; }

void VMRNSTimer::stopMonitorTimer()
{
    const bool was = isMonitoring();
    delete timer_;
    timer_ = nullptr;
    monitoring_ = false;
    didChangeValueForKey(kIsMonitoring, was, false);
}

void VMRNSTimer::startMonitorTimer()
{
    const bool was = isMonitoring();
    delete timer_;
    timer_ = new QTimer();
    timer_->setInterval(kTickMs);
    QTimer* t = timer_;
    // The timer is also the connection's context object, so deleting it ends the connection and
    // this object gets no later ticks.
    QObject::connect(t, &QTimer::timeout, t, [this, t] { vmrNSTimerFired(t); });
    timer_->start();
    monitoring_ = true;
    didChangeValueForKey(kIsMonitoring, was, true);
}

void VMRNSTimer::vmrNSTimerFired(QTimer*) {}

QVariant VMRNSTimer::valueForKey(const QString& key) const
{
    return key == kIsMonitoring ? QVariant(isMonitoring()) : Observable::valueForKey(key);
}
