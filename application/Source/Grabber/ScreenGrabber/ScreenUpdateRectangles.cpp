/*
 * Collects the rectangles the screen reports as changed until a frame takes them, and forces
 * keyframes when reports stop. Reports are turned y-up, cleared of traces of the moving capture
 * guide and merged into dirtyRects_, which the capture side reads through withDirtyRects(). One
 * lock guards the list, the guide's two places and the safety state. For each frame,
 * safetyModeCheck() has to run before clearGotDirtyRects(), and keyframeTaken() follows each
 * keyframe.
 */
#include "ScreenUpdateRectangles.h"

#include "CapturePipelineController.h"
#include "Log.h"
#include "NSArray+RectAdditions.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {
// A report never waits longer than this for the capture thread.
constexpr auto kReportLockWait = std::chrono::milliseconds(100);
// Keyframes forced when no report came between two frames.
constexpr int kSafetyModeKeyframes = 6;
} // namespace

ScreenUpdateRectangles::ScreenUpdateRectangles()
{
    dirtyRects_.reserve(128);
    kept_.reserve(128);
}

// Pending rectangles and the last pass's guide stay; only the report state and the current guide
// are reset.
void ScreenUpdateRectangles::reset()
{
    std::lock_guard guard(quartzUpdateLock_);
    gotDirtyRects_ = false;
    safetyModeFrames_ = 0;
    doSafetyModeCheck_ = true;
    captureGuideThisPass_ = QRectF();
}

bool ScreenUpdateRectangles::roughlyCorrect(const QRectF& a, const QRectF& b) { return roughlyCorrect(a, b, 1); }

bool ScreenUpdateRectangles::roughlyCorrect(const QRectF& a, const QRectF& b, int n)
{
    // An unset guide is empty and so matches no report. Otherwise each of the four values may
    // differ by up to n: with n 1, 100 matches 101 but not 102.
    if (a.isEmpty() || b.isEmpty())
        return false;
    return std::abs(a.x() - b.x()) <= n && std::abs(a.y() - b.y()) <= n && std::abs(a.width() - b.width()) <= n
        && std::abs(a.height() - b.height()) <= n;
}

int ScreenUpdateRectangles::addDirtyRects(const QList<QRect>& serverRects, int mainDisplayHeight)
{
    QList<QRectF> up;
    up.reserve(serverRects.size());
    // The lower edge becomes the y-up origin: on a display 1000 high, y 100 and height 50 give
    // 850.
    for (const QRect& q : serverRects)
        up.append(QRectF(q.x(), mainDisplayHeight - (q.y() + q.height()), q.width(), q.height()));
    return addDirtyRectsYUp(up);
}

int ScreenUpdateRectangles::addDirtyRectsYUp(const QList<QRectF>& rects)
{
    if (!quartzUpdateLock_.try_lock()) {
        VMR_LOG_AREA_ERROR(Application, kLoggingDebug, "Failed to get quartz lock! Will block for 100ms");
        if (!CapturePipelineController::tryLockFor(quartzUpdateLock_, kReportLockWait)) {
            VMR_LOG_WARN(Application, "Failed to get quartz lock after 100ms. Updated ignored and Forcing a keyframe.");
            // The report is lost, but a keyframe captures everything and so includes its changes.
            wantKeyframe_.store(true);
            return 0;
        }
    }
    // Either way of getting here already holds the lock; adopt_lock only takes over the release.
    std::lock_guard lock(quartzUpdateLock_, std::adopt_lock);
    const QRectF last = captureGuideLastPass_;
    const QRectF current = captureGuideThisPass_;
    // A guide that has not moved causes no repaint of its own, so the reports are then left
    // unfiltered.
    const bool guideCheck = checkForCaptureGuide_.load() && last != current;
    const int d = std::max(int(last.x() - current.x()), int(last.y() - current.y()));
    numDirtyRectsAvg_.add(rects.size());

    kept_.clear();
    nearMatches_.clear();
    bool dropped = false;
    const QRectF guideUnion = last.united(current);
    for (const QRectF& r : rects) {
        if (guideCheck) {
            if (roughlyCorrect(last, r, d))
                nearMatches_.append(r);
            if (!current.isNull()) {
                // Moving the guide repaints its old place, its new one or the rectangle around
                // both; each is matched within one pixel.
                if (r == last || r == current || roughlyCorrect(guideUnion, r) || roughlyCorrect(last, r)
                    || roughlyCorrect(current, r)) {
                    dropped = true;
                    continue;
                }
            }
        }
        NSArrayRectAdditions::addObjectIfNotEmpty(kept_, r);
    }
    // Without such a match, a single near match to the old place is taken for the guide. Several
    // are ambiguous and all stay, as a needless repaint is better than a missed change.
    if (guideCheck && !dropped && !nearMatches_.isEmpty()) {
        if (nearMatches_.size() == 1) {
            kept_.removeOne(nearMatches_.first());
            VMR_LOG_AREA_INFO(Application, kLoggingQuartzUpdates, "Matched a capture guide, skipping it. Previously had %d, now have %d",
                              int(rects.size()), int(kept_.size()));
        } else {
            VMR_LOG_AREA_INFO(Application, kLoggingQuartzUpdates, "Previous was %@, this is %@. Got %d rects that were close.",
                              QVariant(last), QVariant(current), int(nearMatches_.size()));
            for (const QRectF& m : nearMatches_)
                VMR_LOG_AREA_VERBOSE(Application, kLoggingQuartzUpdates, " - %@", QVariant(m));
        }
    }
    for (const QRectF& r : kept_)
        NSArrayRectAdditions::addOrCoalesceRect(dirtyRects_, r);
    gotDirtyRects_ = true;
    return int(kept_.size());
}

