#pragma once
// Threads: the main thread (the Qt application thread), named threads, and work posted to the
// main thread.

#include <QString>
#include <functional>

// True on the thread that runs the Qt application object (the first thread when there is none).
bool isMainThread();

// Names the calling thread (shown by debuggers and ps; at most 15 bytes reach the kernel).
void setCurrentThreadName(const QString& name);
QString currentThreadName();

// A number that identifies the calling thread while it lives (the kernel thread id).
long currentThreadId();

// Puts the calling thread below the normal threads (nice 10), so that background work gives way
// to the threads that keep time. Not SCHED_IDLE: on a busy machine (a build on every core) an
// idle-class thread gets next to no time at all, and a recording's encoder would fall so far
// behind that its frames are dropped as late. False when the nice value could not be set.
bool setCurrentThreadLowestPriority();

// Runs fn on the main thread. With waitUntilDone the call returns after fn has run; called on the
// main thread it runs fn at once. Without it, fn is queued to the main thread's event loop.
// An exception thrown by fn is caught, written to standard error and not passed on.
void performOnMainThread(std::function<void()> fn, bool waitUntilDone);

// Runs fn on a new detached-style thread that carries the name; the returned handle joins it.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(const QString& name, std::function<void()> fn);
    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    ~NamedThread(); // joins
    bool joinable() const;
    void join();

private:
    struct Impl;
    Impl* impl_ = nullptr;
};
