/*
 * Paints a stored image into an OpenGL widget through QPainter, and optionally a layer tree over
 * it. setImage() only stores and requests an update; paintGL() clears, refreshes the bounds, draws
 * the letterboxed picture and then calls drawInRect(). The layer view overrides that hook to
 * render its tree and to arm a one-shot timer, whose update() leads back to paintGL(). Without an
 * image the hook is not called, so this redraw cycle pauses until a picture is set.
 */
#include "SampleCIView.h"

#include "Layer.h"
#include "Utils.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>

#include <cmath>

SampleCIView::SampleCIView(QWidget* parent) : QOpenGLWidget(parent)
{
    QSurfaceFormat f = format();
    f.setSwapInterval(1); // wait for the display's vertical refresh
    f.setAlphaBufferSize(8);
    setFormat(f);
}

void SampleCIView::setImage(const QImage& image) { setImage(image, QRectF()); }

void SampleCIView::setImage(const QImage& image, const QRectF& dirtyRect)
{
    // The same picture (shared data) is not drawn again.
    if (image.cacheKey() == image_.cacheKey() && !image_.isNull())
        return;
    // Two null images get past the test above, which needs a picture already shown; there is
    // nothing to redraw for them.
    if (image.isNull() && image_.isNull())
        return;
    image_ = image;
    ++displayRequests_;
    if (dirtyRect.isEmpty())
        update();
    else
        update(dirtyRect.toAlignedRect());
}

QRectF SampleCIView::letterboxRect(const QSizeF& displaySize, const QRectF& bounds)
{
    if (displaySize.isEmpty())
        return bounds;
    return Utils::centerSizeWithinRect(displaySize, bounds);
}

void SampleCIView::initializeGL()
{
    QOpenGLFunctions* gl = context()->functions();
    gl->glDisable(GL_DEPTH_TEST);
    gl->glDisable(GL_SCISSOR_TEST);
    gl->glDisable(GL_BLEND);
    gl->glDisable(GL_DITHER);
    gl->glDisable(GL_CULL_FACE);
    gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl->glDepthMask(GL_FALSE);
    gl->glStencilMask(0);
}

void SampleCIView::updateMatrices()
{
    const QRectF b(QPointF(0, 0), QSizeF(size()));
    if (b == lastBounds_)
        return;
    ++matrixUpdates_;
    lastBounds_ = b;
    viewBoundsDidChange(b);
}

void SampleCIView::paintGL()
{
    QOpenGLFunctions* gl = context()->functions();
    const QColor clear = clearColor();
    gl->glClearColor(clear.redF(), clear.greenF(), clear.blueF(), clear.alphaF());
    gl->glClear(GL_COLOR_BUFFER_BIT);
    // Must precede the letterboxing below, which reads lastBounds_.
    updateMatrices();
    QPainter p(this);
    p.translate(0, height());
    p.scale(1, -1);
    if (!image_.isNull()) {
        lastDrawnRect_ = letterboxRect(displaySize_, lastBounds_);
        // An empty clean rectangle means the whole picture. In a picture 100 rows high, a clean
        // rectangle at y 20 with height 50 becomes rows 30 to 80.
        const QRectF source = cleanRect_.isEmpty() ? QRectF(image_.rect()) : cleanRect_;
        // The clean rectangle is y-up in the picture; the picture's rows run downwards.
        const QRectF rows(source.x(), image_.height() - source.y() - source.height(), source.width(), source.height());
        p.save();
        // Goes to the upper edge and turns y downwards again, else the picture would appear upside
        // down in the y-up painter.
        p.translate(lastDrawnRect_.x(), lastDrawnRect_.y() + lastDrawnRect_.height());
        p.scale(1, -1);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, lastDrawnRect_.width(), lastDrawnRect_.height()), image_, rows);
        p.restore();
        drawInRect(p, lastBounds_);
    }
}

void SampleCIView::drawInRect(QPainter&, const QRectF&) {}
void SampleCIView::viewBoundsDidChange(const QRectF&) {}

CIViewWithLayer::CIViewWithLayer(QWidget* parent) : SampleCIView(parent)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { update(); });
}

CIViewWithLayer::~CIViewWithLayer() { timer_.stop(); }

void CIViewWithLayer::setLayer(std::shared_ptr<Layer> layer)
{
    layer_ = std::move(layer);
    update();
}

void CIViewWithLayer::drawInRect(QPainter& painter, const QRectF&)
{
    // This paint may have another cause than the timer; dropping the old deadline keeps one redraw
    // pending at most.
    timer_.stop();
    if (layer_) {
        layer_->setFrame(QRectF(QPointF(0, 0), QSizeF(size())));
        layer_->layoutSublayers();
        layer_->render(painter);
    }
    const double next = nextFrame_ ? nextFrame_() : INFINITY;
    if (std::isfinite(next)) {
        // Zero or negative times are raised to 1/55 s: 18.18 ms, rounded up to a 19 ms timer. A
        // time of 0.5 s gives 500 ms.
        timerOffset_ = std::max(next, 1.0 / 55.0);
        timer_.start(int(std::ceil(timerOffset_ * 1000)));
    }
}
