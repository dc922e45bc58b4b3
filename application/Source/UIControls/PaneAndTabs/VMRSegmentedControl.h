#pragma once
// A row of segments, each with a label or image, a width, a tag and an optional menu; one is
// selected. VMRSegmentedControl pops up the selected segment's menu just below that segment;
// the capture-area control uses it for every segment after the first. Assistive tools see
// each segment as a button, or as a page tab where the control chooses a tab view's pages.
// Main thread.

#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

class QMenu;

class NSSegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit NSSegmentedControl(QWidget* parent = nullptr);

    int segmentCount() const { return int(segments_.size()); }
    void setSegmentCount(int count);
    void setLabel(const QString& label, int segment);
    QString labelForSegment(int segment) const;
    void setWidth(double width, int segment);
    double widthForSegment(int segment) const;
    void setMenu(QMenu* menu, int segment);
    QMenu* menuForSegment(int segment) const;
    void setImage(const QImage& image, int segment);
    QImage imageForSegment(int segment) const;
    int selectedSegment() const { return selected_; }
    void setSelected(bool selected, int segment);
    // The tag of the selected segment (its index), -1 when none is selected.
    int selectedTag() const { return selected_; }
    // The segment under a point of the control, or -1.
    int segmentAt(const QPoint& p) const;
    // Where the segment lies in the control; empty for none.
    QRect segmentRect(int segment) const;
    // Whether its segments choose the pages of a tab view (set by the tab view's controller).
    bool choosesTabs() const { return choosesTabs_; }
    void setChoosesTabs(bool flag) { choosesTabs_ = flag; }

signals:
    // A segment was chosen (by a click or by setSelected).
    void action(NSSegmentedControl* sender);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    struct Segment {
        QString label;
        double width = 0;
        QPointer<QMenu> menu;
        QImage image;
    };
    QList<Segment> segments_;
    int selected_ = -1;
    bool choosesTabs_ = false;
};

class VMRSegmentedControl : public NSSegmentedControl {
    Q_OBJECT
public:
    explicit VMRSegmentedControl(QWidget* parent = nullptr);
    // Where the menu of the sender's selected segment opens, in the window's coordinates.
    QPoint menuPointFor(const NSSegmentedControl* sender) const;
    void showMenu(NSSegmentedControl* sender);
};
