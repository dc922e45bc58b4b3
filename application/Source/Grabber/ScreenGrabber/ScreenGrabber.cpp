#include "ScreenGrabber.h"

#include "CapturePipelineController.h"
#include "ContextManager.h"
#include "DisplaysProvider+VMR_Legacy_Additions.h"
#include "DisplaysProvider.h"
#include "GLCapturedRawFrame.h"
#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "OpenGLTextureGrabber.h"
#include "PipelineScreenGrabberController.h"
#include "ScreenUpdateMonitor.h"
#include "Threads.h"
#include "TextureManager.h"
#include "UserDefaults.h"
#include "VMRException.h"
#include "VMRAVFoundationLoader.h"
#include "VMRAVFoundationTextureGrabber.h"
#include "VMRAVFoundationTimer.h"
#include "HostTime.h"
#include "GLContext.h"

#include <QScopeGuard>
#include <chrono>
#include <cmath>
#include <thread>

namespace {
// The controller is asked for at most this long; a busy controller skips the tick.
constexpr auto kControllerLockWait = std::chrono::microseconds(1000000 / 60);
} // namespace

// Empty timing-trace hooks: kept as the points where a trace could be taken.
static inline void LogSetThreadColour(const char*) {}
static inline void LogNewFrame() {}
static inline void LogRTEvent(const char*) {}

std::unique_ptr<ScreenGrabber> ScreenGrabber::initWithController(ScreenGrabberController* controller, Options options)
{
    return make(controller, nullptr, std::move(options));
}

std::unique_ptr<ScreenGrabber> ScreenGrabber::initWithPipeline(CapturePipelineController& pipeline, Options options)
{
    auto adapter = std::make_unique<PipelineScreenGrabberController>(pipeline);
    ScreenGrabberController* c = adapter.get();
    return make(c, std::move(adapter), std::move(options));
}

std::unique_ptr<ScreenGrabber> ScreenGrabber::make(ScreenGrabberController* controller,
                                                   std::unique_ptr<ScreenGrabberController> owned, Options options)
{
    std::unique_ptr<ScreenGrabber> g(new ScreenGrabber(controller, std::move(options)));
    g->ownedController_ = std::move(owned);
    if (!g->setupOpenGLContexts())
        return nullptr;
    g->cvFrameRate_ = g->sessionGrabber() ? 30.0 : 60.0;
    g->displayObserver_ = NotificationCenter::defaultCenter().addObserver(
        kDPNDisplayListChanged, nullptr, [p = g.get()](const Notification&) { p->respondToScreenChange(); });
    return g;
}

namespace {
std::shared_ptr<TextureGrabber> chooseTextureGrabber(const ScreenGrabber::Options& options)
{
    if (options.textureGrabber)
        return options.textureGrabber;
    if (VMRAVFoundationLoader::availableOnThisOS())
        return std::make_shared<VMRAVFoundationTextureGrabber>();
    return std::make_shared<OpenGLTextureGrabber>();
}
} // namespace

ScreenGrabber::ScreenGrabber(ScreenGrabberController* controller, Options options)
    : options_(std::move(options)), controller_(controller), textureGrabber_(chooseTextureGrabber(options_)),
      timing_(options_.clock),
      // The session's frames are the ticks: the grid's points go between them.
      phase_(dynamic_cast<VMRAVFoundationTextureGrabber*>(textureGrabber_.get()) ? CapturePhase::kTargetLeadBetweenFrames
                                                                                  : CapturePhase::kTargetLead)
{
    provider_ = options_.provider ? options_.provider : DisplaysProvider::defaultProvider();
    yuvPath_ = controller ? controller->useYuvPipeline() : false;
    systemCanDoCorrection_ = UserDefaults::standard().boolForKey(QStringLiteral("vmr.can.do.colour.correction"));
    areas_.reserve(64);
    repaint_.reserve(64);
    quartzInOutput_.reserve(128);
    grabbed_.reserve(64);
    texturesToBeDeleted_.reserve(64);
}

ScreenGrabber::~ScreenGrabber()
{
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Deallocating the grabber %@", description());
    stopAndCleanup();
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Screen grabber now deallocated");
}

VMRAVFoundationTextureGrabber* ScreenGrabber::sessionGrabber() const
{
    return dynamic_cast<VMRAVFoundationTextureGrabber*>(textureGrabber_.get());
}

QString ScreenGrabber::description() const
{
    return stringWithFormat("<ScreenGrabber: %p>", static_cast<const void*>(this));
}

// --- lifecycle ---

