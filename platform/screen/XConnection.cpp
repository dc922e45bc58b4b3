/*
 * Opens X connections, keeps one per thread, and routes Xlib's process-wide error callbacks. A
 * protocol error goes first to the calling thread's innermost trap for that display, then to the
 * log if the display is registered here, and last to the handler installed before ours. The
 * property readers build on this: each read runs under its own trap and turns a failure into an
 * empty result.
 */
#include "XConnection.h"

#include "VMRException.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <QDebug>
#include <QSet>
#include <memory>
#include <mutex>
#include <unistd.h>

// Declared at global scope because handleXError() calls it before its definition and XErrorTrap
// names it as a friend.
int xErrorTrapHandler(_XDisplay* display, void* ev);

namespace {

// Guards the set below, which connections on different threads change and the error handler reads.
std::mutex ourDisplaysLock;
QSet<Display*>& ourDisplays()
{
    static QSet<Display*> set;
    return set;
}

// Innermost live trap of this thread; the others follow through previous_. Traps must end in the
// reverse order of their creation, as scoped objects do.
thread_local XErrorTrap* currentTrap = nullptr;
XErrorHandler previousHandler = nullptr;

int handleXError(Display* display, XErrorEvent* event)
{
    return xErrorTrapHandler(display, event);
}

// The X server went away (the session ended, or it crashed). Xlib's own handler calls exit(),
// whose clean-up would tear objects down under the threads still drawing and grabbing, and crash.
// Nothing can go on without the server: the process ends at once. A recording under way was
// checkpointed and is completed from its files at the next start.
int handleXIOError(Display*)
{
    // Written straight to the descriptor, since _exit() does not flush stdio buffers.
    static const char message[] = "Lost the connection to the X server; ending\n";
    [[maybe_unused]] const ssize_t n = ::write(2, message, sizeof message - 1);
    ::_exit(1);
}

void initialiseXlib()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        previousHandler = XSetErrorHandler(handleXError);
        XSetIOErrorHandler(handleXIOError);
    });
}

} // namespace

