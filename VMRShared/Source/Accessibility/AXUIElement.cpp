/*
 * Answers accessibility-style questions from the list of X windows and from /proc. Three private
 * element classes stand for a window, an application and the whole system; each keeps at most an
 * id and looks its data up on every read. Elements lead to one another through the create
 * functions: the system-wide one gives the window at a point, a window gives its application, and
 * an application gives its windows. Failures come back as result codes, which check_axcall turns
 * into log text.
 */
#include "AXUIElement.h"

#include "Format.h"
#include "ScreenDisplays.h"
#include "WindowList.h"

#include <QFile>

// The default for elements that cannot be asked by position; element is left untouched.
AXError AXUIElement::copyElementAtPosition(float, float, AXUIElementRef&) const { return kAXErrorIllegalArgument; }

// Reads the whole list just to take its size. The list may change before the next read, so the
// count is only a hint for copyAttributeValues. On failure count keeps its old value.
AXError AXUIElement::copyAttributeValueCount(const QString& attribute, int& count) const
{
    QVariant v;
    const AXError e = copyAttributeValue(attribute, v);
    if (e != kAXErrorSuccess)
        return e;
    // A value that is not a list, such as a title or a position, has no count and is reported as
    // an illegal argument.
    if (!v.canConvert<AXUIElementList>())
        return kAXErrorIllegalArgument;
    count = int(v.value<AXUIElementList>().size());
    return kAXErrorSuccess;
}

AXError AXUIElement::copyAttributeValues(const QString& attribute, int index, int maxValues, AXUIElementList& values) const
{
    QVariant v;
    const AXError e = copyAttributeValue(attribute, v);
    if (e != kAXErrorSuccess)
        return e;
    if (!v.canConvert<AXUIElementList>())
        return kAXErrorIllegalArgument;
    // mid() cuts the range to what exists: with 3 windows, index 0 and maxValues 999 give all 3,
    // and index 3 gives an empty list with success.
    values = v.value<AXUIElementList>().mid(index, maxValues);
    return kAXErrorSuccess;
}

namespace {

// Holds only the window id, so it may outlive its window; reads then fail with
// kAXErrorInvalidUIElement.
class XWindowElement : public AXUIElement {
public:
    explicit XWindowElement(uint32_t id) : id_(id) {}
    QStringList attributeNames() const override
    {
        return {kAXRoleAttribute, kAXTitleAttribute, kAXPositionAttribute, kAXSizeAttribute, kAXParentAttribute,
                kAXWindowAttribute, kAXTopLevelUIElementAttribute};
    }
    AXError copyAttributeValue(const QString& a, QVariant& value) const override
    {
        // Looked up before the attribute is examined, so a closed window fails even for its role,
        // which needs no lookup. All values of one call come from this one snapshot, but position
        // and size read in two calls may come from different moments.
        const std::optional<WindowInfo> w = WindowList::window(id_);
        if (!w)
            return kAXErrorInvalidUIElement;
        if (a == kAXRoleAttribute)
            value = kAXWindowRole;
        else if (a == kAXTitleAttribute)
            value = w->title;
        else if (a == kAXPositionAttribute)
            value = QPointF(w->frame.topLeft());
        else if (a == kAXSizeAttribute)
            value = QSizeF(w->frame.size());
        else if (a == kAXWindowAttribute || a == kAXTopLevelUIElementAttribute)
            value = QVariant::fromValue(AXUIElementCreateWindow(id_));
        else if (a == kAXParentAttribute) {
            // A window whose process is unknown has no parent. This is told apart from an
            // attribute that windows do not have at all.
            if (w->pid <= 0)
                return kAXErrorNoValue;
            value = QVariant::fromValue(AXUIElementCreateApplication(w->pid));
        } else
            return kAXErrorAttributeUnsupported;
        return kAXErrorSuccess;
    }
    // The kind sits above bit 40 and the 32-bit id below it, so window 5 and process 5 give
    // different hashes. Two elements made separately for the same window give the same one.
    uint64_t hash() const override { return (uint64_t(1) << 40) | id_; }
    long pid() const override
    {
        const std::optional<WindowInfo> w = WindowList::window(id_);
        return w ? w->pid : 0;
    }

private:
    uint32_t id_;
};

// Made from a PID without checking that the process exists. The role is answered in any case,
// while the title fails once the process has gone.
class XApplicationElement : public AXUIElement {
public:
    explicit XApplicationElement(long pid) : pid_(pid) {}
    QStringList attributeNames() const override
    {
        return {kAXRoleAttribute, kAXTitleAttribute, kAXWindowsAttribute, kAXChildrenAttribute};
    }
    AXError copyAttributeValue(const QString& a, QVariant& value) const override
    {
        if (a == kAXRoleAttribute) {
            value = kAXApplicationRole;
        } else if (a == kAXTitleAttribute) {
            // The kernel keeps at most 15 bytes of the name here and ends it with a newline, which
            // trimmed() removes.
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid_));
            if (!comm.open(QIODevice::ReadOnly))
                return kAXErrorInvalidUIElement;
            value = QString::fromUtf8(comm.readAll()).trimmed();
        } else if (a == kAXWindowsAttribute || a == kAXChildrenAttribute) {
            // The application's own order: front to back.
            AXUIElementList windows;
            // Windows and children are the same list. An application without windows on screen
            // gives an empty list and success, not an error.
            for (const WindowInfo& w : WindowList::windows(WindowList::OnScreenOnly))
                if (w.pid == pid_)
                    windows.append(AXUIElementCreateWindow(w.windowID));
            value = QVariant::fromValue(windows);
        } else {
            return kAXErrorAttributeUnsupported;
        }
        return kAXErrorSuccess;
    }
    uint64_t hash() const override { return (uint64_t(2) << 40) | uint64_t(pid_); }
    long pid() const override { return pid_; }

