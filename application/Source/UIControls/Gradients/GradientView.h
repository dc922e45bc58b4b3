#pragma once
// A view filled with a vertical gradient inside optional one-point edge lines and optional
// rounded corners, with eight named colour presets. Drawing is y-up (the first colour stop at
// the top). The base of the recordings bar, the level bars and the heading of collapsible
// panels. Main thread.

#include "Gradient.h"

#include <QColor>
#include <QWidget>

class GradientView : public QWidget {
    Q_OBJECT
public:
    // Starts with the white-button-bar gradient and no edge colour.
    explicit GradientView(QWidget* parent = nullptr);

    bool drawTopEdge() const { return drawTopEdge_; }
    bool drawBottomEdge() const { return drawBottomEdge_; }
    bool drawSideEdges() const { return drawSideEdges_; }
    // These three mark the view for display...
    void setDrawTopEdge(bool flag);
    void setDrawBottomEdge(bool flag);
    void setSideEdges(bool flag);
    // ...these only store.
    void setDrawSideEdges(bool flag) { drawSideEdges_ = flag; }
    void setCornerRadius(int radius) { cornerRadius_ = radius; }
    int cornerRadius() const { return cornerRadius_; }
    void setEdgeColor(const QColor& colour) { edgeColor_ = colour; }
    QColor edgeColor() const { return edgeColor_; }

    Gradient gradient() const { return gradient_; }
    // Marks the view for display only when the gradient differs from the current one.
    void setGradient(const Gradient& gradient);

    // Draws into a y-up painter and answers the rectangle that the gradient filled (the edges
    // taken off). Subclasses call it first and draw into the answer.
    virtual QRectF drawUsingRect(QPainter& painter, const QRectF& rect);
    // Draws the view's look as the content of a layer of that bounds (y-up painter).
    void drawLayer(QPainter& painter, const QRectF& layerBounds);

    void coloriseAsToolbar();
    void coloriseForTableView();
    void coloriseAsBlackButtonBar();
    void coloriseAsWhiteButtonBar();
    void coloriseUnified();
    void coloriseForPanel();
    void coloriseForDarkGradient();
    void coloriseForHUDHeading();

    // How often the view asked to be redrawn; lets callers see a setter that did not.
    int displayRequests() const { return displayRequests_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void setNeedsDisplay();

private:
    void applyPreset(int preset, const QColor& edge, bool top, bool bottom, bool sides);

    Gradient gradient_;
    QColor edgeColor_;
    bool drawTopEdge_ = false;
    bool drawBottomEdge_ = false;
    bool drawSideEdges_ = false;
    int cornerRadius_ = 0;
    int displayRequests_ = 0;
};
