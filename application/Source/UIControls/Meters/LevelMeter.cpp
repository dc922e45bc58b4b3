/*
 * Draws a horizontal meter from two cached pictures of the same striped bar, one dim and one lit.
 * The dim one goes down whole; the lit one is then drawn twice through clips, first up to the
 * current value and then as a two-point mark at the peak. A new value therefore needs only a
 * repaint, and the pictures are rebuilt when the frame size changes. The cell draws y-up, so the
 * view flips its painter before calling it.
 */
#include "LevelMeter.h"

#include "Gradient.h"
#include "LCDPanel.h"
#include "NSGradient+Additions.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {
QImage yUpImage(const QSizeF& size)
{
    QImage img(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}
void flip(QPainter& p, double height)
{
    p.translate(0, height);
    p.scale(1, -1);
}
QPainterPath rounded(const QRectF& r, double radius)
{
    QPainterPath path;
    cgPathWithRoundedRect(path, r, radius);
    return path;
}
} // namespace

void LevelMeter::commonSetup()
{
    // A default QSizeF is -1 by -1, which matches no real frame.
    lastFrameSize_ = QSizeF();
    releaseLayers();
}

void LevelMeter::releaseLayers()
{
    lmLayer_ = QImage();
    boxLayer_ = QImage();
}

// Values are on a 0 to 100 scale and are clamped: 130 gives 1.0 and -5 gives 0.
float LevelMeter::percentFromPeakValue() const { return float(std::clamp(critical_ / 100.0, 0.0, 1.0)); }
float LevelMeter::percentFromCurrentValue() const { return float(std::clamp(value_ / 100.0, 0.0, 1.0)); }

QRectF LevelMeter::highlightAreaBounds(const QRectF& rect)
{
    const QRectF in = rect.adjusted(1, 1, -1, -1);
    // Rounds outward to whole units, so that the one-point columns do not straddle pixels in the
    // cached image.
    return QRectF(in.toAlignedRect());
}

QColor LevelMeter::columnColor(int column, double width, bool lit)
{
    // The fraction along the bar picks the band: at width 100, lit column 50 is green (28.5, 156,
    // 44), column 85 orange (232, 118, 25) and column 95 red (210, 29, 3), out of 255.
    const double p = width > 0 ? column / width : 0;
    const double alpha = (column % 2) ? 0.9 : 0.4;
    QColor c;
    if (p <= 0.8)
        c = lit ? QColor::fromRgbF(float((57 - 57 * p) / 255), float((216 - 120 * p) / 255), float((74 - 60 * p) / 255))
                : QColor(33, 58, 36);
    else if (p <= 0.9)
        c = lit ? QColor::fromRgbF(232 / 255.f, float((138 - 400 * (p - 0.8)) / 255), 25 / 255.f) : QColor(46, 32, 18);
    else
        c = lit ? QColor::fromRgbF(float((250 - 800 * (p - 0.9)) / 255), 29 / 255.f, 3 / 255.f) : QColor(54, 24, 18);
    c.setAlphaF(float(alpha));
    return c;
}

void LevelMeter::setupBoxLayer(QPainter& p, const QRectF& viewBounds)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setClipPath(rounded(viewBounds, 4.0), Qt::IntersectClip);
    const Gradient g({QColor::fromRgbF(0.18f, 0.18f, 0.18f), QColor::fromRgbF(0.75f, 0.75f, 0.75f)}, {0.1, 0.9});
    NSGradientAdditions::fillRect(g, viewBounds, 270, p);
    p.restore();
}

void LevelMeter::drawLineIn(QPainter& p, const QRectF& h, int column)
{
    // A one-point column filling the pixel column; a hairline stroke would straddle two.
    p.fillRect(QRectF(h.x() + column, h.y(), 1, h.height()), columnColor(column, h.width(), drawingEnabledBox_));
}

