/*
 * Makes soft shadows by tinting an image's alpha with one colour and then blurring the result. The
 * blur runs a horizontal and a vertical box pass three times over the same pixels, each pass
 * keeping a running sum so that its cost does not grow with the radius.
 */
#include "ImageEffects.h"

#include <QList>

#include <algorithm>
#include <cmath>

namespace ImageEffects {

namespace {

// One running-sum box pass over rows (horizontal) or columns, every channel of ARGB32.
void boxPass(QImage& img, int r, bool horizontal)
{
    const int w = img.width(), h = img.height();
    const int lines = horizontal ? h : w;
    const int len = horizontal ? w : h;
    QList<uint32_t> line(len);
    const int window = 2 * r + 1;
    for (int l = 0; l < lines; ++l) {
        auto px = [&](int i) -> uint32_t& {
            return horizontal ? reinterpret_cast<uint32_t*>(img.scanLine(l))[i]
                              : reinterpret_cast<uint32_t*>(img.scanLine(i))[l];
        };
        // A copy is needed because px(i) is overwritten while its old value must still be
        // subtracted from the sum later.
        for (int i = 0; i < len; ++i)
            line[i] = px(i);
        int sum[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            // Pixels outside count as zero but the divisor stays the full window, so the image
            // fades towards its edges.
            if (i < 0 || i >= len)
                return;
            const uint32_t v = line[i];
            for (int c = 0; c < 4; ++c)
                sum[c] += sign * int((v >> (8 * c)) & 0xff);
        };
        for (int i = -r; i <= r; ++i)
            add(i, 1);
        for (int i = 0; i < len; ++i) {
            uint32_t out = 0;
            for (int c = 0; c < 4; ++c)
                out |= uint32_t((sum[c] + window / 2) / window) << (8 * c);
            px(i) = out;
            add(i - r, -1);
            add(i + r + 1, 1);
        }
    }
}

} // namespace

void blur(QImage& image, double radius)
{
    // Just above the limit, 0.6 / 2 rounds to 0 and is raised to 1; a radius of 3 gives r = 2, a
    // box of 5.
    if (radius <= 0.5 || image.isNull())
        return;
    // Three passes of a box of width 2r+1 give a Gaussian of sigma about r; the shadow radius
    // of the layer model corresponds to roughly twice the sigma.
    const int r = std::max(1, int(std::lround(radius / 2.0)));
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(image, r, true);
        boxPass(image, r, false);
    }
}

QImage shadowOf(const QImage& source, const QColor& colour, double radius)
{
    QImage alpha = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRgb c = colour.rgba();
    const int cr = qRed(c), cg = qGreen(c), cb = qBlue(c), ca = qAlpha(c);
    for (int y = 0; y < alpha.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(alpha.scanLine(y));
        for (int x = 0; x < alpha.width(); ++x) {
            const int a = qAlpha(row[x]) * ca / 255;
            // Premultiplied by hand: red 200 at a = 128 is stored as 100.
            row[x] = qRgba(cr * a / 255, cg * a / 255, cb * a / 255, a);
        }
    }
    blur(alpha, radius);
    return alpha;
}

} // namespace ImageEffects
