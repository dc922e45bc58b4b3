#pragma once
// A view that hosts a layer tree: the root layer fills the view (its frame follows the view's
// size), the tree is laid out and drawn on every paint, a layer's change asks for a paint, and
// mouse events go to the root when it is an EventAwareLayer (which passes them on to its
// sublayers). Tool-tips come from the root's toolTipForPoint() when it is a CALayerWithEvents.
// Main thread.

#include <QWidget>

#include <memory>

class Layer;

class LayerHostView : public QWidget {
    Q_OBJECT
public:
    explicit LayerHostView(QWidget* parent = nullptr);
    ~LayerHostView() override;

    std::shared_ptr<Layer> rootLayer() const { return root_; }
    void setRootLayer(std::shared_ptr<Layer> root);

    // A point of this view (y-down widget coordinates) in the root layer's y-up coordinates.
    QPointF viewToLayerPoint(const QPointF& widgetPoint) const;
    // A layer of the tree changed: a redraw, except for the changes of the layout that a paint
    // runs before it draws (that paint draws them).
    void layerChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void fitRoot();
    std::shared_ptr<Layer> root_;
    bool layingOut_ = false;
};
