/*
 * Finds layout faults a user would see: controls cut, overlapping or blank, and title bars too
 * narrow or covered. Control checks work on a snapshot of the accessibility tree, taken once and
 * then walked without further calls to the client; the grey-level checks work on a picture of the
 * window, and the title checks ask the X server for the window manager's frame. Faults come back
 * as readable sentences, an empty list meaning none was found.
 */
#include "WindowChecks.h"

#include "TestSupport.h"
#include "WindowList.h"

#include <QFontMetrics>
#include <QHash>

#include <algorithm>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace testsupport {

namespace {

// Roles whose items scroll or pop up: their children may lie outside them by design.
bool keepsItemsToItself(const QString& role)
{
    static const QStringList roles{QStringLiteral("list"), QStringLiteral("list box"), QStringLiteral("table"),
                                   QStringLiteral("tree"), QStringLiteral("tree table"), QStringLiteral("scroll pane"),
                                   QStringLiteral("viewport"), QStringLiteral("menu bar"), QStringLiteral("menu"),
                                   QStringLiteral("combo box"), QStringLiteral("text"), QStringLiteral("entry"),
                                   QStringLiteral("spin button"), QStringLiteral("page tab list"), QStringLiteral("tool bar")};
    return roles.contains(role);
}

QString describe(const AccessibleControl& c)
{
    return QStringLiteral("%1 \"%2\" at %3,%4 %5x%6").arg(c.role, c.name).arg(c.rect.x()).arg(c.rect.y()).arg(c.rect.width()).arg(c.rect.height());
}

// The room a control needs beside its text: a check box's square, a button's margins.
std::optional<int> textRoom(const QString& role)
{
    if (role == QLatin1String("label"))
        return 0;
    if (role == QLatin1String("check box") || role == QLatin1String("radio button"))
        return 14;
    if (role == QLatin1String("push button"))
        return 4;
    // No value means the width of the text is not judged at all, unlike a label's 0, which means
    // it needs no extra room.
    return std::nullopt;
}

// Judges the descendants of c, not c itself, and appends to `faults` as it goes down. `window`
// stays the same at every level, while the parent's rectangle changes.
void collectFaults(const AccessibleControl& c, const QRect& window, const QFontMetrics& metrics, QStringList& faults)
{
    for (qsizetype i = 0; i < c.children.size(); ++i) {
        const AccessibleControl& child = c.children[i];
        // A control without an area is passed over together with everything below it.
        if (child.rect.isEmpty())
            continue;
        // A pixel of slack: frames drawn on the edge.
        if (!window.adjusted(-1, -1, 1, 1).contains(child.rect))
            faults << describe(child) + QStringLiteral(" lies outside its window");
        else if (!c.rect.isEmpty() && !c.rect.adjusted(-1, -1, 1, 1).contains(child.rect))
            faults << describe(child) + QStringLiteral(" is cut by its parent ") + describe(c);
        // Starting at i + 1 compares each pair of siblings once. An overlap of up to 2 pixels in
        // either direction is let pass.
        for (qsizetype j = i + 1; j < c.children.size(); ++j) {
            const QRect both = child.rect & c.children[j].rect;
            if (both.width() > 2 && both.height() > 2)
                faults << describe(child) + QStringLiteral(" overlaps ") + describe(c.children[j]);
        }
        // Only text that must fit on one line is measured: a line break, a possible markup tag or
        // room for two lines means that its full width is not the width it needs.
        if (const auto room = textRoom(child.role); room && !child.name.isEmpty() && !child.name.contains(u'\n')
                                                      && !child.name.contains(u'<')
                                                      && child.rect.height() < 2 * metrics.lineSpacing()) {
            // A check box with 60 pixels of text needs 74; with the slack of 3 it passes at a
            // width of 71 and is reported at 70.
            const int needed = metrics.horizontalAdvance(child.name) + *room;
            if (needed > child.rect.width() + 3)
                faults << describe(child) + QStringLiteral(" is cut: its text needs %1 px").arg(needed);
        }
        if (child.role == QLatin1String("combo box") && child.items > 0) {
            // c is the parent here, so these are the combo box's siblings: a name equal to a
            // neighbouring label's is taken for the label's text, not for a current choice.
            const bool blank = child.name.isEmpty() || std::any_of(c.children.begin(), c.children.end(), [&](const AccessibleControl& s) {
                return s.role == QLatin1String("label") && s.name == child.name;
            });
            if (blank)
                faults << describe(child) + QStringLiteral(" shows none of its %1 choices").arg(child.items);
        }
        collectFaults(child, window, metrics, faults);
    }
}

} // namespace

