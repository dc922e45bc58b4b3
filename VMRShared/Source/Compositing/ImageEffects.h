#pragma once
// Pixel effects shared by the drawn views: the soft shadow of an image's opaque pixels. Any
// thread (plain images only).

#include <QColor>
#include <QImage>

namespace ImageEffects {

// An image of the same size whose pixels are `colour` with the source's alpha, blurred by
// `radius` (about the spread of a Gaussian shadow of that radius; 0 keeps the edges hard).
// The result is premultiplied ARGB; pad the source when the blur must grow past its edges.
QImage shadowOf(const QImage& source, const QColor& colour, double radius);

// Three box blurs in place, close to a Gaussian of the given radius. Premultiplied ARGB only.
void blur(QImage& image, double radius);

} // namespace ImageEffects
