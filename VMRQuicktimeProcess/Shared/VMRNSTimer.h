#pragma once
// A one-second repeating tick on the run loop of the thread that starts it; subclasses do their
// periodic work in vmrNSTimerFired(). Observers of "isMonitoring" hear when it starts or stops.
//
// Threads: start, stop and the ticks belong to the thread that started the timer (its event
// loop must run); isMonitoring() may be read from any thread.

#include "Observable.h"

#include <QObject>

#include <atomic>

class QTimer;

class VMRNSTimer : public QObject, public Observable {
    Q_OBJECT
public:
    VMRNSTimer();
    ~VMRNSTimer() override;

    void stopMonitorTimer();
    void startMonitorTimer();
    virtual void vmrNSTimerFired(QTimer* timer);
    bool isMonitoring() const { return monitoring_.load(); }
    QVariant valueForKey(const QString& key) const override;

private:
    QTimer* timer_ = nullptr;
    std::atomic<bool> monitoring_{false};
};
