#pragma once
// Finds the window that an element under the mouse belongs to: first among its application's
// windows by frame, then through the element's top-level element, its own role, its window
// and its parents. One thread at a time (the window finder's).

#include "AXUIElement.h"

#include <QPointF>
#include <QRectF>

class HandlerGeneric {
public:
    // True when a window was found: uiElement() is it, windowBounds() its frame when the
    // window list found it (else the zero rectangle).
    bool locateUIElement(const AXUIElementRef& element, const QPointF* mouseLocation);
    const AXUIElementRef& uiElement() const { return result_; }
    QRectF windowBounds() const { return windowBounds_; }
    bool mustCheckRoleIsAXWindow() const { return mustCheckRoleIsAXWindow_; }
    void releaseUIElement() { result_.reset(); }

    bool locateTopLevelUIElement(const AXUIElementRef& element);
    bool locateAXWindowUIElement(const AXUIElementRef& element);
    bool locateOwnRoleIsAXWindow(const AXUIElementRef& element);
    bool locateParentThatIsAXWindow(const AXUIElementRef& element);
    bool isResultUIElementRoleAXWindow() const;

private:
    bool mustCheckRoleIsAXWindow_ = true;
    AXUIElementRef result_;
    QRectF windowBounds_;
};

class HandlerTextMate {
public:
    // The first window of the element's application, in the application's order, whose frame
    // holds the point.
    static bool locateTopLevelUIElement(const AXUIElementRef& element, const QPointF* mouseLocation,
                                        AXUIElementRef& result, QRectF& foundBounds);
};

// The role of an element; empty when it has none.
QString roleOf(const AXUIElementRef& element);