AccessibleControl accessibleTree(AtSpiClient& atspi, const AtSpiNode& node)
{
    AccessibleControl c{atspi.roleName(node), atspi.name(node), atspi.extents(node), {}};
    // The choices sit one level down, in the lists under the combo box, so they are counted there.
    // This must precede the early return below, which applies to combo boxes too.
    if (c.role == QLatin1String("combo box"))
        for (const AtSpiNode& list : atspi.children(node))
            c.items += int(atspi.children(list).size());
    if (keepsItemsToItself(c.role))
        return c;
    // A child that is not showing is left out with its whole subtree, so hidden pages cannot be
    // reported as overlapping.
    for (const AtSpiNode& child : atspi.children(node))
        if (atspi.states(child) & (quint64(1) << AtSpiClient::kShowing))
            c.children.append(accessibleTree(atspi, child));
    return c;
}

// Text widths are computed from `font`, so it has to be the one the window's controls are drawn
// with.
QStringList windowFaults(const AccessibleControl& window, const QFont& font)
{
    QStringList faults;
    collectFaults(window, window.rect, QFontMetrics(font), faults);
    return faults;
}

// Depth first, a parent before its children. The result points into `tree` and is valid only while
// that tree lives unchanged.
const AccessibleControl* findControl(const AccessibleControl& tree, const std::function<bool(const AccessibleControl&)>& pred)
{
    if (pred(tree))
        return &tree;
    for (const AccessibleControl& c : tree.children)
        if (const AccessibleControl* found = findControl(c, pred))
            return found;
    return nullptr;
}

namespace {
QHash<int, int> greys(const QImage& picture, const QRect& rect)
{
    // Clipping keeps pixel() within the picture; a rectangle wholly outside it gives an empty
    // count.
    const QRect r = rect & picture.rect();
    QHash<int, int> grey;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++grey[qGray(picture.pixel(x, y))];
    return grey;
}
int mostCommon(const QHash<int, int>& grey)
{
    // An absent grey counts as 0, so the first entry replaces this start value. An empty count
    // answers 0, the same as black.
    int face = 0;
    for (auto it = grey.begin(); it != grey.end(); ++it)
        if (it.value() > grey.value(face))
            face = it.key();
    return face;
}
} // namespace

int faceGrey(const QImage& picture, const QRect& rect)
{
    return mostCommon(greys(picture, rect));
}

bool holdsText(const QImage& picture, const QRect& rect)
{
    const QHash<int, int> grey = greys(picture, rect);
    const int face = mostCommon(grey);
    int far = 0;
    // With a face of 240, a grey of 179 counts as text and 180 does not. At least 11 such pixels
    // are needed, so a few stray ones are not taken for text.
    for (auto it = grey.begin(); it != grey.end(); ++it)
        far += std::abs(it.key() - face) > 60 ? it.value() : 0;
    return far > 10;
}

namespace {

// The window's children that show, with their rectangles in the window.
QList<std::pair<Window, QRect>> shownChildren(Display* d, Window w)
{
    QList<std::pair<Window, QRect>> shown;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n))
        return shown;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        // IsViewable asks that the ancestors be mapped as well, not just the window itself. The
        // position is relative to the parent w.
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
            shown.append({kids[i], QRect(a.x, a.y, a.width, a.height)});
    }
    if (kids)
        XFree(kids);
    return shown;
}

