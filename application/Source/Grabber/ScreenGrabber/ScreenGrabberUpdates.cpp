// The screen grabber's changed areas, keyframe decision, movement and frame geometry.
#include "ScreenGrabber.h"

#include "DisplaysProvider.h"
#include "GLCapturedRawFrame.h"
#include "Log.h"
#include "NSArray+RectAdditions.h"
#include "VMRException.h"

#include <cmath>
#include <cstdlib>

// Takes one report of the X server, y-down. The statistics count it as it came in, before the own
// preview's rectangles are removed.
void ScreenGrabber::addDirtyRects(const QList<QRect>& serverRects)
{
    ScreenGrabberController* c = controller();
    if (c && c->collectStatistics()) {
        c->addToStatistic(QStringLiteral("quartzUpdateCalls"), 1);
        c->addToStatistic(QStringLiteral("numDirtyRects"), double(serverRects.size()));
        c->setStatistic(QStringLiteral("numDirtyRectsAverage"), updates_.averageRectsPerReport());
    }
    // A preview that captured its own paints would redraw them, and see that again: a mirror in
    // a mirror at the capture rate. The overlay over the preview's place hides them anyway. A
    // report left empty still counts: it says that the reports flow.
    const QList<QRect> rects = outsideOwnPreview(c, serverRects);
    // The capture session's frames tell when the screen is drawn to (vmrTimerCallback); the
    // X server's reports there come from our own windows.
    if (updates_.addDirtyRects(rects, mainDisplayRect_.size.height) > 0 && !sessionGrabber())
        phase_.noteUpdate(int64_t(timing_.now()));
}

// Drops the rectangles that lie wholly inside the own preview; one that only overlaps it stays
// whole, since part of it shows other content. Without a controller the preview is empty and the
// list is returned early, so c is not null further down.
QList<QRect> ScreenGrabber::outsideOwnPreview(ScreenGrabberController* c, const QList<QRect>& serverRects)
{
    const QRectF own = c ? c->ownPreviewOnScreen() : QRectF();
    if (own.isEmpty())
        return serverRects;
    // The preview's place is y-up, the server's reports y-down from the main display's top.
    const double h = mainDisplayRect_.size.height;
    // With a main display 1000 high, a preview at y-up 100 and 200 high starts at 1000 - 100 - 200
    // = 700 from the top. toAlignedRect() rounds outwards, so a fractional edge still contains the
    // reports along it.
    const QRect ownDown = QRectF(own.x(), h - own.y() - own.height(), own.width(), own.height()).toAlignedRect();
    QList<QRect> kept;
    for (const QRect& r : serverRects)
        if (!ownDown.contains(r))
            kept.append(r);
    if (kept.size() != serverRects.size() && c->collectStatistics())
        c->addToStatistic(QStringLiteral("ownPreviewUpdatesIgnored"), double(serverRects.size() - kept.size()));
    return kept;
}

// Fits the screen area R into the output with its shape kept, and gives the scale and the centred
// margins. An empty R leaves coeff at 0, which outputScaleRectFromScreenRect() turns into an empty
// rectangle.
OutputToCapture ScreenGrabber::translationCoeffsFrom(const IntSize& output, const QRectF& R, bool yuvAliased)
{
    OutputToCapture o;
    if (R.isEmpty())
        return o;
    const int W = output.width, H = output.height;
    // Only a whole-numbered area of exactly the output's size takes this path; it gets a coeff of
    // exactly 1 and no margins, free of float rounding.
    if (W == int(R.width()) && H == int(R.height()) && R.width() == W && R.height() == H) {
        o.coeff = 1;
    } else {
        const float a = float(R.height() / R.width());
        // The half pixel keeps later truncation from losing a column or row: for 3840x2160 on
        // 1920x1080, offset_y truncates to 0 and coeff is about 1.9995, so 3840 / coeff is 1920.5
        // and becomes 1920.
        const float b = float(H) / (float(W) - 0.5f);
        // The output is relatively wider than the area, so the margins go left and right. For
        // 1440x1080 on 1920x1080, offset_x is (1919.5 - 1440) / 2 = 239.75, cut to 239, and coeff
        // is 1440 / (1919.5 - 478), about 0.999.
        if (b <= a) {
            o.offset_x = int32_t((1.0f / b - 1.0f / a) * float(H) * 0.5f);
            o.coeff = (1.0f / (1.0f / b - 2.0f * float(o.offset_x) / float(H))) * float(R.width()) / float(H);
        } else {
            o.offset_y = int32_t((b - a) * float(W) * 0.5f);
            // Uses the margin after truncation, so that the scaled picture and the two whole-pixel
            // margins together fill the output's height.
            o.coeff = float(R.height()) / (b - 2.0f * float(o.offset_y) / float(W)) / float(W);
        }
    }
    o.yuv = yuvAliased;
    return o;
}

