// The screen grabber's arithmetic: the capture grid and pauses on a fake clock, output mapping,
// prediction coordinates, the update-rectangle list with its safety keyframes, and the
// texture grabber's copy geometry.
#include "CapturePhase.h"
#include "CaptureTiming.h"
#include "ContextManager.h"
#include "DisplaysProvider.h"
#include "OpenGLTextureGrabber.h"
#include "PictureChanges.h"
#include "ScreenGrabber.h"
#include "ScreenUpdateRectangles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

namespace {

uint64_t fakeNow = 0;
uint64_t fakeClock() { return fakeNow; }

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kTick30 = kSecond / 30;

} // namespace

TEST(CaptureTiming, Rate25OnA30HzTickIsExactWithOneIdleTickInSix)
{
    CaptureTiming timing(fakeClock);
    const int64_t q = kSecond / 25;
    std::vector<int64_t> stamps;
    int idle = 0;
    const int64_t t0 = 5 * kSecond;
    for (int i = 0; i < 30; ++i) {
        const int64_t s = timing.isTimeToCaptureAnother(t0 + i * kTick30, std::min(60.0, 25.0));
        if (s == 0)
            ++idle;
        else
            stamps.push_back(s);
    }
    EXPECT_EQ(stamps.front(), t0) << "the first tick captures at its own time";
    EXPECT_EQ(idle, 5) << "one tick in six captures nothing";
    EXPECT_EQ(stamps.size(), 25u);
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_EQ(stamps[i] - stamps[i - 1], q) << "frame " << i;
}

TEST(CaptureTiming, Rate60OnA30HzTickCapturesEveryTickTwoQuantaApart)
{
    CaptureTiming timing(fakeClock);
    const int64_t q = kSecond / 60;
    int64_t last = 0;
    for (int i = 0; i < 10; ++i) {
        float quantas = 0;
        const int64_t s = timing.isTimeToCaptureAnother(kSecond + i * kTick30, 60.0, &quantas);
        ASSERT_NE(s, 0) << "tick " << i;
        if (i > 0) {
            EXPECT_EQ(quantas, 2.0f);
            EXPECT_EQ(s - last, 2 * q);
        }
        last = s;
    }
}

TEST(CaptureTiming, NoRateNeverCapturesAndLeavesTheGrid)
{
    CaptureTiming timing(fakeClock);
    EXPECT_EQ(timing.isTimeToCaptureAnother(kSecond, 0), 0);
    EXPECT_EQ(timing.isTimeToCaptureAnother(2 * kSecond, -1), 0);
    EXPECT_EQ(timing.firstCaptureTime(), -1);
    EXPECT_EQ(timing.lastCaptureTime(), 0);
    EXPECT_NE(timing.isTimeToCaptureAnother(3 * kSecond, 30), 0);
    EXPECT_EQ(timing.isTimeToCaptureAnother(3 * kSecond + kTick30 / 2, 30), 0) << "less than a quantum later";
}

TEST(CaptureTiming, PauseOfOneAndAThirdQuantaAddsOneQuantum)
{
    CaptureTiming timing(fakeClock);
    const double rate = 25;
    const int64_t q = kSecond / 25;
    fakeNow = 10 * kSecond;
    ASSERT_EQ(timing.isTimeToCaptureAnother(int64_t(fakeNow), rate), int64_t(fakeNow));
    EXPECT_TRUE(timing.pause(rate));
    EXPECT_TRUE(timing.isPaused());
    EXPECT_EQ(timing.isTimeToCaptureAnother(int64_t(fakeNow) + q, rate), 0) << "paused";
    fakeNow += uint64_t(q + q / 3);
    EXPECT_NEAR(timing.elapsedPauseTime(), float(q + q / 3) / 1e9f, 1e-6);
    EXPECT_FALSE(timing.pause(rate));
    EXPECT_EQ(timing.elapsedPausedTicks(), q);
    const int64_t resumed = int64_t(fakeNow);
    EXPECT_EQ(timing.isTimeToCaptureAnother(resumed + q - 1, rate), 0) << "no sooner than one quantum after the resume";
    EXPECT_EQ(timing.isTimeToCaptureAnother(resumed + q, rate), resumed + q - timing.elapsedPausedTicks());
    EXPECT_TRUE(timing.pause(rate)) << "pause toggles: YES, NO, YES";
}

