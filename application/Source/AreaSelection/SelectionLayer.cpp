/*
 * Draws a selection frame around another layer and turns mouse drags into new frames for that
 * layer. A drag runs through mouseDown(), trackMouseMovement() and mouseUp(): the first notes the
 * pointer, the starting frame and the handle, and each movement computes the frame afresh from
 * those. The selected layer's frame is the real state; updateCorners() derives the handle
 * positions from it, and the outline and the darkened surround are built from these. Without a
 * selected layer the whole box is transparent and drags do nothing.
 */
#include "SelectionLayer.h"

#include "Log.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

// Handle positions as fractions of the frame, y up, counter-clockwise from the bottom left. Other
// code depends on this order: even indexes are corners, indexes four apart lie opposite each
// other, and 1, 3, 5 and 7 are the bottom, right, top and left edges.
const QPointF kAnchors[SelectionLayer::kHandleCount] = {
    {0, 0}, {0.5, 0}, {1, 0}, {1, 0.5}, {1, 1}, {0.5, 1}, {0, 1}, {0, 0.5},
};

// Centres a coordinate on its pixel so that thin lines stay sharp: 10.2 and 10.9 both become 10.5.
QPointF onHalfPixel(const QPointF& p)
{
    return QPointF(std::floor(p.x()) + 0.5, std::floor(p.y()) + 0.5);
}

bool isCorner(int index) { return index % 2 == 0; }

} // namespace

void SelectionLayerCorner::drawInContext(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The 3-wide pen reaches 1.5 beyond the ellipse, so an inset of 2 keeps the ring inside the
    // layer.
    const QRectF r = bounds().adjusted(2, 2, -2, -2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::black, 3));
    painter.drawEllipse(r);
    // The narrower white ring over the black one leaves a dark rim on both sides, visible on light
    // and dark backgrounds.
    painter.setPen(QPen(Qt::white, 1.5));
    painter.drawEllipse(r);
}

SelectionLayer::SelectionLayer()
{
    // The handles come first because setCircleWidth() below sizes only those already in the list.
    for (int i = 0; i < kHandleCount; ++i) {
        auto h = std::make_shared<SelectionLayerCorner>();
        h->setName(QStringLiteral("handle%1").arg(i));
        handles_.append(h);
        addSublayer(h);
    }
    setSelectedLayer(nullptr);
    setCircleWidth(13);
    setSpacing(10);
}

// Accepts indexes outside the range, negative ones too, by wrapping round: -1 gives handle 7 and 9
// gives handle 1.
QPointF SelectionLayer::handleAnchor(int index) { return kAnchors[((index % kHandleCount) + kHandleCount) % kHandleCount]; }

Qt::CursorShape SelectionLayer::cursorForHandle(int index)
{
    switch (index) {
    case 0: case 4: return Qt::SizeBDiagCursor; // bottom-left and top-right: the NE-SW diagonal
    case 2: case 6: return Qt::SizeFDiagCursor; // bottom-right and top-left: the NW-SE diagonal
    case 1: case 5: return Qt::SizeVerCursor;
    default: return Qt::SizeHorCursor;
    }
}

void SelectionLayer::setSelectedLayer(std::shared_ptr<Layer> layer)
{
    selectedLayer_ = std::move(layer);
    setOpacity(selectedLayer_ ? 1.0f : 0.0f);
    trackSelectedLayer();
}

void SelectionLayer::trackSelectedLayer()
{
    updateCorners();
    update();
}

void SelectionLayer::setSpacing(double spacing)
{
    spacing_ = spacing;
    trackSelectedLayer();
}

void SelectionLayer::setCircleWidth(double width)
{
    circleWidth_ = width;
    for (auto& h : handles_) {
        h->setBounds(QRectF(0, 0, width, width));
        h->setCornerRadius(width / 1.5);
    }
    trackSelectedLayer();
}