private:
    long pid_;
};

class XSystemWideElement : public AXUIElement {
public:
    QStringList attributeNames() const override { return {kAXRoleAttribute}; }
    AXError copyAttributeValue(const QString& a, QVariant& value) const override
    {
        if (a != kAXRoleAttribute)
            return kAXErrorAttributeUnsupported;
        value = kAXSystemWideRole;
        return kAXErrorSuccess;
    }
    uint64_t hash() const override { return uint64_t(3) << 40; }
    // Checks for the display first, so that callers can tell "no X server" (kAXErrorAPIDisabled)
    // from "no window at this point" (kAXErrorNoValue).
    AXError copyElementAtPosition(float x, float y, AXUIElementRef& element) const override
    {
        if (!AXAPIEnabled())
            return kAXErrorAPIDisabled;
        // The casts drop the fraction, so 100.7 looks at pixel 100.
        const std::optional<WindowInfo> w = WindowList::windowAt(QPoint(int(x), int(y)));
        if (!w)
            return kAXErrorNoValue;
        element = AXUIElementCreateWindow(w->windowID);
        return kAXErrorSuccess;
    }
};

} // namespace

bool AXAPIEnabled() { return ScreenDisplays::available(); }

// The only create function that asks whether a display is there; callers use the null result to
// learn that the interface is unusable.
AXUIElementRef AXUIElementCreateSystemWide()
{
    if (!AXAPIEnabled())
        return nullptr;
    return std::make_shared<XSystemWideElement>();
}

AXUIElementRef AXUIElementCreateApplication(long pid)
{
    if (pid <= 0)
        return nullptr;
    return std::make_shared<XApplicationElement>(pid);
}

AXUIElementRef AXUIElementCreateWindow(uint32_t windowID)
{
    if (!windowID)
        return nullptr;
    return std::make_shared<XWindowElement>(windowID);
}

// The text names the call, the code and the place. Codes without a case of their own, such as
// kAXErrorAPIDisabled and kAXErrorNoValue, take the default text, which leaves out the name of the
// call.
QString check_axcall(AXError result, const char* call, const char* file, int line)
{
    switch (result) {
    case kAXErrorSuccess:
        return {};
    case kAXErrorIllegalArgument:
        return stringWithFormat("the call '%s' failed with %d because of an illegal argument to the method: %s:%d", call,
                                result, file, line);
    case kAXErrorInvalidUIElement:
        return stringWithFormat("the call '%s' failed with %d because of an invalid UI element: %s:%d", call, result,
                                file, line);
    case kAXErrorCannotComplete:
        return stringWithFormat("the call '%s' failed with %d because it could not complete: %s:%d", call, result, file,
                                line);
    case kAXErrorAttributeUnsupported:
        return stringWithFormat("the call '%s' failed with %d the requested attribute isn't supported: %s:%d", call,
                                result, file, line);
    case kAXErrorNotImplemented:
        return stringWithFormat("the call '%s' failed with %d because a feature isn't implemented: %s:%d", call, result,
                                file, line);
    default:
        return stringWithFormat("failed for an unknown result code '%d', file %s:%d", result, file, line);
    }
}
