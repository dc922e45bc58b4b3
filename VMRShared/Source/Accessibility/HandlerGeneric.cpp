/*
 * Finds the window for an element by trying the cheapest certain answer first: a search of the
 * application's windows by frame, then the element's own attributes, then its ancestors. The steps
 * share result_ and a flag that says whether the role of the result is still to be checked. A
 * later step runs only if the earlier ones found nothing, so their order decides which window
 * wins.
 */
#include "HandlerGeneric.h"

#include "Format.h"
#include "Log.h"

// A null element and a failed read both give an empty string, which equals none of the role names,
// so callers need no check of their own.
QString roleOf(const AXUIElementRef& element)
{
    QVariant v;
    if (!element || element->copyAttributeValue(kAXRoleAttribute, v) != kAXErrorSuccess)
        return {};
    return v.toString();
}

namespace {

// Null covers three cases: no element, a failed read, and a value that is not an element.
AXUIElementRef elementAttribute(const AXUIElementRef& element, const QString& attribute)
{
    QVariant v;
    if (!element || element->copyAttributeValue(attribute, v) != kAXErrorSuccess)
        return nullptr;
    return v.value<AXUIElementRef>();
}

} // namespace

bool HandlerTextMate::locateTopLevelUIElement(const AXUIElementRef& element, const QPointF* mouseLocation,
                                              AXUIElementRef& result, QRectF& foundBounds)
{
    const long pid = element ? element->pid() : 0;
    if (pid <= 0) {
        vmr_consoleMessage(QStringLiteral("textmate handler: cant get pid"));
        return false;
    }
    const AXUIElementRef app = AXUIElementCreateApplication(pid);
    AXUIElementList windows;
    // At most 999 windows are looked at. An application with no windows gives an empty list, and
    // the search then ends in false without a message.
    if (!app || app->copyAttributeValues(kAXWindowsAttribute, 0, 999, windows) != kAXErrorSuccess) {
        vmr_consoleMessage(QStringLiteral("textmate handler: cant get app"));
        return false;
    }
    for (int i = 0; i < windows.size(); ++i) {
        QVariant position, size;
        if (windows[i]->copyAttributeValue(kAXPositionAttribute, position) != kAXErrorSuccess) {
            vmr_consoleMessage(stringWithFormat("textmate handler: can't get position attrib, index = %d", i));
            // A window may close between the listing and this read, so one failure skips that
            // window and the search goes on.
            continue;
        }
        if (windows[i]->copyAttributeValue(kAXSizeAttribute, size) != kAXErrorSuccess) {
            vmr_consoleMessage(stringWithFormat("textmate handler: can't get window size attrib, index = %d", i));
            continue;
        }
        const QRectF frame(position.toPointF(), size.toSizeF());
        // Points on the edge count as inside: a frame at (100, 100) of size 50 x 50 holds (150,
        // 150). The list runs front to back, so the front window wins where frames overlap.
        // Without a mouse location nothing matches.
        if (mouseLocation && frame.contains(*mouseLocation)) {
            result = windows[i];
            foundBounds = frame;
            return true;
        }
    }
    return false;
}

// uiElement() is meaningful only after true, since a result that fails the role check stays in
// result_. For example, a window with no known process fails the search by frame, is found as its
// own top-level element, passes the role check, and leaves the bounds zero for the caller to fill.
bool HandlerGeneric::locateUIElement(const AXUIElementRef& element, const QPointF* mouseLocation)
{
    mustCheckRoleIsAXWindow_ = true;
    windowBounds_ = QRectF();
    if (HandlerTextMate::locateTopLevelUIElement(element, mouseLocation, result_, windowBounds_))
        return true;
    windowBounds_ = QRectF();
    // The steps stop at the first hit. If that hit then fails the role check, the remaining steps
    // are not tried.
    const bool found = locateTopLevelUIElement(element) || locateOwnRoleIsAXWindow(element)
        || locateAXWindowUIElement(element) || locateParentThatIsAXWindow(element);
    if (!found)
        return false;
    return !mustCheckRoleIsAXWindow_ || isResultUIElementRoleAXWindow();
}

bool HandlerGeneric::locateTopLevelUIElement(const AXUIElementRef& element)
{
    result_ = elementAttribute(element, kAXTopLevelUIElementAttribute);
    return result_ != nullptr;
}

bool HandlerGeneric::locateAXWindowUIElement(const AXUIElementRef& element)
{
    result_ = elementAttribute(element, kAXWindowAttribute);
    return result_ != nullptr;
}

bool HandlerGeneric::locateOwnRoleIsAXWindow(const AXUIElementRef& element)
{
    if (roleOf(element) != kAXWindowRole)
        return false;
    result_ = element;
    // The role has just been compared, so the final check would only repeat the read.
    mustCheckRoleIsAXWindow_ = false;
    return true;
}

bool HandlerGeneric::locateParentThatIsAXWindow(const AXUIElementRef& element)
{
    // Climbs until an ancestor has no parent. Applications here have no parent attribute, which
    // ends the climb.
    for (AXUIElementRef parent = elementAttribute(element, kAXParentAttribute); parent;
         parent = elementAttribute(parent, kAXParentAttribute)) {
        // The ancestor's top-level element is preferred to the ancestor itself. The flag stays set
        // on this path, because the role of that element has not been looked at.
        if (locateTopLevelUIElement(parent))
            return true;
        if (roleOf(parent) == kAXWindowRole) {
            result_ = parent;
            mustCheckRoleIsAXWindow_ = false;
            return true;
        }
    }
    return false;
}

bool HandlerGeneric::isResultUIElementRoleAXWindow() const { return result_ && roleOf(result_) == kAXWindowRole; }