void SelectionLayer::setKeepAspectRatio(bool keep)
{
    if (keep == keepAspectRatio_)
        return;
    // Runs only when the lock is switched on. In the middle of a drag it restarts the drag from
    // the present frame and pointer, so the area does not jump.
    if (keep)
        setupAspectRatio();
    keepAspectRatio_ = keep;
    trackSelectedLayer();
}

void SelectionLayer::setupAspectRatio()
{
    if (!selectedLayer_)
        return;
    dragBeginRect_ = selectedLayer_->frame();
    // A new area of no size gives 0 / 0 here, which is not finite; trackMouseMovement() checks for
    // that and lets such a drag run freely.
    aspectRatio_ = dragBeginRect_.width() / dragBeginRect_.height();
    dragBegin_ = lastPoint_;
    // Along the rising diagonal (handles 0 and 4) x and y grow together; along the falling one (2
    // and 6) they run opposite ways, hence the sign.
    if (selectedHandle_ == 0 || selectedHandle_ == 4)
        arMult_ = 1;
    else if (selectedHandle_ == 2 || selectedHandle_ == 6)
        arMult_ = -1;
}

// The selected layer's frame in this layer's coordinates. Only the origin is converted; the size
// is taken over as it is. If either layer has no superlayer, the frame is returned unconverted.
QRectF SelectionLayer::selectedFrameHere() const
{
    if (!selectedLayer_)
        return {};
    const QRectF f = selectedLayer_->frame();
    const Layer* space = selectedLayer_->superlayer();
    if (!space || !superlayer())
        return f;
    return QRectF(convertPointFromLayer(f.topLeft(), space), f.size());
}

void SelectionLayer::updateCorners()
{
    // With no selected layer the list stays empty, and outlineSegments() and darkenedRects() take
    // that as nothing to draw.
    corners_.clear();
    if (!selectedLayer_) {
        for (auto& h : handles_)
            h->setOpacity(0);
        return;
    }
    const QRectF f = selectedFrameHere();
    for (int i = 0; i < kHandleCount; ++i) {
        const QPointF a = kAnchors[i];
        corners_.append(onHalfPixel(QPointF(f.x() + a.x() * f.width(), f.y() + a.y() * f.height())));
    }
    for (int i = 0; i < kHandleCount; ++i) {
        bool visible = showSelectionHandles_ && !drawingSelection_;
        // An edge handle changes one side only and would break the ratio, so the lock leaves just
        // the corners.
        if (!isCorner(i) && keepAspectRatio_)
            visible = false;
        handles_[i]->setOpacity(visible ? 1.0f : 0.0f);
        handles_[i]->setPosition(corners_[i]);
    }
}

int SelectionLayer::findCornerLayerUnderPoint(const QPointF& p) const
{
    if (!selectedLayer_)
        return -1;
    // Where handles overlap on a small area, the lowest index wins.
    for (int i = 0; i < kHandleCount; ++i) {
        // Invisible handles are not grabbed: under the aspect lock only the corners resize.
        if (handles_[i]->opacity() <= 0)
            continue;
        if (handles_[i]->frame().contains(p))
            return i;
    }
    return -1;
}

bool SelectionLayer::isOverSelectedLayer(const QPointF& p) const
{
    return selectedLayer_ && NSPointInRect(p, selectedFrameHere());
}

void SelectionLayer::beginHandleDrag()
{
    dragBegin_ = lastPoint_;
    dragBeginRect_ = selectedLayer_->frame();
    isDraggingHandle_ = true;
    if (keepAspectRatio_ && selectedHandle_ >= 0)
        setupAspectRatio();
}