void ScreenUpdateRectangles::setCaptureGuideThisPass(const QRectF& rect)
{
    std::lock_guard guard(quartzUpdateLock_);
    // A second call with the same rectangle makes both places equal and so ends the filtering.
    captureGuideLastPass_ = captureGuideThisPass_;
    captureGuideThisPass_ = rect;
}

QRectF ScreenUpdateRectangles::captureGuideLastPass() const
{
    std::lock_guard guard(quartzUpdateLock_);
    return captureGuideLastPass_;
}

QRectF ScreenUpdateRectangles::captureGuideThisPass() const
{
    std::lock_guard guard(quartzUpdateLock_);
    return captureGuideThisPass_;
}

// With no report since the last clear, the count is set to 6 once and falls with each keyframe.
// After the sixth it stays off until a report arrives and arms the check again.
bool ScreenUpdateRectangles::safetyModeCheck()
{
    std::lock_guard guard(quartzUpdateLock_);
    if (doSafetyModeCheck_ && !gotDirtyRects_) {
        safetyModeFrames_ = kSafetyModeKeyframes;
        doSafetyModeCheck_ = false;
    }
    if (gotDirtyRects_) {
        safetyModeFrames_ = 0;
        doSafetyModeCheck_ = true;
    }
    // Keyframes taken for other reasons lower the count too, so it can be below zero.
    return safetyModeFrames_ > 0;
}

int ScreenUpdateRectangles::safetyModeFrames() const
{
    std::lock_guard guard(quartzUpdateLock_);
    return safetyModeFrames_;
}

void ScreenUpdateRectangles::keyframeTaken()
{
    std::lock_guard guard(quartzUpdateLock_);
    --safetyModeFrames_;
}

bool ScreenUpdateRectangles::gotDirtyRects() const
{
    std::lock_guard guard(quartzUpdateLock_);
    return gotDirtyRects_;
}

void ScreenUpdateRectangles::clearGotDirtyRects()
{
    std::lock_guard guard(quartzUpdateLock_);
    gotDirtyRects_ = false;
}

// fn runs under the lock and may change the list in place; it must not call back into methods that
// take the same lock.
void ScreenUpdateRectangles::withDirtyRects(const std::function<void(QList<QRectF>&)>& fn)
{
    std::lock_guard guard(quartzUpdateLock_);
    fn(dirtyRects_);
}

void ScreenUpdateRectangles::emptyDirtyRects()
{
    std::lock_guard guard(quartzUpdateLock_);
    dirtyRects_.clear();
}

QList<QRectF> ScreenUpdateRectangles::dirtyRects() const
{
    std::lock_guard guard(quartzUpdateLock_);
    // The copy is made before the guard releases the lock, so the caller holds a snapshot.
    return dirtyRects_;
}