// Ticks aimed just past grid points: whatever a tick's wake-up lateness (here up to 0.8 of a
// quantum), every tick captures exactly one grid step further and none slips a slot.
TEST(CaptureTiming, TicksAimedBetweenGridPointsCaptureEveryStepDespiteLateWakeUps)
{
    const struct {
        double rate;
        int64_t step; // grid points between ticks
    } cases[] = {{30, 1}, {25, 1}, {60, 2}, {15, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        CaptureTiming timing(fakeClock);
        const int64_t q = int64_t(kSecond / c.rate);
        fakeNow = uint64_t(20 * kSecond);
        EXPECT_LT(timing.secondsToNextTick(int64_t(fakeNow), c.rate, 30), 0) << "no grid before the first capture";
        int64_t tick = int64_t(fakeNow), last = timing.isTimeToCaptureAnother(tick, c.rate);
        ASSERT_NE(last, 0);
        for (int i = 0; i < 40; ++i) {
            const double seconds = timing.secondsToNextTick(tick, c.rate, 30);
            ASSERT_GT(seconds, 0);
            // The tick comes late by up to 0.8 of a quantum, in a pattern that never repeats evenly.
            tick += int64_t(std::llround(seconds * 1e9)) + (q * ((i * 7) % 5)) / 5;
            fakeNow = uint64_t(tick);
            float quantas = 0;
            const int64_t s = timing.isTimeToCaptureAnother(tick, c.rate, &quantas);
            ASSERT_EQ(s - last, c.step * q) << "tick " << i;
            EXPECT_EQ(quantas, float(c.step));
            last = s;
        }
    }
    CaptureTiming timing(fakeClock);
    fakeNow = uint64_t(30 * kSecond);
    ASSERT_NE(timing.isTimeToCaptureAnother(int64_t(fakeNow), 50), 0);
    EXPECT_LT(timing.secondsToNextTick(int64_t(fakeNow), 50, 30), 0) << "50 on a 30 Hz tick: no whole step, ticks left as they come";
    EXPECT_LT(timing.secondsToNextTick(int64_t(fakeNow), 1, 30), 0) << "a hidden preview's 1 fps keeps the timer's own ticks";
    ASSERT_TRUE(timing.pause(50));
    EXPECT_LT(timing.secondsToNextTick(int64_t(fakeNow), 30, 30), 0) << "paused";
    // A tick that ran far behind aims at the next point still ahead, not at one gone by.
    ASSERT_FALSE(timing.pause(30));
    const int64_t q = kSecond / 30;
    const int64_t lastPoint = timing.lastCaptureTime();
    fakeNow = uint64_t(lastPoint + 5 * q);
    const double s = timing.secondsToNextTick(lastPoint, 30, 30);
    EXPECT_NEAR(s * 1e9, double(5 * q + q / 16), 10.0);
}

TEST(ScreenGrabberGeometry, OutputMappingAndRectangles)
{
    const OutputToCapture same = ScreenGrabber::translationCoeffsFrom({1280, 720}, QRectF(0, 0, 1280, 720), false);
    EXPECT_EQ(same.coeff, 1.0f);
    EXPECT_EQ(same.offset_x, 0);
    EXPECT_EQ(same.offset_y, 0);
    const OutputToCapture tall = ScreenGrabber::translationCoeffsFrom({1280, 720}, QRectF(0, 0, 1000, 1000), true);
    EXPECT_EQ(tall.offset_x, 279);
    EXPECT_EQ(tall.offset_y, 0);
    EXPECT_NEAR(tall.coeff, 1000.0 / (1279.5 - 558), 1e-4);
    EXPECT_TRUE(tall.yuv);
    const OutputToCapture wide = ScreenGrabber::translationCoeffsFrom({640, 480}, QRectF(0, 0, 1920, 1080), false);
    EXPECT_EQ(wide.offset_x, 0);
    EXPECT_GT(wide.offset_y, 0);
    EXPECT_EQ(ScreenGrabber::translationCoeffsFrom({640, 480}, QRectF(), false).coeff, 0.0f);

    EXPECT_EQ(ScreenGrabber::outputScaleRectFromScreenRect(QRectF(101, 50, 33, 20), 1.0f, true), MakeIntRect(100, 50, 32, 20));
    EXPECT_EQ(ScreenGrabber::outputScaleRectFromScreenRect(QRectF(100, 50, 30, 20), 2.0f, false), MakeIntRect(50, 25, 15, 10));
    EXPECT_EQ(ScreenGrabber::outputScaleRectFromScreenRect(QRectF(100, 50, 30, 20), 0.0f, false), IntRect());
    EXPECT_EQ(ScreenGrabber::screenScaleRectFromOutputRect(MakeIntRect(50, 25, 15, 10), 2.0f), MakeIntRect(100, 50, 31, 21));
}

TEST(ScreenGrabberGeometry, PredictionCoordinates)
{
    OutputToCapture o;
    o.coeff = 1;
    // The previous frame's area copied one to one, then moved right by 10.
    const RenderCoords still = ScreenGrabber::renderCoordsForPredictionFrom(QRectF(0, 0, 100, 50), 0, 0, MakeIntRect(0, 0, 100, 50), o, false);
    EXPECT_EQ(ScreenGrabber::stringFromRenderCoords(still), QStringLiteral("src=((0 - 100),(50 - 0)) vert=((0 - 100),(50 - 0))"));
    const RenderCoords moved = ScreenGrabber::renderCoordsForPredictionFrom(QRectF(0, 0, 100, 50), -10, 0, MakeIntRect(0, 0, 100, 50), o, false);
    EXPECT_EQ(moved.texLeft, 10);
    EXPECT_EQ(moved.texRight, 100);
    EXPECT_EQ(moved.vertLeft, 0);
    EXPECT_EQ(moved.vertRight, 90);
    const RenderCoords halved = ScreenGrabber::renderCoordsForPredictionFrom(QRectF(0, 0, 100, 50), -10, 0, MakeIntRect(0, 0, 100, 50), o, true);
    EXPECT_EQ(halved.texLeft, 5);
    EXPECT_EQ(halved.vertRight, 45);
    RenderCoords c{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ScreenGrabber::stringFromRenderCoords(c), QStringLiteral("src=((1 - 2),(3 - 4)) vert=((5 - 6),(7 - 8))"));
    EXPECT_TRUE(ScreenGrabber::systemCapableOfRunningColourCorrection(false, 257));
    EXPECT_FALSE(ScreenGrabber::systemCapableOfRunningColourCorrection(false, 256));
    EXPECT_FALSE(ScreenGrabber::systemCapableOfRunningColourCorrection(true, 1024));
}

TEST(ScreenUpdateRectangles, ServerRectanglesBecomeYUpAndAreStoredOnce)
{
    ScreenUpdateRectangles u;
    EXPECT_EQ(u.addDirtyRects({QRect(10, 20, 30, 40)}, 900), 1);
    EXPECT_EQ(u.dirtyRects(), QList<QRectF>{QRectF(10, 840, 30, 40)});
    u.addDirtyRects({QRect(10, 20, 30, 40), QRect(10, 20, 30, 40)}, 900);
    EXPECT_EQ(u.dirtyRects().size(), 1) << "the same rectangle reported again is stored once";
    u.addDirtyRects({QRect(0, 0, 0, 5)}, 900);
    EXPECT_EQ(u.dirtyRects().size(), 1) << "empty rectangles are dropped";
    EXPECT_TRUE(u.gotDirtyRects());
}

TEST(ScreenUpdateRectangles, NoReportsStartASixKeyframeRunThatReportsEnd)
{
    ScreenUpdateRectangles u;
    u.reset();
    // Frames without reports: a run of 6 keyframes, then the check stays disarmed.
    std::vector<bool> safety;
    for (int i = 0; i < 8; ++i) {
        const bool s = u.safetyModeCheck();
        safety.push_back(s);
        if (s)
            u.keyframeTaken();
        u.clearGotDirtyRects();
    }
    EXPECT_EQ(safety, (std::vector<bool>{true, true, true, true, true, true, false, false}));
    // A report ends a run in progress and re-arms the check.
    u.addDirtyRectsYUp({QRectF(1, 1, 5, 5)});
    EXPECT_FALSE(u.safetyModeCheck());
    u.clearGotDirtyRects();
    EXPECT_TRUE(u.safetyModeCheck()) << "armed again: the next frame without reports starts a new run";
    u.keyframeTaken();
    u.addDirtyRectsYUp({QRectF(1, 1, 5, 5)});
    EXPECT_FALSE(u.safetyModeCheck());
    EXPECT_EQ(u.safetyModeFrames(), 0);
}

TEST(ScreenUpdateRectangles, TheCaptureGuidesOwnDrawingIsDropped)
{
    ScreenUpdateRectangles u;
    u.setCheckForCaptureGuideInUpdates(true);
    u.setCaptureGuideThisPass(QRectF(98, 98, 204, 104));
    u.setCaptureGuideThisPass(QRectF(108, 98, 204, 104)); // the guide moved right by 10
    u.addDirtyRectsYUp({QRectF(98, 98, 204, 104), QRectF(108, 98, 205, 104), QRectF(500, 500, 10, 10)});
    EXPECT_EQ(u.dirtyRects(), QList<QRectF>{QRectF(500, 500, 10, 10)});
    // A guide that did not move drops nothing.
    ScreenUpdateRectangles still;
    still.setCheckForCaptureGuideInUpdates(true);
    still.setCaptureGuideThisPass(QRectF(98, 98, 204, 104));
    still.setCaptureGuideThisPass(QRectF(98, 98, 204, 104));
    still.addDirtyRectsYUp({QRectF(98, 98, 204, 104)});
    EXPECT_EQ(still.dirtyRects().size(), 1);
    EXPECT_TRUE(ScreenUpdateRectangles::roughlyCorrect(QRectF(0, 0, 10, 10), QRectF(1, 1, 11, 9)));
    EXPECT_FALSE(ScreenUpdateRectangles::roughlyCorrect(QRectF(0, 0, 10, 10), QRectF(2, 0, 10, 10)));
    EXPECT_FALSE(ScreenUpdateRectangles::roughlyCorrect(QRectF(0, 0, 10, 10), QRectF(0, 0, 10, 10), -1));
}

TEST(OpenGLTextureGrabber, CopyGeometry)
{
    TextureGrabberParameters p;
    p.coefficients.coeff = 1;
    p.overcapture = 2;
    p.screenDisplayRect = MakeIntRect(0, 0, 1920, 1080);
    p.nsScreenDisplayRect = QRectF(0, 0, 1920, 1080);
    p.displayRect = MakeIntRect(0, 0, 1920, 1080);
    p.screenCaptureArea = MakeIntRect(-2, -2, 1925, 1085);
    p.maxCaptureSize = IntSize{1928, 1088};

    // At the display's left edge the overcapture starts at 0, 2 narrower and moved right by 2.
    TextureGrabCopy c = OpenGLTextureGrabber::copyForRect(QRectF(0, 100, 50, 20), p);
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.sourceX, 0);
    EXPECT_EQ(c.destX, 2);
    EXPECT_EQ(c.width, 51 + 4 - 2);
    EXPECT_EQ(c.sourceY, 98);
    EXPECT_EQ(c.outputRect, MakeIntRect(0, 100, 50, 20));

    // A rectangle on another display is skipped.
    EXPECT_FALSE(OpenGLTextureGrabber::copyForRect(QRectF(2000, 100, 50, 20), p).valid);

    // Cut where the capture texture ends.
    p.maxCaptureSize = IntSize{1000, 1000};
    c = OpenGLTextureGrabber::copyForRect(QRectF(900, 900, 300, 300), p);
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.destX + c.width, 1000);
    EXPECT_EQ(c.destY + c.height, 1000);
}

