/*
 * Shows a cropping rectangle over the view and lets the mouse move it or resize it by its corners.
 * Geometry is y-up: the rectangle is kept in window coordinates and converted to view coordinates
 * for hit tests, dragging and painting, while Qt's own calls get y-down values. Setting the
 * rectangle rebuilds nine hit areas; mouse moves look up the area under the pointer, which picks
 * the corner or the move that a drag performs. While cropping is enabled, a timer repaints the
 * rectangle so that its dashed border travels.
 */
#include "NSCropView.h"

#include "Layer.h"
#include "Log.h"
#include "Utils.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {

// theCorner for each hit area.
constexpr int kAreaCorner[9] = {NSCropView::BottomLeft, NSCropView::BottomRight, NSCropView::TopRight,
                                NSCropView::TopLeft,    NSCropView::Move,        NSCropView::Move,
                                NSCropView::Move,       NSCropView::Move,        NSCropView::Move};

// Alpha is clamped because callers pass 1.33 times the view's alpha: 0.8 would give 1.064, which
// QColor does not accept.
QColor grey(double v, double a) { return QColor::fromRgbF(float(v), float(v), float(v), float(std::clamp(a, 0.0, 1.0))); }

} // namespace

NSCropView::NSCropView(QWidget* parent) : QWidget(parent)
{
    repaintTimer_.setInterval(100);
    connect(&repaintTimer_, &QTimer::timeout, this, &NSCropView::doRepaint);
}

NSCropView::~NSCropView() { repaintTimer_.stop(); }

bool NSCropView::inWindow() const { return parentWidget() != nullptr || windowHandle() != nullptr; }

// Flips to Qt's y-down view coordinates, maps the top-left corner and flips back by the window's
// height. In a view 100 high whose top is 50 below that of a window 300 high, y 10 with height 20
// has its top at 70, then 120, and ends at window y 160.
QRectF NSCropView::viewToWindow(const QRectF& r) const
{
    const QWidget* win = window();
    const QPointF topLeft = mapTo(win, QPointF(r.x(), height() - r.y() - r.height()));
    return QRectF(topLeft.x(), win->height() - topLeft.y() - r.height(), r.width(), r.height());
}

QRectF NSCropView::windowToView(const QRectF& r) const
{
    const QWidget* win = window();
    const QPointF topLeft = mapFrom(win, QPointF(r.x(), win->height() - r.y() - r.height()));
    return QRectF(topLeft.x(), height() - topLeft.y() - r.height(), r.width(), r.height());
}

QPointF NSCropView::upPoint(const QPointF& p) const { return QPointF(p.x(), height() - p.y()); }

QRect NSCropView::widgetRect(const QRectF& r) const
{
    return QRectF(r.x(), height() - r.y() - r.height(), r.width(), r.height()).toAlignedRect();
}

QRectF NSCropView::croppingRectForView() const { return windowToView(croppingRect_); }

QRectF NSCropView::getFrameSizeInPixels() const { return viewToWindow(QRectF(0, 0, width(), height())); }

void NSCropView::setCroppingRect(const QRectF& screenRect)
{
    // The window's bottom-left corner in y-up screen coordinates.
    const QWidget* win = window();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double screenHeight = screen ? screen->geometry().height() : 0;
    const QRect g = win->geometry();
    const QPointF windowOrigin(g.x(), screenHeight - g.y() - g.height());
    const QRectF inWindow(screenRect.x() - windowOrigin.x(), screenRect.y() - windowOrigin.y(), screenRect.width(),
                          screenRect.height());
    setCroppingRectAndRedrawRectInPoints(windowToView(NSFloorIntegralRect(inWindow)));
}

bool NSCropView::setCroppingRectAndRedrawRectInPixels(const QRectF& windowRect)
{
    return setCroppingRectAndRedrawRectInPoints(windowToView(windowRect));
}

bool NSCropView::setCroppingRectAndRedrawRectInPoints(const QRectF& r)
{
    if (!inWindow())
        return false;
    // Joins the area still to be repainted, the new rectangle and the old one, plus room for the
    // handles. It must run before croppingRect_ changes, as the old rectangle is derived from it.
    unionRect_ = (unionRect_ | r | croppingRectForView()).adjusted(-handleWidth_, -handleHeight_, handleWidth_, handleHeight_);
    croppingRect_ = viewToWindow(r);
    resetTrackingRects();
    update(widgetRect(unionRect_));
    return true;
}

