/*
 * Builds the list of displays from the RandR monitors and answers the other display questions
 * mostly from that list. readDisplays() is the core: describeOutputs() adds outputs, modes and
 * rate to each monitor, wholeScreen() steps in when there is none, and the main display is then
 * moved to the front, which mainDisplayID(), mainDisplayBounds() and the fallback of
 * displayForRect() rely on. The list is not cached, so each such question reads the server again;
 * a caller with several can keep one list and pass it to the overloads that take it.
 */
#include "ScreenDisplays.h"

#include "Format.h"
#include "WindowList.h"
#include "XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <optional>
#include <unistd.h>

namespace {

// RandR 1.5 brought monitors; the answer is kept per connection (per thread).
bool hasMonitors(XConnection& c)
{
    thread_local Display* askedFor = nullptr;
    thread_local bool answer = false;
    if (askedFor != c.display()) {
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        // The version is asked only once the extension is known to be there. 1.4 fails the test,
        // 1.5 and 2.0 pass.
        answer = XRRQueryExtension(c.display(), &eventBase, &errorBase)
            && XRRQueryVersion(c.display(), &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
        askedFor = c.display();
    }
    return answer;
}

// The rate is the pixel clock divided by the pixels of one pass, blanking included: 148500000 /
// (2200 * 1125) = 60. Double scan draws each line twice and halves the rate; interlacing draws
// half the lines in a pass and doubles it. Zero means that the mode has no usable timings, and the
// callers treat it as unknown.
double refreshOf(const XRRModeInfo& m)
{
    double vTotal = m.vTotal;
    if (m.modeFlags & RR_DoubleScan)
        vTotal *= 2;
    if (m.modeFlags & RR_Interlace)
        vTotal /= 2;
    if (!m.dotClock || !m.hTotal || vTotal <= 0)
        return 0;
    return double(m.dotClock) / (double(m.hTotal) * vTotal);
}

// The result points into res and is valid only as long as res is. An id that is not listed, None
// included, gives null.
const XRRModeInfo* findMode(const XRRScreenResources* res, RRMode id)
{
    for (int i = 0; i < res->nmode; ++i)
        if (res->modes[i].id == id)
            return &res->modes[i];
    return nullptr;
}

DisplayMode modeOf(const XRRModeInfo& m)
{
    return DisplayMode{uint32_t(m.id), int(m.width), int(m.height), refreshOf(m)};
}

// Frees the screen resources at the end of the scope. res is null when the server gives none, so
// users check it first. dpy must stay declared before res, whose initializer reads it.
struct Resources {
    Display* dpy;
    XRRScreenResources* res;
    explicit Resources(XConnection& c) : dpy(c.display()), res(XRRGetScreenResourcesCurrent(dpy, c.rootWindow())) {}
    ~Resources()
    {
        if (res)
            XRRFreeScreenResources(res);
    }
};

// Fills outputs, modes and the rate of one monitor.
void describeOutputs(XConnection& c, const XRRScreenResources* res, const XRRMonitorInfo& m, DisplayDescription& d)
{
    Display* dpy = c.display();
    double rate = 0;
    for (int i = 0; i < m.noutput; ++i) {
        XRROutputInfo* out = XRRGetOutputInfo(dpy, const_cast<XRRScreenResources*>(res), m.outputs[i]);
        if (!out)
            continue;
        d.outputs.append(QString::fromUtf8(out->name, out->nameLen));
        // Outputs that show the same picture often share modes, so a mode already in the list is
        // not added again.
        for (int k = 0; k < out->nmode; ++k)
            if (const XRRModeInfo* mi = findMode(res, out->modes[k]))
                if (!d.modes.contains(modeOf(*mi)))
                    d.modes.append(modeOf(*mi));
        // The first output with a running CRTC and a known mode decides the current mode; once
        // modeID is set, later outputs add only their names and modes.
        if (out->crtc && !d.currentMode.modeID) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, const_cast<XRRScreenResources*>(res), out->crtc)) {
                if (const XRRModeInfo* mi = findMode(res, crtc->mode)) {
                    d.currentMode = modeOf(*mi);
                    rate = d.currentMode.refreshRate;
                }
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(out);
    }
    if (rate <= 0) {
        // A virtual monitor, or an output without timings: take the CRTC that shows most of it.
        long best = 0;
        for (int i = 0; i < res->ncrtc; ++i) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, const_cast<XRRScreenResources*>(res), res->crtcs[i]);
            if (!crtc)
                continue;
            // Needs d.bounds, so the caller sets the bounds before this function runs. A CRTC
            // outside the monitor covers 0 and can never beat the initial best of 0; of two that
            // cover the same area, the first wins.
            const QRect area = QRect(crtc->x, crtc->y, int(crtc->width), int(crtc->height)) & d.bounds;
            const long covered = long(area.width()) * area.height();
            const XRRModeInfo* mi = crtc->mode ? findMode(res, crtc->mode) : nullptr;
            if (mi && covered > best && refreshOf(*mi) > 0) {
                best = covered;
                rate = refreshOf(*mi);
            }
            XRRFreeCrtcInfo(crtc);
        }
    }
    // Without any timings 60 Hz is assumed and marked as nominal, so that callers can tell it from
    // a measured rate.
    if (rate > 0) {
        d.refreshRate = rate;
    } else {
        d.refreshRate = 60;
        d.refreshRateIsNominal = true;
    }
}