void ScreenGrabber::start()
{
    updates_.reset();
    phase_.reset();
    preventFramesFromBeingCaptured_.store(false);
    printNextCaptureArea_.store(true);
    getColourCorrectionData();
    if (options_.screenUpdates && ScreenUpdateMonitor::available()) {
        std::lock_guard monitorGuard(updateMonitorLock_);
        if (!updateMonitor_)
            updateMonitor_ = std::make_unique<ScreenUpdateMonitor>([this](const QList<QRect>& rects) { addDirtyRects(rects); });
    }
    {
        std::lock_guard guard(timerLock_);
        captureRateUpdateTimer_ = VMRTimer::timerNSTimerWith(this);
        if (VMRAVFoundationTextureGrabber* session = sessionGrabber()) {
            // Every frame the capture session delivers is one tick.
            auto timer = VMRAVFoundationTimer::initWithTimerDelegate(this);
            // A still screen gives no frames: while a recording waits for its first ones the
            // session ticks at every frame time all the same, and the still picture goes on.
            // So do a keyframe asked for (the disk stage waits for one) and the last frame, which
            // waits for the next tick to be handed on (its read-back overlaps the next frame):
            // they go on at the next frame time, as on X11, where the timer always ticks.
            timer->tickWithoutFramesWhile([this] {
                ScreenGrabberController* c = controller();
                return c && (c->awaitingFirstFrames() || lastFrameWaitsForTick_.load() || updates_.keyframeNextFrame());
            });
            timer->whenCaptureFails([this](const QString& why) {
                if (ScreenGrabberController* c = controller())
                    c->screenSourceFailed(why);
            });
            timer->receiveMessagesFromFoundation(session->session());
            VMR_LOG_INFO(Application, "Set %@ to receive messages from %@", timer->description(), session->description());
            captureTimer_ = std::move(timer);
        } else {
            captureTimer_ = VMRTimer::timerNSTimerWith(this);
        }
    }
    QRectF probable;
    if (ScreenGrabberController* c = controller()) {
        std::lock_guard guide(c->captureGuideLock());
        probable = c->captureRect();
    }
    VMR_LOG_INFO(Application, "ScreenGrabber initializing texture grabber with probable area: %@", QVariant(probable));
    QString error;
    if (!textureGrabber_->startTextureGrabber(&error, probable) || !error.isEmpty())
        throw VMRException(QStringLiteral("ScreenGrabber"), stringWithFormat("Cannot start the capture engine: %@", error));
    stopped_ = false;
    std::lock_guard guard(timerLock_);
    captureTimer_->start();
    captureRateUpdateTimer_->start();
}

bool ScreenGrabber::pause()
{
    // With no controller to ask, the paused time is not rounded.
    double rate = -1;
    if (ScreenGrabberController* c = controller())
        rate = c->desiredCaptureRate();
    return timing_.pause(rate);
}

void ScreenGrabber::stop()
{
    {
        std::lock_guard spin(stopCaptureSpinlock_);
        preventFramesFromBeingCaptured_.store(true);
    }
    std::unique_ptr<ScreenUpdateMonitor> monitor;
    {
        std::lock_guard monitorGuard(updateMonitorLock_);
        monitor.swap(updateMonitor_);
    }
    monitor.reset();
    if (textureGrabber_)
        textureGrabber_->stoptextureGrabber();
    std::unique_ptr<VMRTimer> capture, rate;
    {
        std::lock_guard guard(timerLock_);
        capture.swap(captureTimer_);
        rate.swap(captureRateUpdateTimer_);
    }
    if (capture)
        capture->cleanUp();
    if (VMRAVFoundationTextureGrabber* session = sessionGrabber(); session && session->session())
        session->session()->setDelegate(nullptr);
    if (rate)
        rate->cleanUp();
    stopped_ = true;
}

void ScreenGrabber::cleanUp()
{
    if (textureGrabber_) {
        std::lock_guard frame(callbackLock_);
        textureGrabber_->cleanUpTextureGrabber();
    }
    {
        std::lock_guard guard(timerLock_);
        captureTimer_.reset();
    }
    {
        std::lock_guard guard(controllerLock_);
        controller_ = nullptr;
    }
    // Waits for a frame in progress.
    std::lock_guard frame(callbackLock_);
}

