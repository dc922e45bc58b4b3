/*
 * Computes, frame by frame, the rectangle to capture as the mouse moves. The constructor creates
 * only the springs and edge stretches that the mode uses, so the other pointers stay null and the
 * code tests the mode before touching them. A frame starts from the preset's area, moves it with
 * the centre spring, widens it by the edge stretches, snaps it to the reference and finally fits
 * it to the screens. The springs and the time of the last sample carry over between frames, so the
 * result depends on the calls before it.
 */
#include "MouseMovement.h"

#include "Preset.h"
#include "PresetServices.h"

#include <algorithm>
#include <cmath>

MouseMovement::MouseMovement(int type) : type_(type)
{
    if (follows())
        mainRect_ = std::make_unique<Movement>();
    if (stretches()) {
        foTop_ = std::make_unique<FallOff>();
        foBottom_ = std::make_unique<FallOff>();
        foLeft_ = std::make_unique<FallOff>();
        foRight_ = std::make_unique<FallOff>();
    }
    // Comes after the parts are created, since setSpring passes the value only to those that
    // exist.
    setSpring(kInitialSpring);
}

MouseMovement::~MouseMovement() { allowCalculation_ = false; }

void MouseMovement::setSpring(float spring)
{
    spring_ = spring;
    if (mainRect_)
        mainRect_->setSpring(spring);
    for (FallOff* f : {foTop_.get(), foBottom_.get(), foLeft_.get(), foRight_.get()})
        if (f)
            f->setSpring(spring);
}

QRectF MouseMovement::snapToOriginal(const QRectF& r, const QRectF& o)
{
    // The distance must be below 1: 99.5 against 100 becomes 100, while 99 stays. This ends the
    // slow tail of a spring exactly on the reference.
    auto snap = [](double v, double ref) { return std::fabs(v - ref) < kSnapDistance ? ref : v; };
    return QRectF(snap(r.x(), o.x()), snap(r.y(), o.y()), snap(r.width(), o.width()), snap(r.height(), o.height()));
}

QRectF MouseMovement::constrainToScreens(const QRectF& r, const QRectF& bounds, const QRectF& screens)
{
    const QRectF i = bounds.intersected(screens);
    if (i.isEmpty() || r.width() <= 0 || r.height() <= 0)
        return QRectF();
    // Starting from 1.0 rules out enlarging. For r of 200x100 in a 100x100 space s is 0.5, k is
    // 0.25, and the result is 100x50, moved in by 50 and 25 to keep its centre.
    double s = std::min(i.width() / r.width(), 1.0);
    s = std::min(i.height() / r.height(), s);
    const double k = (1 - s) / 2;
    const double nx = r.x() + r.width() * k, ny = r.y() + r.height() * k;
    const double nw = r.width() * s, nh = r.height() * s;
    const double x = i.x() + i.width() >= nx + nw ? std::max(i.x(), nx) : i.x() + i.width() - nw;
    const double y = i.y() + i.height() >= ny + nh ? std::max(i.y(), ny) : i.y() + i.height() - nh;
    return QRectF(x, y, nw, nh);
}

QRectF MouseMovement::captureAreaForMousePosition(const QPointF& m, const Preset& preset, const QRectF& bounds,
                                                  const PresetServices& services)
{
    if (!allowCalculation_)
        return QRectF();
    if (services.displayCaptured && services.displayCaptured())
        return services.capturedRect ? services.capturedRect() : QRectF();

    const QRectF a = preset.captureArea();
    double h = a.height();
    if (slides()) {
        const double ow = preset.videoSizeWidth(), oh = preset.videoSizeHeight();
        if (ow > 0 && a.width() > 0 && h / a.width() > oh / ow)
            h = a.width() * oh / ow;
    }
    const double now = services.clock();
    // The first frame has no earlier sample and uses 0, which leaves the spring where it starts.
    // The absolute value keeps the step positive if the clock goes back.
    const double dt = hasLastSample_ ? std::fabs(now - lastSample_) : 0.0;
    lastSample_ = now;
    hasLastSample_ = true;

    const QRectF reference(a.x(), a.y(), a.width(), h);
    const QPointF c = centreOfRect(reference);
    QRectF r = reference;

    if (follows()) {
        const QPointF s = mainRect_->calculateWithNewPoint(m, dt);
        r.moveTop(r.y() + (s.y() - c.y()));
        if (!slides())
            r.moveLeft(r.x() + (s.x() - c.x()));
        else {
            const double lo = std::max(a.y(), r.y());
            r.moveTop(a.y() + a.height() >= lo + r.height() ? lo : a.y() + a.height() - r.height());
        }
    }

    if (stretches() && a.width() > 0 && h > 0) {
        // Each amount is the pointer's overshoot past one edge as a share of the area, or 0 inside
        // it. With an edge at 100, a width of 100 and the pointer at 120, right is 0.2007.
        const double left = std::max((r.x() - (m.x() - kEdgeMargin)) / a.width(), 0.0);
        const double right = std::max(((m.x() + kEdgeMargin) - (r.x() + r.width())) / a.width(), 0.0);
        const double bottom = std::max((r.y() - (m.y() - kEdgeMargin)) / h, 0.0);
        const double top = std::max(((m.y() + kEdgeMargin) - (r.y() + r.height())) / h, 0.0);
        const double L = foLeft_->calculateWithNewValue(float(left), dt, now);
        const double Rt = foRight_->calculateWithNewValue(float(right), dt, now);
        const double T = foTop_->calculateWithNewValue(float(top), dt, now);
        const double Bt = foBottom_->calculateWithNewValue(float(bottom), dt, now);
        const double x = r.x() - L * r.width();
        const double w = r.width() + r.width() * (L + Rt);
        const double y = r.y() - r.height() * Bt;
        const double hh = r.height() + r.height() * (T + Bt);
        r = QRectF(x, y, w, hh);
    }

    r = snapToOriginal(r, reference);
    const QRectF screens = services.screensFrameOrCapturedArea ? services.screensFrameOrCapturedArea() : bounds;
    return constrainToScreens(r, bounds, screens);
}
