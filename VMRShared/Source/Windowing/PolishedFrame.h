#pragma once
// The drawn frame of a PolishedWindow: a light grey body with rounded corners (the top ones only
// with a title bar), a gradient title bar with an etched title, a gradient bottom bar with a
// resize grip, and an optional mid bar, each with one-pixel highlight and shadow lines. It fills
// its window behind the content, moves the window when dragged and resizes it from the grip.
// Geometry is y-up inside the frame, as the bar heights and origins are given. Main thread.

#include "EtchedTextCell.h"
#include "Gradient.h"

#include <QImage>
#include <QPainterPath>
#include <QWidget>

class PolishedFrame : public QWidget {
    Q_OBJECT
public:
    explicit PolishedFrame(QWidget* window);

    static constexpr float kFrameTitleHeight = 25; // what content and frame rectangles differ by
    static constexpr double kCornerRadius = 5;

    float titleBarHeight() const; // 0 without a title bar
    void setTitleBarHeight(float height);
    float bottomBarHeight() const; // 0 without a bottom bar
    void setBottomBarHeight(float height);
    float midBarHeight() const { return midBarHeight_; }
    float midBarOriginY() const { return midBarOriginY_; }
    void setMidBarHeight(float height, float originY);
    bool hasTitleBar() const { return hasTitleBar_; }
    void setHasTitleBar(bool flag) { hasTitleBar_ = flag; }
    bool hasBottomBar() const { return hasBottomBar_; }
    void setHasBottomBar(bool flag) { hasBottomBar_ = flag; }

    // Height reduced (increased) by a fixed 25, whatever the bar heights.
    static QRectF contentRectForFrameRect(const QRectF& frame);
    static QRectF frameRectForContentRect(const QRectF& content);
    QSizeF topCornerSize() const { return QSizeF(0, titleBarHeight()); }
    // Outward to whole pixels of the window.
    QRectF alignRectToPixelBoundary(const QRectF& rect) const;

    static QColor backgroundColor();
    static QColor gradientStartColor();
    static QColor gradientEndColor();
    static QColor gradient2StartColor();
    static QColor gradient2EndColor();
    static QColor edgeColor();
    static QColor bottomEdgeColor();
    static QColor topWindowEdgeColor();
    static QColor bottomWindowEdgeColor();
    QColor titleColor() const; // black at 0.9 in the active window, else 0.5
    // "PolishedWindowCornerTL", "...TR", "...BL", "...BR" and "PolishedWindowResizeControl".
    static QImage image(const QString& name);

    // The outline that the frame is clipped to, in y-up coordinates.
    QPainterPath clippingPathForFrame(const QRectF& rect) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void drawTitleBar(QPainter& p, const QRectF& r);
    void drawMidBar(QPainter& p, const QRectF& r);
    void drawBottomBar(QPainter& p, const QRectF& r);
    void drawGrowBox(QPainter& p, const QRectF& r);
    void drawTitle(QPainter& p, const QRectF& r);
    QRectF growBoxRect() const; // y-up

    float titleBarHeight_ = 25;
    float bottomBarHeight_ = 35;
    float midBarHeight_ = 0;
    float midBarOriginY_ = 0;
    Gradient innerGradient_;
    Gradient outerGradient_;
    bool hasTitleBar_ = true;
    bool hasBottomBar_ = true;
    EtchedTextCell titleCell_;
    QFont titleFont_;
    QPoint dragOffset_;
    bool dragging_ = false;
};