void ScreenGrabber::stopAndCleanup()
{
    if (cleanedUp_)
        return;
    cleanedUp_ = true;
    if (displayObserver_) {
        NotificationCenter::defaultCenter().removeObserver(displayObserver_);
        displayObserver_ = 0;
    }
    stop();
    cleanupOpenGLContexts();
    cleanupColourCorrectionData();
    std::lock_guard frame(callbackLock_);
    handOnPreviousFrameWithoutReadback();
    textureGrabber_.reset();
    updates_.emptyDirtyRects();
}

void ScreenGrabber::handOnPreviousFrameWithoutReadback()
{
    std::shared_ptr<GLCapturedRawFrame> waiting;
    waiting.swap(previousFrame_);
    if (!waiting || waiting == stillPrediction_)
        return;
    std::unique_lock lock(controllerLock_);
    if (controller_)
        controller_->doWhateverWithGrabbedFrame(waiting);
}

// --- ticks ---

void ScreenGrabber::vmrTimerCallback(VMRTimer* timer)
{
    VMRTimer* capture = nullptr;
    VMRTimer* rate = nullptr;
    {
        std::lock_guard guard(timerLock_);
        capture = captureTimer_.get();
        rate = captureRateUpdateTimer_.get();
    }
    if (timer && timer == rate) {
        if (ScreenGrabberController* c = controller()) {
            c->updateCaptureRateLimits();
            if (textureGrabber_)
                textureGrabber_->setCaptureRate(c->desiredCaptureRate());
        }
        return;
    }
    if (timer && timer == capture) {
        // A tick that waits behind other programs' work reads the screen late and loses frames.
        static thread_local const bool raised = raiseCurrentThreadForCapture();
        (void)raised;
        // Held for the whole capture, so stop() waits for a frame in progress.
        std::lock_guard spin(stopCaptureSpinlock_);
        if (!preventFramesFromBeingCaptured_.load()) {
            auto t = int64_t(timing_.now());
            // A tick of the capture session is a frame that just came; it stands for the time the
            // session gives it, however long its announcement waited.
            if (VMRAVFoundationTextureGrabber* session = sessionGrabber()) {
                t = session->tickTime(t);
                phase_.noteUpdate(t);
            }
            maybeCaptureFrameForTime(t);
            keepReadsOutOfTheWayOfDrawing();
            aimNextTick(capture, t);
            // Whether a full-screen window covers the display asks the server about every
            // window now and then; the next frame's keyframe choice reads the answer kept here,
            // so that no frame time waits for that walk before the screen is read.
            if (DisplaysProvider* displays = DisplaysProvider::defaultProvider())
                displays->capturedRecently();
            finishedCaptureCall_.store(true);
        }
    }
}

double ScreenGrabber::gridRate(ScreenGrabberController* c) const
{
    // The rate asked for, no faster than the screen refreshes.
    return std::min(cvFrameRate_, double(float(c->desiredCaptureRate())));
}

void ScreenGrabber::aimNextTick(VMRTimer* timer, int64_t tickStart)
{
    // The capture session's timer ticks with the frames it is given; the simple timer's ticks
    // are placed just past the grid points, no faster than its default interval.
    ScreenGrabberController* c = controller();
    if (!timer || !c || sessionGrabber())
        return;
    const double rate = gridRate(c);
    const double seconds = timing_.secondsToNextTick(tickStart, rate, 1.0 / double(VMRTimer::kDefaultInterval));
    timer->setInterval(seconds > 0 ? float(std::max(seconds, 0.001)) : VMRTimer::kDefaultInterval);
}

void ScreenGrabber::keepReadsOutOfTheWayOfDrawing()
{
    const int64_t delta = phase_.shiftWanted(int64_t(timing_.now()));
    if (delta == 0)
        return;
    ScreenGrabberController* c = controller();
    if (!c)
        return;
    const double rate = gridRate(c);
    const int64_t moved = timing_.shiftGrid(delta, rate);
    VMR_LOG_AREA_INFO(Application, kLoggingCapture,
                      "The screen is drawn to close to the moments it is read: the capture grid moves by %.1f ms (now %.1f ms off)",
                      double(moved) / 1e6, double(timing_.gridOffset()) / 1e6);
}

int ScreenGrabber::maybeCaptureFrameForTime(int64_t t)
{
    try {
        const int64_t stamp = isTimeToCaptureAnother(t);
        if (stamp != 0)
            lockedCaptureFrameWithTime(stamp);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "[ScreenGrabber maybeCaptureFrameForTime] threw exception: %@", e.description());
    }
    return 0;
}

