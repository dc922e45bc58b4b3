/*
 * Paints the bar's buttons from their current state, working in y-up layer coordinates. A plain
 * button composes background, text and image in an off-screen picture and draws that into the
 * layer once, while the close button paints straight onto the layer. Both share one background
 * painter, and the close button takes the colour of its X from the pen that painter leaves behind.
 * The resize variant lays its grip lines over the finished button.
 */
#include "LayerButton.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>

#include <cmath>

namespace {
// The platform's small system font size.
constexpr double kSmallSystemFontSize = 11;

QColor highlight() { return QApplication::palette().color(QPalette::Highlight); }
} // namespace

LayerButton::LayerButton()
{
    // Font and palette are read once here, so a later palette change does not reach an existing
    // button.
    font_ = QApplication::font();
    font_.setPointSizeF(kSmallSystemFontSize);
    color_ = highlight();
    color_.setAlphaF(0.7f);
    rolloverColor_ = highlight();
    clickedColor_ = QColor(Qt::lightGray);
}

LayerButton::LayerButton(const QString& text) : LayerButton() { text_ = text; }

// Unlike the inline setters, which only store their value, this one also calls update().
void LayerButton::setTextOffset(const QSizeF& offset)
{
    textOffset_ = offset;
    update();
}

void LayerButton::drawBackgroundInto(QPainter& painter)
{
    // The pen is centred on the outline, so the inset keeps the whole stroke inside the bounds.
    const QRectF r = bounds().adjusted(lineWidth_, lineWidth_, -lineWidth_, -lineWidth_);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QColor stroke = QColor::fromRgbF(0.75f, 0.75f, 0.75f);
    QColor fill;
    switch (state()) {
    case Hover: fill = QColor::fromRgbF(0.9f, 0.9f, 0.9f, 0.9f); break;
    case Pressed:
        fill = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.9f);
        stroke = QColor::fromRgbF(0.9f, 0.9f, 0.9f);
        break;
    default: fill = QColor::fromRgbF(0.2f, 0.2f, 0.2f, 0.9f); break;
    }
    painter.setPen(QPen(stroke, lineWidth_));
    painter.setBrush(fill);
    if (backgroundIsCircular_)
        painter.drawEllipse(r);
    else
        painter.drawRect(r);
    painter.setBrush(Qt::NoBrush);
}

void LayerButton::drawContent(QPainter& painter)
{
    const QRectF b = bounds();
    if (b.width() < 1 || b.height() < 1)
        return;
    // Rounded up so that a fractional size loses no edge: 20.5 units give 21 pixels.
    QImage canvas(int(std::ceil(b.width())), int(std::ceil(b.height())), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter p(&canvas);
        p.translate(0, canvas.height());
        p.scale(1, -1);
        p.translate(-b.x(), -b.y());
        if (drawBackground_)
            drawBackgroundInto(p);
        if (!text_.isEmpty()) {
            const QColor c = state() == Hover ? rolloverColor_ : state() == Pressed ? clickedColor_ : color_;
            const QFontMetricsF metrics(font_);
            const double tw = metrics.horizontalAdvance(text_), th = metrics.height();
            const double x = b.width() / 2 + textOffset_.width() - std::floor(tw / 2);
            const double y = b.height() / 2 + textOffset_.height() - std::ceil(th / 2);
            // Text is drawn the right way up: flip around its own baseline box.
            p.save();
            // The origin moves to the top of the text box before flipping back, so the baseline
            // lies one ascent below it.
            p.translate(x, y + th);
            p.scale(1, -1);
            p.setFont(font_);
            p.setPen(c);
            p.drawText(QPointF(0, metrics.ascent()), text_);
            p.restore();
        }
        if (!image_.isNull()) {
            // Scales about the centre: at scale 0.5 a width of 40 gives a left margin of 10 and an
            // image 20 wide.
            const double x0 = (1 - imageScale_) * b.width() * 0.5 + b.x();
            const double y0 = (1 - imageScale_) * b.height() * 0.5 + b.y();
            // Keeps the canvas's own alpha, so the image shows only where background or text is
            // already painted. On the shared painter, whatever lies beneath the button would count
            // too.
            p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
            drawImageUpright(p, QRectF(x0, y0, b.width() - 2 * (x0 - b.x()), b.height() - 2 * (y0 - b.y())), image_);
        }
    }
    drawImageUpright(painter, b, canvas);
}

void LayerButton::drawInContext(QPainter& painter)
{
    painter.save();
    // Multiplied in, so an opacity already set on the painter still applies.
    painter.setOpacity(painter.opacity() * (enabled() ? 1.0 : 0.5));
    drawContent(painter);
    painter.restore();
}

CloseButtonLayer::CloseButtonLayer()
{
    makeUsSizeOfSmallButton();
    setBackgroundIsCircular(true);
}

void CloseButtonLayer::drawInContext(QPainter& painter)
{
    painter.save();
    drawBackgroundInto(painter);
    const QColor stroke = painter.pen().color();
    const double cx = bounds().width() / 2, cy = bounds().height() / 2;
    // Each arm reaches 0.6 of the half size: in a 20 by 20 button the first stroke runs from about
    // (5.8, 5.8) to (14.2, 14.2).
    const double angle = -45.0 * M_PI / 180.0;
    const double dy = cy * 0.6 * std::cos(angle), dx = cx * 0.6 * std::sin(angle);
    painter.setPen(QPen(stroke, lineWidth() * 1.5));
    painter.drawLine(QPointF(cx + dx, cy - dy), QPointF(cx - dx, cy + dy));
    painter.drawLine(QPointF(cx + dx, cy + dy), QPointF(cx - dx, cy - dy));
    painter.restore();
}

void ButtonWithResizeHandle::drawInContext(QPainter& painter)
{
    LayerButton::drawInContext(painter);
    for (int d : {2, 6, 10})
        drawDiag(d, painter);
}

void ButtonWithResizeHandle::drawDiag(int d, QPainter& painter)
{
    drawDiag(d, painter, 0.2f);
    drawDiag(d + 1, painter, 0.5f);
}

void ButtonWithResizeHandle::drawDiag(int d, QPainter& painter, float alpha)
{
    painter.save();
    // The line cuts the corner at 45 degrees, ending at the right edge: for width 30 and d = 6 it
    // runs from (23, 1) to (29, 7).
    const double e = int(bounds().width() - 1 - d);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, alpha), 1));
    painter.drawLine(QPointF(e, 1), QPointF(e + d, d + 1));
    painter.restore();
}
