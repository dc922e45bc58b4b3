#pragma once
// Rounded rectangles for painters. Main thread for widgets; any thread for images.

#include <QPainterPath>
#include <QRectF>

class QPainter;

class CGUtils {
public:
    // Moves the painter to the rectangle's minimum corner and scales it by (ovalWidth,
    // ovalHeight), then adds to path a closed rounded rectangle whose corners are arcs of radius
    // 1 in that scaled space. The transform stays in force: callers save and restore the painter
    // around the call and fill or stroke the path themselves.
    static void createRoundedPath(QPainter& painter, QPainterPath& path, const QRectF& rect, float ovalWidth,
                                  float ovalHeight);
};
