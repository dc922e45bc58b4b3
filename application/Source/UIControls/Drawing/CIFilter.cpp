/*
 * Runs named colour filters over an image's pixels, one full pass per known filter, and lets a
 * widget effect paint its source through them. Each filter supplies a small function on red, green
 * and blue from 0 to 1, and eachPixel handles the format, the scaling and the alpha.
 */
#include "CIFilter.h"

#include <QPainter>

#include <cmath>

QString filterNames(const QList<CIFilter>& filters)
{
    QStringList names;
    for (const auto& f : filters)
        names.append(f.name);
    return names.join(QStringLiteral(", "));
}

namespace {

void eachPixel(QImage& image, const std::function<void(float&, float&, float&)>& fn)
{
    // Work in straight alpha so that colour maths does not depend on coverage.
    if (image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = line[x];
            if (qAlpha(px) == 0)
                continue;
            float r = qRed(px) / 255.f, g = qGreen(px) / 255.f, b = qBlue(px) / 255.f;
            fn(r, g, b);
            // Clamped because a filter may leave the range, for instance through an intensity
            // above 1.
            auto c = [](float v) { return int(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
            line[x] = qRgba(c(r), c(g), c(b), qAlpha(px));
        }
    }
}

} // namespace

// Order matters: inverting 0.2 and then applying a power of 2 gives 0.64, the other way round
// 0.96.
void applyFilters(QImage& image, const QList<CIFilter>& filters)
{
    for (const CIFilter& f : filters) {
        if (f.name == QLatin1String("CIColorInvert")) {
            eachPixel(image, [](float& r, float& g, float& b) {
                r = 1 - r;
                g = 1 - g;
                b = 1 - b;
            });
        } else if (f.name == QLatin1String("CIColorMonochrome")) {
            const QColor tint = f.inputs.value(QStringLiteral("inputColor"), QColor(153, 115, 77)).value<QColor>();
            const float intensity = f.inputs.value(QStringLiteral("inputIntensity"), 1.0).toFloat();
            const float tr = tint.redF(), tg = tint.greenF(), tb = tint.blueF();
            eachPixel(image, [=](float& r, float& g, float& b) {
                // The weights add up to 1, so white at full intensity becomes exactly the tint;
                // intensity 0 leaves the pixel alone.
                const float l = 0.2125f * r + 0.7154f * g + 0.0721f * b;
                r = r + (l * tr - r) * intensity;
                g = g + (l * tg - g) * intensity;
                b = b + (l * tb - b) * intensity;
            });
        } else if (f.name == QLatin1String("CIGammaAdjust")) {
            // The default of 1 changes nothing; 2 darkens 0.5 to 0.25.
            const float power = f.inputs.value(QStringLiteral("inputPower"), 1.0).toFloat();
            eachPixel(image, [=](float& r, float& g, float& b) {
                r = std::pow(r, power);
                g = std::pow(g, power);
                b = std::pow(b, power);
            });
        }
    }
}

void FilterEffect::setFilters(const QList<CIFilter>& filters)
{
    filters_ = filters;
    update();
}

void FilterEffect::draw(QPainter* painter)
{
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    QImage img = source.toImage();
    applyFilters(img, filters_);
    painter->save();
    // The source was fetched in device coordinates, so the painter's transform must be cleared or
    // it would apply twice.
    painter->setWorldTransform(QTransform());
    painter->drawImage(offset, img);
    painter->restore();
}
