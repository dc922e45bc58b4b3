#pragma once
// The screen areas that changed since the last frame, as the X server reported them, filtered
// against the capture guide's own drawing and kept coalesced; the keyframe request; and the
// safety mode that forces a run of keyframes when no report arrived between two frames.
// Rectangles are kept in y-up screen coordinates (origin at the bottom left of the main display).
//
// Threads: reports arrive on the update monitor's thread, the capture thread reads and empties
// the list, and any thread may ask for a keyframe. The list is guarded by the refresh lock
// (a report waits for it at most 0.1 s); the flags are guarded too.

#include "MovingAverage.h"

#include <QList>
#include <QRect>
#include <QRectF>

#include <atomic>
#include <functional>
#include <mutex>

class ScreenUpdateRectangles {
public:
    ScreenUpdateRectangles();

    // Forgets the reports, arms the safety check, no capture guide this pass.
    void reset();

    // One batch of reported rectangles in the X server's top-left coordinates, with the main
    // display's height. Answers the number of rectangles kept.
    int addDirtyRects(const QList<QRect>& serverRects, int mainDisplayHeight);

    // The same for rectangles already in y-up coordinates.
    int addDirtyRectsYUp(const QList<QRectF>& rects);

    void askForKeyframe() { wantKeyframe_.store(true); }
    bool keyframeNextFrame() const { return wantKeyframe_.load(); }
    void clearKeyframeRequest() { wantKeyframe_.store(false); }

    // Capture thread, once per frame with an active display: the guide's rectangle this pass.
    void setCaptureGuideThisPass(const QRectF& rect);
    QRectF captureGuideLastPass() const;
    QRectF captureGuideThisPass() const;
    void setCheckForCaptureGuideInUpdates(bool on) { checkForCaptureGuide_.store(on); }
    bool checkForCaptureGuideInUpdates() const { return checkForCaptureGuide_.load(); }

    // Capture thread, before the keyframe decision: updates the safety mode and answers whether
    // this frame is in it.
    bool safetyModeCheck();
    int safetyModeFrames() const;
    // A keyframe was taken: one fewer forced keyframe to go.
    void keyframeTaken();
    bool gotDirtyRects() const;
    void clearGotDirtyRects();

    // Runs fn with the list under the refresh lock; fn may empty it.
    void withDirtyRects(const std::function<void(QList<QRectF>&)>& fn);
    void emptyDirtyRects();
    QList<QRectF> dirtyRects() const;

    double averageRectsPerReport() const { return numDirtyRectsAvg_.average(); }

    static bool roughlyCorrect(const QRectF& a, const QRectF& b);
    static bool roughlyCorrect(const QRectF& a, const QRectF& b, int withinPixels);

private:
    mutable std::recursive_timed_mutex quartzUpdateLock_;
    QList<QRectF> dirtyRects_;         // guarded by quartzUpdateLock_
    QList<QRectF> kept_;               // scratch of one report, guarded by quartzUpdateLock_
    QList<QRectF> nearMatches_;        // the same
    bool gotDirtyRects_ = false;       // guarded by quartzUpdateLock_
    bool doSafetyModeCheck_ = true;    // guarded by quartzUpdateLock_
    int safetyModeFrames_ = 0;         // guarded by quartzUpdateLock_
    QRectF captureGuideLastPass_;      // guarded by quartzUpdateLock_
    QRectF captureGuideThisPass_;      // guarded by quartzUpdateLock_
    std::atomic<bool> wantKeyframe_{false};
    std::atomic<bool> checkForCaptureGuide_{false};
    MovingAverage numDirtyRectsAvg_;
};
