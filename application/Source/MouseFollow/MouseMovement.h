#pragma once
// The motion of one preset's capture area with the mouse, between frames: a spring for the
// area's centre (follow modes), four edge stretches (stretch modes) and the time of the last
// frame. Modes: 0 fixed, 1 fixed and stretching, 2 following, 3 following and stretching,
// 4 sliding (a window of the output's aspect ratio that follows the pointer up and down inside a
// tall area).
//
// Threads: one caller at a time; the preset serialises every use under its own lock.

#include "Movement.h"

#include <QPointF>
#include <QRectF>

#include <memory>

class Preset;
struct PresetServices;

class MouseMovement {
public:
    static constexpr float kInitialSpring = 50.0f;
    static constexpr double kEdgeMargin = 0.07; // screen points
    static constexpr double kSnapDistance = 1.0;

    explicit MouseMovement(int type);
    ~MouseMovement();
    MouseMovement(const MouseMovement&) = delete;
    MouseMovement& operator=(const MouseMovement&) = delete;

    int type() const { return type_; }
    bool follows() const { return type_ == 2 || type_ == 3 || type_ == 4; }
    bool stretches() const { return type_ == 1 || type_ == 3; }
    bool slides() const { return type_ == 4; }
    // Whether captureAreaForMousePosition reads the pointer it is given.
    bool usesPointer() const { return follows() || stretches(); }
    float spring() const { return spring_; }
    void setSpring(float spring);

    // The area for this frame, with the pointer m (y up) and the bounds B; the machine (screens,
    // clock) from the services.
    QRectF captureAreaForMousePosition(const QPointF& m, const Preset& preset, const QRectF& bounds,
                                       const PresetServices& services);

    static QPointF centreOfRect(const QRectF& r) { return QPointF(r.x() + r.width() * 0.5, r.y() + r.height() * 0.5); }
    // Each of x, y, width and height takes the reference's value when within 1 point of it.
    static QRectF snapToOriginal(const QRectF& r, const QRectF& original);
    // Shrinks r about its centre to fit the screens within the bounds (never enlarges it), then
    // shifts it inside; the zero rectangle when the bounds miss the screens.
    static QRectF constrainToScreens(const QRectF& r, const QRectF& bounds, const QRectF& screens);

    const Movement* mainRect() const { return mainRect_.get(); }

private:
    int type_;
    float spring_ = kInitialSpring;
    bool hasLastSample_ = false;
    double lastSample_ = 0;
    std::unique_ptr<Movement> mainRect_;
    std::unique_ptr<FallOff> foTop_, foBottom_, foLeft_, foRight_;
    bool allowCalculation_ = true;
};
