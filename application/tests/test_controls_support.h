#pragma once
// Rendering helpers of the custom-control tests: widgets and painters drawn offscreen into
// images read back in y-up coordinates, as the controls draw.

#include "Layer.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <functional>

namespace controlstest {

// The widget rendered over a background.
inline QImage render(QWidget& w, QColor background = Qt::white)
{
    QImage img(w.size(), QImage::Format_ARGB32);
    img.fill(background);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// A y-up painter over a fresh image of that size.
inline QImage drawYUp(QSize size, const std::function<void(QPainter&)>& draw, QColor background = Qt::transparent)
{
    QImage img(size, QImage::Format_ARGB32);
    img.fill(background);
    QPainter p(&img);
    p.translate(0, size.height());
    p.scale(1, -1);
    draw(p);
    p.end();
    return img;
}

// A pixel by y-up coordinates.
inline QColor at(const QImage& img, int x, int y) { return img.pixelColor(x, img.height() - 1 - y); }

inline bool isClear(const QColor& c) { return c.alpha() == 0; }

} // namespace controlstest
