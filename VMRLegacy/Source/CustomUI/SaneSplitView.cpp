/*
 * Lays out a splitter's panes so that the first and last keep a minimum thickness, and draws and
 * drags the dividers. A gap change or a resize goes through enforceGaps, which feeds the current
 * sizes back into setSizes, where the gaps are applied. A drag takes another path: the handle
 * turns the mouse position into a divider position, clamps it with the view's two constrain
 * methods and hands it to moveSplitter. Divider thickness comes from the override or else from the
 * bar image.
 */
#include "SaneSplitView.h"

#include "NSImage+Additions.h"

#include <QChildEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

SaneSplitView::SaneSplitView(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent)
{
    horizSplitterImg_ = NSImageAdditions::imageFromFile(QStringLiteral(":/CustomUI/middle_drag_bar_small.svg"));
    vertSplitterImg_ = NSImageAdditions::imageFromFile(QStringLiteral(":/CustomUI/middle_drag_bar_vert_small.svg"));
    updateThickness();
}

void SaneSplitView::setMinGap(int gap)
{
    minGap_ = gap;
    enforceGaps();
}

void SaneSplitView::setMaxGap(int gap)
{
    maxGap_ = gap;
    enforceGaps();
}

void SaneSplitView::setOverriddenDividerThickness(float thickness)
{
    overriddenThickness_ = thickness;
    updateThickness();
}

float SaneSplitView::dividerThickness() const
{
    if (overriddenThickness_ != -1.0f)
        return overriddenThickness_;
    // Panes side by side have upright dividers.
    return orientation() == Qt::Horizontal ? float(vertSplitterImg_.width()) : float(horizSplitterImg_.height());
}

QImage SaneSplitView::dividerImage() const
{
    return orientation() == Qt::Horizontal ? vertSplitterImg_ : horizSplitterImg_;
}

void SaneSplitView::updateThickness()
{
    // The floor of 1 keeps a divider on screen when the thickness truncates to 0, as it does for
    // an image that did not load or an override of 0.5.
    setHandleWidth(std::max(1, int(dividerThickness())));
    for (int i = 0; i < count(); ++i)
        if (QSplitterHandle* h = handle(i))
            h->update();
}

// With minGap 0 the clamp still stops a divider from going before the start of the view.
int SaneSplitView::constrainMinCoordinate(int proposed, int) const { return std::max(proposed, minGap_); }

int SaneSplitView::constrainMaxCoordinate(int proposed, int) const
{
    const int extent = orientation() == Qt::Horizontal ? width() : height();
    return std::min(proposed, extent - maxGap_);
}

void SaneSplitView::setSizes(const QList<int>& input)
{
    QList<int> sizes = input;
    const int n = int(sizes.size());
    // The splitter scales thicknesses that do not add up to the room the dividers leave, which
    // would take a pane raised to its gap below it again: scale them first, then raise.
    int room = orientation() == Qt::Horizontal ? width() : height();
    // Hidden handles take no room, and the splitter keeps the handle before the first pane hidden.
    for (int i = 0; i < count(); ++i)
        if (QSplitterHandle* h = handle(i); h && !h->isHidden())
            room -= handleWidth();
    qint64 total = 0;
    for (int size : sizes)
        total += std::max(0, size);
    // Scaling needs one size per pane, and total is the divisor, so it must not be 0.
    if (n == count() && room > 0 && total > 0 && total != room) {
        qint64 before = 0;
        int placed = 0;
        for (int i = 0; i < n; ++i) {
            before += std::max(0, sizes[i]);
            // Rounding the running end instead of each size makes the results add up to room
            // exactly. Sizes 100, 100, 100 in a room of 200 end at 67, 133 and 200, giving 67, 66
            // and 67.
            const int end = int((before * room + total / 2) / total);
            sizes[i] = end - placed;
            placed = end;
        }
    }
    // With minGap 80, sizes 50 and 150 become 80 and 120, so the total is unchanged while the
    // neighbour has enough to give.
    if (n > 0 && minGap_ != 0 && sizes[0] < minGap_) {
        const int gain = minGap_ - sizes[0];
        sizes[0] = minGap_;
        if (n > 1)
            sizes[1] = std::max(0, sizes[1] - gain);
    }
    // Applied after the first pane's gap, so with two panes too small for both gaps the last pane
    // gets its thickness.
    if (n > 0 && maxGap_ != 0 && sizes[n - 1] < maxGap_) {
        const int gain = maxGap_ - sizes[n - 1];
        sizes[n - 1] = maxGap_;
        if (n > 1)
            sizes[n - 2] = std::max(0, sizes[n - 2] - gain);
    }
    QSplitter::setSizes(sizes);
}

void SaneSplitView::enforceGaps()
{
    if (count() > 0)
        setSizes(sizes());
}

void SaneSplitView::resizeEvent(QResizeEvent* event)
{
    // The base class lays the panes out for the new extent first; enforceGaps then starts from
    // those sizes.
    QSplitter::resizeEvent(event);
    enforceGaps();
}

void SaneSplitView::childEvent(QChildEvent* event)
{
    QSplitter::childEvent(event);
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved)
        updateThickness();
}

QSplitterHandle* SaneSplitView::createHandle() { return new SaneSplitterHandle(orientation(), this); }

SaneSplitterHandle::SaneSplitterHandle(Qt::Orientation orientation, SaneSplitView* parent)
    : QSplitterHandle(orientation, parent)
{
}

void SaneSplitterHandle::paintEvent(QPaintEvent* event)
{
    auto* view = static_cast<SaneSplitView*>(splitter());
    QPainter p(this);
    if (view->dividerThickness() == 1.0f) {
        p.fillRect(rect(), QColor::fromRgbF(2.0f / 3, 2.0f / 3, 2.0f / 3));
        return;
    }
    // A widget can have one active painter at a time, so this one ends before the base class opens
    // its own.
    p.end();
    QSplitterHandle::paintEvent(event);
    QPainter over(this);
    over.drawImage(QRectF(rect()), view->dividerImage());
}

void SaneSplitterHandle::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QSplitterHandle::mousePressEvent(event);
    // Where inside the divider it was grabbed; subtracting it later keeps the divider from jumping
    // to the pointer.
    mouseOffset_ = pick(event->position().toPoint());
    pressed_ = true;
}

void SaneSplitterHandle::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed_ || !(event->buttons() & Qt::LeftButton))
        return;
    auto* view = static_cast<SaneSplitView*>(splitter());
    const int index = view->indexOf(this);
    // Measured in the splitter's coordinates, because the handle's own move along with it. Grabbed
    // at 3 with the pointer now at 203, the divider is proposed at 200, and a minGap of 250 makes
    // that 250.
    int pos = pick(parentWidget()->mapFromGlobal(event->globalPosition().toPoint())) - mouseOffset_;
    pos = view->constrainMinCoordinate(pos, index);
    pos = view->constrainMaxCoordinate(pos, index);
    moveSplitter(pos);
}

void SaneSplitterHandle::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressed_ = false;
    QSplitterHandle::mouseReleaseEvent(event);
}