// The width of the label of the frame's title bar: the bar is the frame's widest child that
// holds windows of its own above the client, the label the widest window in it.
std::optional<int> titleLabelWidth(uint32_t clientID)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return std::nullopt;
    std::optional<int> width;
    Window frame = clientID, root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    // Climbs until the parent is the root, which leaves `frame` at the top-level window around the
    // client. Each query allocates a new child list, so it is freed on every round and once more
    // after the loop.
    while (XQueryTree(d, frame, &root, &parent, &kids, &n) && parent != root) {
        if (kids)
            XFree(kids);
        kids = nullptr;
        frame = parent;
    }
    if (kids)
        XFree(kids);
    XWindowAttributes client;
    // A client that sits directly on the root has no frame around it, and the answer stays empty.
    if (frame != clientID && XGetWindowAttributes(d, clientID, &client)) {
        int barWidth = 0;
        for (const auto& [bar, rect] : shownChildren(d, frame)) {
            const auto inside = shownChildren(d, bar);
            // QRect's bottom is its last row: a bar at row 0 with a height of 20 ends at 19 and
            // passes when the client starts at 20.
            if (rect.bottom() >= client.y || inside.size() < 2 || rect.width() <= barWidth)
                continue;
            barWidth = rect.width();
            // The label among the bar's buttons, icon and thin grips along its top edge.
            width = 0;
            for (const auto& item : inside)
                if (item.second.height() > 4)
                    width = std::max(*width, item.second.width());
        }
    }
    XCloseDisplay(d);
    return width;
}

} // namespace

QStringList titleFaults(uint32_t windowID)
{
    QStringList faults;
    const QList<WindowInfo> windows = WindowList::windows(WindowList::OnScreenOnly);
    const auto self = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.windowID == windowID; });
    // A window that is not listed, or has no frame above its content, has no title bar to judge.
    if (self == windows.end() || self->frame.top() >= self->contentRect.top())
        return faults;
    const QRect bar(self->frame.left(), self->frame.top(), self->frame.width(), self->contentRect.top() - self->frame.top());
    // openbox's own theme writes titles in bold 8 point sans, its padding (3 px) kept clear at
    // either end of the label.
    const int needed = QFontMetrics(QFont(QStringLiteral("Sans"), 8, QFont::Bold)).horizontalAdvance(self->title) + 2 * 3;
    // When no label can be found, the width check is skipped rather than reported.
    if (const auto label = titleLabelWidth(windowID); label && *label < needed)
        faults << QStringLiteral("the title \"%1\" needs %2 px; the frame's title bar gives it %3").arg(self->title).arg(needed).arg(*label);
    // Windows listed before this one are taken to lie above it, so the search stops at the window
    // itself.
    for (auto w = windows.begin(); w != self; ++w)
        if (const QRect over = w->frame & bar; over.width() > 2 && over.height() > 2)
            faults << QStringLiteral("the title bar of \"%1\" is covered by \"%2\" (%3) at %4,%5 %6x%7")
                          .arg(self->title, w->title, w->wmClass)
                          .arg(over.x())
                          .arg(over.y())
                          .arg(over.width())
                          .arg(over.height());
    return faults;
}

std::optional<AtSpiNode> accessibleWindow(AtSpiClient& atspi, const AtSpiNode& application, const QString& title, int timeoutMs)
{
    std::optional<AtSpiNode> found;
    waitUntil([&] {
        // The children are fetched anew on each poll, since the window may appear after the wait
        // began. On a timeout `found` is still empty.
        for (const AtSpiNode& w : atspi.children(application))
            if (atspi.name(w) == title && (atspi.states(w) & (quint64(1) << AtSpiClient::kShowing)))
                return (found = w).has_value();
        return false;
    }, timeoutMs);
    return found;
}

} // namespace testsupport