int xErrorTrapHandler(_XDisplay* display, void* ev)
{
    auto* event = static_cast<XErrorEvent*>(ev);
    // Goes from the innermost trap outwards, so with two traps on one display the inner one takes
    // the error and the outer one does not see it.
    for (XErrorTrap* t = currentTrap; t; t = t->previous_) {
        if (t->display_ == display) {
            // Keeps the first error; later ones are swallowed without replacing its codes.
            if (!t->errorCode_) {
                t->errorCode_ = event->error_code;
                t->requestCode_ = event->request_code;
            }
            return 0;
        }
    }
    bool ours;
    {
        // Held for the lookup alone, not while the error text is fetched and logged.
        std::lock_guard lock(ourDisplaysLock);
        ours = ourDisplays().contains(display);
    }
    if (ours) {
        char text[128] = {};
        XGetErrorText(display, event->error_code, text, sizeof text);
        qWarning("X error on a screen connection: %s (request %d.%d)", text, event->request_code,
                 event->minor_code);
        return 0;
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

XConnection::XConnection()
{
    initialiseXlib();
    display_ = XOpenDisplay(nullptr);
    if (!display_)
        throw VMRException(QStringLiteral("X11"),
                           stringWithFormat("Cannot open display %@", qEnvironmentVariable("DISPLAY")));
    root_ = DefaultRootWindow(display_);
    std::lock_guard lock(ourDisplaysLock);
    ourDisplays().insert(display_);
}

XConnection::~XConnection()
{
    {
        std::lock_guard lock(ourDisplaysLock);
        ourDisplays().remove(display_);
    }
    XCloseDisplay(display_);
}

int XConnection::fileDescriptor() const { return ConnectionNumber(display_); }

unsigned long XConnection::atom(const char* name)
{
    const QByteArray key(name);
    auto it = atoms_.constFind(key);
    if (it != atoms_.constEnd())
        return *it;
    // With False the server creates a name it does not know yet, so the result can be cached for
    // the life of the connection.
    const Atom a = XInternAtom(display_, name, False);
    atoms_.insert(key, a);
    return a;
}

XConnection& XConnection::forCurrentThread()
{
    thread_local std::unique_ptr<XConnection> connection;
    // If opening throws, the pointer stays empty and the thread's next call tries again.
    if (!connection)
        connection = std::make_unique<XConnection>();
    return *connection;
}

bool XConnection::available()
{
    static const bool answer = [] {
        initialiseXlib();
        // Probes with a short-lived connection of its own, so asking does not open the thread's
        // lasting one.
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            return false;
        XCloseDisplay(d);
        return true;
    }();
    return answer;
}

XErrorTrap::XErrorTrap(_XDisplay* display) : display_(display), previous_(currentTrap)
{
    // A trap may guard a display that was not opened by XConnection, so the handler has to be
    // installed here too.
    initialiseXlib();
    currentTrap = this;
}

XErrorTrap::~XErrorTrap() { currentTrap = previous_; }

bool XErrorTrap::failed()
{
    // False leaves events waiting in the queue for whoever reads them.
    XSync(display_, False);
    return errorCode_ != 0;
}

namespace XProperties {
namespace {

// Owns the buffer Xlib allocates and frees it once, so it is handed on by reference and must not
// be copied.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    ~Property()
    {
        if (data)
            XFree(data);
    }
};

// Reads up to 1 MB of a property; a window that is gone reads as missing.
bool read(XConnection& c, unsigned long window, const char* name, Atom wanted, Property& p)
{
    XErrorTrap trap(c.display());
    unsigned long after = 0;
    // The length counts 32-bit units: 1 << 18 is 262144 units, or 1048576 bytes.
    const int status = XGetWindowProperty(c.display(), window, c.atom(name), 0, 1 << 18, False, wanted,
                                          &p.type, &p.format, &p.count, &after, &p.data);
    // A reply has been read, so an error for this request has been seen already.
    if (status != Success || trap.errorCode() || !p.data || p.type == None)
        return false;
    // When the types differ, the server sends the real type but no values, so the type has to be
    // compared here.
    return wanted == AnyPropertyType || p.type == wanted;
}

template <typename T>
QList<T> longs(XConnection& c, unsigned long window, const char* name, Atom type)
{
    QList<T> out;
    Property p;
    // Any other format packs its items in smaller units, and reading those as long would run past
    // the buffer.
    if (!read(c, window, name, type, p) || p.format != 32)
        return out;
    // Format-32 data comes as an array of long whatever the size of long.
    const long* v = reinterpret_cast<const long*>(p.data);
    out.reserve(qsizetype(p.count));
    for (unsigned long i = 0; i < p.count; ++i)
        out.append(T(v[i]));
    return out;
}

} // namespace

QList<unsigned long> windows(XConnection& c, unsigned long window, const char* name)
{
    return longs<unsigned long>(c, window, name, XA_WINDOW);
}

QList<unsigned long> atoms(XConnection& c, unsigned long window, const char* name)
{
    return longs<unsigned long>(c, window, name, XA_ATOM);
}

QList<long> cardinals(XConnection& c, unsigned long window, const char* name)
{
    return longs<long>(c, window, name, XA_CARDINAL);
}

QStringList textList(XConnection& c, unsigned long window, const char* name)
{
    Property p;
    if (!read(c, window, name, AnyPropertyType, p) || p.format != 8)
        return {};
    const QByteArray bytes(reinterpret_cast<const char*>(p.data), qsizetype(p.count));
    QList<QByteArray> parts = bytes.split('\0');
    // Text properties may or may not end in a null: "a\0b\0" splits into "a", "b" and an empty
    // part, which is dropped, while "a\0b" keeps both. Empty parts in the middle stay, and an
    // empty property gives an empty list.
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    const bool utf8 = p.type == c.atom("UTF8_STRING");
    QStringList out;
    for (const QByteArray& b : parts)
        out.append(utf8 ? QString::fromUtf8(b) : QString::fromLatin1(b));
    return out;
}

QString text(XConnection& c, unsigned long window, const char* name)
{
    // Of a property that holds several strings, only the first is returned.
    const QStringList l = textList(c, window, name);
    return l.isEmpty() ? QString() : l.first();
}

bool exists(XConnection& c, unsigned long window, const char* name)
{
    Property p;
    // A property of zero length counts as present, because read() does not look at the item count.
    return read(c, window, name, AnyPropertyType, p);
}

} // namespace XProperties
