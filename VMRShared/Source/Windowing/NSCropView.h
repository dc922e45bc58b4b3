#pragma once
// A view that shows a cropping rectangle over whatever lies behind it: the outside shaded, the
// border a crawling dashed line, four corner handles that resize the rectangle and five areas
// (the inside and the edge strips) that move it. Coordinates are y-up throughout: "pixels" are
// the window's coordinates (where croppingRect is kept), "points" the view's own. While cropping
// is enabled a 0.1 s timer redraws the border, whose dash phase advances by one on every draw.
// Main thread.

#include <QCursor>
#include <QPointF>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <array>

class NSCropView : public QWidget {
    Q_OBJECT
public:
    // theCorner codes.
    enum Corner { None = 0, Move = 1, TopLeft = 2, BottomLeft = 3, TopRight = 4, BottomRight = 5 };

    explicit NSCropView(QWidget* parent = nullptr);
    ~NSCropView() override;

    // A rectangle in y-up screen coordinates (origin at the bottom left of the primary screen):
    // taken into the window, floored to whole pixels there, and set.
    void setCroppingRect(const QRectF& screenRect);
    bool setCroppingRectAndRedrawRectInPixels(const QRectF& windowRect);
    // False, changing nothing, when the view is not in a window.
    bool setCroppingRectAndRedrawRectInPoints(const QRectF& viewRect);
    bool setCroppingRectFromMouseDrag(const QRectF& viewRect) { return setCroppingRectAndRedrawRectInPoints(viewRect); }
    QRectF croppingRect() const { return croppingRect_; } // window coordinates
    QRectF croppingRectForView() const;

    bool croppingEnabled() const { return croppingEnabled_; }
    void setCroppingEnabled(bool flag);
    bool drawInsideRect() const { return drawInsideRect_; }
    void setDrawInsideRect(bool flag) { drawInsideRect_ = flag; }
    // Take effect at the next change of the rectangle.
    int handleWidth() const { return handleWidth_; }
    void setHandleWidth(int w) { handleWidth_ = w; }
    int handleHeight() const { return handleHeight_; }
    void setHandleHeight(int h) { handleHeight_ = h; }

    // Hooks for subclasses.
    virtual float cropLineWidth() const { return 2; }
    virtual float alpha() const { return alpha_; }
    virtual bool aliasOnRect() const { return true; }
    virtual QWidget* viewForTrackingRects() { return this; }
    virtual void repaintTimerFired() {}
    virtual void mouseDraggedFired() {}
    // The view's frame in window coordinates.
    virtual QRectF getFrameSizeInPixels() const;

    // The nine hit areas (view coordinates): handles bottom-left, bottom-right, top-right,
    // top-left, then the inside, the bottom, top, left and right strips.
    const std::array<QRectF, 9>& cornerRects() const { return cornerRects_; }
    int theCorner() const { return theCorner_; }
    bool isMouseDown() const { return isMouseDown_; }
    int phase() const { return phase_; }
    const QTimer& repaintTimer() const { return repaintTimer_; }
    QRectF unionRect() const { return unionRect_; }

    void resetTrackingRects();
    void resetCursorRects();
    void doRepaint();
    // The pointer entered or left hit area `index` (what tracking areas report).
    void mouseEntered(int index);
    void mouseExited(int index);

    // Conversions between the view's and its window's y-up coordinates.
    QRectF viewToWindow(const QRectF& r) const;
    QRectF windowToView(const QRectF& r) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool inWindow() const;
    QPointF upPoint(const QPointF& widgetPoint) const;
    QRect widgetRect(const QRectF& upRect) const;
    int areaAt(const QPointF& p) const;
    void mouseDragged(const QPointF& location);
    void drawCorner(QPainter& painter, const QRectF& rect);

    QRectF croppingRect_;
    int handleWidth_ = 10;
    int handleHeight_ = 10;
    std::array<QRectF, 9> cornerRects_{};
    std::array<QCursor, 9> areaCursors_{};
    std::array<bool, 9> areaActive_{};
    bool isMouseDown_ = false;
    bool allowDrag_ = false;
    int theCorner_ = None;
    QTimer repaintTimer_;
    bool croppingEnabled_ = false;
    float alpha_ = 0;
    int phase_ = 0;
    bool drawInsideRect_ = false;
    QRectF unionRect_;
    int currentArea_ = -1;
    QPointF lastMouse_;
};