// The order is fixed: four corners (bottom left, bottom right, top right, top left), then the
// inside and the bottom, top, left and right edges. kAreaCorner and the tests for indexes below 4
// depend on it. A 100 x 80 rectangle with handles of 10 has an inside of 80 x 60.
void NSCropView::resetTrackingRects()
{
    const QRectF c = croppingRectForView();
    const double x = c.x(), y = c.y(), w = c.width(), h = c.height(), hw = handleWidth_, hh = handleHeight_;
    cornerRects_ = {QRectF(x, y, hw, hh),
                    QRectF(x + w - hw, y, hw, hh),
                    QRectF(x + w - hw, y + h - hh, hw, hh),
                    QRectF(x, y + h - hh, hw, hh),
                    QRectF(x + hw, y + hh, w - 2 * hw, h - 2 * hh),
                    QRectF(x + hw, y, w - 2 * hw, hh),
                    QRectF(x + hw, y + h - hh, w - 2 * hw, hh),
                    QRectF(x, y + hh, hw, h - 2 * hh),
                    QRectF(x + w - hw, y + hh, hw, h - 2 * hh)};
    resetCursorRects();
}

void NSCropView::resetCursorRects()
{
    for (int i = 0; i < 9; ++i) {
        areaActive_[size_t(i)] = croppingEnabled_;
        areaCursors_[size_t(i)] = QCursor(i < 4 ? Qt::CrossCursor : Qt::OpenHandCursor);
    }
    // The area under the pointer is looked up afresh at the next move.
    currentArea_ = -1;
    unsetCursor();
}

int NSCropView::areaAt(const QPointF& p) const
{
    for (int i = 0; i < 9; ++i) {
        const QRectF& r = cornerRects_[size_t(i)];
        // Right and upper edges are excluded, so a point on a shared edge belongs to one area.
        // Where areas overlap in a tiny rectangle, the lower index wins, that is a corner.
        if (areaActive_[size_t(i)] && p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom())
            return i;
    }
    return -1;
}

void NSCropView::setCroppingEnabled(bool flag)
{
    croppingEnabled_ = flag;
    if (flag) {
        repaintTimer_.start();
        alpha_ = 0.75f;
    } else {
        repaintTimer_.stop();
    }
    // Without tracking, Qt reports moves only while a button is down, and the area under a
    // hovering pointer would not be known.
    setMouseTracking(flag);
    resetTrackingRects();
    update(); // the shade covers (or leaves) the whole view
}

void NSCropView::doRepaint()
{
    if (!croppingEnabled_)
        return;
    repaintTimerFired();
    const QRectF c = croppingRectForView();
    update(widgetRect(c.adjusted(-2.0 * handleWidth_, -2.0 * handleHeight_, 2.0 * handleWidth_, 2.0 * handleHeight_)));
}

// During a drag the corner stays the one grabbed, even when the pointer crosses other areas or the
// areas are rebuilt.
void NSCropView::mouseEntered(int index)
{
    if (isMouseDown_) {
        VMR_LOG_VERBOSE(Shared, "Ignored event");
        return;
    }
    if (index >= 0 && index < 9)
        theCorner_ = kAreaCorner[index];
}

void NSCropView::mouseExited(int)
{
    if (!isMouseDown_)
        theCorner_ = None;
}

void NSCropView::mousePressEvent(QMouseEvent* event)
{
    const QPointF p = upPoint(event->position());
    allowDrag_ = croppingEnabled_ && NSPointInRect(p, croppingRectForView());
    isMouseDown_ = true;
    lastMouse_ = p;
}

void NSCropView::mouseReleaseEvent(QMouseEvent*)
{
    isMouseDown_ = false;
    theCorner_ = None;
}

void NSCropView::leaveEvent(QEvent* event)
{
    if (currentArea_ >= 0) {
        mouseExited(currentArea_);
        currentArea_ = -1;
    }
    QWidget::leaveEvent(event);
}

void NSCropView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF p = upPoint(event->position());
    const int area = areaAt(p);
    if (area != currentArea_) {
        if (currentArea_ >= 0)
            mouseExited(currentArea_);
        currentArea_ = area;
        if (area >= 0) {
            setCursor(areaCursors_[size_t(area)]);
            mouseEntered(area);
        } else {
            unsetCursor();
        }
    }
    // mouseDragged() needs the previous position for its step, so lastMouse_ is updated after it.
    if (event->buttons() != Qt::NoButton)
        mouseDragged(p);
    lastMouse_ = p;
}

