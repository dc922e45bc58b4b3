/*
 * Walks elements depth first and reports each child to the functor just before and just after its
 * own subtree. The functor steers the walk by choosing which attributes to follow, and the set of
 * hashes seen so far keeps it from going round in circles.
 */
#include "AXUIScanner.h"

// The begin and end calls come as a pair, or not at all when no element can be made for the PID.
void AXUIScanner::iterateAttributesOfPID(long pid, AXUIScannerFunctor& functor)
{
    const AXUIElementRef app = AXUIElementCreateApplication(pid);
    if (!app)
        return;
    functor.beginIterationForPID(pid);
    iterateAttributesOfAXUIElement(app, functor);
    functor.endIterationForPID(pid);
}

void AXUIScanner::iterateAttributesOfAXUIElement(const AXUIElementRef& element, AXUIScannerFunctor& functor)
{
    // Starting a walk forgets the previous one, so a functor must not start another walk on the
    // same scanner from inside a callback.
    visited_.clear();
    iterate(element, functor, true);
}

void AXUIScanner::iterate(const AXUIElementRef& element, AXUIScannerFunctor& functor, bool hashCheck)
{
    if (!element)
        return;
    if (hashCheck) {
        // Hashes are compared, not pointers, because each read makes new element objects for the
        // same window.
        if (visited_.contains(element->hash()))
            return;
        visited_.insert(element->hash());
    }
    for (const QString& name : element->attributeNames()) {
        // Asked before the value is read, so a refused attribute costs no request.
        if (!functor.elementAttributeName(name, element))
            continue;
        QVariant value;
        if (element->copyAttributeValue(name, value) != kAXErrorSuccess || !value.canConvert<AXUIElementList>())
            continue; // only lists are descended into
        int count = 0;
        AXUIElementList children;
        if (element->copyAttributeValueCount(name, count) != kAXErrorSuccess
            || element->copyAttributeValues(name, 0, count, children) != kAXErrorSuccess)
            continue;
        for (int i = 0; i < children.size(); ++i) {
            if (!children[i])
                continue;
            // Told even when the child was visited before. If the functor follows both the windows
            // and the children of an application with 2 windows, it gets 4 pairs of calls, but
            // each window is entered once.
            functor.willIterateChildElement(children[i], element, i, children);
            iterate(children[i], functor, true);
            functor.didIterateChildElement(children[i], element, i, children);
        }
    }
}
