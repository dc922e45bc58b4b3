#pragma once
// A splitter whose dividers show a bar image and whose first and last panes keep a minimum
// thickness: with minGap the first pane is never laid out thinner than minGap nor a divider
// dragged closer than minGap to the start; maxGap does the same at the end. 0 means no limit.
// Main thread.

#include <QImage>
#include <QSplitter>
#include <QSplitterHandle>

class SaneSplitView : public QSplitter {
    Q_OBJECT
public:
    explicit SaneSplitView(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    int minGap() const { return minGap_; }
    void setMinGap(int gap);
    int maxGap() const { return maxGap_; }
    void setMaxGap(int gap);
    float overriddenDividerThickness() const { return overriddenThickness_; }
    // -1 uses the image's thickness.
    void setOverriddenDividerThickness(float thickness);
    float dividerThickness() const;
    QImage dividerImage() const;

    // Where a divider may go, for a proposed position.
    int constrainMinCoordinate(int proposed, int index) const;
    int constrainMaxCoordinate(int proposed, int index) const;
    // Lays the panes out from these thicknesses, raising the first to minGap and the last to
    // maxGap (the neighbour gives up what they gain).
    void setSizes(const QList<int>& sizes);

protected:
    QSplitterHandle* createHandle() override;
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    friend class SaneSplitterHandle;
    void enforceGaps();
    void updateThickness();

    QImage horizSplitterImg_;
    QImage vertSplitterImg_;
    int minGap_ = 0;
    int maxGap_ = 0;
    float overriddenThickness_ = -1.0f;
};

class SaneSplitterHandle : public QSplitterHandle {
    Q_OBJECT
public:
    SaneSplitterHandle(Qt::Orientation orientation, SaneSplitView* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int pick(const QPoint& p) const { return orientation() == Qt::Horizontal ? p.x() : p.y(); }
    int mouseOffset_ = 0;
    bool pressed_ = false;
};