// Decides what the drag will do, in this order: resize by a visible handle, move when pressed
// inside the area, or draw a new area. A selectedHandle_ of -1 during a drag means a move.
void SelectionLayer::mouseDown(const QPointF& p)
{
    lastPoint_ = p;
    const int h = findCornerLayerUnderPoint(p);
    selectedHandle_ = -1;
    isDraggingHandle_ = false;
    drawingSelection_ = false;
    if (h >= 0) {
        selectedHandle_ = h;
        beginHandleDrag();
    } else if (selectedLayer_ && isOverSelectedLayer(p)) {
        cursor_ = Qt::ClosedHandCursor;
        beginHandleDrag();
    } else if (canDrawSelectionArea_ && selectedLayer_) {
        // A new area is a resize by the bottom-right handle, so the pressed point stays as its
        // top-left corner. Press at (100, 100) and drag by (50, -40): the frame becomes 50 x 40
        // with its origin at (100, 60).
        selectedHandle_ = 2;
        // The point in the selected layer's superlayer: a new area starts there with no size.
        QPointF origin = p;
        if (selectedLayer_->superlayer() && superlayer())
            origin = convertPointToLayer(p, selectedLayer_->superlayer());
        // The empty frame has to be set before beginHandleDrag(), which copies it as the starting
        // frame.
        selectedLayer_->setFrame(QRectF(origin, QSizeF(0, 0)));
        beginHandleDrag();
        drawingSelection_ = true;
        trackSelectedLayer();
    }
}

// While no drag is on, this only highlights the handle under the pointer. During a drag it sets
// the selected layer's frame.
void SelectionLayer::trackMouseMovement(const QPointF& p)
{
    lastPoint_ = p;
    if (!isDraggingHandle_) {
        for (auto& h : handles_)
            h->setBackgroundColor(QColor());
        const int h = findCornerLayerUnderPoint(p);
        if (h >= 0) {
            cursor_ = cursorForHandle(h);
            handles_[h]->setBackgroundColor(Qt::white);
        }
        return;
    }
    if (!selectedLayer_)
        return;
    // Sizes are computed from the frame at the start of the drag, not from the last one, so
    // rounding and clamping do not add up over many movements.
    const QRectF r = dragBeginRect_;
    double dx = p.x() - dragBegin_.x();
    double dy = p.y() - dragBegin_.y();
    QRectF frame;
    if (selectedHandle_ >= 0) {
        handles_[selectedHandle_]->setBackgroundColor(Qt::white);
        const QPointF mine = kAnchors[selectedHandle_];
        const QPointF fixed = kAnchors[oppositeHandle(selectedHandle_)];
        // Under the lock only the horizontal distance counts. With a ratio of 2 and dx = 20, dy is
        // 10 for handle 4 and -10 for handle 2; both make the area 10 taller.
        if (keepAspectRatio_ && std::isfinite(aspectRatio_) && aspectRatio_ != 0)
            dy = dx / aspectRatio_ * arMult_;
        double width = r.width();
        double height = r.height();
        // An edge handle shares one coordinate with its opposite, and the side along that axis
        // keeps its size.
        if (mine.x() != fixed.x())
            width += mine.x() > fixed.x() ? dx : -dx;
        if (mine.y() != fixed.y())
            height += mine.y() > fixed.y() ? dy : -dy;
        // Pulling a handle past the opposite one stops at the minimum size instead of turning the
        // area over.
        width = std::max(width, kMinimumSide);
        height = std::max(height, kMinimumSide);
        // The opposite handle's point stays where it was when the drag began.
        const QPointF stay(r.x() + fixed.x() * r.width(), r.y() + fixed.y() * r.height());
        // For a frame at (100, 100) of 200 x 100 with handle 0 dragged by (-20, -10), the fixed
        // point is (300, 200) and the result starts at (80, 90) with 220 x 110.
        frame = QRectF(stay.x() - fixed.x() * width, stay.y() - fixed.y() * height, width, height);
        VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Setting %@ to %@", selectedLayer_->name(), QVariant(frame));
    } else {
        QPointF origin = r.topLeft() + QPointF(dx, dy);
        // Only the position is taken from the constraint, so moving an area does not change its
        // size.
        if (constrain_)
            origin = constrain_(QRectF(origin, r.size())).topLeft();
        frame = QRectF(origin, r.size());
    }
    selectedLayer_->setFrame(frame);
    trackSelectedLayer();
}