int64_t ScreenGrabber::isTimeToCaptureAnother(int64_t t)
{
    ScreenGrabberController* c = controller();
    if (!c)
        return 0;
    const double rate = gridRate(c);
    float quantas = 0;
    const bool first = timing_.firstCaptureTime() == -1;
    const int64_t stamp = timing_.isTimeToCaptureAnother(t, rate, &quantas);
    if (rate > 0)
        quantum_.store(int64_t(timing_.timescale() / rate));
    // The session's frames come on a cadence that its first frame began, which would put every
    // grid point on a frame: the grid starts half a quantum away from them instead.
    if (first && stamp != 0 && sessionGrabber())
        timing_.shiftGrid(-quantum_.load() / 2, rate);
    if (stamp != 0 && quantas >= 1)
        c->addToStatistic(QStringLiteral("quantas"), quantas);
    return stamp;
}

int ScreenGrabber::lockedCaptureFrameWithTime(int64_t t)
{
    std::unique_lock lock(callbackLock_, std::try_to_lock);
    if (!lock.owns_lock()) {
        VMR_LOG_ERROR(Application, "Something else has the lock - not capturing");
        return 0;
    }
    int result = 0;
    if (!preventFramesFromBeingCaptured_.load())
        result = captureFrameWithTime(t);
    if (preventFramesFromBeingCaptured_.load())
        return 0;
    sendScreenUpdate();
    return result;
}

void ScreenGrabber::sendScreenUpdate()
{
    // The server reports drawing on its own, but a screen where nothing is drawn sends nothing,
    // and a frame that finds no report since the last one takes the reports for broken (safety
    // mode: a run of keyframes, the whole screen grabbed and converted each time). The monitor's
    // answer to a round trip is the report that says they still flow, as a redraw of a tiny
    // window of ours would be, without anything of ours on the screen.
    std::unique_lock monitorGuard(updateMonitorLock_, std::try_to_lock);
    if (!monitorGuard.owns_lock()) {
        VMR_LOG_ERROR(Application, "Skipped sending quartz dirty rect update, couldn't get lock");
        return;
    }
    if (updateMonitor_)
        updateMonitor_->requestUpdate();
}

