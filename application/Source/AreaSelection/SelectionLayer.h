#pragma once
// The outline of a rectangular area with eight round handles: the user moves the area, resizes
// it by a handle (the opposite handle stays put) or drags out a new one. The area is the frame
// of another layer, the selected layer, which this layer changes while the mouse is dragged.
// It fills its superlayer, optionally darkens everything outside the area and says which
// cursor its owner should show. Mouse points come in this layer's (y-up) coordinates.
//
// Handles by index: 0 bottom-left, 1 bottom-middle, 2 bottom-right, 3 right-middle, 4 top-right,
// 5 top-middle, 6 top-left, 7 left-middle; the opposite of handle i is (i + 4) mod 8.
// Main thread.

#include "Layer.h"

#include <QLineF>
#include <functional>

class SelectionLayerCorner : public Layer {
public:
    void drawInContext(QPainter& painter) override;
};

class SelectionLayer : public Layer {
public:
    static constexpr int kHandleCount = 8;
    static constexpr double kMinimumSide = 32;

    SelectionLayer();
    static std::shared_ptr<SelectionLayer> layer() { return std::make_shared<SelectionLayer>(); }

    static int oppositeHandle(int index) { return (index + 4) % kHandleCount; }
    static QPointF handleAnchor(int index);
    static Qt::CursorShape cursorForHandle(int index);

    std::shared_ptr<Layer> selectedLayer() const { return selectedLayer_; }
    // With a layer the outline shows (opacity 1), with none it hides.
    void setSelectedLayer(std::shared_ptr<Layer> layer);
    void trackSelectedLayer();

    double spacing() const { return spacing_; }
    void setSpacing(double spacing);
    double circleWidth() const { return circleWidth_; }
    void setCircleWidth(double width);
    bool keepAspectRatio() const { return keepAspectRatio_; }
    // Switching it on takes the area as it is now as the drag's starting rectangle.
    void setKeepAspectRatio(bool keep);
    double aspectRatio() const { return aspectRatio_; }
    int lineWidth() const { return lineWidth_; }
    void setLineWidth(int width) { lineWidth_ = width; update(); }
    QColor lineColor() const { return lineColor_; }
    void setLineColor(const QColor& color) { lineColor_ = color; update(); }
    bool showSelectionHandles() const { return showSelectionHandles_; }
    void setShowSelectionHandles(bool show) { showSelectionHandles_ = show; trackSelectedLayer(); }
    bool darkenAroundSelectionArea() const { return darkenAroundSelectionArea_; }
    void setDarkenAroundSelectionArea(bool darken) { darkenAroundSelectionArea_ = darken; update(); }
    bool canDrawSelectionArea() const { return canDrawSelectionArea_; }
    void setCanDrawSelectionArea(bool can) { canDrawSelectionArea_ = can; }
    bool isDraggingHandle() const { return isDraggingHandle_; }
    bool isDrawingSelection() const { return drawingSelection_; }
    int selectedHandle() const { return selectedHandle_; } // -1: none

    // Asked for the place of a moved area (the selected layer's superlayer coordinates); only
    // the origin of the answer is used.
    void setConstrainFrame(std::function<QRectF(const QRectF&)> constrain) { constrain_ = std::move(constrain); }

    // ---- hit tests, in this layer's coordinates
    int findCornerLayerUnderPoint(const QPointF& p) const; // -1: none
    bool isOverSelectionHandle(const QPointF& p) const { return findCornerLayerUnderPoint(p) >= 0; }
    bool isOverSelectedLayer(const QPointF& p) const;

    // ---- mouse
    void mouseDown(const QPointF& p);
    void trackMouseMovement(const QPointF& p);
    // YES when a drag ended.
    bool mouseUp(const QPointF& p);
    // The cursor the owner should show after the last mouse call.
    Qt::CursorShape cursor() const { return cursor_; }

    // ---- what is drawn (in this layer's coordinates)
    // The area's corners: bottom-left, bottom-middle, bottom-right, right-middle, top-right,
    // top-middle, top-left, left-middle.
    QList<QPointF> currentSelectedCorners() const { return corners_; }
    std::shared_ptr<Layer> handle(int index) const { return handles_.value(index); }
    // The outline as stroked: eight segments through the edge midpoints, each stopping
    // `spacing` short of the handles while they show; four gapless ones under the aspect lock.
    QList<QLineF> outlineSegments() const;
    // The parts outside the area that are darkened.
    QList<QRectF> darkenedRects() const;

    void drawInContext(QPainter& painter) override;

private:
    void updateCorners();
    void beginHandleDrag();
    void setupAspectRatio();
    QPointF pointAlongLine(bool atEnd, const QPointF& a, const QPointF& b) const;
    QRectF selectedFrameHere() const;

    std::shared_ptr<Layer> selectedLayer_;
    QList<std::shared_ptr<Layer>> handles_;
    QList<QPointF> corners_;
    double spacing_ = 10;
    double circleWidth_ = 13;
    bool isDraggingHandle_ = false;
    bool darkenAroundSelectionArea_ = false;
    bool keepAspectRatio_ = false;
    bool canDrawSelectionArea_ = false;
    bool showSelectionHandles_ = true;
    double aspectRatio_ = 0;
    int arMult_ = 1;
    int lineWidth_ = 0;
    QPointF dragBegin_;
    QPointF lastPoint_;
    QRectF dragBeginRect_;
    bool drawingSelection_ = false;
    int selectedHandle_ = -1;
    QColor lineColor_ = Qt::white;
    Qt::CursorShape cursor_ = Qt::ArrowCursor;
    std::function<QRectF(const QRectF&)> constrain_;
};