// Origin and size are truncated separately, so the result can miss part of the last pixel: at
// coeff 2, x 3 and width 3 become 1 and 1. Callers that must cover a change grow the rectangle
// first.
IntRect ScreenGrabber::outputScaleRectFromScreenRect(const QRectF& r, float coeff, bool yuvAliased)
{
    if (!(coeff > 0))
        return IntRect();
    const int32_t x = int32_t(float(r.x()) / coeff), y = int32_t(float(r.y()) / coeff);
    const int32_t w = int32_t(float(r.width()) / coeff), h = int32_t(float(r.height()) / coeff);
    return yuvAliased ? YuvAliasedIntRect(x, y, w, h) : MakeIntRect(x, y, w, h);
}

// The way back to screen pixels; the added 1 makes up for truncation. At c 1.5, x 3 and width 5
// become 4 and 8, which covers the exact span 4.5 to 12.
IntRect ScreenGrabber::screenScaleRectFromOutputRect(const IntRect& r, float c)
{
    return MakeIntRect(int32_t(float(r.origin.x) * c), int32_t(float(r.origin.y) * c),
                       int32_t(float(r.size.width) * c + 1), int32_t(float(r.size.height) * c + 1));
}

// Moves the rectangle by (dx, dy), clips it to the capture area and gives that as the destination;
// the source is the same rectangle moved back. For K 100x50, a rectangle at x 10, 20 wide, and dx
// 4, the destination is 14 to 34 and the source 10 to 30.
RenderCoords ScreenGrabber::renderCoordsForPredictionFrom(const QRectF& rect, int dx, int dy, const IntRect& K,
                                                          const OutputToCapture& O, bool halved)
{
    QRectF P = rect;
    int kw = K.size.width, ox = O.offset_x;
    // Two output pixels share one texel across, so horizontal values are halved and vertical ones
    // stay. A rectangle from x 3 to 7 becomes texels 1 to 4.
    if (halved) {
        // The texels of the rectangle's pixels (an odd edge takes in the whole texel there).
        const double l = std::floor(rect.x() / 2), r = std::ceil((rect.x() + rect.width()) / 2);
        P = QRectF(l, rect.y(), r - l, rect.height());
        dx /= 2;
        kw = (kw + 1) / 2; // an odd last column has a texel of its own
        ox /= 2;
    }
    IntRect I = IntRectFromNSRect(P);
    I.origin.x += dx;
    I.origin.y += dy;
    // The clipping happens after the move, so source and destination shrink together and keep the
    // same size.
    const IntRect V = IntersectionIntRect(I, MakeIntRect(0, 0, kw, K.size.height));
    const int L = V.origin.x + ox;
    // Turns y around within the capture area: with T 50, a rectangle at y 5 and 10 high gets
    // vertBottom 45 and vertTop 35.
    const int T = K.size.height + O.offset_y;
    RenderCoords r;
    r.texLeft = L - dx;
    r.texRight = L + V.size.width - dx;
    r.texBottom = T - V.origin.y + dy;
    r.texTop = T - V.size.height - V.origin.y + dy;
    r.vertLeft = L;
    r.vertRight = L + V.size.width;
    r.vertBottom = T - V.origin.y;
    r.vertTop = T - V.size.height - V.origin.y;
    return r;
}

RenderCoords ScreenGrabber::renderCoordsForPredictionFrom(const QRectF& rect, const IntRect& capture_area, int horiz_movement,
                                                          int vert_movement, int, int output_height, int offset_x,
                                                          int offset_y, bool halved)
{
    OutputToCapture o;
    o.offset_x = offset_x;
    o.offset_y = offset_y;
    // The movement is that of the capture area, and the picture shifts the opposite way, hence the
    // minus signs. The y values are then mirrored in the output's height.
    RenderCoords r = renderCoordsForPredictionFrom(rect, -horiz_movement, -vert_movement, capture_area, o, halved);
    r.texBottom = output_height - r.texBottom;
    r.texTop = output_height - r.texTop;
    r.vertBottom = output_height - r.vertBottom;
    r.vertTop = output_height - r.vertTop;
    return r;
}

static void addObjectIfNotEmptyIntRect(QList<QRectF>& list, const IntRect& r)
{
    NSArrayRectAdditions::addObjectIfNotEmpty(list, NSRectFromIntRect(r));
}

