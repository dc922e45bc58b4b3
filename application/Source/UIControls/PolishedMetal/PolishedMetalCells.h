#pragma once
// The drawing of the light-grey polished-metal controls: bezels of the push, pop-up and round
// buttons, the check box with its mark, the pop-up arrows, and the slider's track, tick marks
// and knob. Everything draws into the control's own y-down coordinates (the top at y = 0, as
// the platform's controls are laid out), so the shapes' geometry, the arrows and the knob's
// point come out as the controls show them; gradients, colours and shadows are built once per
// process. Main thread.

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QRectF>

class QPainter;

struct PolishedMetalCellState {
    bool highlighted = false; // pressed
    bool enabled = true;
    bool showsState = false; // toggle and switch buttons: no bezel
    double devicePixel = 1.0; // one device pixel in points
};

class PolishedMetalButtonCell {
public:
    static void drawBezelWithFrame(QPainter& p, const QRectF& frame, const PolishedMetalCellState& s);
};

class PolishedMetalCheckBoxCell {
public:
    enum Value { Off = 0, On = 1, Mixed = -1 };
    // The box in place of the image; the mark only when the value is on.
    static void drawImageWithFrame(QPainter& p, const QRectF& imageFrame, const QRectF& frame, int value,
                                   const PolishedMetalCellState& s);
    static void drawCheckMarkWithFrame(QPainter& p, const QRectF& frame);
    static QPainterPath bezierPathWithCheckmarkInRect(const QRectF& r);
};

class PolishedMetalPopUpButtonCell {
public:
    static void drawBezelWithFrame(QPainter& p, const QRectF& frame, const PolishedMetalCellState& s);
    static void drawIndicatorWithFrame(QPainter& p, const QRectF& frame, bool pullsDown);
    static QPainterPath bezierPathWithDoubleArrowsInRect(const QRectF& r);
    static QPainterPath bezierPathWithArrowInRect(const QRectF& r);
};

class PolishedMetalRoundButtonCell {
public:
    // The circle: the view's bounds inset by 1, made square and centred along the long side.
    static QRectF squareForBounds(const QRectF& bounds);
    static void drawBezelWithFrame(QPainter& p, const QRectF& viewBounds, const PolishedMetalCellState& s);
    // Where an image of that size is drawn: centred in the square, on whole points.
    static QRectF imageRect(const QRectF& viewBounds, const QSizeF& imageSize);
};

class PolishedMetalSliderCell {
public:
    PolishedMetalSliderCell();

    bool hasColoredDot() const { return useColoredDot_; }
    void setHasColoredDot(bool flag) { useColoredDot_ = flag; }
    QColor knobDotColor() const { return dotColor_; }
    void setKnobDotColor(const QColor& c) { dotColor_ = c; }

    // Slider geometry the drawing needs.
    struct Geometry {
        bool vertical = false;
        int numberOfTickMarks = 0;
        int tickMarkPosition = 0; // 1: above (horizontal) or left (vertical)
    };
    static double knobThickness(const Geometry& g) { return g.numberOfTickMarks > 0 ? 15 : 12; }
    // The bar inside the track rectangle.
    static QRectF barRect(const QRectF& track, const Geometry& g);
    static QPainterPath knobPathForRect(const QRectF& knob, const Geometry& g);
    static QPainterPath dotPathForRect(const QRectF& knob);
    static QPainterPath bezierPathWithKnobInRect(const QRectF& r);

    void drawBarInside(QPainter& p, const QRectF& track, const Geometry& g, const PolishedMetalCellState& s,
                       const QList<QRectF>& tickRects) const;
    void drawCustomTickMarks(QPainter& p, const QList<QRectF>& tickRects, bool enabled) const;
    void drawKnob(QPainter& p, const QRectF& knob, const Geometry& g, const PolishedMetalCellState& s) const;

private:
    QColor dotColor_;
    bool useColoredDot_ = false;
};
