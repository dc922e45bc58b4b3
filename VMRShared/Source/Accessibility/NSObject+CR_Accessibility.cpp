/*
 * Answers questions about an accessibility element by reading its attributes or by taking its
 * process ID to Linux's /proc. The name lookup builds on the path lookup, so it fails whenever
 * that does. Failure shows as a null string or false.
 */
#include "NSObject+CR_Accessibility.h"

#include <QFile>
#include <QFileInfo>

namespace NSObjectCRAccessibility {

QString stringAttributeForAXUIElement(const AXUIElementRef& element, const QString& attributeName)
{
    QVariant v;
    if (!element || element->copyAttributeValue(attributeName, v) != kAXErrorSuccess)
        return {};
    // Only a real string counts: a number is refused, not converted to text.
    if (v.metaType().id() != QMetaType::QString)
        return {};
    return v.toString();
}

bool processSerialNumberForUIElement(const AXUIElementRef& element, long* psnResult)
{
    const long pid = element ? element->pid() : 0;
    if (pid <= 0 || !psnResult)
        return false;
    *psnResult = pid;
    return true;
}

QString bundlePathForUIElement(const AXUIElementRef& element)
{
    const long pid = element ? element->pid() : 0;
    if (pid <= 0)
        return {};
    // The link's target is the program's full path; over 1024 UTF-8 bytes it is refused, not cut.
    const QString target = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (target.isEmpty() || target.toUtf8().size() > 1024)
        return {};
    return target;
}

QString applescriptApplicationNameForUIElement(const AXUIElementRef& element)
{
    const QString path = bundlePathForUIElement(element);
    if (path.isEmpty())
        return {};
    return QFileInfo(path).fileName();
}

QString processNameForPID(long pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (pid <= 0 || !comm.open(QIODevice::ReadOnly))
        return {};
    // The kernel ends the name with a newline, which trimmed() removes.
    return QString::fromUtf8(comm.readAll()).trimmed();
}

} // namespace NSObjectCRAccessibility
