#pragma once
// The animation of one mouse click: plays its button's click composition for two seconds,
// centred where the pointer is at the first frame drawn after the click, then retires. Each
// click has its own overlay ("MouseAnimation-1", "-2", ... for the process), which the mouse
// overlay's delegate adds to and removes from the pipeline.
//
// Threads: made and coloured on the main thread before it joins the pipeline; drawn on the
// capture thread. The renderer guards its own frame cache.

#include "BaseCompositor.h"

#include <QColor>
#include <QPointF>

#include <memory>
#include <optional>

class MouseCompositor;
class QuartzRenderer;

class MouseClickAnimation : public BaseCompositor {
public:
    static constexpr double kDurationSeconds = 2.0;

    MouseClickAnimation(std::weak_ptr<MouseCompositor> mouseCompositor, std::shared_ptr<QuartzRenderer> renderer);
    ~MouseClickAnimation() override;

    void preRenderCallbackFrom(CompositedImage& image) override;

    // The composition's progress for the seconds since the click: its first second is
    // stretched over the two seconds of the animation.
    static double compositionTime(double secondsSinceClick);

    // A different colour is kept and given to the composition's "color" input, when it has one.
    void setAnimationColor(const QColor& colour);
    QColor animationColor() const { return animationColor_; }
    bool requiresSetup() const { return clickPoint_.x() == -1; }
    // Stores the lower-left corner that centres the animation on point.
    void setClickPoint(const QPointF& point);
    QPointF clickPoint() const { return clickPoint_; }
    std::optional<double> clickDate() const { return clickDate_; }
    void setClickDate(std::optional<double> date) { clickDate_ = date; }
    bool patchRequiresImage() const;
    const std::shared_ptr<QuartzRenderer>& renderer() const { return renderer_; }

private:
    std::shared_ptr<QuartzRenderer> renderer_;
    std::weak_ptr<MouseCompositor> mouseCompositor_;
    qint64 lastRendered_ = 0; // the cache key of the frame last drawn
    QColor animationColor_;
    std::optional<double> clickDate_;
    QPointF clickPoint_{-1, 0};
};