// Fills g and the frame for one pass: first the geometry, then the painted rectangle of each
// visible display, then the choice between a keyframe and a delta frame with the areas to capture.
// previousCapture_ and previousRawCapture_ must still hold the last frame's values here.
void ScreenGrabber::workOutFrame(ScreenGrabberController* c, GLCapturedRawFrame& frame, const QRectF& R,
                                 const QList<QVariantMap>& displays, FrameGeometry& g)
{
    const bool stats = c->collectStatistics();
    g.R = R;
    g.O = translationCoeffsFrom(outputSize_, R, yuvPath_);
    IntRect C = outputScaleRectFromScreenRect(R, g.O.coeff, yuvPath_);
    if (stats) {
        c->setStatistic(QStringLiteral("captureArea"), stringFromIntRect(C));
        c->setStatistic(QStringLiteral("rawCaptureArea"), RectText::stringFromRect(R));
        c->setStatistic(QStringLiteral("captureGuideLastPass"), RectText::stringFromRect(updates_.captureGuideLastPass()));
        c->setStatistic(QStringLiteral("captureGuideThisPass"), RectText::stringFromRect(updates_.captureGuideThisPass()));
    }
    // The scaled area can come out a pixel too large: the 1440x1080 example in
    // translationCoeffsFrom() gives a height of 1081, which is cut to 1080.
    C.size.width = std::min(C.size.width, outputSize_.width);
    C.size.height = std::min(C.size.height, outputSize_.height);
    // 4:2:2 areas have an even width; a picture as wide as an odd output keeps its last column
    // (the output's last texel holds it alone), or the output's right edge would stay black.
    if (yuvPath_ && g.O.offset_x == 0 && (outputSize_.width & 1) && C.size.width == outputSize_.width - 1)
        C.size.width = outputSize_.width;
    frame.setOffset_x(g.O.offset_x);
    frame.setOffset_y(g.O.offset_y);
    frame.setCapture_area(C);
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Capture area is %@ and coeff=%f", stringFromIntRect(C), g.O.coeff);
    g.C = C;
    // Movement of the capture area since the last frame, in output pixels; positive hm means that
    // it went right.
    g.hm = C.origin.x - previousCapture_.origin.x;
    g.vm = C.origin.y - previousCapture_.origin.y;
    g.S = screenScaleRectFromOutputRect(C, g.O.coeff);

    std::vector<PaintedRect>& painted = frame.emptyPaintedRectsArray();
    const QRectF sRect = NSRectFromIntRect(g.S);
    for (const QVariantMap& d : displays) {
        const QRectF D = DisplaysProvider::displayRectForDisplayMetadata(d);
        if (!D.intersects(sRect))
            continue;
        // Clipped to the capture area and then made relative to its origin, so a display that
        // begins left of the area starts at 0.
        IntRect pr = IntersectionIntRect(outputScaleRectFromScreenRect(D, g.O.coeff, yuvPath_), C);
        pr.origin.x -= C.origin.x;
        pr.origin.y -= C.origin.y;
        painted.emplace_back(NSRectFromIntRect(pr), RenderCoords(), d.value(kDPDisplayID));
    }

    areas_ = c->copyAndClearAreasRequiringCapture();
    changed_.clear();
    const bool safety = updates_.safetyModeCheck();
    if (stats)
        c->setStatistic(QStringLiteral("keyFrameForSafety"), safety ? 1 : 0);

    // A delta frame needs a previous frame of the same raw size that still overlaps this one. If
    // the area moved by its full width or height, nothing could be reused.
    const bool delta = previousFrame_ && !updates_.keyframeNextFrame() && !screenZoomEnabled() && !c->diskStageDisabled()
        && !alwaysCaptureKeyframe_.load() && R.width() == previousRawCapture_.width()
        && R.height() == previousRawCapture_.height() && !safety && std::abs(g.hm) < C.size.width
        && std::abs(g.vm) < C.size.height;
    g.keyframe = !delta;
    if (delta) {
        if (stats)
            c->setStatistic(QStringLiteral("keyFrame"), 0);
        const int hm = g.hm, vm = g.vm;
        // The strip uncovered by the movement, with 4 pixels of overlap into the old picture. For
        // an area at x 100, 800 wide, and hm 10, it runs from 886 to 900.
        if (hm > 0)
            addObjectIfNotEmptyIntRect(areas_, MakeIntRect(C.origin.x + C.size.width - hm - 4, C.origin.y, hm + 4, C.size.height));
        else if (hm < 0)
            addObjectIfNotEmptyIntRect(areas_, MakeIntRect(C.origin.x, C.origin.y, 4 - hm, C.size.height));
        if (vm > 0)
            addObjectIfNotEmptyIntRect(areas_, MakeIntRect(C.origin.x, C.origin.y + C.size.height - vm - 4, C.size.width, vm + 4));
        else if (vm < 0)
            addObjectIfNotEmptyIntRect(areas_, MakeIntRect(C.origin.x, C.origin.y, C.size.width, 4 - vm));
        frame.setKeyframe(false);
        frame.setHoriz_movement(hm);
        frame.setVert_movement(vm);
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Frame %d, I frame with movement vectors %d,%d - uncovered rects (if any):",
                             frameNumber_.load(), hm, vm);
        workOutWhichCompositorsToDraw(c, g, painted);
    } else {
        // The whole area is captured, so movement is zero and the pending changed rectangles can
        // be dropped below.
        areas_.append(NSRectFromIntRect(C));
        frame.setKeyframe(true);
        frame.setHoriz_movement(0);
        frame.setVert_movement(0);
        if (stats) {
            c->setStatistic(QStringLiteral("keyFrame"), 1);
            if (updates_.safetyModeFrames() != 0)
                c->addToStatistic(QStringLiteral("safetyMode"), 2.0 * updates_.safetyModeFrames());
        }
        updates_.clearKeyframeRequest();
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture,
                             "Keyframe: previous_frame=%p raw capture width=%f (was %f) raw capture height=%f (was %f)",
                             static_cast<void*>(previousFrame_.get()), R.width(), previousRawCapture_.width(), R.height(),
                             previousRawCapture_.height());
        try {
            c->performCompositing(C, true, g.hm != 0 || g.vm != 0, nullptr, g.O, painted, changed_);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Error running compositors in kf: %@", e.description());
        }
        updates_.emptyDirtyRects();
        updates_.keyframeTaken();
    }
    // Must come after safetyModeCheck(), which reads this flag; the next frame's check then asks
    // whether a report has come since.
    updates_.clearGotDirtyRects();
    GrowIntRect(&g.S, 2);
}

