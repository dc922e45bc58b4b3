#include "DisplayChangeMonitor.h"

#include "Threads.h"
#include "XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// How often the monitor list is compared when no notice came: a monitor set by another client
// shows within this time; each poll is one small round trip.
constexpr int kPollIntervalMs = 250;
// Notices of one change come in bursts (screen, CRTC, output); the list must hold still this
// long before it counts as changed, so that one change gives one call.
constexpr int kSettleMs = 100;
} // namespace

struct DisplayChangeMonitor::Impl {
    Callback callback;
    int wakeFd = -1;
    int rrEventBase = 0;
    std::atomic<bool> stopping{false};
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
};

DisplayChangeMonitor::DisplayChangeMonitor(Callback callback) : impl_(std::make_unique<Impl>())
{
    impl_->callback = std::move(callback);
    // Fails early, on the caller's thread, when there is no server.
    XConnection probe;
    int errorBase = 0;
    XRRQueryExtension(probe.display(), &impl_->rrEventBase, &errorBase);
    impl_->current = ScreenDisplays::activeDisplays();
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Impl* impl = impl_.get();
    impl_->thread = NamedThread(QStringLiteral("Display changes"), [impl] { impl->run(); });
}

DisplayChangeMonitor::~DisplayChangeMonitor()
{
    impl_->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wakeFd, &one, sizeof one);
    impl_->thread.join();
    ::close(impl_->wakeFd);
}

QList<DisplayDescription> DisplayChangeMonitor::displays() const
{
    std::lock_guard l(impl_->lock);
    return impl_->current;
}

int DisplayChangeMonitor::changeCount() const { return impl_->changes; }
