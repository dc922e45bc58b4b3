/*
 * Keeps the pointer overlay and the click animations up to date. For each frame the capture thread
 * samples the cursor, picks the animation frame, redraws the picture only if something changed,
 * and then moves the overlay to the pointer. Clicks take another path: each makes an animation on
 * the button's current renderer, lists it and hands it to the delegate, until animationCompleted
 * takes it off again. Both paths share the recursive lock, which lets locked methods call each
 * other.
 */
#include "MouseCompositor.h"

#include "CompositedImage.h"
#include "Log.h"
#include "MouseClickAnimation.h"
#include "QuartzRenderer.h"
#include "ScreenDisplays.h"

#include <QFileInfo>

#include <chrono>

MouseCompositor::MouseCompositor(MouseCompositorDelegate* delegate)
    : BaseCompositor(QStringLiteral("MouseCompositor"))
    , delegate_(delegate)
{
    setSize(QSizeF(CursorStrip::kOverlaySide, CursorStrip::kOverlaySide));
    setOnOutput(false);
    setOrder(3);
    setEnabled(true);
}

MouseCompositor::~MouseCompositor()
{
    // Cleared first, so that completing the remaining animations below makes no call to the
    // delegate during destruction.
    delegate_ = nullptr;
    cleanUpResources();
}

uint32_t MouseCompositor::cursorSerial() { return ScreenCursor::currentSerial(); }

bool MouseCompositor::readCursor(CursorImage& into) { return ScreenCursor::currentCursor(into); }

QPointF MouseCompositor::pointerLocation()
{
    // The height is read at the first call and kept. It turns the y-down pointer position into
    // y-up: with 1080 rows, y 100 becomes 980.
    if (mainDisplayHeight_ < 0)
        mainDisplayHeight_ = ScreenDisplays::mainDisplayBounds().height();
    const QPoint p = ScreenCursor::pointerLocation();
    return QPointF(p.x(), mainDisplayHeight_ - p.y());
}

double MouseCompositor::now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool MouseCompositor::sampleCursor()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const uint32_t seed = cursorSerial();
    // The flag, not the serial alone, decides whether to read. It is cleared only after a
    // successful read, so an unchanged serial does not stop a retry.
    if (!haveCursor_ || seed != lastSeed_) {
        switchedCursor_ = true;
        setChanged(true);
    }
    if (!switchedCursor_)
        return haveCursor_;
    if (!readCursor(read_)) {
        // Stays switched, so the next frame tries again; nothing is drawn from a failed read.
        VMR_LOG_ERROR(Application, "Error getting cursor data, can't record cursor");
        haveCursor_ = false;
        return false;
    }
    // The screen layer's picture is premultiplied ARGB32 already (bytes B G R A), the layout
    // the overlay's picture has, so no channel swap is needed.
    cursor_ = read_.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    hotspot_ = QPointF(read_.hotSpot);
    if (cursor_.width() == 0 || cursor_.height() == 0)
        VMR_LOG_ERROR(Application, "The cursor has a zero width or height");
    layout_ = CursorStrip::layoutFor(cursor_.width(), cursor_.height());
    // Restarts the strip, so a new cursor begins at its top frame.
    animationBeginTime_ = now();
    if (!cursor_.isNull()) {
        // QImage shares pixels between copies; bits() detaches cursor_ first, so the conversion
        // below cannot alter the picture held in read_.
        uchar* bits = cursor_.bits();
        const int rows = std::min(layout_.frameHeight, cursor_.height());
        if (CursorStrip::isOneBitCursor(bits, int(cursor_.bytesPerLine()), cursor_.width(), rows, 4))
            CursorStrip::convertOneBitCursor(bits, int(cursor_.bytesPerLine()), cursor_.width(), rows, 4);
    }
    switchedCursor_ = false;
    lastSeed_ = seed;
    haveCursor_ = true;
    return true;
}

void MouseCompositor::preRenderCallbackFrom(CompositedImage& image)
{
    const QPointF pointer = pointerLocation();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // There is no screen zoom of its own on this desktop that the grab would miss, so the
    // pointer is always drawn.
    sampleCursor();

    // A still cursor has index 0 at each frame, so after the first frame only a new cursor causes
    // a redraw. The initial -1 makes the first index count as a change.
    const int index = CursorStrip::frameIndex(now() - animationBeginTime_, layout_.frames);
    if (index != lastShowAnimIndex_)
        setChanged(true);
    lastShowAnimIndex_ = index;

    // Without a usable cursor the overlay's picture is opened and closed with no cursor drawn into
    // it, and the origin is left as it was.
    if (!haveCursor_ || cursor_.width() <= 0 || layout_.frameHeight <= 0) {
        if (changed()) {
            image.getBitmapContext();
            image.freeBitmapContext();
            setChanged(false);
        }
        return;
    }
    if (changed()) {
        QImage& context = image.getBitmapContext();
        // The source rectangle counts rows from the top, the draw call from the bottom. For the
        // top frame of a 32 x 320 strip, source y 0 becomes 320 - 0 - 32 = 288.
        const QRect source = CursorStrip::sourceRect(layout_, cursor_.width(), index, cursor_.height());
        // The frame's part in the picture's own y-up terms, drawn at the overlay's lower left.
        // Replaced, not blended: the picture holds this cursor frame and nothing of an earlier
        // one. The cursor is untagged and goes in unconverted: its bytes are the screen's own
        // device values, as are those of the grabbed pixels around it.
        const QRectF frame(source.x(), cursor_.height() - source.y() - source.height(), source.width(), source.height());
        compositor_.drawImageAtPointIn(context, cursor_, QPointF(0, 0), frame, BitmapDrawMode::Replace);
        setChanged(false);
        image.freeBitmapContext();
    }
    // Set at each frame, even without a redraw, so moving the pointer costs no drawing. The full
    // frame height is passed although the picture is cut to 64 rows: the cut keeps the lowest
    // rows, so the lower-left corner is the same.
    image.setOriginOnly(CursorStrip::overlayOrigin(pointer, hotspot_, layout_.frameHeight), 1.0f);
}

