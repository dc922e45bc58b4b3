#include "DisplayChangeMonitor.h"

#include "Threads.h"
#include "XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// How often the monitor list is compared when no notice came: a monitor set by another client
// shows within this time; each poll is one small round trip.
constexpr int kPollIntervalMs = 250;
// Notices of one change come in bursts (screen, CRTC, output); the list must hold still this
// long before it counts as changed, so that one change gives one call.
constexpr int kSettleMs = 100;

struct Stoppable {
    virtual ~Stoppable() = default;
    virtual void stop() = 0;
};
} // namespace

struct DisplayChangeMonitor::Impl : Stoppable {
    Callback callback;
    int wakeFd = -1;
    int rrEventBase = 0;
    std::atomic<bool> stopping{false};
    bool joined = false;
    mutable std::mutex lock;
    QList<DisplayDescription> current;
    std::atomic<int> changes{0};
    NamedThread thread;

    // Reads the list over the monitor's own connection.
    QList<DisplayDescription> read()
    {
        // ScreenDisplays works on the calling thread's connection: this thread's own.
        return ScreenDisplays::activeDisplays();
    }

    // Drains pending events; true when a RandR notice was among them.
    bool drain(Display* dpy)
    {
        bool any = false;
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            XRRUpdateConfiguration(&e);
            if (e.type == rrEventBase + RRScreenChangeNotify || e.type == rrEventBase + RRNotify)
                any = true;
        }
        return any;
    }

    // Waits up to ms for the connection or the wake-up; false when stopping.
    bool wait(Display* dpy, int ms)
    {
        if (XPending(dpy))
            return !stopping;
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ::poll(fds, 2, ms);
        return !stopping;
    }

    void run()
    {
        Display* dpy = XConnection::forCurrentThread().display();
        XRRSelectInput(dpy, DefaultRootWindow(dpy),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XFlush(dpy);
        while (wait(dpy, kPollIntervalMs)) {
            drain(dpy);
            QList<DisplayDescription> now = read();
            {
                std::lock_guard l(lock);
                if (now == current)
                    continue;
            }
            // Let the change settle: read again until two reads agree.
            for (int i = 0; i < 10 && wait(dpy, kSettleMs); ++i) {
                drain(dpy);
                QList<DisplayDescription> again = read();
                if (again == now)
                    break;
                now = std::move(again);
            }
            if (stopping)
                break;
            {
                std::lock_guard l(lock);
                if (now == current)
                    continue;
                current = now;
            }
            ++changes;
            callback(now);
        }
    }

    // Asks the thread to end and waits for it; once only.
    void stop() override
    {
        if (joined)
            return;
        stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
        thread.join();
        joined = true;
    }
};

namespace {
// Monitors that still run. A monitor owned by an object that lives to the end of the process
// would otherwise go on polling the server while exit() unloads Xlib and its extensions, and
// crash there: its thread is stopped at exit, before the libraries go.
std::mutex& runningLock()
{
    static auto* m = new std::mutex; // outlives every static destructor
    return *m;
}
std::set<Stoppable*>& running()
{
    static auto* s = new std::set<Stoppable*>;
    return *s;
}
void stopAllAtExit()
{
    std::lock_guard l(runningLock());
    for (Stoppable* impl : running())
        impl->stop();
    running().clear();
}
struct StopAllAtThreadEnd {
    ~StopAllAtThreadEnd() { stopAllAtExit(); }
};
} // namespace

DisplayChangeMonitor::DisplayChangeMonitor(Callback callback) : impl_(std::make_unique<Impl>())
{
    impl_->callback = std::move(callback);
    // Fails early, on the caller's thread, when there is no server.
    XConnection probe;
    int errorBase = 0;
    XRRQueryExtension(probe.display(), &impl_->rrEventBase, &errorBase);
    impl_->current = ScreenDisplays::activeDisplays();
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(stopAllAtExit); });
    // exit() ends the calling thread's own thread-local objects before any exit handler runs:
    // the main thread's X connection (made above, by the first read) would close while a monitor
    // still polls, and Xlib's clean-up then corrupts the heap. A guard made on the main thread
    // after its connection stops the monitors first, since thread-local objects end in the
    // reverse order of their making.
    if (::gettid() == ::getpid())
        [[maybe_unused]] thread_local StopAllAtThreadEnd guard;
    Impl* impl = impl_.get();
    std::lock_guard l(runningLock());
    impl_->thread = NamedThread(QStringLiteral("Display changes"), [impl] { impl->run(); });
    running().insert(impl);
}

DisplayChangeMonitor::~DisplayChangeMonitor()
{
    {
        std::lock_guard l(runningLock());
        running().erase(impl_.get());
        impl_->stop();
    }
    ::close(impl_->wakeFd);
}

QList<DisplayDescription> DisplayChangeMonitor::displays() const
{
    std::lock_guard l(impl_->lock);
    return impl_->current;
}

int DisplayChangeMonitor::changeCount() const { return impl_->changes; }
