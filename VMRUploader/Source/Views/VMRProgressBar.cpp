/*
 * Works out and paints a progress bar from a bounding rectangle and a value. draw() takes the dark
 * track from trackRect() and lays the light bar from barRect() over it, each filled with a
 * vertical gradient. No state is kept between calls.
 */
#include "VMRProgressBar.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

QRectF VMRProgressBar::trackRect(const QRectF& bounds)
{
    return bounds.adjusted(2, 2, -2, -2);
}

QRectF VMRProgressBar::barRect(const QRectF& bounds, double value)
{
    if (value <= 0)
        return {};
    const QRectF inner = trackRect(bounds).adjusted(1, 1, -1, -1);
    // The bar lies one unit inside the track on each side. Bounds too narrow for that give no bar,
    // which also avoids dividing by zero below.
    if (inner.width() <= 0)
        return {};
    // Bounds of 100 by 12 leave an inner area of 94 by 6. A value of 0.01 would be 0.94 wide, so
    // the minimum of 6 / 94 applies and the bar is 6 wide.
    const double fraction = std::max(std::min(value, 1.0), std::floor(inner.height() + 0.5) / inner.width());
    // The second limit matters when the area is higher than wide: the minimum fraction then
    // exceeds 1 and would push the bar out of the track.
    return QRectF(inner.topLeft(), QSizeF(inner.width() * std::min(fraction, 1.0), inner.height()));
}

void VMRProgressBar::draw(QPainter& p, const QRectF& bounds, double value)
{
    // Saved so that the antialiasing hint does not stay on for the caller's later painting.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = trackRect(bounds);
    const double radius = std::floor(track.height() / 2 + 0.5);
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, radius, radius);
    QLinearGradient dark(track.topLeft(), track.bottomLeft());
    dark.setColorAt(0, QColor::fromRgbF(0.35f, 0.35f, 0.35f));
    dark.setColorAt(1, QColor::fromRgbF(0.15f, 0.15f, 0.15f));
    p.fillPath(trackPath, Qt::black);
    p.fillPath(trackPath, dark);
    const QRectF bar = barRect(bounds, value);
    if (!bar.isEmpty()) {
        const double r = std::floor(bar.height() / 2 + 0.5);
        QPainterPath barPath;
        barPath.addRoundedRect(bar, r, r);
        QLinearGradient light(bar.topLeft(), bar.bottomLeft());
        light.setColorAt(0, QColor::fromRgbF(0.95f, 0.95f, 0.95f));
        light.setColorAt(0.3, QColor::fromRgbF(0.6f, 0.6f, 0.6f));
        light.setColorAt(1, QColor::fromRgbF(0.95f, 0.95f, 0.95f));
        p.fillPath(barPath, light);
    }
    p.restore();
}