void NSCropView::mouseDragged(const QPointF& L)
{
    const QRectF Fw = getFrameSizeInPixels();
    const QRectF F(0, 0, Fw.width(), Fw.height()); // the drag works in view coordinates
    const QRectF O = croppingRectForView();
    QRectF R = O;
    const double hw = handleWidth_, hh = handleHeight_;
    // Moves by the pointer's step since the last event and keeps the rectangle within the view:
    // 100 wide in a view 400 wide, x stays within 0 to 300. A corner drag builds R anew from O
    // below.
    if (theCorner_ <= Move && allowDrag_) {
        const float dx = float(L.x() - lastMouse_.x());
        const float dyDown = float(lastMouse_.y() - L.y()); // grows downward
        R.moveLeft(R.x() + dx);
        R.moveTop(R.y() - dyDown);
        const double maxX = F.width() - R.width(), maxY = F.height() - R.height();
        R.moveLeft(std::min(std::max(R.x(), F.x()), maxX));
        R.moveTop(std::min(std::max(R.y(), F.y()), maxY));
    }
    mouseDraggedFired();
    if (isMouseDown_) {
        bool resized = true;
        // The far edges stay where they were: width and height come from them, not from the
        // pointer, so pinning x or y at 0 does not move them.
        switch (theCorner_) {
        case BottomLeft:
            // With x 50 and width 200, a pointer at x -10 gives x 0 and width 250: the right edge
            // stays at 250.
            R.setRect(std::max(L.x(), 0.0), std::max(L.y(), 0.0), 0, 0);
            R.setWidth(O.x() + O.width() - R.x());
            R.setHeight(O.y() + O.height() - R.y());
            break;
        case BottomRight: {
            const double y = std::max(L.y(), 0.0);
            R.setRect(O.x(), y, 0, 0);
            R.setWidth(std::min(L.x() - O.x(), double(float(F.width() - R.x()))));
            R.setHeight(O.y() + O.height() - y);
            break;
        }
        case TopRight:
            R.setRect(O.x(), O.y(), 0, 0);
            R.setWidth(std::min(L.x() - O.x(), double(float(F.width() - R.x()))));
            R.setHeight(std::min(L.y() - O.y(), double(float(F.height() - R.y()))));
            break;
        case TopLeft: {
            const double x = std::max(L.x(), 0.0);
            R.setRect(x, O.y(), 0, 0);
            R.setHeight(std::min(L.y() - O.y(), double(float(F.height() - R.y()))));
            R.setWidth(O.x() + O.width() - x);
            break;
        }
        default:
            resized = false;
        }
        // Below three handles either way, the step is dropped and the last rectangle stays. This
        // also catches a pointer past the opposite edge, where the size turns negative.
        if (resized && (R.width() < 3 * hw || R.height() < 3 * hh))
            return;
    }
    // A moved rectangle larger than the view arrives here with a negative origin, because its
    // upper limit was below 0: 450 wide in 400 gives -50, put back to 0.
    R.moveLeft(std::max(R.x(), 0.0));
    R.moveTop(std::max(R.y(), 0.0));
    setCroppingRectFromMouseDrag(R);
}

void NSCropView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, croppingEnabled_);
    // Turns the painter y-up, so the view rectangles can be used as they are.
    p.translate(0, height());
    p.scale(1, -1);
    const QRectF C = croppingRectForView();
    const QSizeF F = size();
    if (croppingEnabled_) {
        const QRectF Cf = windowToView(NSFloorIntegralRect(viewToWindow(C)));
        const float a = alpha();
        p.save();
        QPainterPath shade;
        // Four strips darken everything but the rectangle: below, left, right and above. Some
        // reach past the view, where painting is clipped.
        shade.addRect(QRectF(0, 0, F.width(), Cf.y()));
        shade.addRect(QRectF(0, Cf.y(), C.x(), C.height()));
        shade.addRect(QRectF(C.x() + C.width(), Cf.y(), F.width(), C.height()));
        shade.addRect(QRectF(0, Cf.y() + C.height(), F.width(), F.height()));
        shade.setFillRule(Qt::WindingFill);
        p.fillPath(shade, QColor::fromRgbF(0, 0, 0, a));

        p.save();
        p.setRenderHint(QPainter::Antialiasing, aliasOnRect());
        QPen border(grey(1.0, 1.33 * a), cropLineWidth());
        // Dash lengths and offset are in pen widths.
        border.setDashPattern({6.0 / cropLineWidth(), 3.0 / cropLineWidth()});
        border.setDashOffset(phase_ / cropLineWidth());
        // Each paint shifts the dashes by one unit, which makes the border travel; the pattern of
        // 6 and 3 repeats after 9 paints.
        ++phase_;
        p.setPen(border);
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(C.x(), C.y(), C.width() - 1, C.height() - 1));
        p.restore();

        if (drawInsideRect_) {
            for (size_t i = 4; i < 9; ++i)
                p.fillRect(cornerRects_[i], grey(0.5, std::min(0.06, double(a))));
        }
        p.setPen(QPen(grey(0.25, 1.33 * a), cropLineWidth()));
        for (size_t i = 0; i < 4; ++i)
            drawCorner(p, cornerRects_[i]);
        p.restore();
    }
    unionRect_ = C;
}

// The outline uses the pen set by the caller; only the fill is chosen here.
void NSCropView::drawCorner(QPainter& painter, const QRectF& rect)
{
    painter.fillRect(rect, grey(1.0, alpha()));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect);
}
