/*
 * Keeps a row of segments with at most one selected, paints them and offers them to assistive
 * tools. Clicks and accessible presses both end in setSelected, which stores the choice, repaints
 * and emits action. Painting, hit testing and segmentRect all add up widthForSegment from the
 * left, so they agree on where a segment lies. The subclass places a segment's menu by the same
 * sum and clears the selection when that menu closes.
 */
#include "VMRSegmentedControl.h"

#include "IndexedAccessibleChildren.h"
#include "NSView+VMR_Additions.h"

#include <QAccessibleWidget>
#include <QHash>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

namespace {

// One segment as assistive tools see it: a page tab of a tab list, else a button; pressing it
// chooses it as a click does.
class SegmentAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    SegmentAccessible(NSSegmentedControl* control, int segment) : control_(control), segment_(segment) {}

    // The control may be destroyed, which nulls the pointer, or lose segments while a tool still
    // holds this object. The methods that read the segment's data check this first.
    bool isValid() const override { return control_ && segment_ < control_->segmentCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return control_ ? control_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(control_.data()); }
    // Its pop-up menu, as a menu button's: a pop-up is no child of the application.
    QAccessibleInterface* child(int index) const override
    {
        return index == 0 && isValid() ? QAccessible::queryAccessibleInterface(control_->menuForSegment(segment_)) : nullptr;
    }
    int childCount() const override { return isValid() && control_->menuForSegment(segment_) ? 1 : 0; }
    // Comparing pointers works because Qt caches one interface per object, so asking for the menu
    // again gives the same one.
    int indexOfChild(const QAccessibleInterface* child) const override { return child && child == this->child(0) ? 0 : -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        return isValid() && t == QAccessible::Name ? control_->labelForSegment(segment_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect r = control_->segmentRect(segment_);
        return QRect(control_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override
    {
        return control_ && control_->choosesTabs() ? QAccessible::PageTab : QAccessible::Button;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        // A segment is no widget and has no visibility of its own, so it takes these two flags
        // from the control.
        if (const QAccessibleInterface* p = parent()) {
            s.invisible = p->state().invisible;
            s.offscreen = p->state().offscreen;
        }
        s.disabled = !control_->isEnabled();
        if (control_->choosesTabs()) {
            s.selectable = true;
            s.selected = control_->selectedSegment() == segment_;
        } else {
            s.hasPopup = control_->menuForSegment(segment_) != nullptr;
            s.pressed = control_->selectedSegment() == segment_;
        }
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override
    {
        // Goes through setSelected so that listeners get the same action signal as for a click. A
        // disabled control ignores the press, as it does in mousePressEvent.
        if (action == pressAction() && isValid() && control_->isEnabled())
            control_->setSelected(true, segment_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<NSSegmentedControl> control_;
    int segment_;
};

// The control itself: a tab list, or a group of buttons, with a child per segment.
class SegmentedControlAccessible : public QAccessibleWidget {
public:
    explicit SegmentedControlAccessible(NSSegmentedControl* control) : QAccessibleWidget(control, QAccessible::Grouping) {}

    QAccessible::Role role() const override { return control()->choosesTabs() ? QAccessible::PageTabList : QAccessible::Grouping; }
    int childCount() const override { return control()->segmentCount(); }
    QAccessibleInterface* child(int index) const override
    {
        return segments_.child(index, childCount(), [this](int i) { return new SegmentAccessible(control(), i); });
    }
    int indexOfChild(const QAccessibleInterface* child) const override { return segments_.indexOf(child); }
    QAccessibleInterface* childAt(int x, int y) const override { return child(control()->segmentAt(control()->mapFromGlobal(QPoint(x, y)))); }

private:
    NSSegmentedControl* control() const { return static_cast<NSSegmentedControl*>(widget()); }
    // Mutable because child() is const but passes a maker for new segment objects to this store.
    mutable IndexedAccessibleChildren segments_;
};

QAccessibleInterface* segmentedControlAccessible(const QString& className, QObject* object)
{
    // Qt asks the factory for each class name up the inheritance chain, so a VMRSegmentedControl
    // is served when its base class name comes up. A null result lets Qt try other factories.
    if (className == QLatin1String("NSSegmentedControl"))
        if (auto* control = qobject_cast<NSSegmentedControl*>(object))
            return new SegmentedControlAccessible(control);
    return nullptr;
}

} // namespace

NSSegmentedControl::NSSegmentedControl(QWidget* parent) : QWidget(parent)
{
    // The static's initialiser runs once, with the first control, so the factory is not installed
    // again for later ones.
    static const bool accessible = [] {
        QAccessible::installFactory(&segmentedControlAccessible);
        return true;
    }();
    (void)accessible;
}

void NSSegmentedControl::setSegmentCount(int count)
{
    // A negative count becomes 0. Shrinking drops the last segments, and a selection among them is
    // cleared without an action signal: with segment 3 selected, a count of 3 resets it to -1.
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

// QList::value returns a default segment for an index out of range, so the label is then empty.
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
    // Zero or a negative width means none was set. Three such segments in a control 300 wide get
    // 100 each.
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
        // The selection is stored before action is emitted, so a listener already reads the new
        // segment. Choosing the selected segment again emits once more.
        selected_ = segment;
        update();
        if (choosesTabs_ && QAccessible::isActive()) {
            QAccessibleEvent chosen(this, QAccessible::Selection);
            chosen.setChild(segment);
            QAccessible::updateAccessibility(&chosen);
        }
        // Only choosing emits. Clearing below is silent and applies just to the segment that is
        // selected now, so a late request for another one changes nothing.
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
        // The right edge belongs to the next segment: with widths of 100, x = 100 hits segment 1.
        // The y position is not tested.
        if (p.x() >= x && p.x() < x + w)
            return i;
        x += w;
    }
    return -1;
}

QRect NSSegmentedControl::segmentRect(int segment) const
{
    if (segment < 0 || segment >= segmentCount())
        return {};
    double x = 0;
    for (int i = 0; i < segment; ++i)
        x += widthForSegment(i);
    // The widths are added as fractions and cut to whole numbers at the end, so rounding losses do
    // not build up along the row.
    return QRect(int(x), 0, int(widthForSegment(segment)), height());
}

void NSSegmentedControl::mousePressEvent(QMouseEvent* event)
{
    const int s = segmentAt(event->position().toPoint());
    // Acts on the press, not the release. A point beyond the last segment gives -1 and is ignored.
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
        // The half-point offset puts the one-point outline on pixel centres, and the reduced size
        // keeps it inside the segment.
        const QRectF r(x + 0.5, 0.5, w - 1, height() - 1);
        p.setPen(QColor(120, 120, 120));
        p.setBrush(i == selected_ ? QColor(150, 150, 150) : QColor(235, 235, 235));
        p.drawRoundedRect(r, 3, 3);
        const auto& seg = segments_[i];
        if (!seg.image.isNull()) {
            // An image takes the place of the label. It is scaled to leave about 3 points on each
            // side: a segment of 100 x 24 has room for 93 x 17, so a square image becomes 17 x 17.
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
    // Adds the widths left of the selected segment: with 40, 60 and 60 and segment 2 selected, the
    // menu moves 100 to the right. With no selection the loop does not run.
    for (int i = 0; i < sender->selectedSegment(); ++i)
        before += sender->widthForSegment(i);
    p.rx() += int(before);
    return p;
}

void VMRSegmentedControl::showMenu(NSSegmentedControl* sender)
{
    if (!sender)
        return;
    // Read once and captured by value, so the closing menu releases the segment that opened it
    // even if the selection has changed by then.
    const int segment = sender->selectedSegment();
    QMenu* menu = sender->menuForSegment(segment);
    // The segment stands pressed only while its menu is open.
    if (menu)
        connect(menu, &QMenu::aboutToHide, sender, [sender, segment] { sender->setSelected(false, segment); }, Qt::SingleShotConnection);
    // Shown only after the connection is made, so the hiding cannot be missed. The connection is
    // single-shot, so repeated openings do not pile up handlers.
    NSViewVMR_Additions::showMenu(this, sender, menu, menuPointFor(sender));
}
