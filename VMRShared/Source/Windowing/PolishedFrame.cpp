/*
 * Paints a window's frame in layers and turns presses on it into window moves and resizes.
 * Painting flips to y-up, clears, clips to the rounded outline and then lays the bottom, mid and
 * title bars over the background in that order, so a later bar covers an earlier one where they
 * overlap. Within a bar, each fill leaves uncovered a pixel row or column of the one before, and
 * these remain as the edge lines. Presses are converted to the same y-up coordinates, so the grip
 * is hit where it is drawn.
 */
#include "PolishedFrame.h"

#include "Layer.h"
#include "NSGradient+Additions.h"

#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <cmath>

namespace {

QColor grey(double v, double alpha = 1.0) { return QColor::fromRgbF(float(v), float(v), float(v), float(alpha)); }

QImage makeImage(const QString& name)
{
    // The frame's small artwork, drawn once: corner highlights that follow the rounded corners
    // and a three-line resize grip.
    const bool top = name.endsWith(QLatin1String("TL")) || name.endsWith(QLatin1String("TR"));
    const bool left = name.endsWith(QLatin1String("TL")) || name.endsWith(QLatin1String("BL"));
    if (name == QLatin1String("PolishedWindowResizeControl")) {
        QImage img(11, 11, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 3; ++i) {
            // d is 0, 3.5 and 7, so the lines shorten towards the bottom right corner. Each is a
            // light line with a dark one a pixel above it.
            const double d = 3.5 * i;
            p.setPen(QPen(grey(1.0, 0.8), 1));
            p.drawLine(QPointF(10.5, 1.5 + d), QPointF(1.5 + d, 10.5));
            p.setPen(QPen(grey(0.35, 0.8), 1));
            p.drawLine(QPointF(10.5, 0.5 + d), QPointF(0.5 + d, 10.5));
        }
        return img;
    }
    // Any other name gives a null image.
    if (!name.startsWith(QLatin1String("PolishedWindowCorner")))
        return {};
    QImage img(6, 6, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(top ? PolishedFrame::topWindowEdgeColor() : PolishedFrame::bottomWindowEdgeColor(), 1));
    // Image pixels are y-down: the top corners' arcs are at the image's top.
    const QRectF circle(left ? 0.5 : -4.5, top ? 0.5 : -4.5, 10, 10);
    // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock: the top left
    // quarter starts at 90, the bottom right one at 270. The circle is 10 wide to match
    // kCornerRadius; for a right corner it starts at -4.5, so its right side falls at 5.5, inside
    // the 6 pixel image.
    const int start = left ? (top ? 90 : 180) : (top ? 0 : 270);
    p.drawArc(circle, start * 16, 90 * 16);
    return img;
}

} // namespace

PolishedFrame::PolishedFrame(QWidget* window) : QWidget(window)
{
    innerGradient_ = Gradient(gradientStartColor(), gradientEndColor());
    outerGradient_ = Gradient(gradient2StartColor(), gradient2EndColor());
    titleCell_.setShadowColor(Qt::white);
    titleFont_ = QFont(QStringLiteral("LucidaGrande"));
    titleFont_.setPixelSize(13);
}

QColor PolishedFrame::backgroundColor() { return grey(224.0 / 255); }
QColor PolishedFrame::gradientStartColor() { return grey(197.0 / 255); }
QColor PolishedFrame::gradientEndColor() { return grey(150.0 / 255); }
QColor PolishedFrame::gradient2StartColor() { return grey(179.0 / 255); }
QColor PolishedFrame::gradient2EndColor() { return grey(139.0 / 255); }
QColor PolishedFrame::edgeColor() { return grey(226.0 / 255); }
QColor PolishedFrame::bottomEdgeColor() { return grey(0.4); }
QColor PolishedFrame::topWindowEdgeColor() { return grey(222.0 / 255); }
QColor PolishedFrame::bottomWindowEdgeColor() { return grey(65.0 / 255); }

QColor PolishedFrame::titleColor() const
{
    const QWidget* w = window();
    return QColor::fromRgbF(0, 0, 0, w && w->isActiveWindow() ? 0.9f : 0.5f);
}

QImage PolishedFrame::image(const QString& name)
{
    // One cache for all frames, filled on first request. It has no lock, so it must stay on one
    // thread.
    static QHash<QString, QImage> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.insert(name, makeImage(name));
    return *it;
}

// The stored height outlives the flag: a bar switched off and on again has its old height.
float PolishedFrame::titleBarHeight() const { return hasTitleBar_ ? titleBarHeight_ : 0.0f; }

void PolishedFrame::setTitleBarHeight(float height)
{
    titleBarHeight_ = height;
    update();
}

