/*
 * Identifies, names and prioritises threads, and hands work to the main thread. Priority changes
 * address one thread by its kernel id and step through ever weaker nice values until the system
 * accepts one; a scope object wraps such a raise and undoes it. Work for the main thread travels
 * through Qt's event queue inside a wrapper that stops its exceptions.
 */
#include "Threads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {
// Taken during static initialisation; isMainThread() compares against it while there is no
// application object.
const long processMainThread = long(::syscall(SYS_gettid));
// Below the sound server's own real-time threads (PulseAudio asks for 5 through rtkit at most),
// above nothing else of ours.
constexpr int kAudioRealtimePriority = 4;
// What a desktop's limits usually allow (RLIMIT_NICE 31 ... 40 means -11 ... -20).
constexpr int kAudioNice = -11;
// The screen grabber's thread: above ordinary work, below the sound's.
constexpr int kCaptureNice = -8;

void runGuarded(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception in work posted to the main thread: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception in work posted to the main thread\n");
    }
}
} // namespace

bool isMainThread()
{
    if (auto* app = QCoreApplication::instance())
        return QThread::currentThread() == app->thread();
    return currentThreadId() == processMainThread;
}

void setCurrentThreadName(const QString& name)
{
    // The kernel refuses names longer than 15 bytes plus the terminator, so its copy is cut; the
    // Qt object name keeps the whole.
    pthread_setname_np(pthread_self(), name.toUtf8().left(15).constData());
    if (QThread* t = QThread::currentThread())
        t->setObjectName(name);
}

QString currentThreadName()
{
    if (QThread* t = QThread::currentThread(); t && !t->objectName().isEmpty())
        return t->objectName();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return QString::fromUtf8(buf);
}

long currentThreadId()
{
    return long(::syscall(SYS_gettid));
}

bool raiseCurrentThreadForAudio()
{
    // The thread's own id: on Linux scheduling is per thread.
    const id_t tid = id_t(::syscall(SYS_gettid));
    sched_param param{};
    param.sched_priority = kAudioRealtimePriority;
    if (::sched_setscheduler(pid_t(tid), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0)
        return true;
    // Tries -11, -8, -5 and -2 in turn and stops at the first value the process may set.
    for (int nice = kAudioNice; nice < 0; nice += 3)
        if (::setpriority(PRIO_PROCESS, tid, nice) == 0)
            return true;
    return false;
}

bool raiseCurrentThreadForCapture()
{
    const id_t tid = id_t(::syscall(SYS_gettid));
    // Tries -8, -6, -4 and -2, strongest first.
    for (int nice = kCaptureNice; nice < 0; nice += 2)
        if (::setpriority(PRIO_PROCESS, tid, nice) == 0)
            return true;
    return false;
}

int threadNiceValue(long threadId)
{
    // -1 is a valid nice value as well as the error result, so only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(threadId));
    return errno == 0 ? nice : 0;
}

CapturePriorityScope::CapturePriorityScope() : thread_(currentThreadId())
{
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(thread_));
    if (errno != 0)
        return;
    nice_ = nice;
    // A smaller nice value is a larger share: a thread already at -10 is left alone, since setting
    // -8 would take share away from it.
    if (nice_ > kCaptureNice)
        raised_ = raiseCurrentThreadForCapture() && threadNiceValue(thread_) < nice_;
}

CapturePriorityScope::~CapturePriorityScope()
{
    // A larger nice value is always allowed.
    if (raised_)
        ::setpriority(PRIO_PROCESS, id_t(thread_), nice_);
}

void performOnMainThread(std::function<void()> fn, bool waitUntilDone)
{
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call from the main thread would wait for the very loop it holds up, so fn
    // runs directly there. With no application there is no queue, and fn runs on the calling
    // thread whatever waitUntilDone says.
    if (!app || isMainThread()) {
        if (waitUntilDone || !app) {
            runGuarded(fn);
            return;
        }
        QMetaObject::invokeMethod(app, [fn = std::move(fn)] { runGuarded(fn); }, Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(
        app, [fn = std::move(fn)] { runGuarded(fn); },
        waitUntilDone ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

struct NamedThread::Impl {
    std::thread thread;
};

NamedThread::NamedThread(const QString& name, std::function<void()> fn) : impl_(new Impl)
{
    // Unlike posted work, fn is not wrapped in runGuarded(): an exception that leaves it ends the
    // process through std::terminate.
    impl_->thread = std::thread([name, fn = std::move(fn)] {
        setCurrentThreadName(name);
        fn();
    });
}

NamedThread::NamedThread(NamedThread&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept
{
    if (this != &o) {
        // The thread held so far must be joined first, because destroying a joinable std::thread
        // terminates the process.
        join();
        delete impl_;
        impl_ = o.impl_;
        o.impl_ = nullptr;
    }
    return *this;
}

NamedThread::~NamedThread()
{
    join();
    delete impl_;
}

bool NamedThread::joinable() const { return impl_ && impl_->thread.joinable(); }

void NamedThread::join()
{
    // A thread cannot join itself, so a call from the thread's own function returns without
    // waiting.
    if (joinable() && impl_->thread.get_id() != std::this_thread::get_id())
        impl_->thread.join();
}
