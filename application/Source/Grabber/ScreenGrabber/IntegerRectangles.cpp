/*
 * Converts between whole-pixel rectangles and Qt's floating-point ones, and does the small
 * arithmetic needed on both. Integer intersection and the boxed form go through NSRectFromIntRect
 * and IntRectFromNSRect, so a change to either conversion reaches them too.
 */
#include "IntegerRectangles.h"

#include "Log.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

IntPoint MakeIntPoint(int32_t x, int32_t y)
{
    return {x, y};
}

IntRect MakeIntRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
    return {{x, y}, {width, height}};
}

IntSize IntSizeFromNSSize(const QSizeF& size)
{
    return {int32_t(size.width()), int32_t(size.height())};
}

// Origin and size are truncated separately: x 10.7 with width 5.6 becomes 10 and 5, which moves
// the right edge from 16.3 to 15.
IntRect IntRectFromNSRect(const QRectF& r)
{
    return MakeIntRect(int32_t(r.x()), int32_t(r.y()), int32_t(r.width()), int32_t(r.height()));
}

IntRect IntRectFromCGRect(const QRectF& r)
{
    return IntRectFromNSRect(r);
}

QRectF NSRectFromIntRect(const IntRect& r)
{
    // The values pass through float, which keeps whole numbers exact up to 16777216.
    return QRectF(float(r.origin.x), float(r.origin.y), float(r.size.width), float(r.size.height));
}

// For x 5 and width 7 this gives 4 and 6, so the result spans columns 4 to 9 where the input
// spanned 5 to 11.
IntRect YuvAliasedIntRect(int32_t x, int32_t y, int32_t width, int32_t height)
{
    return MakeIntRect((x / 2) * 2, y, (width / 2) * 2, height);
}

bool IntIsEmptyRect(const IntRect& r)
{
    return r.size.width == 0 || r.size.height == 0;
}

// Moves every edge out by n: {{10,10},{20,20}} grown by 2 is {{8,8},{24,24}}. A negative n
// shrinks, and can take a size below 0, which IntIsEmptyRect does not report as empty.
void GrowIntRect(IntRect* r, int32_t n)
{
    r->origin.x -= n;
    r->origin.y -= n;
    r->size.width += 2 * n;
    r->size.height += 2 * n;
}

IntRect IntersectionIntRect(const IntRect& a, const IntRect& b)
{
    return IntRectFromNSRect(RectText::intersectionRect(NSRectFromIntRect(a), NSRectFromIntRect(b)));
}

QString stringFromIntRect(const IntRect& r)
{
    return stringWithFormat("{{%d,%d},{%d,%d}}", r.origin.x, r.origin.y, r.size.width, r.size.height);
}

namespace NSValueAdditions {

QRectF valueWithIntRect(const IntRect& rect)
{
    return NSRectFromIntRect(rect);
}

IntRect intRectValue(const QRectF& v)
{
    auto whole = [](double d) { return std::trunc(d) == d; };
    if (!whole(v.x()))
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "X value isn't an integer - losing precision");
    if (!whole(v.y()))
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Y value isn't an integer - losing precision");
    if (!whole(v.width()))
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "WIDTH value isn't an integer - losing precision");
    if (!whole(v.height()))
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "HEIGHT value isn't an integer - losing precision");
    return IntRectFromNSRect(v);
}

} // namespace NSValueAdditions

namespace RectText {

namespace {
QString number(double v)
{
    // Single precision is what frames carry; nine digits read back to the same float.
    return QString::number(float(v), 'g', 9);
}
} // namespace

QString stringFromRect(const QRectF& r)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(number(r.x()), number(r.y()), number(r.width()), number(r.height()));
}

QRectF rectFromString(const QString& text)
{
    // The exponent part matters because number() uses the 'g' format, which writes very large and
    // very small values with one.
    static const QRegularExpression numberPattern(QStringLiteral(R"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)"));
    double v[4] = {0, 0, 0, 0};
    int n = 0;
    auto it = numberPattern.globalMatch(text);
    while (n < 4 && it.hasNext())
        v[n++] = it.next().captured(0).toDouble();
    return QRectF(v[0], v[1], v[2], v[3]);
}

QRectF intersectionRect(const QRectF& a, const QRectF& b)
{
    const double x1 = std::max(a.x(), b.x());
    const double y1 = std::max(a.y(), b.y());
    const double x2 = std::min(a.x() + a.width(), b.x() + b.width());
    const double y2 = std::min(a.y() + a.height(), b.y() + b.height());
    // Rectangles that merely touch count as apart: spans 0 to 10 and 10 to 20 give x1 = x2 = 10.
    if (x2 <= x1 || y2 <= y1)
        return QRectF(0, 0, 0, 0);
    return QRectF(x1, y1, x2 - x1, y2 - y1);
}

} // namespace RectText