namespace {
// The renderers' frame caches are emptied before they go: animations may still hold them.
void dropRenderer(std::shared_ptr<QuartzRenderer>& renderer)
{
    if (renderer)
        renderer->killImageCache();
    renderer.reset();
}
} // namespace

void MouseCompositor::recordClicksUsingPatch(std::shared_ptr<QuartzRenderer>& renderer, const QString& path)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Null has to be tested before empty, because a null QString is empty too and would otherwise
    // keep the renderer instead of dropping it.
    if (path.isNull()) {
        dropRenderer(renderer);
        return;
    }
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    // Choosing the same file again keeps the renderer and its frame cache, which running
    // animations may be using.
    if (renderer && renderer->patchFilename() == path)
        return;
    dropRenderer(renderer);
    renderer = QuartzRenderer::initWithPatch(path, kClickQtzWidth, kClickQtzHeight);
}

void MouseCompositor::recordLeftClicksUsingPatch(const QString& path) { recordClicksUsingPatch(leftClickRenderer_, path); }
void MouseCompositor::recordRightClicksUsingPatch(const QString& path) { recordClicksUsingPatch(rightClickRenderer_, path); }

// The renderer is a reference to the left or right member, so replacing it here also serves later
// clicks of that button. Without a renderer a click does nothing.
void MouseCompositor::mouseClicked(std::shared_ptr<QuartzRenderer>& renderer, const QColor& colour)
{
    std::shared_ptr<MouseClickAnimation> animation;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (!renderer)
            return;
        // A new colour gets a renderer of its own, so that running animations keep theirs.
        const QVariant current = renderer->valueForInputKey(QStringLiteral("color"));
        // An invalid value means the composition offers no "color" input, so there is nothing to
        // compare and the renderer is kept whatever the colour.
        if (current.isValid() && current.value<QColor>() != colour) {
            const QString path = renderer->patchFilename();
            auto fresh = std::shared_ptr<QuartzRenderer>(QuartzRenderer::initWithPatch(path, kClickQtzWidth, kClickQtzHeight));
            // The old renderer goes only once its replacement exists; if none can be made, the
            // click still animates with the old one.
            if (fresh) {
                dropRenderer(renderer);
                renderer = fresh;
            }
        }
        // weak_from_this keeps the animation from owning its compositor, which already owns the
        // animation through the list; two strong pointers would keep both alive.
        animation = std::make_shared<MouseClickAnimation>(weak_from_this(), renderer);
        animation->setAnimationColor(colour);
        animations_.append(animation);
    }
    // Called after the lock is released, so the delegate can wait on other threads without holding
    // up drawing. The animation is already listed by then, so its completion will be found.
    if (delegate_)
        delegate_->animationCreated(animation);
}

void MouseCompositor::leftMouseClicked() { mouseClicked(leftClickRenderer_, leftAnimationColor()); }
void MouseCompositor::rightMouseClicked() { mouseClicked(rightClickRenderer_, rightAnimationColor()); }

void MouseCompositor::setLeftAnimationColor(const QColor& c)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    leftAnimationColor_ = c;
}

void MouseCompositor::setRightAnimationColor(const QColor& c)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    rightAnimationColor_ = c;
}

QColor MouseCompositor::leftAnimationColor()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return leftAnimationColor_;
}

QColor MouseCompositor::rightAnimationColor()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return rightAnimationColor_;
}

std::shared_ptr<QuartzRenderer> MouseCompositor::leftClickRenderer()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return leftClickRenderer_;
}

std::shared_ptr<QuartzRenderer> MouseCompositor::rightClickRenderer()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return rightClickRenderer_;
}

int MouseCompositor::runningAnimationCount()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return int(animations_.size());
}

void MouseCompositor::animationCompleted(MouseClickAnimation* animation)
{
    // Holds the animation alive after it leaves the list, until the delegate has returned.
    std::shared_ptr<MouseClickAnimation> done;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (qsizetype i = 0; i < animations_.size(); ++i)
            if (animations_[i].get() == animation) {
                done = animations_.takeAt(i);
                break;
            }
    }
    // An animation not in the list, such as one completed before, is ignored, so the delegate
    // hears of each at most once. When cleanUpResources is the caller, its own hold on the lock
    // lasts through this call.
    if (done && delegate_)
        delegate_->animationFinished(done);
}

void MouseCompositor::cleanUpResources()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A copy is walked because animationCompleted removes entries from animations_ during the
    // loop.
    const auto running = animations_;
    for (const auto& a : running)
        animationCompleted(a.get());
    cleanupLeftClickRenderer();
    cleanupRightClickRenderer();
}

void MouseCompositor::cleanupLeftClickRenderer()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    dropRenderer(leftClickRenderer_);
}

void MouseCompositor::cleanupRightClickRenderer()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    dropRenderer(rightClickRenderer_);
}
