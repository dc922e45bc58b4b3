/*
 * Reads rectangles of the root window into one shared segment that the constructor sizes, maps and
 * attaches to the server. The plain grab sets the XImage's width, height and stride for its
 * request and hands out a pointer into the segment; the copying grab calls it, then moves the rows
 * to the caller's buffer with the top byte set. Both use the same memory, so each grab overwrites
 * the pixels of the one before. The resources live in Impl, whose destructor also cleans up after
 * a constructor that raised halfway.
 */
#include "ScreenShmGrabber.h"

#include <algorithm>
#include <limits>

#include "VMRException.h"
#include "XConnection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

// One row, with the screen's unused byte made opaque on the way.
void copyRowOpaque(uint32_t* dst, const uint32_t* src, int n)
{
    int x = 0;
#if defined(__SSE2__)
    // Sixteen pixels a turn, with unaligned loads and stores because neither pointer has to lie on
    // a 16-byte boundary. For n = 37 this covers pixels 0 to 31 and the plain loop below does the
    // last 5.
    const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
    for (; x + 16 <= n; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 4));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 8));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_or_si128(a, alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4), _mm_or_si128(b, alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 8), _mm_or_si128(c, alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 12), _mm_or_si128(d, alpha));
    }
#endif
    for (; x < n; ++x)
        dst[x] = src[x] | 0xff000000u;
}

QString reasonOf(const char* what) { return QString::fromLatin1(what); }

[[noreturn]] void raise(const QString& reason) { throw VMRException(QStringLiteral("ScreenGrab"), reason); }

} // namespace

struct ScreenShmGrabber::Impl {
    std::unique_ptr<XConnection> connection;
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    bool attached = false;
    QSize maximum;
    QSize screen;

    // The flags and pointers tell how far the constructor got. The server detaches first, and
    // XSync waits until it has; the connection is a member, so it outlives this body.
    ~Impl()
    {
        if (attached) {
            XShmDetach(connection->display(), &shm);
            XSync(connection->display(), False);
        }
        if (image) {
            // The pixels belong to the segment, not to the image.
            image->data = nullptr;
            XDestroyImage(image);
        }
        // shmat() reports failure as -1, not null, and neither value is a mapping to undo.
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1))
            shmdt(shm.shmaddr);
    }
};