// The screen's size now: the connection's own record of it changes only with the events it
// reads.
QSize screenSizeNow(XConnection& c)
{
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(c.display(), c.rootWindow(), &root, &x, &y, &width, &height, &border, &depth))
        return {};
    return QSize(int(width), int(height));
}

// The screen as one display, for a server whose monitors are all off (an output turned off, or
// one that no longer fits the screen after its size changed): the screen is still there, drawn
// on and read like any other, and a recording or a preview goes on with it. Named after the
// first connected output, as the server names the monitor of an output, so that it keeps the ID
// the monitor had.
std::optional<DisplayDescription> wholeScreen(XConnection& c, const XRRScreenResources* res)
{
    Display* dpy = c.display();
    const QSize size = screenSizeNow(c);
    if (size.isEmpty())
        return std::nullopt;
    QByteArray name("screen");
    // res may be null here; the name then stays "screen", as it does when no output is connected.
    for (int i = 0; res && i < res->noutput; ++i) {
        XRROutputInfo* out = XRRGetOutputInfo(dpy, const_cast<XRRScreenResources*>(res), res->outputs[i]);
        if (!out)
            continue;
        const bool connected = out->connection == RR_Connected;
        if (connected)
            name = QByteArray(out->name, out->nameLen);
        // Both the name and the connected flag are copied out before this, since out is gone
        // afterwards.
        XRRFreeOutputInfo(out);
        if (connected)
            break;
    }
    DisplayDescription d;
    // A monitor's ID is the atom of its name. Interning the same name gives the same number again,
    // which is what keeps the ID stable when the monitor goes away.
    d.displayID = uint32_t(XInternAtom(dpy, name.constData(), False));
    if (!d.displayID)
        return std::nullopt;
    d.name = QString::fromUtf8(name);
    d.bounds = QRect(QPoint(0, 0), size);
    d.pixelSize = size;
    d.refreshRate = 60;
    d.refreshRateIsNominal = true;
    d.isMain = true;
    return d;
}

QList<DisplayDescription> readDisplays(XConnection& c)
{
    QList<DisplayDescription> list;
    if (!hasMonitors(c))
        return list;
    Display* dpy = c.display();
    int n = 0;
    // True asks for active monitors only. The array is freed once the loop has copied what it
    // needs.
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, c.rootWindow(), True, &n);
    if (!monitors)
        n = 0;
    Resources r(c);
    // The limit matches glDisplayMask, which gives each display one of 32 bits; a shift by 32
    // would be undefined.
    for (int i = 0; i < n && list.size() < 32; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        DisplayDescription d;
        d.displayID = uint32_t(m.name);
        if (char* name = XGetAtomName(dpy, m.name)) {
            d.name = QString::fromUtf8(name);
            XFree(name);
        }
        d.bounds = QRect(m.x, m.y, m.width, m.height);
        d.pixelSize = d.bounds.size();
        d.physicalSizeMM = QSize(m.mwidth, m.mheight);
        d.isMain = m.primary;
        if (r.res)
            describeOutputs(c, r.res, m, d);
        list.append(d);
    }
    if (monitors)
        XRRFreeMonitors(monitors);
    if (list.isEmpty())
        if (std::optional<DisplayDescription> whole = wholeScreen(c, r.res))
            list.append(*whole);

    // The main display is the primary monitor, else the one at the origin, else the first in the
    // list. Only an empty list leaves none.
    auto main = std::find_if(list.begin(), list.end(), [](const DisplayDescription& d) { return d.isMain; });
    if (main == list.end())
        main = std::find_if(list.begin(), list.end(), [](const DisplayDescription& d) { return d.bounds.topLeft() == QPoint(0, 0); });
    if (main == list.end())
        main = list.begin();
    if (main != list.end()) {
        for (auto& d : list)
            d.isMain = false;
        // Set before the rotation, because afterwards this iterator points at a different display.
        // The rotation keeps the order of the others: with C as main, A B C becomes C A B.
        main->isMain = true;
        std::rotate(list.begin(), main, main + 1);
    }
    // Numbered after the rotation, so the main display has mask 1. The mask follows the order in
    // the list and may differ for the same display in a later one.
    for (qsizetype i = 0; i < list.size(); ++i)
        list[i].glDisplayMask = 1u << i;
    return list;
}

} // namespace

