/*
 * Turns the X server's window tree and properties into WindowInfo lists, front to back. With a
 * window manager that keeps _NET_CLIENT_LIST_STACKING the clients come from that list, otherwise
 * from the root's children, with a search under each for the window that carries WM_STATE.
 * describe() builds the entries for the listing, the lookups of single windows and the full-screen
 * query, which first sifts its candidates with batched xcb requests. A window can vanish between
 * two requests, so X errors are expected here and end in an empty answer or a skipped window.
 */
#include "WindowList.h"

#include "Format.h"
#include "XConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

#include <QFile>
#include <QHash>
#include <algorithm>

namespace {

// The root names a check window, and that window must name itself. The stacking list is required
// too, because readWindows() takes its windows from it: a manager without the list counts as none.
bool windowManagerRuns(XConnection& c)
{
    const QList<unsigned long> check = XProperties::windows(c, c.rootWindow(), "_NET_SUPPORTING_WM_CHECK");
    if (check.isEmpty())
        return false;
    // A stale check window left by a window manager that has gone does not point to itself.
    const QList<unsigned long> self = XProperties::windows(c, check.first(), "_NET_SUPPORTING_WM_CHECK");
    return !self.isEmpty() && self.first() == check.first()
        && XProperties::exists(c, c.rootWindow(), "_NET_CLIENT_LIST_STACKING");
}

// XQueryTree() lists children bottom to top, so callers that want the front first walk the result
// backwards. A window that has been destroyed gives an empty list.
QList<Window> children(XConnection& c, Window w)
{
    QList<Window> out;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    XErrorTrap trap(c.display());
    if (XQueryTree(c.display(), w, &root, &parent, &kids, &n) && !trap.errorCode()) {
        for (unsigned int i = 0; i < n; ++i)
            out.append(kids[i]);
    }
    if (kids)
        XFree(kids);
    return out;
}

// 0 both for the root, which has no parent, and for a window that cannot be read; topLevelOf()
// ends its climb on either.
Window parentOf(XConnection& c, Window w)
{
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    XErrorTrap trap(c.display());
    const bool ok = XQueryTree(c.display(), w, &root, &parent, &kids, &n) && !trap.errorCode();
    if (kids)
        XFree(kids);
    return ok ? parent : 0;
}

// Depth-first search for WM_STATE, starting with w itself. depth counts the levels below w: 2
// looks at w, its children and its grandchildren. Answers 0 when none of them carries it.
Window findClient(XConnection& c, Window w, int depth)
{
    if (XProperties::exists(c, w, "WM_STATE"))
        return w;
    if (depth > 0)
        for (Window child : children(c, w))
            if (const Window found = findClient(c, child, depth - 1))
                return found;
    return 0;
}

// The window that carries WM_STATE under a top-level window (a frame of a reparenting window
// manager holds its client a level or two down); the top-level itself when there is none.
Window clientOf(XConnection& c, Window top)
{
    const Window found = findClient(c, top, 2);
    return found ? found : top;
}

Window topLevelOf(XConnection& c, Window w)
{
    // One round trip a level. The tree can change during the climb, so it is bounded: after 64
    // levels the window reached so far is the answer.
    for (int guard = 0; w && guard < 64; ++guard) {
        const Window p = parentOf(c, w);
        if (!p || p == c.rootWindow())
            return w;
        w = p;
    }
    return w;
}

// Whether the window's bounding shape is empty: mapped, it still covers none of the screen.
bool shownNowhere(XConnection& c, Window w)
{
    Display* dpy = c.display();
    int event = 0, error = 0;
    // Without the extension no window can have a shape of its own.
    if (!XShapeQueryExtension(dpy, &event, &error))
        return false;
    XErrorTrap trap(dpy);
    Bool boundingShaped = False, clipShaped = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned int bw = 0, bh = 0, cw = 0, ch = 0;
    const Status ok = XShapeQueryExtents(dpy, w, &boundingShaped, &bx, &by, &bw, &bh, &clipShaped, &cx, &cy, &cw, &ch);
    // A failed query answers false, so a window whose shape cannot be read still counts as showing
    // something.
    return !trap.failed() && ok && boundingShaped && (bw == 0 || bh == 0);
}

QString wmName(XConnection& c, Window w)
{
    const QString net = XProperties::text(c, w, "_NET_WM_NAME");
    if (!net.isEmpty())
        return net;
    // WM_NAME comes with an encoding of its own, so Xlib has to convert it.
    XTextProperty prop{};
    XErrorTrap trap(c.display());
    if (!XGetWMName(c.display(), w, &prop) || trap.errorCode() || !prop.value)
        return {};
    QString out;
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted and still comes with usable
    // text; only negative ones are failures, and then the raw bytes are read as Latin-1.
    if (Xutf8TextPropertyToTextList(c.display(), &prop, &list, &count) >= Success && list && count > 0)
        out = QString::fromUtf8(list[0]);
    else
        out = QString::fromLatin1(reinterpret_cast<const char*>(prop.value), int(prop.nitems));
    if (list)
        XFreeStringList(list);
    XFree(prop.value);
    return out;
}

QString processName(long pid)
{
    if (pid <= 0)
        return {};
    // The kernel ends this name with a newline, hence the trimming, and cuts it to 15 characters.
    // It is empty once the process has gone; describe() then uses the window's class.
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

Window activeWindowID(XConnection& c, bool wm)
{
    if (wm) {
        const QList<unsigned long> a = XProperties::windows(c, c.rootWindow(), "_NET_ACTIVE_WINDOW");
        // A zero here means that the manager names no active window, and the input focus is asked
        // instead.
        if (!a.isEmpty() && a.first())
            return a.first();
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(c.display(), &focus, &revert);
    // None and PointerRoot are special values, not windows.
    if (focus == None || focus == PointerRoot || focus == c.rootWindow())
        return 0;
    // The focus may sit on a child inside a client. Climbing to the top-level and searching down
    // from there gives the ID under which readWindows() lists that client, so that the two can be
    // compared.
    return clientOf(c, topLevelOf(c, focus));
}

// Reads one window in many round trips. Answers nullopt when its attributes or position cannot be
// read, or when it is input-only. Pass 0 as active to have no window marked active.
std::optional<WindowInfo> describe(XConnection& c, Window client, Window active)
{
    Display* dpy = c.display();
    XWindowAttributes attrs{};
    {
        XErrorTrap trap(dpy);
        if (!XGetWindowAttributes(dpy, client, &attrs) || trap.errorCode())
            return std::nullopt;
    }
    // Input-only windows receive events but have no pixels to show.
    if (attrs.c_class == InputOnly)
        return std::nullopt;

    WindowInfo w;
    w.windowID = uint32_t(client);
    int x = 0, y = 0;
    Window child = 0;
    {
        XErrorTrap trap(dpy);
        // attrs.x and attrs.y are relative to the parent, which may be a manager's frame, so the
        // position is asked relative to the root. Point 0,0 lies inside the window's border; the
        // border is added to the frame below.
        if (!XTranslateCoordinates(dpy, client, c.rootWindow(), 0, 0, &x, &y, &child) || trap.errorCode())
            return std::nullopt;
    }
    w.contentRect = QRect(x, y, attrs.width, attrs.height);
    const int b = attrs.border_width;
    QMargins extents(b, b, b, b);
    const QList<long> fe = XProperties::cardinals(c, client, "_NET_FRAME_EXTENTS");
    // The property's order is left, right, top, bottom, while QMargins takes left, top, right,
    // bottom. With extents 1, 1, 24, 1 and no border, content at 101,124 of 800x600 gets a frame
    // at 100,100 of 802x625.
    if (fe.size() == 4)
        extents += QMargins(int(fe[0]), int(fe[2]), int(fe[1]), int(fe[3])); // left, right, top, bottom
    w.frame = w.contentRect.marginsAdded(extents);

    w.title = wmName(c, client);
    const QList<long> pid = XProperties::cardinals(c, client, "_NET_WM_PID");
    w.pid = pid.isEmpty() ? 0 : pid.first();
    XClassHint hint{};
    {
        XErrorTrap trap(dpy);
        // Xlib allocates both strings for the caller, so both are freed although only the class is
        // kept.
        if (XGetClassHint(dpy, client, &hint) && !trap.errorCode()) {
            if (hint.res_class)
                w.wmClass = QString::fromUtf8(hint.res_class);
        }
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
    }
    w.ownerName = processName(w.pid);
    if (w.ownerName.isEmpty())
        w.ownerName = w.wmClass;

    bool hidden = false, above = false, below = false;
    for (unsigned long s : XProperties::atoms(c, client, "_NET_WM_STATE")) {
        if (s == c.atom("_NET_WM_STATE_HIDDEN"))
            hidden = true;
        else if (s == c.atom("_NET_WM_STATE_FULLSCREEN"))
            w.fullscreen = true;
        else if (s == c.atom("_NET_WM_STATE_ABOVE"))
            above = true;
        else if (s == c.atom("_NET_WM_STATE_BELOW"))
            below = true;
    }
    // A reparented client is viewable only while its frame is; one shaped to cover none of the
    // screen shows nothing of itself.
    w.onScreen = attrs.map_state == IsViewable && !hidden && !shownNowhere(c, client);

    // Override-redirect windows bypass the window manager, as menus do, so they start at the
    // pop-up level; a known type below can still change that.
    int level = attrs.override_redirect ? kWindowLevelPopUpMenu : kWindowLevelNormal;
    // A window lists its types in order of preference, and the first one known here decides: an
    // unknown type followed by DOCK gives the dock level. When none is known, the starting level
    // stays.
    for (unsigned long t : XProperties::atoms(c, client, "_NET_WM_WINDOW_TYPE")) {
        if (t == c.atom("_NET_WM_WINDOW_TYPE_DESKTOP"))
            level = kWindowLevelDesktop;
        else if (t == c.atom("_NET_WM_WINDOW_TYPE_DOCK"))
            level = kWindowLevelDock;
        else if (t == c.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION") || t == c.atom("_NET_WM_WINDOW_TYPE_TOOLTIP"))
            level = kWindowLevelStatus;
        else if (t == c.atom("_NET_WM_WINDOW_TYPE_MENU") || t == c.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")
                 || t == c.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU") || t == c.atom("_NET_WM_WINDOW_TYPE_COMBO"))
            level = kWindowLevelPopUpMenu;
        else
            continue;
        break;
    }
    // ABOVE and BELOW move only windows still at the normal level, so a dock that asks for ABOVE
    // remains a dock. With both set ABOVE wins, because the level is no longer normal at the
    // second test.
    if (level == kWindowLevelNormal && above)
        level = kWindowLevelFloating;
    if (level == kWindowLevelNormal && below)
        level = kWindowLevelBelow;
    w.level = level;
    w.active = active && client == active;
    return w;
}

QList<WindowInfo> readWindows(XConnection& c)
{
    QList<WindowInfo> out;
    // Found once and handed on, since the check takes several requests.
    const bool wm = windowManagerRuns(c);
    const Window active = activeWindowID(c, wm);
    if (wm) {
        const QList<unsigned long> stacking = XProperties::windows(c, c.rootWindow(), "_NET_CLIENT_LIST_STACKING");
        // The property runs from bottom to top; walking it backwards puts the front window first,
        // which windowAt() relies on.
        for (auto it = stacking.crbegin(); it != stacking.crend(); ++it)
            if (auto w = describe(c, *it, active))
                out.append(*w);
        return out;
    }
    // Without a manager's list each child of the root stands for one window, described through its
    // client where it has one.
    const QList<Window> tops = children(c, c.rootWindow());
    for (auto it = tops.crbegin(); it != tops.crend(); ++it)
        if (auto w = describe(c, clientOf(c, *it), active))
            out.append(*w);
    return out;
}

// Batched reads for the full-screen check, which runs every second while a display is watched:
// each step sends all its requests before it waits for the first reply, so a step costs one
// round trip however many windows it asks about (Xlib's own calls wait for each reply).
struct Facts {
    bool hasWMState = false;
    bool fullscreen = false;
    // Bottom to top, and filled only when learn() was told to descend.
    QList<Window> children;
};

// The ask functions only send; values() and children() wait for the reply and free it. Each cookie
// must be handed in exactly once, because a reply that is not collected stays queued on the
// connection.
class Batch {
public:
    explicit Batch(XConnection& c) : c_(c), x_(XGetXCBConnection(c.display())) {}

    // longs limits the reply in units of 4 bytes, so 1024 allows 4096 bytes. With 0 the reply
    // carries no data but still tells the property's type, which is enough to see whether it
    // exists.
    xcb_get_property_cookie_t ask(Window w, const char* name, uint32_t longs = 1024)
    {
        return xcb_get_property(x_, 0, xcb_window_t(w), xcb_atom_t(c_.atom(name)), XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
    }
    xcb_query_tree_cookie_t askChildren(Window w) { return xcb_query_tree(x_, xcb_window_t(w)); }

    // The 32-bit values of a property; exists tells a missing property from an empty one.
    QList<unsigned long> values(xcb_get_property_cookie_t cookie, bool* exists = nullptr)
    {
        QList<unsigned long> out;
        xcb_generic_error_t* error = nullptr;
        xcb_get_property_reply_t* r = xcb_get_property_reply(x_, cookie, &error);
        if (exists)
            *exists = r && r->type != XCB_NONE;
        if (r && r->format == 32) {
            // xcb delivers these values as packed 32-bit words, unlike Xlib, which widens them to
            // long; hence the byte length divided by 4.
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
            for (int i = 0, n = xcb_get_property_value_length(r) / 4; i < n; ++i)
                out.append(v[i]);
        }
        free(r);
        free(error);
        return out;
    }
    QList<Window> children(xcb_query_tree_cookie_t cookie)
    {
        QList<Window> out;
        xcb_generic_error_t* error = nullptr;
        if (xcb_query_tree_reply_t* r = xcb_query_tree_reply(x_, cookie, &error)) {
            const xcb_window_t* kids = xcb_query_tree_children(r);
            for (int i = 0, n = xcb_query_tree_children_length(r); i < n; ++i)
                out.append(kids[i]);
            free(r);
        }
        free(error);
        return out;
    }
    bool fullscreenIn(const QList<unsigned long>& state)
    {
        // A minimised window can keep its full-screen state, so HIDDEN has to be ruled out as
        // well.
        return state.contains(c_.atom("_NET_WM_STATE_FULLSCREEN")) && !state.contains(c_.atom("_NET_WM_STATE_HIDDEN"));
    }

    // WM_STATE, the state and (with descend) the children of each window, in one round trip.
    void learn(const QList<Window>& windows, bool descend, QHash<Window, Facts>& facts)
    {
        struct Asked {
            Window w;
            xcb_get_property_cookie_t wmState, state;
            xcb_query_tree_cookie_t tree;
        };
        QList<Asked> asked;
        // This loop only sends: 50 windows with descend make 150 requests, and the waiting starts
        // in the next loop. Without descend the empty cookie is a filler that is not handed in.
        for (Window w : windows)
            asked.append({w, ask(w, "WM_STATE", 0), ask(w, "_NET_WM_STATE"), descend ? askChildren(w) : xcb_query_tree_cookie_t{}});
        for (const Asked& a : asked) {
            Facts& f = facts[a.w];
            values(a.wmState, &f.hasWMState);
            f.fullscreen = fullscreenIn(values(a.state));
            if (descend)
                f.children = children(a.tree);
        }
    }

private:
    XConnection& c_;
    xcb_connection_t* x_;
};

// findClient() over what Batch::learn() found.
Window clientIn(const QHash<Window, Facts>& facts, Window w, int depth)
{
    // value() gives empty Facts for a window that was not asked about, so the search simply ends
    // there.
    const Facts f = facts.value(w);
    if (f.hasWMState)
        return w;
    if (depth > 0)
        for (Window child : f.children)
            if (const Window found = clientIn(facts, child, depth - 1))
                return found;
    return 0;
}

// The client windows, front to back, whose state says full screen and not hidden: those
// readWindows() would list with that state, found without describing every window.
QList<Window> fullscreenClients(XConnection& c)
{
    Batch b(c);
    // All three are asked before it is known whether a manager runs; the root's children are then
    // at hand if the lists turn out to be unusable.
    const auto checkCookie = b.ask(c.rootWindow(), "_NET_SUPPORTING_WM_CHECK");
    const auto stackingCookie = b.ask(c.rootWindow(), "_NET_CLIENT_LIST_STACKING", 1 << 16);
    const auto topsCookie = b.askChildren(c.rootWindow());
    const QList<unsigned long> check = b.values(checkCookie);
    bool hasStacking = false;
    const QList<unsigned long> stacking = b.values(stackingCookie, &hasStacking);
    const QList<Window> tops = b.children(topsCookie);

    QList<Window> out;
    if (!check.isEmpty() && hasStacking) {
        // The check window's answer and the state of each listed window share one round trip. If
        // the check fails, the states are thrown away.
        const auto selfCookie = b.ask(check.first(), "_NET_SUPPORTING_WM_CHECK");
        QList<xcb_get_property_cookie_t> states;
        for (unsigned long w : stacking)
            states.append(b.ask(w, "_NET_WM_STATE"));
        // The replies are all collected before the check is judged, so none is left queued when
        // the search below takes over.
        const QList<unsigned long> self = b.values(selfCookie);
        QList<Window> found;
        for (qsizetype i = 0; i < stacking.size(); ++i)
            if (b.fullscreenIn(b.values(states[i])))
                found.prepend(stacking[i]);
        if (!self.isEmpty() && self.first() == check.first())
            return found;
    }
    // No window manager keeps the lists: the clients under the root's children, as clientOf() finds them.
    QHash<Window, Facts> facts;
    // Three steps for the levels that clientOf() searches: the top-levels, their children and
    // their grandchildren. A branch is followed no further once its window has WM_STATE, since
    // clientIn() stops there too, and the last level needs no children.
    b.learn(tops, true, facts);
    QList<Window> next;
    for (Window top : tops)
        if (!facts[top].hasWMState)
            next += facts[top].children;
    b.learn(next, true, facts);
    QList<Window> last;
    for (Window w : next)
        if (!facts[w].hasWMState)
            last += facts[w].children;
    b.learn(last, false, facts);
    for (auto it = tops.crbegin(); it != tops.crend(); ++it) {
        const Window client = clientIn(facts, *it, 2);
        // As in clientOf(), a top-level without a client stands for itself.
        const Window w = client ? client : *it;
        if (facts.value(w).fullscreen)
            out.append(w);
    }
    return out;
}

} // namespace

QString WindowInfo::description() const
{
    return stringWithFormat("Window 0x%x \"%@\" pid %ld (%@) %d,%d %dx%d level %d%@%@", windowID, title, pid, ownerName,
                            frame.x(), frame.y(), frame.width(), frame.height(), level,
                            onScreen ? QStringLiteral(" on screen") : QString(),
                            fullscreen ? QStringLiteral(" full screen") : QString());
}

QList<WindowInfo> WindowList::windows(Option option, uint32_t belowWindowID)
{
    if (!XConnection::available())
        return {};
    XConnection& c = XConnection::forCurrentThread();
    QList<WindowInfo> all = readWindows(c);
    // Keeps what lies behind the given window. From A, B, C, D with B given, C and D remain; an ID
    // that leads to no listed window gives an empty list, not the whole one.
    if (belowWindowID) {
        const Window below = Window(belowWindowID);
        auto it = std::find_if(all.begin(), all.end(), [&](const WindowInfo& w) {
            return w.windowID == below;
        });
        if (it == all.end()) {
            // A frame or child of a listed window stands for it.
            const Window client = clientOf(c, topLevelOf(c, below));
            it = std::find_if(all.begin(), all.end(), [&](const WindowInfo& w) { return w.windowID == client; });
        }
        if (it == all.end())
            return {};
        // Done before the off-screen windows are removed, so a hidden window can still serve as
        // the reference. The caller's option is then overridden: this form answers only windows on
        // the screen.
        all.erase(all.begin(), it + 1);
        option = OnScreenOnly;
    }
    if (option == OnScreenOnly)
        all.removeIf([](const WindowInfo& w) { return !w.onScreen; });
    return all;
}

std::optional<WindowInfo> WindowList::window(uint32_t windowID)
{
    if (!XConnection::available() || !windowID)
        return std::nullopt;
    XConnection& c = XConnection::forCurrentThread();
    // The ID is described as it stands: a frame's ID describes the frame, without the step to its
    // client that windows() makes.
    return describe(c, Window(windowID), activeWindowID(c, windowManagerRuns(c)));
}

std::optional<WindowInfo> WindowList::windowAt(const QList<WindowInfo>& list, const QPoint& p, int maxLevel, long pid,
                                               uint32_t excludedWindowID)
{
    // The list must run front to back, since the first hit is taken as the topmost. maxLevel is
    // inclusive, a pid of 0 accepts every process, and an excluded ID of 0 matches no window.
    for (const WindowInfo& w : list) {
        if (!w.onScreen || w.level > maxLevel || (pid && w.pid != pid) || w.windowID == excludedWindowID)
            continue;
        if (w.frame.contains(p))
            return w;
    }
    return std::nullopt;
}

std::optional<WindowInfo> WindowList::windowAt(const QPoint& p, int maxLevel, long pid, uint32_t excludedWindowID)
{
    return windowAt(windows(OnScreenOnly), p, maxLevel, pid, excludedWindowID);
}

std::optional<WindowInfo> WindowList::activeWindow()
{
    if (!XConnection::available())
        return std::nullopt;
    XConnection& c = XConnection::forCurrentThread();
    const Window id = activeWindowID(c, windowManagerRuns(c));
    if (!id)
        return std::nullopt;
    // The same ID goes in as the active one, so the result is marked active.
    return describe(c, id, id);
}

QList<WindowInfo> WindowList::fullscreenWindows()
{
    QList<WindowInfo> out;
    if (!XConnection::available())
        return out;
    XConnection& c = XConnection::forCurrentThread();
    for (Window w : fullscreenClients(c))
        if (auto info = describe(c, w, 0); info && info->onScreen && info->fullscreen)
            out.append(*info);
    return out;
}

bool WindowList::hasWindowManager()
{
    return XConnection::available() && windowManagerRuns(XConnection::forCurrentThread());
}
