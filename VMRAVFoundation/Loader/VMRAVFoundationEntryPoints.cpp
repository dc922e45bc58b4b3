/*
 * Keeps one process-wide table of plug-in classes by name and one set of plug-in identifiers, both
 * guarded by the same lock; registration writes them and lookups read them.
 */
#include "VMRAVFoundationEntryPoints.h"

#include <QSet>

#include <map>
#include <mutex>

namespace {
std::mutex tableLock;
std::map<QString, VMRAVFoundationClass>& table()
{
    static std::map<QString, VMRAVFoundationClass> t;
    return t;
}
QSet<QString>& identifiers()
{
    static QSet<QString> s;
    return s;
}
} // namespace

namespace VMRAVFoundationEntryPoints {

void registerClass(const QString& name, VMRAVFoundationClass entry)
{
    std::lock_guard guard(tableLock);
    table()[name] = std::move(entry);
}

std::optional<VMRAVFoundationClass> classNamed(const QString& name)
{
    std::lock_guard guard(tableLock);
    auto it = table().find(name);
    if (it == table().end())
        return std::nullopt;
    // Copied out under the lock, so a later registration of the same name cannot change what the
    // caller holds.
    return it->second;
}

void registerBundleIdentifier(const QString& identifier)
{
    std::lock_guard guard(tableLock);
    identifiers().insert(identifier);
}

bool bundleWithIdentifierIsKnown(const QString& identifier)
{
    std::lock_guard guard(tableLock);
    return identifiers().contains(identifier);
}

} // namespace VMRAVFoundationEntryPoints
