#pragma once
// Readable texts of collections for log lines, and picking list elements by a set of indexes.
// Pure functions, thread-safe.

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <set>

namespace NSArrayDescription {

// Each element's description ("%@"), joined by ", ".
QString describeElements(const QVariantList& array);

} // namespace NSArrayDescription

namespace NSDictionaryDescription {

// "key=%@, object=%@" per entry in key order, joined by ", ".
QString describeKeysAndValues(const QVariantMap& dictionary);

} // namespace NSDictionaryDescription

namespace NSIndexSetAdditions {

// The elements at the indexes, highest index first; indexes beyond the list are passed over.
template <typename T>
QList<T> objectsForIndexSet(const std::set<qsizetype>& indexes, const QList<T>& sourceArray)
{
    QList<T> out;
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
        if (*it >= 0 && *it < sourceArray.size())
            out.append(sourceArray.at(*it));
    return out;
}

} // namespace NSIndexSetAdditions
