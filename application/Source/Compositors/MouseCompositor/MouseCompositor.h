#pragma once
// Draws the mouse pointer into every captured frame: the screen grab has none. Reads the
// current cursor picture and hot spot when the cursor's serial changes, plays animated cursors
// (vertical strips of square frames) at 30 frames per second, and places the picture so that
// the hot spot lands on the pointer. A capture-plane overlay of 64 x 64: a larger cursor keeps
// its lower-left 64 x 64 part.
//
// Each click starts a click animation (its own overlay) with the button's click composition;
// clicks are animated also while the pointer itself is not drawn.
//
// Threads: preRenderCallbackFrom runs on the capture thread under the overlay's lock; the
// cursor is read over the capture thread's own display connection. Clicks and the choice of
// compositions come from the main thread. Made through std::make_shared, so that its
// animations can tell it when they are over.

#include "BaseCompositor.h"
#include "CVPixelBufferCompositor.h"
#include "CursorStrip.h"
#include "ScreenCursor.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>

#include <memory>
#include <mutex>

class MouseClickAnimation;
class QuartzRenderer;

#include "MouseCompositorDelegate.h"

class MouseCompositor : public BaseCompositor, public std::enable_shared_from_this<MouseCompositor> {
public:
    explicit MouseCompositor(MouseCompositorDelegate* delegate = nullptr);
    ~MouseCompositor() override;

    void preRenderCallbackFrom(CompositedImage& image) override;

    MouseCompositorDelegate* delegate() const { return delegate_; }
    void setDelegate(MouseCompositorDelegate* delegate) { delegate_ = delegate; }

    // Reads the cursor again when its serial changed (or none was read yet); answers whether
    // a cursor picture is held.
    bool sampleCursor();
    int numberOfElementsInAnimation() const { return layout_.frames; }
    int frameHeight() const { return layout_.frameHeight; }
    int lastShowAnimIndex() const { return lastShowAnimIndex_; }
    QPointF hotspot() const { return hotspot_; }
    // Draws the cursor into the overlay's picture; capture thread, under the overlay's lock.
    CVPixelBufferCompositor& compositor() { return compositor_; }

    // Click compositions, rendered at 128 x 128. A path to an existing file replaces a
    // different one; null (an empty QString()) drops it; a path to no file keeps the current.
    void recordLeftClicksUsingPatch(const QString& path);
    void recordRightClicksUsingPatch(const QString& path);
    void leftMouseClicked();
    void rightMouseClicked();
    void setLeftAnimationColor(const QColor& c);
    void setRightAnimationColor(const QColor& c);
    QColor leftAnimationColor();
    QColor rightAnimationColor();
    std::shared_ptr<QuartzRenderer> leftClickRenderer();
    std::shared_ptr<QuartzRenderer> rightClickRenderer();
    int runningAnimationCount();
    // An animation is over: it leaves the list and the delegate is told.
    void animationCompleted(MouseClickAnimation* animation);
    // Completes every running animation and drops both click renderers (at stop).
    void cleanUpResources();
    void cleanupLeftClickRenderer();
    void cleanupRightClickRenderer();

    // The clock and pointer the click animations use.
    double clock() { return now(); }
    QPointF currentPointerLocation() { return pointerLocation(); }

protected:
    // The window-system calls, replaceable for tests.
    virtual uint32_t cursorSerial();
    virtual bool readCursor(CursorImage& into);
    // Global, lower-left origin, y upwards.
    virtual QPointF pointerLocation();
    // Seconds on a steady clock: animation frames count from the time the cursor was read.
    virtual double now();

    std::recursive_mutex lock_;

private:
    MouseCompositorDelegate* delegate_ = nullptr;
    bool switchedCursor_ = true;
    bool haveCursor_ = false;
    uint32_t lastSeed_ = 0;
    int lastShowAnimIndex_ = -1;
    double animationBeginTime_ = 0;
    CursorImage read_;  // storage reused by the screen layer between reads
    QImage cursor_;     // the picture drawn, premultiplied ARGB32
    QPointF hotspot_;
    CursorStrip::Layout layout_;
    qreal mainDisplayHeight_ = -1;
    CVPixelBufferCompositor compositor_;

    void recordClicksUsingPatch(std::shared_ptr<QuartzRenderer>& renderer, const QString& path);
    void mouseClicked(std::shared_ptr<QuartzRenderer>& renderer, const QColor& colour);
    std::shared_ptr<QuartzRenderer> leftClickRenderer_;
    std::shared_ptr<QuartzRenderer> rightClickRenderer_;
    QList<std::shared_ptr<MouseClickAnimation>> animations_;
    QColor leftAnimationColor_;
    QColor rightAnimationColor_;
    static constexpr int kClickQtzWidth = 128;
    static constexpr int kClickQtzHeight = 128;
};