float PolishedFrame::bottomBarHeight() const { return hasBottomBar_ ? bottomBarHeight_ : 0.0f; }

void PolishedFrame::setBottomBarHeight(float height)
{
    bottomBarHeight_ = height;
    update();
}

void PolishedFrame::setMidBarHeight(float height, float originY)
{
    // originY counts up from the frame's bottom edge. A height of 0, the default, means no mid
    // bar.
    midBarHeight_ = height;
    midBarOriginY_ = originY;
    update();
}

QRectF PolishedFrame::contentRectForFrameRect(const QRectF& frame)
{
    // The title is at the top and y points up, so the origin stays and only the height changes: a
    // frame 300 high has content 275 high.
    return QRectF(frame.x(), frame.y(), frame.width(), frame.height() - kFrameTitleHeight);
}

QRectF PolishedFrame::frameRectForContentRect(const QRectF& content)
{
    return QRectF(content.x(), content.y(), content.width(), content.height() + kFrameTitleHeight);
}

QRectF PolishedFrame::alignRectToPixelBoundary(const QRectF& r) const
{
    // The edges are rounded, not the size: y 10.4 with height 20.2 ends at 30.6, so the result
    // runs from 10 to 31 and is 21 high.
    const double x0 = std::floor(r.left()), y0 = std::floor(r.top());
    return QRectF(x0, y0, std::ceil(r.right()) - x0, std::ceil(r.bottom()) - y0);
}

QPainterPath PolishedFrame::clippingPathForFrame(const QRectF& rect) const
{
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height(), r = kCornerRadius;
    // y-up: (x, y) is the bottom-left corner. QPainterPath's arc angles are y-down, so positive
    // sweeps turn clockwise here: the outline runs clockwise from the top middle.
    QPainterPath path;
    path.moveTo(x + w / 2, y + h);
    if (hasTitleBar_) {
        path.lineTo(x + w - r, y + h);
        // 270 is the side with the larger y, here the top; the sweep of 90 ends at the right side,
        // where the next line starts.
        path.arcTo(QRectF(x + w - 2 * r, y + h - 2 * r, 2 * r, 2 * r), 270, 90);
    } else {
        path.lineTo(x + w, y + h);
    }
    path.lineTo(x + w, y + r);
    path.arcTo(QRectF(x + w - 2 * r, y, 2 * r, 2 * r), 0, 90);
    path.lineTo(x + r, y);
    path.arcTo(QRectF(x, y, 2 * r, 2 * r), 90, 90);
    path.lineTo(x, y + h - r);
    if (hasTitleBar_)
        path.arcTo(QRectF(x, y + h - 2 * r, 2 * r, 2 * r), 180, 90);
    else
        path.lineTo(x, y + h);
    path.closeSubpath();
    return path;
}

void PolishedFrame::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // From here y = 0 is the widget's bottom edge and y = height() its top.
    p.translate(0, height());
    p.scale(1, -1);
    const QRectF b = alignRectToPixelBoundary(QRectF(rect()));
    // Source mode replaces pixels, whereas blending a transparent colour would change nothing.
    // This must come before the clip is set, or the areas outside the rounded corners would keep
    // their old pixels.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(b, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setClipPath(clippingPathForFrame(b));
    p.fillRect(b, backgroundColor());
    if (hasBottomBar_)
        drawBottomBar(p, alignRectToPixelBoundary(QRectF(b.x(), b.y(), b.width(), bottomBarHeight())));
    drawMidBar(p, alignRectToPixelBoundary(QRectF(b.x(), b.y() + midBarOriginY_, b.width(), midBarHeight_)));
    if (hasTitleBar_)
        drawTitleBar(p, alignRectToPixelBoundary(
                            QRectF(b.x(), b.y() + b.height() - titleBarHeight(), b.width(), titleBarHeight())));
}

void PolishedFrame::drawTitleBar(QPainter& p, const QRectF& r)
{
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    // The second fill leaves the top row in the highlight colour, and the gradients leave the
    // bottom row in the shadow colour. At height 25 the gradients cover 1 to 24. The inner one is
    // a pixel narrower on each side, so the outer one shows as side lines.
    p.fillRect(QRectF(x, y, w, h), topWindowEdgeColor());
    p.fillRect(QRectF(x, y, w, h - 1), bottomEdgeColor());
    NSGradientAdditions::fillRect(outerGradient_, QRectF(x, y + 1, w, h - 2), -90, p);
    NSGradientAdditions::fillRect(innerGradient_, QRectF(x + 1, y + 1, w - 2, h - 2), -90, p);
    const QImage tl = image(QStringLiteral("PolishedWindowCornerTL"));
    const QImage tr = image(QStringLiteral("PolishedWindowCornerTR"));
    drawImageUpright(p, QRectF(QPointF(x, y + titleBarHeight() - tl.height()), tl.size()), tl);
    drawImageUpright(p, QRectF(QPointF(x + w - tr.width(), y + titleBarHeight() - tr.height()), tr.size()), tr);
    drawTitle(p, r);
}

