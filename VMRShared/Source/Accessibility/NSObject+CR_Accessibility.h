#pragma once
// Helpers that map an element to its process, program path, application name and string
// attributes. Any thread.

#include "AXUIElement.h"

#include <QString>

namespace NSObjectCRAccessibility {

// The attribute's value when it is a string, else null.
QString stringAttributeForAXUIElement(const AXUIElementRef& element, const QString& attributeName);
// The element's process (processes are numbered by their IDs here).
bool processSerialNumberForUIElement(const AXUIElementRef& element, long* psnResult);
// The program file of the element's process; null when it cannot be read.
QString bundlePathForUIElement(const AXUIElementRef& element);
// The application's name: the program's file name; null without a path.
QString applescriptApplicationNameForUIElement(const AXUIElementRef& element);
QString processNameForPID(long pid);

} // namespace NSObjectCRAccessibility
