#pragma once
// Integer geometry of the capture engine: points, sizes and rectangles in whole pixels, as the
// grabber, the frames and the capture-rectangle provider pass them. Plain values and pure
// functions; thread-safe. Conversions from floating point truncate toward zero.

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <cstdint>

struct IntPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const IntPoint&) const = default;
};

struct IntSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const IntSize&) const = default;
};

struct IntRect {
    IntPoint origin;
    IntSize size;
    bool operator==(const IntRect&) const = default;
};

IntPoint MakeIntPoint(int32_t x, int32_t y);
IntRect MakeIntRect(int32_t x, int32_t y, int32_t width, int32_t height);
IntSize IntSizeFromNSSize(const QSizeF& size);
IntRect IntRectFromNSRect(const QRectF& rect);
IntRect IntRectFromCGRect(const QRectF& rect);
QRectF NSRectFromIntRect(const IntRect& rect);
// x and width made even (halved toward zero, then doubled), so that 4:2:2 pixel pairs are never
// split; y and height unchanged.
IntRect YuvAliasedIntRect(int32_t x, int32_t y, int32_t width, int32_t height);
// Width or height 0; a negative size does not count as empty.
bool IntIsEmptyRect(const IntRect& rect);
void GrowIntRect(IntRect* rect, int32_t amount);
IntRect IntersectionIntRect(const IntRect& a, const IntRect& b);
// "{{x,y},{width,height}}"
QString stringFromIntRect(const IntRect& rect);

// The boxed form of an integer rectangle is a floating-point rectangle.
namespace NSValueAdditions {
QRectF valueWithIntRect(const IntRect& rect);
// Truncates; a component that is no whole number is logged (verbose, capture area).
IntRect intRectValue(const QRectF& value);
} // namespace NSValueAdditions

// The platform's rectangle arithmetic and text form ("{{x, y}, {w, h}}"), which archives and
// log lines use for floating-point rectangles.
namespace RectText {
QString stringFromRect(const QRectF& rect);
// Reads the first four numbers of the text; missing ones read as 0.
QRectF rectFromString(const QString& text);
// The overlap of two rectangles, or the zero rectangle when they do not overlap.
QRectF intersectionRect(const QRectF& a, const QRectF& b);
} // namespace RectText
