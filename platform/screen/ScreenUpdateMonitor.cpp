#include "ScreenUpdateMonitor.h"

#include "Threads.h"
#include "VMRException.h"
#include "XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <atomic>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
bool hasDamage(Display* dpy, int* eventBase)
{
    int errorBase = 0, major = 0, minor = 0;
    return XDamageQueryExtension(dpy, eventBase, &errorBase) && XDamageQueryVersion(dpy, &major, &minor);
}
} // namespace

struct ScreenUpdateMonitor::Impl {
    Callback callback;
    std::unique_ptr<XConnection> connection;
    int eventBase = 0;
    int wakeFd = -1;
    Damage damage = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> updateWaiting{false};   // a request not yet answered
    std::atomic<bool> updateRequested{false}; // ... and not yet sent to the server
    QList<QRect> batch;
    NamedThread thread;

    void run()
    {
        // The screen grabber waits for what this thread holds (the reports it hands on) and
        // places its reads by the moments this thread notes: behind other programs' work on a
        // busy machine both come late, and frames are lost.
        raiseCurrentThreadForCapture();
        Display* dpy = connection->display();
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        while (!stopping) {
            if (!XPending(dpy) && !updateRequested.load()) {
                ::poll(fds, 2, -1);
                if (fds[1].revents & POLLIN) {
                    uint64_t n = 0;
                    [[maybe_unused]] auto r = ::read(wakeFd, &n, sizeof n);
                }
                continue;
            }
            // The round trip's answer comes after every report of what was drawn before it.
            const bool answering = updateRequested.exchange(false);
            if (answering)
                XSync(dpy, False);
            batch.clear();
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
                if (e.type != eventBase + XDamageNotify)
                    continue;
                const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&e);
                batch.append(QRect(d->area.x, d->area.y, d->area.width, d->area.height));
            }
            if (!batch.isEmpty() || answering)
                callback(batch);
            if (answering)
                updateWaiting.store(false);
        }
    }
};

ScreenUpdateMonitor::ScreenUpdateMonitor(Callback callback) : impl_(std::make_unique<Impl>())
{
    impl_->callback = std::move(callback);
    impl_->connection = std::make_unique<XConnection>();
    Display* dpy = impl_->connection->display();
    if (!hasDamage(dpy, &impl_->eventBase))
        throw VMRException(QStringLiteral("X11"), QStringLiteral("The X server has no damage extension"));
    impl_->damage = XDamageCreate(dpy, impl_->connection->rootWindow(), XDamageReportRawRectangles);
    XFlush(dpy);
    impl_->batch.reserve(256);
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Impl* impl = impl_.get();
    // The connection passes to the thread now; this thread does not touch it again until join.
    impl_->thread = NamedThread(QStringLiteral("Screen updates"), [impl] { impl->run(); });
}

ScreenUpdateMonitor::~ScreenUpdateMonitor()
{
    impl_->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wakeFd, &one, sizeof one);
    impl_->thread.join();
    XDamageDestroy(impl_->connection->display(), impl_->damage);
    XSync(impl_->connection->display(), False);
    ::close(impl_->wakeFd);
}

void ScreenUpdateMonitor::requestUpdate()
{
    if (impl_->updateWaiting.exchange(true))
        return;
    impl_->updateRequested.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wakeFd, &one, sizeof one);
}

bool ScreenUpdateMonitor::available()
{
    if (!XConnection::available())
        return false;
    int base = 0;
    return hasDamage(XConnection::forCurrentThread().display(), &base);
}