// Ends the drag and tells the caller whether there was one. trackSelectedLayer() follows the
// clearing of drawingSelection_, so the handles hidden while drawing show again.
bool SelectionLayer::mouseUp(const QPointF& p)
{
    lastPoint_ = p;
    const bool wasDragging = isDraggingHandle_;
    if (wasDragging) {
        if (selectedHandle_ < 0)
            cursor_ = Qt::OpenHandCursor;
        else
            handles_[selectedHandle_]->setBackgroundColor(QColor());
        selectedHandle_ = -1;
        dragBegin_ = QPointF();
    }
    drawingSelection_ = false;
    isDraggingHandle_ = false;
    trackSelectedLayer();
    return wasDragging;
}

QPointF SelectionLayer::pointAlongLine(bool atEnd, const QPointF& a, const QPointF& b) const
{
    const QPointF base = atEnd ? b : a;
    // For the end point the expression comes down to half of a - b, a direction from b back
    // towards a. Only its angle is used, so the length does not matter.
    const QPointF dir = atEnd ? (b - a) * 0.5 + a - b : b - a;
    const double distance = (showSelectionHandles_ && !drawingSelection_) ? spacing_ : 0;
    const double theta = std::atan2(dir.y(), dir.x());
    // With a spacing of 10, a side from (0.5, 0.5) to (100.5, 0.5) has its ends moved to x = 10.5
    // and 90.5, leaving room for the handles. Without handles the distance is 0.
    return onHalfPixel(base + distance * QPointF(std::cos(theta), std::sin(theta)));
}

QList<QLineF> SelectionLayer::outlineSegments() const
{
    QList<QLineF> lines;
    if (corners_.size() != kHandleCount)
        return lines;
    // Under the lock there are four unbroken sides from corner to corner. Otherwise each side is
    // two pieces, with gaps around its corners and its middle handle.
    if (keepAspectRatio_) {
        for (int i = 0; i < kHandleCount; i += 2)
            lines.append(QLineF(corners_[i], corners_[(i + 2) % kHandleCount]));
        return lines;
    }
    for (int i = 0; i < kHandleCount; ++i) {
        const QPointF a = corners_[i];
        const QPointF b = corners_[(i + 1) % kHandleCount];
        lines.append(QLineF(pointAlongLine(false, a, b), pointAlongLine(true, a, b)));
    }
    return lines;
}

// Splits the surround into full-width strips above and below and two pieces beside the area. They
// must not overlap: they go into one path, whose default odd-even fill would leave doubly covered
// parts clear.
QList<QRectF> SelectionLayer::darkenedRects() const
{
    if (corners_.size() != kHandleCount)
        return {};
    const QRectF f(QPointF(0, 0), bounds().size());
    const double top = corners_[5].y(), right = corners_[3].x(), left = corners_[7].x(), bottom = corners_[1].y();
    return {QRectF(f.x(), top, f.width(), f.height() - top), QRectF(right, bottom, f.width() - right, top - bottom),
            QRectF(f.x(), bottom, left, top - bottom), QRectF(f.x(), 0, f.width(), bottom)};
}

void SelectionLayer::drawInContext(QPainter& painter)
{
    if (!selectedLayer_)
        return;
    // The selected layer's frame may have been set from outside since the last update, so the
    // corners are derived again before drawing.
    updateCorners();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (darkenAroundSelectionArea_) {
        QPainterPath dark;
        for (const QRectF& r : darkenedRects())
            dark.addRect(r);
        painter.fillPath(dark, QColor(0, 0, 0, 128));
    }
    const QList<QLineF> lines = outlineSegments();
    painter.save();
    // The half-transparent copy is shifted one unit right and down (y is up), giving a shadow that
    // keeps the outline visible on light content.
    painter.translate(1, -1);
    painter.setPen(QPen(QColor(0, 0, 0, 128), std::max(lineWidth_, 1)));
    painter.drawLines(lines);
    painter.restore();
    painter.setPen(QPen(lineColor_, std::max(lineWidth_, 1)));
    painter.drawLines(lines);
    painter.restore();
}