TEST(ContextManager, SummariesAndTextureLimits)
{
    QVariantMap a{{kDPDisplayID, 1}, {kDPFrame, QRectF(0, 0, 1440, 900)}};
    QVariantMap b{{kDPDisplayID, 2}, {kDPFrame, QRectF(1440, 0, 1920, 1200)}};
    QVariantMap noFrame{{kDPDisplayID, 3}};
    EXPECT_EQ(ContextManagerImpl::configurationSummary({a, b}), QStringLiteral("[2 screen(s), 1: 1440 x 900, 2: 1920 x 1200]"));
    EXPECT_EQ(ContextManagerImpl::configurationSummary({a, noFrame}), QStringLiteral("[2 screen(s), 1: 1440 x 900]"));
    EXPECT_NE(ContextManagerImpl::configurationSummary({a, b}), ContextManagerImpl::configurationSummary({a}));
    EXPECT_EQ(ContextManagerImpl::maximumTextureSizeFor(8192, QRectF(0, 0, 2560, 1440)), QSizeF(2560, 1440));
    EXPECT_EQ(ContextManagerImpl::maximumTextureSizeFor(8192, QRectF(0, 0, 5120, 1440)), QSizeF(4096, 1440));
    EXPECT_EQ(ContextManagerImpl::maximumTextureSizeFor(8192, QRectF()), QSizeF(0, 0));
}

namespace {
// A program that draws at about the capture rate, recorded on the grid of the simple timer: the
// drawings (with a wobble) and the reads (late by a little, with a wobble, and the given share of
// them late by 8-16 ms, as on a busy machine) in time order. Answers the drawings that no read
// caught over the last half of the run and the longest a drawing waited for the read that showed
// it first, and counts the grid's moves.
struct PhaseRun {
    int lost = 0;
    int moves = 0;
    int64_t longestWait = 0;
};
PhaseRun runDrawingAgainstReads(double drawingPeriodRatio, double firstDrawingAfterRead, bool keepOutOfTheWay,
                                bool irregular = false, double lateShare = 0)
{
    CaptureTiming timing(fakeClock);
    CapturePhase phase;
    const double rate = 30;
    const int64_t q = kTick30;
    const int64_t seconds = 20;
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> wobble(-2000000, 2000000), readLate(500000, 2000000), gap(q / 4, 2 * q);
    std::uniform_int_distribution<int64_t> busyLate(8000000, 16000000);
    std::bernoulli_distribution busy(lateShare);
    int64_t tick = 50 * kSecond;
    fakeNow = uint64_t(tick);
    timing.isTimeToCaptureAnother(tick, rate);
    const int64_t firstRead = tick + q / 16 + 1250000; // where the reads fall
    const auto period = int64_t(double(q) * drawingPeriodRatio);
    int64_t drawingBase = firstRead + int64_t(firstDrawingAfterRead * double(q)) - q;
    std::vector<int64_t> drawings;
    for (int64_t t = drawingBase; t < tick + seconds * kSecond; t += irregular ? gap(random) : period)
        drawings.push_back(irregular ? t : t + wobble(random));
    std::set<size_t> caught;
    size_t nextDrawing = 0;
    PhaseRun run;
    while (tick < 50 * kSecond + seconds * kSecond) {
        const double s = timing.secondsToNextTick(tick, rate, 30);
        tick += int64_t(std::llround(s * 1e9));
        const int64_t read = tick + readLate(random) + (busy(random) ? busyLate(random) : 0);
        for (; nextDrawing < drawings.size() && drawings[nextDrawing] <= read; ++nextDrawing)
            phase.noteUpdate(drawings[nextDrawing]);
        fakeNow = uint64_t(tick);
        if (timing.isTimeToCaptureAnother(tick, rate) == 0)
            continue;
        phase.noteRead(read, q);
        if (nextDrawing > 0 && caught.insert(nextDrawing - 1).second && read > 50 * kSecond + seconds * kSecond / 2)
            run.longestWait = std::max(run.longestWait, read - drawings[nextDrawing - 1]);
        fakeNow = uint64_t(read);
        if (keepOutOfTheWay)
            if (const int64_t delta = phase.shiftWanted(read)) {
                timing.shiftGrid(delta, rate);
                ++run.moves;
            }
    }
    for (size_t i = 0; i < drawings.size(); ++i)
        if (drawings[i] > 50 * kSecond + seconds * kSecond / 2 + q && drawings[i] < tick - q && !caught.count(i))
            ++run.lost;
    return run;
}
} // namespace

