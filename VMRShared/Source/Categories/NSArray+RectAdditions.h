#pragma once
// Lists of rectangles, above all the dirty-rectangle list the capture engine keeps per frame: a
// changed rectangle is merged into a stored one when their union is smaller than the two apart,
// else appended. A rectangle with zero or negative width or height is empty. Not thread-safe: one
// list belongs to one thread at a time.

#include <QList>
#include <QRectF>
#include <QVariantList>

namespace NSArrayRectAdditions {

// True when an element holds exactly that rectangle (QVariantList: elements that are rectangles).
bool containsRectValue(const QList<QRectF>& list, const QRectF& rect);
bool containsRectValue(const QVariantList& list, const QRectF& rect);
// Appends rect unless it is empty.
void addObjectIfNotEmpty(QList<QRectF>& list, const QRectF& rect);
// False for an empty rect or one already stored exactly; otherwise merges it into the stored
// rectangle whose union with it saves the most area (the first of equals), or appends it, and
// answers true.
bool addOrCoalesceRect(QList<QRectF>& list, const QRectF& rect);

} // namespace NSArrayRectAdditions