// Gathers what a delta frame must capture again. Areas of changed compositors go to areas_ alone,
// while areas the screen reported as changed go to repaint_ as well.
void ScreenGrabber::workOutWhichCompositorsToDraw(ScreenGrabberController* c, FrameGeometry& g,
                                                  std::vector<PaintedRect>& paintedRects)
{
    repaint_.clear();
    // The report lock is held for all of this, compositing included, so a report arriving
    // meanwhile waits in addDirtyRectsYUp() and may end as a keyframe request.
    updates_.withDirtyRects([&](QList<QRectF>& dirty) {
        quartzInOutput_.clear();
        for (const QRectF& r : dirty)
            quartzInOutput_.append(NSRectFromIntRect(outputScaleRectFromScreenRect(r, g.O.coeff, yuvPath_)));
        c->performCompositing(g.C, false, g.hm != 0 || g.vm != 0, &quartzInOutput_, g.O, paintedRects, changed_);
        for (const ChangedCompositor& cc : changed_) {
            // Both places count: the old one must be cleared of the compositor's picture and the
            // new one painted.
            for (const QRectF& area : {cc.previousPaintedAreaOnOutput, cc.thisPaintedAreaOnOutput}) {
                IntRect r = IntersectionIntRect(IntRectFromNSRect(area), g.C);
                if (yuvPath_)
                    r = YuvAliasedIntRect(r.origin.x, r.origin.y, r.size.width, r.size.height);
                NSArrayRectAdditions::addOrCoalesceRect(areas_, NSRectFromIntRect(r));
            }
        }
        // About three output pixels of margin, in screen pixels and rounded down to even: coeff 1
        // gives 2, coeff 1.5 gives 6. It covers what the scaling truncates.
        const int m = (3 * int(std::ceil(g.O.coeff))) & ~1;
        for (const QRectF& r : dirty) {
            const QRectF grown = r.adjusted(-m, -m, m, m);
            const IntRect o = IntersectionIntRect(outputScaleRectFromScreenRect(grown, g.O.coeff, yuvPath_), g.C);
            if (IntIsEmptyRect(o))
                continue;
            VMR_LOG_AREA_VERBOSE(Application, kLoggingQuartzUpdates, "Rect updated by quartz %@ - translated into repaint request %@",
                                 QVariant(r), stringFromIntRect(o));
            NSArrayRectAdditions::addOrCoalesceRect(areas_, NSRectFromIntRect(o));
            NSArrayRectAdditions::addOrCoalesceRect(repaint_, NSRectFromIntRect(o));
        }
        // Cleared under the same lock as the reading, so no report can slip in between and be
        // lost. Rectangles outside the capture area go too.
        dirty.clear();
    });
}