void PolishedFrame::drawMidBar(QPainter& p, const QRectF& r)
{
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    if (h <= 0)
        return;
    // What stays visible at height 20, from the bottom: the darkest line at 0 to 1, the gradients
    // from 1 to 18, a light line from 18 to 19 and a dark one from 19 to 20.
    p.fillRect(QRectF(x, y, w, h), bottomWindowEdgeColor());
    p.fillRect(QRectF(x, y + 1, w, h - 1), bottomEdgeColor());
    p.fillRect(QRectF(x, y + 2, w, h - 3), edgeColor());
    NSGradientAdditions::fillRect(outerGradient_, QRectF(x, y + 1, w, h - 3), -90, p);
    NSGradientAdditions::fillRect(innerGradient_, QRectF(x + 1, y + 1, w - 2, h - 3), -90, p);
}

void PolishedFrame::drawBottomBar(QPainter& p, const QRectF& r)
{
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    const double H = bottomBarHeight();
    NSGradientAdditions::fillRect(outerGradient_, QRectF(x, y, w, h), -90, p);
    NSGradientAdditions::fillRect(Gradient(bottomWindowEdgeColor(), edgeColor()), QRectF(x, y + h - 2, w, 2), 270, p);
    // Stops are pixel distances divided by the bar height, so the edge lines keep their thickness
    // at any height: for 35 they lie at 1, 3 and 33 pixels. They stay in order only if the bar is
    // at least 5 high.
    const Gradient body({bottomWindowEdgeColor(), edgeColor(), gradientStartColor(), gradientEndColor(),
                         bottomWindowEdgeColor()},
                        {0.0, 1.0 / H, 3.0 / H, (H - 2) / H, 1.0});
    NSGradientAdditions::fillRect(body, QRectF(x + 1, y, w - 2, h), 270, p);
    const QImage bl = image(QStringLiteral("PolishedWindowCornerBL"));
    const QImage br = image(QStringLiteral("PolishedWindowCornerBR"));
    drawImageUpright(p, QRectF(QPointF(x, y), bl.size()), bl);
    drawImageUpright(p, QRectF(QPointF(x + w - br.width(), y), br.size()), br);
    drawGrowBox(p, growBoxRect());
}

// Shared by drawing and hit testing; y = 0 is the bottom edge, so this is the bottom right corner.
QRectF PolishedFrame::growBoxRect() const { return QRectF(width() - 15, 0, 15, 15); }

void PolishedFrame::drawGrowBox(QPainter& p, const QRectF& r)
{
    const QImage grip = image(QStringLiteral("PolishedWindowResizeControl"));
    drawImageUpright(p, QRectF(QPointF(r.x() + 3, r.y() + 2), grip.size()), grip);
}

void PolishedFrame::drawTitle(QPainter& p, const QRectF& r)
{
    const QWidget* w = window();
    if (!w || w->windowTitle().isEmpty())
        return;
    // Text is drawn y-down: undo the frame's flip around the title bar.
    p.save();
    // The origin moves to the title bar's top edge with y pointing down, which is why the
    // rectangle passed below starts at 0 and not at r.y().
    p.translate(0, r.y() + r.height());
    p.scale(1, -1);
    titleCell_.drawInteriorWithFrame(p, QRectF(r.x(), 0, r.width(), r.height()), w->windowTitle(), titleFont_,
                                     titleColor(), Qt::AlignCenter);
    p.restore();
}

void PolishedFrame::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Flipped to y-up to match growBoxRect().
    const QPointF upPoint(event->position().x(), height() - event->position().y());
    // Null until the window has a native handle.
    QWindow* handle = window()->windowHandle();
    // The grip is tested before the move, which would otherwise take the press. A press on it ends
    // here even without a handle.
    if (hasBottomBar_ && growBoxRect().contains(upPoint)) {
        if (handle)
            handle->startSystemResize(Qt::BottomEdge | Qt::RightEdge);
        return;
    }
    // Movable by its background: the window manager moves it when it can, else we do.
    if (handle && handle->startSystemMove())
        return;
    // Set only when the system move did not start, so mouseMoveEvent never moves the window
    // alongside the window manager. The offset is taken from the top-level window, which is what
    // gets moved, not from this widget.
    dragging_ = true;
    dragOffset_ = event->globalPosition().toPoint() - window()->pos();
}

void PolishedFrame::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_)
        window()->move(event->globalPosition().toPoint() - dragOffset_);
}

void PolishedFrame::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }
