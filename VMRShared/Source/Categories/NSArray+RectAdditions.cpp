/*
 * Searches and extends rectangle lists, merging a new rectangle into a stored one where that saves
 * area. One pass looks for both a duplicate and the best merge, and a non-empty list changes only
 * after it.
 */
#include "NSArray+RectAdditions.h"

namespace NSArrayRectAdditions {

namespace {

bool isEmpty(const QRectF& r) { return r.width() <= 0 || r.height() <= 0; }

// The fraction is dropped: 1.5 by 1.5 counts as 2.
long long area(const QRectF& r) { return (long long)(r.width() * r.height()); }

QRectF unionRect(const QRectF& a, const QRectF& b)
{
    if (isEmpty(a))
        return b;
    if (isEmpty(b))
        return a;
    return a.united(b);
}

} // namespace

bool containsRectValue(const QList<QRectF>& list, const QRectF& rect)
{
    for (const QRectF& r : list)
        if (r == rect)
            return true;
    return false;
}

bool containsRectValue(const QVariantList& list, const QRectF& rect)
{
    for (const QVariant& v : list) {
        const int type = v.metaType().id();
        if ((type == QMetaType::QRectF || type == QMetaType::QRect) && v.toRectF() == rect)
            return true;
    }
    return false;
}

void addObjectIfNotEmpty(QList<QRectF>& list, const QRectF& rect)
{
    if (!isEmpty(rect))
        list.append(rect);
}

bool addOrCoalesceRect(QList<QRectF>& list, const QRectF& rect)
{
    if (isEmpty(rect))
        return false;
    if (list.isEmpty()) {
        list.append(rect);
        return true;
    }
    const long long a = area(rect);
    qsizetype best = -1;
    long long bestCost = 0;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QRectF& s = list.at(i);
        if (s == rect)
            return false;
        if (isEmpty(s))
            continue;
        // Negative when merging saves area: 10 by 10 squares at x 0 and x 5 give 150 - 200 = -50,
        // while at x 0 and x 10 the cost is 0 and they stay apart.
        const long long cost = area(unionRect(s, rect)) - (area(s) + a);
        if (cost < bestCost) {
            bestCost = cost;
            best = i;
        }
    }
    // The grown rectangle is not compared with the others again, so stored rectangles may overlap.
    if (best >= 0)
        list[best] = unionRect(list.at(best), rect);
    else
        list.append(rect);
    return true;
}

} // namespace NSArrayRectAdditions
