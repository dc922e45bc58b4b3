#pragma once
// Elements of the user interface for the window finder, in the shape of an accessibility
// interface: elements with named attributes, a system-wide element that answers the element
// at a position, and applications by process.
//
// What stands in for the accessibility calls: the X window tree with the window manager's
// EWMH properties, read through the screen layer. An application is the set of top-level
// windows whose _NET_WM_PID is its process; a window answers its role, title, position and
// size (its frame with decorations, global top-left coordinates), its application as parent
// and itself as its window and top-level element. The element at a position is the frontmost
// window there; controls inside windows are not seen.
//
// Threads: elements are immutable values shared by shared_ptr; every read asks the server
// afresh, from any thread.

#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <memory>

using AXError = int32_t;
inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorIllegalArgument = -25201;
inline constexpr AXError kAXErrorInvalidUIElement = -25202;
inline constexpr AXError kAXErrorCannotComplete = -25204;
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorNotImplemented = -25208;
inline constexpr AXError kAXErrorAPIDisabled = -25211;
inline constexpr AXError kAXErrorNoValue = -25212;

inline const QString kAXRoleAttribute = QStringLiteral("AXRole");
inline const QString kAXTitleAttribute = QStringLiteral("AXTitle");
inline const QString kAXPositionAttribute = QStringLiteral("AXPosition");
inline const QString kAXSizeAttribute = QStringLiteral("AXSize");
inline const QString kAXWindowsAttribute = QStringLiteral("AXWindows");
inline const QString kAXChildrenAttribute = QStringLiteral("AXChildren");
inline const QString kAXWindowAttribute = QStringLiteral("AXWindow");
inline const QString kAXTopLevelUIElementAttribute = QStringLiteral("AXTopLevelUIElement");
inline const QString kAXParentAttribute = QStringLiteral("AXParent");
inline const QString kAXWindowRole = QStringLiteral("AXWindow");
inline const QString kAXApplicationRole = QStringLiteral("AXApplication");
inline const QString kAXSystemWideRole = QStringLiteral("AXSystemWide");

class AXUIElement;
using AXUIElementRef = std::shared_ptr<const AXUIElement>;
using AXUIElementList = QList<AXUIElementRef>;
Q_DECLARE_METATYPE(AXUIElementRef)
Q_DECLARE_METATYPE(AXUIElementList)

class AXUIElement {
public:
    virtual ~AXUIElement() = default;
    virtual QStringList attributeNames() const = 0;
    // Values: QString, QPointF, QSizeF, AXUIElementRef, AXUIElementList.
    virtual AXError copyAttributeValue(const QString& attribute, QVariant& value) const = 0;
    // Equal for elements that stand for the same thing.
    virtual uint64_t hash() const = 0;
    // The owning process; 0 when unknown.
    virtual long pid() const { return 0; }
    // Only the system-wide element answers it.
    virtual AXError copyElementAtPosition(float x, float y, AXUIElementRef& element) const;

    // A value of the list attribute, count from copyAttributeValueCount.
    AXError copyAttributeValueCount(const QString& attribute, int& count) const;
    AXError copyAttributeValues(const QString& attribute, int index, int maxValues, AXUIElementList& values) const;
};

// The stand-ins on the X window tree. Null when no X server answers.
AXUIElementRef AXUIElementCreateSystemWide();
AXUIElementRef AXUIElementCreateApplication(long pid);
AXUIElementRef AXUIElementCreateWindow(uint32_t windowID);
// Whether the interface works at all (an X server answers).
bool AXAPIEnabled();

// nil for 0, else the message for the result code of the named call.
QString check_axcall(AXError result, const char* call, const char* file, int line);