TEST(CapturePhase, ReadsMoveOutOfTheWayOfADrawingAtTheCaptureRate)
{
    const struct {
        const char* what;
        double periodRatio;   // the drawing's period against the grid's
        double firstAfterRead; // where the drawing begins, in quanta after a read
        bool expectMoves;
        double lateShare = 0;  // reads late by 8-16 ms
    } cases[] = {
        {"just before the reads", 1.0, -0.03, true},
        {"just after the reads", 1.0, 0.02, true},
        {"drifting through the reads (0.12 % slow)", 1.0012, 0.5, true},
        {"drifting through the reads (0.12 % fast)", 0.9988, 0.5, true},
        {"half way between reads", 1.0, -0.5, false},
        // A read that a busy machine holds back passes the next drawing when that comes soon
        // after the read's place.
        {"a third of a quantum after reads that are late now and then", 1.0, 0.3, true, 0.1},
        {"a third of a quantum before reads that are late now and then", 1.0, -0.33, false, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PhaseRun fixed = runDrawingAgainstReads(c.periodRatio, c.firstAfterRead, false, false, c.lateShare);
        const PhaseRun kept = runDrawingAgainstReads(c.periodRatio, c.firstAfterRead, true, false, c.lateShare);
        // A drawing faster than the grid has a drawing more than the grid has slots now and then
        // (over the 300 quanta counted), which no place of the reads can keep.
        const int inherent = int(std::ceil(std::max(0.0, 1 / c.periodRatio - 1) * 300));
        EXPECT_LE(kept.lost, inherent) << "with the grid kept out of the way; a fixed grid lost " << fixed.lost;
        if (c.expectMoves) {
            EXPECT_GT(fixed.lost, 0) << "the fixture shows the loss on a fixed grid";
            EXPECT_GE(kept.moves, 1);
        } else {
            EXPECT_EQ(kept.moves, 0) << "a drawing out of the way leaves the grid alone";
        }
        EXPECT_LE(kept.moves, 20) << "the grid settles, it does not hunt";
    }
    EXPECT_EQ(runDrawingAgainstReads(1, 0, true, true).moves, 0) << "drawing with no rhythm moves nothing";

    // At half the capture rate each drawing is read twice and none is lost; but a read just
    // before the drawing shows it a whole quantum late, and the sound runs ahead of the picture
    // by as much. The grid moves there too.
    const PhaseRun halfFixed = runDrawingAgainstReads(2.0, -0.03, false);
    const PhaseRun halfKept = runDrawingAgainstReads(2.0, -0.03, true);
    EXPECT_GT(halfFixed.longestWait, 9 * kTick30 / 10) << "the fixture shows the late picture on a fixed grid";
    EXPECT_GE(halfKept.moves, 1);
    EXPECT_LE(halfKept.moves, 20);
    EXPECT_LT(halfKept.longestWait, 2 * kTick30 / 3);
    EXPECT_EQ(halfKept.lost, 0);
    EXPECT_EQ(runDrawingAgainstReads(2.0, -0.5, true).moves, 0) << "half way between reads, at half the rate";
}

TEST(CaptureTiming, AGridMoveStaysWithinHalfAQuantumOfTheFirstCapture)
{
    CaptureTiming timing(fakeClock);
    const int64_t q = kTick30;
    fakeNow = uint64_t(10 * kSecond);
    EXPECT_EQ(timing.shiftGrid(q / 4, 30), 0) << "no grid before the first capture";
    const int64_t first = timing.isTimeToCaptureAnother(int64_t(fakeNow), 30);
    EXPECT_EQ(timing.shiftGrid(q / 4, 30), q / 4);
    EXPECT_EQ(timing.shiftGrid(q / 5, 30), q / 5);
    // A third move the same way would leave the grid more than half a quantum late: it goes
    // round to the early side instead.
    const int64_t moved = timing.shiftGrid(q / 4, 30);
    EXPECT_EQ(moved, q / 4 - q);
    EXPECT_GE(timing.gridOffset(), -q / 2);
    EXPECT_LT(timing.gridOffset(), q / 2);
    // Frames keep their whole quanta from the moved grid.
    fakeNow = uint64_t(first + 3 * q + q / 16);
    const int64_t s = timing.isTimeToCaptureAnother(int64_t(fakeNow), 30);
    EXPECT_EQ((s - first - timing.gridOffset()) % q, 0);
}

// A buffer that holds an older picture needs the rows changed along the chain of predictions
// from the new picture back to it; where the chain is broken or unknown it needs all of them.
TEST(PictureChanges, RowsToReadFollowTheChainBackToTheBuffersPicture)
{
    using Rows = std::vector<PictureChanges::Area>; // bands of whole rows
    PictureChanges changes;
    const uint64_t a = PictureChanges::newPicture(), b = PictureChanges::newPicture(), c = PictureChanges::newPicture(),
                   d = PictureChanges::newPicture(), e = PictureChanges::newPicture();
    EXPECT_TRUE(a != 0 && a < b && b < c && c < d && d < e);
    changes.noteAreas(a, 0, {});                      // all new
    changes.noteAreas(b, a, {{50, 60}, {10, 20}});   // predicted from a
    changes.noteAreas(c, b, {{18, 30}});             // from b, touching b's first band
    changes.noteAreas(d, c, {});                     // nothing changed (a repeated picture)
    changes.noteAreas(e, 0, {{0, 5}});               // not predicted: new throughout
    Rows rows{{1, 2}};
    struct Case {
        const char* what;
        uint64_t picture, held;
        bool onlyChanged;
        Rows rows;
    };
    const Case cases[] = {
        {"one step", b, a, true, {{10, 20}, {50, 60}}},
        {"two steps: the bands joined", c, a, true, {{10, 30}, {50, 60}}},
        {"three steps, one of them empty", d, a, true, {{10, 30}, {50, 60}}},
        {"the picture it holds already", c, c, true, {}},
        {"an empty step", d, c, true, {}},
        {"across a picture that is all new", e, d, false, {}},
        {"into a picture all new", a, a, true, {}},
        {"a buffer that holds nothing known", c, 0, false, {}},
        {"a buffer newer than the picture", b, c, false, {}},
        {"a picture not noted", e + 1000, a, false, {}},
        {"a held picture off the chain", d, e, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(changes.areasSince(k.picture, k.held, rows), k.onlyChanged);
        if (k.onlyChanged)
            EXPECT_EQ(rows, k.rows);
    }
    // The oldest notes go: a buffer that holds a picture older than them is read whole.
    for (size_t i = 0; i < PictureChanges::kNotesKept; ++i) {
        const uint64_t next = PictureChanges::newPicture();
        changes.noteAreas(next, next - 1 == e ? e : next - 1, {{int(i), int(i) + 1}});
    }
    EXPECT_FALSE(changes.areasSince(e + PictureChanges::kNotesKept, a, rows));
}

// Along the chain the columns of each band are those changed in any picture on the way: a
// buffer brought up to date reads every pixel that differs and need not read whole rows.
TEST(PictureChanges, AreasToReadTakeTheColumnsChangedInAnyPictureOnTheWay)
{
    using Area = PictureChanges::Area;
    constexpr int all = PictureChanges::kAllColumns;
    PictureChanges changes;
    const uint64_t a = PictureChanges::newPicture(), b = PictureChanges::newPicture(), c = PictureChanges::newPicture(),
                   d = PictureChanges::newPicture(), e = PictureChanges::newPicture();
    changes.noteAreas(a, 0, {});
    changes.noteAreas(b, a, {{10, 20, 100, 150}, {50, 60, 0, 8}});
    changes.noteAreas(c, b, {{15, 30, 40, 60}, {50, 51, 8, 9}});  // beside b's columns in b's rows
    changes.noteAreas(d, c, {{70, 72}});                           // rows only: the whole width
    changes.noteAreas(e, d, {{5, 6, 3, 3}, {90, 95, 20, 10}});     // no columns: nothing changed
    struct Case {
        const char* what;
        uint64_t picture, held;
        std::vector<Area> areas;
    };
    const Case cases[] = {
        {"one step", b, a, {{10, 20, 100, 150}, {50, 60, 0, 8}}},
        {"two steps: bands and columns joined", c, a, {{10, 30, 40, 150}, {50, 60, 0, 9}}},
        {"a band of whole rows", d, c, {{70, 72, 0, all}}},
        {"an area without columns is none", e, d, {}},
        {"all of it", e, a, {{10, 30, 40, 150}, {50, 60, 0, 9}, {70, 72, 0, all}}},
    };
    std::vector<Area> areas;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(changes.areasSince(k.picture, k.held, areas));
        EXPECT_EQ(areas, k.areas);
    }
    EXPECT_FALSE(changes.areasSince(b, 0, areas));
    EXPECT_TRUE(areas.empty());
    EXPECT_FALSE(changes.areasSince(a, b, areas)) << "a buffer newer than the picture";

    // Merged areas cover a picture only with all of its rows and columns.
    std::vector<Area> whole{{0, 50, 0, 100}, {50, 100, 0, 40}};
    PictureChanges::merge(whole);
    EXPECT_EQ(whole, (std::vector<Area>{{0, 100, 0, 100}}));
    EXPECT_TRUE(PictureChanges::coverAll(whole, 100, 100));
    EXPECT_FALSE(PictureChanges::coverAll(whole, 101, 100));
    EXPECT_FALSE(PictureChanges::coverAll(std::vector<Area>{{0, 100, 1, 100}}, 100, 100));
}

TEST(PictureChanges, MergeSortsAndJoinsOverlappingOrTouchingBands)
{
    using Rows = std::vector<PictureChanges::Area>; // bands of whole rows
    Rows rows{{40, 45}, {5, 10}, {10, 12}, {7, 8}, {30, 30}, {44, 50}, {60, 61}};
    PictureChanges::merge(rows);
    EXPECT_EQ(rows, (Rows{{5, 12}, {40, 50}, {60, 61}}));
    EXPECT_FALSE(PictureChanges::coverAll(rows, 100, 100));
    rows.push_back({0, 100});
    PictureChanges::merge(rows);
    EXPECT_TRUE(PictureChanges::coverAll(rows, 100, 100));
}
