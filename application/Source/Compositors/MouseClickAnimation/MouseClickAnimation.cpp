/*
 * Plays one click animation as an overlay, drawing a renderer's frames at the place of the click.
 * The constructor takes the click time from the mouse compositor's clock, and each pre-render call
 * turns the time since then into a composition time, copies the frame into the overlay and places
 * it. Once the duration has passed, the click date is dropped, and the following call reports the
 * animation as completed to the mouse compositor. That compositor is held weakly, so every use
 * locks it first and copes with its absence.
 */
#include "MouseClickAnimation.h"

#include "CompositedImage.h"
#include "Log.h"
#include "MouseCompositor.h"
#include "QuartzRenderer.h"

#include <QPainter>

#include <atomic>
#include <cmath>

namespace {
std::atomic<int> animationCount{0};
}

MouseClickAnimation::MouseClickAnimation(std::weak_ptr<MouseCompositor> mouseCompositor,
                                         std::shared_ptr<QuartzRenderer> renderer)
    : BaseCompositor(QString())
    , renderer_(std::move(renderer))
    , mouseCompositor_(std::move(mouseCompositor))
{
    setName(QStringLiteral("MouseAnimation-%1").arg(++animationCount));
    if (auto mouse = mouseCompositor_.lock())
        clickDate_ = mouse->clock();
    if (renderer_)
        setSize(QSizeF(renderer_->width(), renderer_->height()));
    setOrder(3);
    setOnOutput(false);
    setEnabled(true);
}

MouseClickAnimation::~MouseClickAnimation()
{
    VMR_LOG_VERBOSE(Application, "Animation completed");
    setEnabled(false);
}

double MouseClickAnimation::compositionTime(double secondsSinceClick)
{
    // The composition runs at half speed: 0.4 s after the click shows its time 0.2 s, as long as
    // the duration is not yet reached.
    return std::min(std::fabs(secondsSinceClick), kDurationSeconds) * 0.5;
}

void MouseClickAnimation::setAnimationColor(const QColor& colour)
{
    if (colour == animationColor_)
        return;
    // The colour is remembered even when the composition has no "color" input to receive it.
    animationColor_ = colour;
    if (renderer_ && renderer_->inputKeys().contains(QStringLiteral("color")))
        renderer_->setValue(QVariant(colour), QStringLiteral("color"));
}

void MouseClickAnimation::setClickPoint(const QPointF& point)
{
    const int halfW = renderer_ ? renderer_->width() / 2 : 0;
    const int halfH = renderer_ ? renderer_->height() / 2 : 0;
    // Stores the overlay's origin, not the click itself, so that the picture is centred on the
    // click: a 64 by 48 renderer and a click at (300, 200) give (268, 176).
    clickPoint_ = QPointF(point.x() - halfW, point.y() - halfH);
}

bool MouseClickAnimation::patchRequiresImage() const
{
    return renderer_ && renderer_->inputKeys().contains(QStringLiteral("image"));
}

void MouseClickAnimation::preRenderCallbackFrom(CompositedImage& image)
{
    if (!enabled())
        return;
    auto mouse = mouseCompositor_.lock();
    if (!clickDate_) {
        if (mouse)
            mouse->animationCompleted(this);
        return;
    }
    if (requiresSetup() && mouse)
        setClickPoint(mouse->currentPointerLocation());
    // Without the mouse compositor there is no clock, and the elapsed time falls back to 0. This
    // has to be read before the click date is reset below.
    double t = std::fabs((mouse ? mouse->clock() : *clickDate_) - *clickDate_);
    if (t > kDurationSeconds) {
        clickDate_.reset(); // this frame shows the last step; the next one retires the animation
        t = kDurationSeconds;
    }
    const double time = compositionTime(t);
    try {
        const QImage frame = renderer_ ? renderer_->bitmapImageForTime(time) : QImage();
        if (frame.isNull()) {
            VMR_LOG_ERROR(Application, "Asked to render for itme %2.2f, but didn't get an image from %@", time,
                          renderer_ ? renderer_->patchFilename() : QStringLiteral("(no renderer)"));
            return;
        }
        // An unchanged frame is already in the overlay, so the copy is skipped.
        if (frame.cacheKey() == lastRendered_)
            return;
        // The renderer's frames are premultiplied ARGB32 (bytes B G R A), the overlay's own
        // layout, so they are copied in as they are.
        QImage& context = image.getBitmapContext();
        {
            QPainter p(&context);
            // Source mode replaces the old pixels, transparent ones included; blending would let
            // the previous frame show through.
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.drawImage(QPoint(0, 0), frame);
        }
        image.freeBitmapContext();
        image.setOriginOnly(clickPoint_, 1.0f);
        // Recorded last, so a frame whose drawing threw an exception is not taken for one already
        // shown.
        lastRendered_ = frame.cacheKey();
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Error while applying animation - %@", QString::fromUtf8(e.what()));
    }
}