void LevelMeter::setupMeterLayer(QPainter& p, const QRectF& viewBounds, bool enabled)
{
    p.save();
    setupBoxLayer(p, viewBounds);
    const QRectF h = highlightAreaBounds(viewBounds);
    // drawLineIn() reads this flag, so it must be set before the loop.
    drawingEnabledBox_ = enabled;
    p.setClipPath(rounded(h, 4.0), Qt::IntersectClip);
    for (int i = 0; i < h.width(); ++i)
        drawLineIn(p, h, i);
    // Darken keeps the lower value of each channel, so the grey dims bright columns and leaves
    // darker ones alone.
    p.setCompositionMode(QPainter::CompositionMode_Darken);
    QColor g1 = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.1f), g2 = g1, g3 = g1, g4 = g1;
    g2.setAlphaF(0.3f);
    g3.setAlphaF(0.4f);
    g4.setAlphaF(0.3f);
    NSGradientAdditions::fillRect(Gradient({g1, g2, g3, g4}, {0, 0.5, 0.5, 1.0}), h, 270, p);
    p.restore();
}

void LevelMeter::setupLevelMeterImage(const QSizeF& size, const QRectF& viewBounds)
{
    releaseLayers();
    lmLayer_ = yUpImage(size);
    {
        QPainter p(&lmLayer_);
        flip(p, size.height());
        setupMeterLayer(p, viewBounds, true);
    }
    boxLayer_ = yUpImage(size);
    {
        QPainter p(&boxLayer_);
        flip(p, size.height());
        setupMeterLayer(p, viewBounds, false);
    }
    ++cacheBuilds_;
}

void LevelMeter::drawWithFrame(QPainter& painter, const QRectF& frame, const QRectF& viewBounds)
{
    // Only the frame size is compared, so viewBounds must stay the same for a given size.
    if (frame.size() != lastFrameSize_)
        releaseLayers();
    if (lmLayer_.isNull())
        setupLevelMeterImage(frame.size(), viewBounds);
    lastFrameSize_ = frame.size();

    auto drawCached = [&](const QImage& img) {
        // The cached images are y-down pictures of a y-up drawing.
        painter.save();
        painter.translate(0, img.height());
        painter.scale(1, -1);
        painter.drawImage(QPointF(0, 0), img);
        painter.restore();
    };
    painter.save();
    painter.setOpacity(enabled_ ? 1.0 : 0.5);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    drawCached(boxLayer_);
    // A disabled meter shows just the dim bar at half opacity, with neither value nor peak.
    if (enabled_) {
        painter.save();
        const QRectF h = highlightAreaBounds(viewBounds);
        painter.setClipPath(rounded(h, 3.0), Qt::IntersectClip);
        painter.save();
        // In a view 100 wide the bar is 98 wide from x 1, so a value of 50 lights x 1 to 50.
        painter.setClipRect(QRectF(h.x(), h.y(), percentFromCurrentValue() * h.width(), h.height()), Qt::IntersectClip);
        drawCached(lmLayer_);
        painter.restore();
        painter.save();
        // In the same view a peak of 80 marks x 78 to 80; a peak of 0 gives -2 to 0, which the
        // clip to the bar hides. This counts from x 0, so viewBounds must start there.
        painter.setClipRect(QRectF(percentFromPeakValue() * viewBounds.width() - 2, h.y(), 2, h.height()), Qt::IntersectClip);
        drawCached(lmLayer_);
        painter.restore();
        painter.restore();
    }
    painter.restore();
}

void LevelMeterView::setFloatValue(double v)
{
    cell_.setFloatValue(v);
    update();
}

void LevelMeterView::setCriticalValue(double v)
{
    cell_.setCriticalValue(v);
    update();
}

void LevelMeterView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        // Qt also sends this event when an ancestor is enabled or disabled, so the cell follows
        // those changes too.
        cell_.setEnabled(isEnabled());
        update();
    }
    QWidget::changeEvent(event);
}

void LevelMeterView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    flip(p, height());
    const QRectF b(QPointF(0, 0), QSizeF(size()));
    cell_.drawWithFrame(p, b, b);
}