QString DisplayDescription::description() const
{
    return stringWithFormat("Display %u \"%@\" %d,%d %dx%d %.2f Hz%@%@", displayID, name, bounds.x(), bounds.y(),
                            bounds.width(), bounds.height(), refreshRate,
                            refreshRateIsNominal ? QStringLiteral(" (nominal)") : QString(),
                            isMain ? QStringLiteral(" main") : QString());
}

bool ScreenDisplays::available()
{
    if (!XConnection::available())
        return false;
    return hasMonitors(XConnection::forCurrentThread());
}

QList<DisplayDescription> ScreenDisplays::activeDisplays()
{
    if (!XConnection::available())
        return {};
    return readDisplays(XConnection::forCurrentThread());
}

std::optional<DisplayDescription> ScreenDisplays::displayWithID(uint32_t displayID)
{
    for (const DisplayDescription& d : activeDisplays())
        if (d.displayID == displayID)
            return d;
    return std::nullopt;
}

uint32_t ScreenDisplays::mainDisplayID()
{
    const QList<DisplayDescription> list = activeDisplays();
    return list.isEmpty() ? 0 : list.first().displayID;
}

// Returns once the server has handled all earlier requests of this thread's connection. Requests
// that other threads sent over their own connections are not waited for.
void ScreenDisplays::waitForServer()
{
    if (XConnection::available())
        XSync(XConnection::forCurrentThread().display(), False);
}

QRect ScreenDisplays::mainDisplayBounds()
{
    const QList<DisplayDescription> list = activeDisplays();
    return list.isEmpty() ? QRect() : list.first().bounds;
}

QSize ScreenDisplays::screenSize()
{
    if (!XConnection::available())
        return {};
    return screenSizeNow(XConnection::forCurrentThread());
}

// Counts connected outputs, also those that are turned off or that mirror another, so the number
// can be larger than the list of active displays.
int ScreenDisplays::onlineDisplayCount()
{
    if (!XConnection::available())
        return 0;
    XConnection& c = XConnection::forCurrentThread();
    Resources r(c);
    if (!r.res)
        return 0;
    int count = 0;
    for (int i = 0; i < r.res->noutput; ++i) {
        if (XRROutputInfo* out = XRRGetOutputInfo(c.display(), r.res, r.res->outputs[i])) {
            if (out->connection == RR_Connected)
                ++count;
            XRRFreeOutputInfo(out);
        }
    }
    return count;
}

// The display with the largest overlap wins: a 100x100 window with 70 columns on one display and
// 30 on the next compares 7000 with 3000. On a tie the earlier display stays. A rectangle that
// touches none falls back to the first display, and an empty list gives 0.
uint32_t ScreenDisplays::displayForRect(const QList<DisplayDescription>& displays, const QRect& globalRect)
{
    uint32_t best = 0;
    long bestArea = 0;
    for (const DisplayDescription& d : displays) {
        const QRect r = d.bounds & globalRect;
        const long area = r.isEmpty() ? 0 : long(r.width()) * r.height();
        if (area > bestArea) {
            bestArea = area;
            best = d.displayID;
        }
    }
    if (!best && !displays.isEmpty())
        best = displays.first().displayID;
    return best;
}

uint32_t ScreenDisplays::displayForRect(const QRect& globalRect)
{
    return displayForRect(activeDisplays(), globalRect);
}

// One pixel is the smallest rectangle with an area; an empty one would overlap nothing and always
// fall back to the first display.
uint32_t ScreenDisplays::displayForPoint(const QPoint& p)
{
    return displayForRect(QRect(p, QSize(1, 1)));
}

bool ScreenDisplays::isDisplayCaptured(uint32_t displayID)
{
    const std::optional<DisplayDescription> d = displayWithID(displayID);
    return d && isDisplayCaptured(*d);
}

// True when a fullscreen window of another process covers the display completely. This process's
// own windows are left out, so its screen-wide ones do not count. A window that spans several
// displays captures each of them.
bool ScreenDisplays::isDisplayCaptured(const DisplayDescription& display)
{
    const long self = long(::getpid());
    for (const WindowInfo& w : WindowList::fullscreenWindows())
        if (w.pid != self && w.frame.contains(display.bounds))
            return true;
    return false;
}

QByteArray ScreenDisplays::mainDisplayColorProfile()
{
    if (!XConnection::available())
        return {};
    XConnection& c = XConnection::forCurrentThread();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Profiles are a few kB; 4 MB is far beyond any real one.
    const int status = XGetWindowProperty(c.display(), c.rootWindow(), c.atom("_ICC_PROFILE"), 0, 1 << 20, False,
                                          AnyPropertyType, &type, &format, &count, &after, &data);
    QByteArray profile;
    // The property is requested with any type, so its format is checked here: only with 8-bit
    // items is count a number of bytes. The length in the request is in units of four bytes, hence
    // 1 << 20 for 4 MB. A missing property gives an empty profile.
    if (status == Success && data && format == 8)
        profile = QByteArray(reinterpret_cast<const char*>(data), qsizetype(count));
    if (data)
        XFree(data);
    return profile;
}