ScreenShmGrabber::ScreenShmGrabber(QSize maximumSize) : impl_(std::make_unique<Impl>())
{
    try {
        impl_->connection = std::make_unique<XConnection>();
    } catch (const VMRException& e) {
        // Raised again under this class's exception name, so that callers have one name to catch.
        raise(e.reason());
    }
    Display* dpy = impl_->connection->display();
    if (!XShmQueryExtension(dpy))
        raise(reasonOf("The X server has no shared-memory images"));
    const int screen = DefaultScreen(dpy);
    Visual* visual = DefaultVisual(dpy, screen);
    const int depth = DefaultDepth(dpy, screen);
    // The masks put blue in the lowest byte; together with the LSBFirst check below this gives B,
    // G, R, A in memory and leaves the top byte free for copyRowOpaque() to fill.
    if (visual->c_class != TrueColor || (depth != 24 && depth != 32) || visual->red_mask != 0xff0000
        || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
        raise(reasonOf("The screen's pixels are not 32-bit true colour"));
    // Taken once: later grabs are clipped to this size.
    impl_->screen = QSize(DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
    impl_->maximum = maximumSize.isEmpty() ? impl_->screen : maximumSize;

    // Created without pixels, because the segment's size follows from the stride that Xlib works
    // out here.
    impl_->image = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &impl_->shm,
                                   unsigned(impl_->maximum.width()), unsigned(impl_->maximum.height()));
    if (!impl_->image)
        raise(reasonOf("XShmCreateImage failed"));
    if (impl_->image->bits_per_pixel != 32 || impl_->image->byte_order != LSBFirst)
        raise(reasonOf("The screen's pixels are not 32-bit true colour"));
    // For a maximum of 1920x1080 with 7680 bytes a row this is 8,294,400 bytes.
    const size_t bytes = size_t(impl_->image->bytes_per_line) * size_t(impl_->image->height);
    impl_->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (impl_->shm.shmid < 0)
        raise(stringWithFormat("shmget of %lu bytes failed: %s", (unsigned long)bytes, strerror(errno)));
    impl_->shm.shmaddr = static_cast<char*>(shmat(impl_->shm.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes when both sides have detached, also on a crash.
    shmctl(impl_->shm.shmid, IPC_RMID, nullptr);
    if (impl_->shm.shmaddr == reinterpret_cast<char*>(-1))
        raise(stringWithFormat("shmat failed: %s", strerror(errno)));
    impl_->image->data = impl_->shm.shmaddr;
    impl_->shm.readOnly = False;
    // XShmAttach() only sends a request, so a refusal comes back as an X error and not in its
    // return value.
    XErrorTrap trap(dpy);
    XShmAttach(dpy, &impl_->shm);
    if (trap.failed())
        raise(reasonOf("The X server cannot attach the shared memory (is it on another host?)"));
    impl_->attached = true;
}

ScreenShmGrabber::~ScreenShmGrabber() = default;

bool ScreenShmGrabber::available()
{
    return XConnection::available() && XShmQueryExtension(XConnection::forCurrentThread().display());
}

QSize ScreenShmGrabber::maximumSize() const { return impl_->maximum; }
QSize ScreenShmGrabber::screenSize() const { return impl_->screen; }

int ScreenShmGrabber::rowsAtWidth(int width) const
{
    // A maximum of 1920x1080 holds 2,073,600 pixels, so at width 960 it takes 2160 rows. A width
    // of zero or less gets the plain maximum height.
    const qsizetype pixels = qsizetype(impl_->maximum.width()) * impl_->maximum.height();
    return width > 0 ? int(std::min<qsizetype>(pixels / width, std::numeric_limits<int>::max())) : impl_->maximum.height();
}

GrabbedPixels ScreenShmGrabber::grab(const QRect& globalRect)
{
    // The rectangle is measured before clipping: one that is too large is refused even if its part
    // on the screen would fit.
    if (globalRect.width() > impl_->maximum.width() || globalRect.height() > rowsAtWidth(globalRect.width()))
        raise(stringWithFormat("Cannot grab %dx%d: the grabber holds at most %dx%d", globalRect.width(),
                               globalRect.height(), impl_->maximum.width(), impl_->maximum.height()));
    const QRect r = globalRect & QRect(QPoint(0, 0), impl_->screen);
    if (r.isEmpty())
        return {};
    // The image's size says how much to grab; its rows are then packed at the grabbed width, in
    // the segment made for the largest size.
    XImage* img = impl_->image;
    img->width = r.width();
    img->height = r.height();
    // The server packs the rows by the requested width, so the stride must follow it or rows would
    // be read from the wrong place.
    img->bytes_per_line = r.width() * 4;
    Display* dpy = impl_->connection->display();
    XErrorTrap trap(dpy);
    const bool ok = XShmGetImage(dpy, impl_->connection->rootWindow(), img, r.x(), r.y(), AllPlanes);
    if (!ok || trap.errorCode())
        raise(stringWithFormat("XShmGetImage of %d,%d %dx%d failed (error %d)", r.x(), r.y(), r.width(), r.height(),
                               trap.errorCode()));
    return GrabbedPixels{reinterpret_cast<const uint8_t*>(img->data), img->bytes_per_line, r};
}

QRect ScreenShmGrabber::grab(const QRect& globalRect, uint8_t* destination, qsizetype bytesPerRow)
{
    const GrabbedPixels g = grab(globalRect);
    if (!g.data)
        return {};
    // Where the clipped part starts within the asked rectangle. Asked for x = -100 and width 400,
    // the grab holds 300 pixels from x = 0, and dx = 100 skips the columns off the screen.
    const int dx = g.rect.x() - globalRect.x();
    const int dy = g.rect.y() - globalRect.y();
    const int w = g.rect.width();
    for (int y = 0; y < g.rect.height(); ++y) {
        const auto* src = reinterpret_cast<const uint32_t*>(g.data + qsizetype(y) * g.bytesPerRow);
        // The row step is in bytes and dx in pixels, so dx is added after the cast.
        auto* dst = reinterpret_cast<uint32_t*>(destination + qsizetype(y + dy) * bytesPerRow) + dx;
        copyRowOpaque(dst, src, w);
    }
    return g.rect;
}
