#include "NSGradient+Additions.h"

#include <QLinearGradient>
#include <QPaintDevice>
#include <QPainter>

#include <cmath>
#include <numbers>

namespace NSGradientAdditions {

QLineF axisForRect(const QRectF& rect, float angle)
{
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    if (angle == 0.0f)
        return QLineF(x, y, x + w, y);
    if (angle == 90.0f)
        return QLineF(x, y, x, y + h);
    const float pi = std::numbers::pi_v<float>;
    const float theta = angle * pi / 180.0f;
    const float fw = float(w), fh = float(h);
    float dx, dy;
    if (std::fabs(std::tan(theta)) <= 1.0f) {
        const float L = fw / std::fabs(std::cos(theta)) + (fh - std::fabs(std::tan(theta)) * fw) * std::fabs(std::sin(theta));
        dx = L * std::cos(theta);
        dy = L * std::sin(theta);
    } else {
        const float phi = theta - pi / 2;
        const float L = fh / std::fabs(std::cos(phi)) + (fw - std::fabs(std::tan(phi)) * fh) * std::fabs(std::sin(phi));
        dx = -L * std::sin(phi);
        dy = L * std::cos(phi);
    }
    const QPointF c(x + w / 2, y + h / 2);
    return QLineF(c - QPointF(dx / 2, dy / 2), c + QPointF(dx / 2, dy / 2));
}

namespace {

// The painter keeps one stop per position, so of two stops at one position (a hard edge) only
// the second would stay and the edge become a ramp: the second moves just after the first,
// closer than the painter's colour table can tell apart.
QGradientStops painterStops(QGradientStops stops)
{
    constexpr double kApart = 1e-6;
    for (qsizetype i = 1; i < stops.size(); ++i)
        if (stops[i].first <= stops[i - 1].first)
            stops[i].first = stops[i - 1].first + kApart;
    // Stops pushed past the end move back before it instead.
    if (!stops.isEmpty() && stops.last().first > 1.0) {
        stops.last().first = 1.0;
        for (qsizetype i = stops.size() - 2; i >= 0 && stops[i].first >= stops[i + 1].first; --i)
            stops[i].first = stops[i + 1].first - kApart;
    }
    return stops;
}

} // namespace

void fillRect(const Gradient& gradient, const QRectF& rect, float angle, QPainter& painter)
{
    if (gradient.isNull() || rect.isEmpty())
        return;
    const QLineF axis = axisForRect(rect, angle);
    QLinearGradient shading(axis.p1(), axis.p2());
    shading.setStops(painterStops(gradient.stops()));
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.fillRect(rect, shading);
    painter.restore();
}

void fillCGPath(const Gradient& gradient, float angle, QPainter& painter)
{
    painter.save();
    QRectF area;
    if (painter.hasClipping())
        area = painter.clipBoundingRect();
    else if (painter.device())
        area = painter.transform().inverted().mapRect(QRectF(0, 0, painter.device()->width(), painter.device()->height()));
    fillRect(gradient, area, angle, painter);
    painter.restore();
}

void fillBezierPath(const Gradient& gradient, const QPainterPath& path, float angle, QPainter& painter)
{
    painter.save();
    // Rotate the path back by the angle, draw it rotated forward again, so that a horizontal
    // gradient over the rotated path's bounds runs along the angle over the path.
    QTransform back;
    back.rotate(-angle);
    const QPainterPath rotated = back.map(path);
    painter.setTransform(back.inverted(), true);
    painter.setClipPath(rotated, Qt::IntersectClip);
    fillRect(gradient, rotated.boundingRect(), 0.0f, painter);
    painter.restore();
}

} // namespace NSGradientAdditions
