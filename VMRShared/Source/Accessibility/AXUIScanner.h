#pragma once
// Walks an application's element tree through its list attributes, visiting each element
// once per walk, and tells a functor about every child. One walk at a time per scanner.

#include "AXUIElement.h"

#include <QSet>

class AXUIScannerFunctor {
public:
    virtual ~AXUIScannerFunctor() = default;
    virtual void beginIterationForPID(long pid) = 0;
    virtual void endIterationForPID(long pid) = 0;
    // Whether to follow the attribute.
    virtual bool elementAttributeName(const QString& name, const AXUIElementRef& object) = 0;
    virtual void willIterateChildElement(const AXUIElementRef& child, const AXUIElementRef& parent, int index,
                                         const AXUIElementList& siblings) = 0;
    virtual void didIterateChildElement(const AXUIElementRef& child, const AXUIElementRef& parent, int index,
                                        const AXUIElementList& siblings) = 0;
};

class AXUIScanner {
public:
    void iterateAttributesOfPID(long pid, AXUIScannerFunctor& functor);
    void iterateAttributesOfAXUIElement(const AXUIElementRef& element, AXUIScannerFunctor& functor);

private:
    void iterate(const AXUIElementRef& element, AXUIScannerFunctor& functor, bool hashCheck);
    QSet<uint64_t> visited_;
};
