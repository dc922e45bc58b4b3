#pragma once
// Small helpers shared by the tests.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>

namespace testsupport {

// Runs the main thread's event loop until pred() holds or the time is up; answers pred().
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop for the given time.
inline void spin(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Holds a lock on a thread of its own from construction until release() (or destruction): what
// another thread does while the lock is taken elsewhere.
template <class Lockable>
class LockHeldElsewhere {
public:
    explicit LockHeldElsewhere(Lockable& lock)
    {
        std::future<void> held = held_.get_future();
        thread_ = std::thread([this, &lock, release = release_.get_future()] {
            std::lock_guard guard(lock);
            held_.set_value();
            release.wait();
        });
        held.wait();
    }
    ~LockHeldElsewhere() { release(); }
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;
    void release()
    {
        if (!thread_.joinable())
            return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> held_, release_;
    std::thread thread_;
};

// Folder of the test's data files (tests/data beside the test sources) and of the built programs
// (the folder of the running test program).
#ifdef GLIMTRA_TEST_DATA_DIR
inline QString testDataDir() { return QStringLiteral(GLIMTRA_TEST_DATA_DIR); }
#endif
inline QString binDir() { return QCoreApplication::applicationDirPath(); }

} // namespace testsupport

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << "bytes(" << b.toHex().toStdString() << ')'; }
