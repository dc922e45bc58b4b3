/*
 * Sends the activity call to the screen saver, either on the calling thread or through one shared
 * worker. Later requests only raise a counter under a mutex; the worker makes one call per count
 * and lowers it afterwards.
 */
#include "UserActivity.h"

#include "BusTypes.h"
#include "Threads.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <condition_variable>
#include <mutex>

namespace {

// The thread that talks to the bus for the real-time threads. It is started on the first
// request and joined when the process ends.
class ActivityThread {
public:
    static ActivityThread& shared()
    {
        static ActivityThread thread;
        return thread;
    }
    ~ActivityThread()
    {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so the worker cannot miss it between testing its condition and
            // going to sleep.
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void request()
    {
        {
            std::lock_guard lock(mutex_);
            ++pending_;
            // Tested under the mutex, so two simultaneous first requests start one thread.
            if (!thread_.joinable())
                thread_ = NamedThread(QStringLiteral("User activity"), [this] { run(); });
        }
        wake_.notify_all();
    }
    uint64_t pending()
    {
        std::lock_guard lock(mutex_);
        return pending_;
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_ > 0 || quit_; });
            // Quitting comes before the remaining requests, which are then dropped.
            if (quit_)
                return;
            // The bus call can block, so the lock is released to let request and pending go on
            // meanwhile.
            lock.unlock();
            UserActivity::simulateUserActivity();
            lock.lock();
            // Lowered after the call, so a request being carried out still counts as pending.
            --pending_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    uint64_t pending_ = 0;
    bool quit_ = false;
    NamedThread thread_;
};

} // namespace

bool UserActivity::simulateUserActivity()
{
    BusTypes::registerBeforeFirstConnection();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // A failed query reads as false, the same as no owner.
    if (!bus.interface()->isServiceRegistered(kService).value())
        return false;
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("SimulateUserActivity"));
    return bus.send(call);
}

void UserActivity::simulateUserActivityLater() { ActivityThread::shared().request(); }

uint64_t UserActivity::laterRequestsPending() { return ActivityThread::shared().pending(); }
