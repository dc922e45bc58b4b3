#include "VMRSegmentedControl.h"

#include "NSView+VMR_Additions.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

void NSSegmentedControl::setSegmentCount(int count)
{
    segments_.resize(std::max(0, count));
    if (selected_ >= segmentCount())
        selected_ = -1;
    update();
}

void NSSegmentedControl::setLabel(const QString& label, int segment)
{
    if (segment >= 0 && segment < segmentCount()) {
        segments_[segment].label = label;
        update();
    }
}

QString NSSegmentedControl::labelForSegment(int segment) const { return segments_.value(segment).label; }

void NSSegmentedControl::setWidth(double width, int segment)
{
    if (segment >= 0 && segment < segmentCount()) {
        segments_[segment].width = width;
        update();
    }
}

double NSSegmentedControl::widthForSegment(int segment) const
{
    if (segment < 0 || segment >= segmentCount())
        return 0;
    const double w = segments_[segment].width;
    // Segments without a width share the control equally.
    return w > 0 ? w : double(width()) / std::max(1, segmentCount());
}

void NSSegmentedControl::setMenu(QMenu* menu, int segment)
{
    if (segment >= 0 && segment < segmentCount())
        segments_[segment].menu = menu;
}

QMenu* NSSegmentedControl::menuForSegment(int segment) const
{
    return segment >= 0 && segment < segmentCount() ? segments_[segment].menu.data() : nullptr;
}

void NSSegmentedControl::setImage(const QImage& image, int segment)
{
    if (segment >= 0 && segment < segmentCount()) {
        segments_[segment].image = image;
        update();
    }
}

QImage NSSegmentedControl::imageForSegment(int segment) const { return segments_.value(segment).image; }

void NSSegmentedControl::setSelected(bool selected, int segment)
{
    if (segment < 0 || segment >= segmentCount())
        return;
    if (selected) {
        selected_ = segment;
        update();
        emit action(this);
    } else if (selected_ == segment) {
        selected_ = -1;
        update();
    }
}

int NSSegmentedControl::segmentAt(const QPoint& p) const
{
    double x = 0;
    for (int i = 0; i < segmentCount(); ++i) {
        const double w = widthForSegment(i);
        if (p.x() >= x && p.x() < x + w)
            return i;
        x += w;
    }
    return -1;
}

void NSSegmentedControl::mousePressEvent(QMouseEvent* event)
{
    const int s = segmentAt(event->position().toPoint());
    if (s >= 0 && isEnabled())
        setSelected(true, s);
}

void NSSegmentedControl::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double x = 0;
    for (int i = 0; i < segmentCount(); ++i) {
        const double w = widthForSegment(i);
        const QRectF r(x + 0.5, 0.5, w - 1, height() - 1);
        p.setPen(QColor(120, 120, 120));
        p.setBrush(i == selected_ ? QColor(150, 150, 150) : QColor(235, 235, 235));
        p.drawRoundedRect(r, 3, 3);
        const auto& seg = segments_[i];
        if (!seg.image.isNull()) {
            const QSizeF is = seg.image.size().scaled(r.size().toSize() - QSize(6, 6), Qt::KeepAspectRatio);
            p.drawImage(QRectF(r.center() - QPointF(is.width() / 2, is.height() / 2), is), seg.image);
        } else {
            p.setPen(i == selected_ ? Qt::white : Qt::black);
            p.drawText(r, Qt::AlignCenter, seg.label);
        }
        x += w;
    }
}

VMRSegmentedControl::VMRSegmentedControl(QWidget* parent) : NSSegmentedControl(parent) {}

QPoint VMRSegmentedControl::menuPointFor(const NSSegmentedControl* sender) const
{
    QPoint p = NSViewVMR_Additions::menuPoint(this);
    double before = 0;
    for (int i = 0; i < sender->selectedSegment(); ++i)
        before += sender->widthForSegment(i);
    p.rx() += int(before);
    return p;
}

void VMRSegmentedControl::showMenu(NSSegmentedControl* sender)
{
    if (!sender)
        return;
    NSViewVMR_Additions::showMenu(this, sender, sender->menuForSegment(sender->selectedSegment()), menuPointFor(sender));
}
