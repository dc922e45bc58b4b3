#pragma once
// The five polished-metal controls: Qt's push button, check box, pop-up (combo box), round
// button and slider, each drawn by its polished cell. Main thread.

#include "PolishedMetalCells.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSlider>

class PolishedMetalButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class PolishedMetalCheckBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;
    // Where the box sits in the control.
    QRect boxRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

class PolishedMetalPopUpButton : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    // A pull-down shows one arrow, a pop-up two.
    bool pullsDown() const { return pullsDown_; }
    void setPullsDown(bool flag) { pullsDown_ = flag; update(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool pullsDown_ = false;
};

class PolishedMetalRoundButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class PolishedMetalSlider : public QSlider {
    Q_OBJECT
public:
    explicit PolishedMetalSlider(Qt::Orientation orientation, QWidget* parent = nullptr);

    bool hasColoredDot() const { return cell_.hasColoredDot(); }
    void setHasColoredDot(bool flag);
    QColor knobDotColor() const { return cell_.knobDotColor(); }
    void setKnobDotColor(const QColor& colour);
    PolishedMetalSliderCell& cell() { return cell_; }

    PolishedMetalSliderCell::Geometry geometryForCell() const;
    double knobThickness() const { return PolishedMetalSliderCell::knobThickness(geometryForCell()); }
    QRectF knobRect() const;
    QList<QRectF> tickMarkRects() const;
    // Sends the slider's action (as a click would).
    void performClick();

signals:
    void action();

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setValueFromPoint(const QPoint& widgetPoint);
    PolishedMetalSliderCell cell_;
    bool pressed_ = false;
};