bool ScreenGrabber::aquireCallbackLockNicely()
{
    for (int i = 0; i < 20; ++i) {
        if (callbackLock_.try_lock())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    VMR_LOG_ERROR(Application, "Failed to acquire spinlock after %d attempts", 20);
    return false;
}

ScreenGrabberController* ScreenGrabber::controller()
{
    if (!CapturePipelineController::tryLockFor(controllerLock_, kControllerLockWait)) {
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Interesting - %@ didn't get the controller lock", description());
        return nullptr;
    }
    std::lock_guard lock(controllerLock_, std::adopt_lock);
    return controller_;
}

// --- sizes ---

std::shared_ptr<ContextManager> ScreenGrabber::contextManager() const
{
    std::lock_guard guard(contextManagerLock_);
    return contextManager_;
}

uint32_t ScreenGrabber::rendererID() const
{
    auto m = contextManager();
    return m ? m->rendererID() : 0;
}

std::shared_ptr<TextureManager> ScreenGrabber::textureManager() const
{
    auto m = contextManager();
    return m ? m->textureManager() : nullptr;
}

QRectF ScreenGrabber::maximumTextureSizeRect() const
{
    auto tm = textureManager();
    return tm ? QRectF(QPointF(0, 0), tm->maxTextureSize()) : QRectF();
}

QSizeF ScreenGrabber::constrainToMaxCaptureSize(const QSizeF& size) const
{
    auto m = contextManager();
    return RectText::intersectionRect(QRectF(QPointF(0, 0), size), QRectF(QPointF(0, 0), m ? m->largestPictureSize() : QSizeF())).size();
}

QRectF ScreenGrabber::captureBounds() const
{
    const uint32_t r = rendererID();
    return r ? provider_->allScreensFrameForRenderer(r) : QRectF();
}

uint32_t ScreenGrabber::selectedRenderer()
{
    using namespace DisplaysProviderVMRLegacyAdditions;
    return activeDisplaysSplitAcrossMultipleCards(*provider_) ? activeGrabberRenderer(*provider_) : defaultRenderer(*provider_);
}

int ScreenGrabber::shouldRoundUpTextureWidths() { return LegacyOpenGLGraphics::useRevFormatShaders() ? 32 : 0; }

int ScreenGrabber::roundedResolutionForOS(int w)
{
    const int m = shouldRoundUpTextureWidths();
    if (m == 0 || w % m == 0)
        return w;
    return m * int(std::ceil(float(w) / float(m)));
}

GrabberStageTimes ScreenGrabber::lastStageTimes() const
{
    std::lock_guard guard(stageLock_);
    return stageTimes_;
}

// --- one frame ---

int ScreenGrabber::captureFrameWithTime(int64_t t)
{
    std::lock_guard frameLock(callbackLock_);
    // EGL contexts are current on one thread at a time: the frame gives its context back, so
    // that set-up and tear-down on another thread can use it.
    auto release = qScopeGuard([] { GLContext::clearCurrent(); });
    if (rendererID() == 0)
        return 0;
    LogSetThreadColour("blue");
    LogNewFrame();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "-------- frame %d --------", frameNumber_.load());
    if (reloadContexts_.load()) {
        try {
            if (reloadOpenGLContexts())
                reloadContexts_.store(false);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Failed to capture frame at time %lld. Exception: %@", (long long)t, e.description());
            return 0;
        }
    }
    const uint64_t s = timing_.now();
    ScreenGrabberController* c = controller();
    if (!c)
        return 0;

    std::shared_ptr<GLCapturedRawFrame> frame;
    // A frame taken from the idle pile goes back there on every path that does not hand it
    // on, also when a step raises: otherwise the pool drains and the recording stalls.
    auto giveBack = qScopeGuard([&] {
        if (frame)
            c->returnFrameToIdlePile(frame);
    });
    QRectF R;
    {
        std::unique_lock guide(c->captureGuideLock());
        R = c->captureRect();
        if (!(R.width() > 0) || !(R.height() > 0)) {
            VMR_LOG_AREA_INFO(Application, kLoggingCapture, "Blank (or corrupt) capture area passed, not bothering capturing.");
            return 0;
        }
        auto cm = contextManager();
        const QList<QVariantMap> displays = cm ? provider_->activeDisplaysOnRenderer(cm->rendererID()) : QList<QVariantMap>{};
        if (displays.isEmpty())
            return 0;
        updates_.setCaptureGuideThisPass(NSRectFromIntRect(IntRectFromNSRect(c->willCaptureFrom(R))));
        frame = c->getFrameFromIdle();
        if (!frame) {
            VMR_LOG_ERROR(Application, "Controller did not provide a target frame, cannot capture.");
            return 0;
        }
        frame->setTimeStamp(t);
        frame->setRealTimeTimestamp(int64_t(s));
        frame->setFrame_no(frameNumber_.load());
        if (printNextCaptureArea_.exchange(false))
            VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Using capture area: %@", QVariant(R));

        geometry_ = {};
        workOutFrame(c, *frame, R, displays, geometry_);
        working_ = {};
        // The session's frame is taken as it comes: what keeps it from sharing a movie slot with
        // the next one is how far the grid point it passed lies from the frames.
        phase_.noteRead(sessionGrabber() ? timing_.lastCaptureTime() : int64_t(timing_.now()), quantum_.load());
        const int grabbed = grabDisplays(frame, displays, geometry_);
        if (grabbed == 0) {
            VMR_LOG_ERROR(Application, "No active screens - not doing a capture");
            return 0;
        }
        if (grabbed_.isEmpty()) {
            VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Nothing to capture (no rects returned, no new frame");
            // A keyframe asked for is the still picture again when nothing new came (the capture
            // session sends nothing while the screen is still); one not made now is made at the
            // next tick, so that a disk stage waiting for it does not wait for the screen to change.
            const bool keyframe = frame->keyframe();
            if (!handOnPreviousFrameAtStillTick(c) && (c->awaitingFirstFrames() || keyframe) && repeatStillFrame(c, frame))
                frame.reset(); // handed on
            else if (keyframe)
                updates_.askForKeyframe();
            return 0;
        }
    }
    c->textureGrabCompleted();
    renderFrame(c, frame, geometry_);

    const uint64_t ms = vmr_time_difference_in_ms(timing_.now(), s);
    frame->setMillis_to_capture(float(ms));
    frame->setLoad_factor(float(ms) / float(1000.0 / std::max(c->desiredCaptureRate(), 1.0)));
    previousFrame_ = frame;
    lastFrameWaitsForTick_.store(true);
    frame.reset(); // handed on: now the previous frame
    previousCapture_ = geometry_.C;
    previousRawCapture_ = R;
    if (!keepWorkTextures_)
        std::swap(rgbTex_, prevRgbTex_);
    keepWorkTextures_ = false;
    frameNumber_.fetch_add(1);
    deleteTextures();
    {
        std::lock_guard guard(stageLock_);
        stageTimes_ = working_;
    }
    return 0;
}
