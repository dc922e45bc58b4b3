#pragma once
// A connection to the X server of $DISPLAY, for the classes of this library. Xlib headers stay
// out of every public header: callers see only the opaque display pointer.
//
// Threads: a connection is used by one thread at a time. forCurrentThread() gives each thread a
// connection of its own, opened on first use and closed when the thread ends. XInitThreads()
// runs before the first connection is opened, so connections made elsewhere in the process
// (toolkits, tests) may live on other threads beside ours.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <cstdint>

struct _XDisplay;

class XConnection {
public:
    // Opens $DISPLAY; raises VMRException "X11" with "Cannot open display %@" when it fails.
    XConnection();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    _XDisplay* display() const { return display_; }
    unsigned long rootWindow() const { return root_; }
    int fileDescriptor() const;

    // The atom of a name, asked of the server once per connection.
    unsigned long atom(const char* name);

    // The calling thread's own connection.
    static XConnection& forCurrentThread();
    // Whether $DISPLAY can be opened (answered once per process).
    static bool available();

private:
    _XDisplay* display_ = nullptr;
    unsigned long root_ = 0;
    QHash<QByteArray, unsigned long> atoms_;
};

// Catches X protocol errors of one connection while it lives, instead of Xlib's default of
// ending the process. Use on the connection's own thread:
//   XErrorTrap trap(dpy); XSomething(dpy, ...); if (trap.failed()) ...
// failed() syncs the connection first, so every error of the requests made so far is seen;
// errorCode() alone is enough after a request that waits for its reply. Errors that arrive
// after the trap has gone are written to standard error and otherwise ignored.
class XErrorTrap {
public:
    explicit XErrorTrap(_XDisplay* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;
    bool failed();
    int errorCode() const { return errorCode_; }
    int requestCode() const { return requestCode_; }

private:
    friend int xErrorTrapHandler(_XDisplay*, void*);
    _XDisplay* display_;
    XErrorTrap* previous_;
    int errorCode_ = 0;
    int requestCode_ = 0;
};

// Reads properties of X windows; empty results when a property is missing or of another type.
namespace XProperties {
QList<unsigned long> windows(XConnection& c, unsigned long window, const char* name);
QList<unsigned long> atoms(XConnection& c, unsigned long window, const char* name);
QList<long> cardinals(XConnection& c, unsigned long window, const char* name);
// UTF8_STRING (as for _NET_WM_NAME) or a Latin-1 / compound text property (WM_NAME).
QString text(XConnection& c, unsigned long window, const char* name);
QStringList textList(XConnection& c, unsigned long window, const char* name);
bool exists(XConnection& c, unsigned long window, const char* name);
} // namespace XProperties
