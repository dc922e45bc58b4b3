#pragma once
// Views that change one behaviour of their base: taking the first click into an inactive
// window, y-down coordinates, drawing nothing themselves, and moving their layer without
// implicit animation. Main thread.

#include <QWidget>

class Layer;

class NSFirstMouseView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // The first click into an inactive window acts at once; Qt widgets already get it, the
    // answer says so to code that asks.
    bool acceptsFirstMouse() const { return true; }
};

// A class for interface files; nothing beyond its base.
class NSInvertedView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

// Invisible itself: only its subviews show.
class PropertyViewWithTitle : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {}
};

class VMRFlippedView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    bool isFlipped() const { return true; }
};

// setFrame() jumps to the new frame; the hosted layer, when there is one, is not animated.
class VMRNoAnimationView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    void setLayer(Layer* layer) { layer_ = layer; }
    void setFrame(const QRect& frame);

private:
    Layer* layer_ = nullptr;
};
