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

// Gives the calling thread a time-critical share of the processor, for the short callbacks that
// move sound between the sound server and a recording: round-robin real-time scheduling where
// the process may use it (RLIMIT_RTPRIO, or privileges), else the highest nice value it may set
// (RLIMIT_NICE). On a machine whose cores are all busy a normal thread waits longer than a sound
// buffer lasts, and the recording loses sound. Children do not inherit it. False when neither
// could be had.
bool raiseCurrentThreadForAudio();

// Gives the calling thread a larger share of a busy processor than ordinary work, for the thread
// that reads the screen at each frame time: the highest nice value down to -8 that the process
// may set (RLIMIT_NICE, or privileges), never real-time scheduling (its frames take the GPU
// driver's time, which may be the processor's). False when no raise could be had.
bool raiseCurrentThreadForCapture();

// For its lifetime, the calling thread runs as raiseCurrentThreadForCapture() makes it; at the
// end it gets back the nice value it had. Threads it starts meanwhile inherit the raise and keep
// it: the helper threads a library starts for work that the capture waits for (a software
// renderer's rasterizer threads) then get the share of a busy processor that the capture thread
// has, rather than hold it up behind other programs' work. Made and ended on one thread.
class CapturePriorityScope {
public:
    CapturePriorityScope();
    ~CapturePriorityScope();
    CapturePriorityScope(const CapturePriorityScope&) = delete;
    CapturePriorityScope& operator=(const CapturePriorityScope&) = delete;
    // Whether the thread was raised (false where no raise could be had, or none was needed).
    bool raised() const { return raised_; }

private:
    long thread_ = 0;
    int nice_ = 0;
    bool raised_ = false;
};

// The nice value of a thread of this process (the kernel thread id); 0 for one that has gone.
int threadNiceValue(long threadId);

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
