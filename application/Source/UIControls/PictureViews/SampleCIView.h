#pragma once
// An OpenGL view that shows one picture, letterboxed to a display size and taken from a clean
// rectangle of the source; the compression preview shows pixel buffers in it. CIViewWithLayer
// also draws a layer tree over the picture, redrawing at up to 55 frames a second while the
// tree reports a next frame. Main thread; drawing happens in paintGL.

#include <QImage>
#include <QOpenGLWidget>
#include <QRectF>
#include <QTimer>

#include <memory>

class Layer;

class SampleCIView : public QOpenGLWidget {
    Q_OBJECT
public:
    explicit SampleCIView(QWidget* parent = nullptr);

    QImage image() const { return image_; }
    // Nothing when it is the image already shown; else keeps it and marks the whole view (an
    // empty or null dirty rectangle) or that rectangle for display.
    void setImage(const QImage& image);
    void setImage(const QImage& image, const QRectF& dirtyRect);
    void setCleanRect(const QRectF& rect) { cleanRect_ = rect; }
    QRectF cleanRect() const { return cleanRect_; }
    void setDisplaySize(const QSizeF& size) { displaySize_ = size; }
    QSizeF displaySize() const { return displaySize_; }
    QRectF lastDrawnRect() const { return lastDrawnRect_; }
    QRectF lastBounds() const { return lastBounds_; }

    // The largest rectangle of the display size's aspect ratio centred in the bounds (y-up).
    static QRectF letterboxRect(const QSizeF& displaySize, const QRectF& bounds);

    // How often the view asked for display, and how often the projection was set up.
    int displayRequests() const { return displayRequests_; }
    int matrixUpdates() const { return matrixUpdates_; }

protected:
    void initializeGL() override;
    void paintGL() override;
    // Hooks: after the picture is drawn (y-up painter), and when the bounds changed.
    virtual void drawInRect(QPainter& painter, const QRectF& dirty);
    virtual void viewBoundsDidChange(const QRectF& bounds);
    virtual QColor clearColor() const { return QColor(0, 0, 0, 0); }
    void updateMatrices();

private:
    QImage image_;
    QRectF lastBounds_;
    QRectF cleanRect_;
    QRectF lastDrawnRect_;
    QSizeF displaySize_;
    int displayRequests_ = 0;
    int matrixUpdates_ = 0;
};

class CIViewWithLayer : public SampleCIView {
    Q_OBJECT
public:
    explicit CIViewWithLayer(QWidget* parent = nullptr);
    ~CIViewWithLayer() override;

    std::shared_ptr<Layer> layer() const { return layer_; }
    void setLayer(std::shared_ptr<Layer> layer);
    // The interval of the last scheduled redraw, in seconds.
    double timerOffset() const { return timerOffset_; }
    bool hasPendingRedraw() const { return timer_.isActive(); }
    // When the layer tree wants another frame, the time from now (seconds); infinite or NaN:
    // no further frame. A still tree has none.
    void setNextFrameTimeSource(std::function<double()> source) { nextFrame_ = std::move(source); }

protected:
    void drawInRect(QPainter& painter, const QRectF& dirty) override;
    QColor clearColor() const override { return QColor(0, 0, 0, 255); }

private:
    std::shared_ptr<Layer> layer_;
    QTimer timer_;
    double timerOffset_ = 0;
    std::function<double()> nextFrame_;
};
