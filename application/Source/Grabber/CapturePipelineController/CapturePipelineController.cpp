/*
 * Moves video frames from the grabber to the movie's compressor. The grabber borrows a frame from
 * a reuse pool and hands it back filled; the frame then waits in the compressor's queue, or first
 * in the disk stage's, and returns to the pool at the end. Queue and pool lengths are mirrored in
 * atomics, so throttling can read them without the queue locks. create() builds the stages and
 * start() sets them going. stop() takes the grabber away while the compressor may still work off
 * its backlog, and dispose() is accepted only once that has ended.
 */
#include "CapturePipelineController.h"

#include "CompositorRegistry.h"
#include "FrameReturnGuard.h"
#include "GLCapturedRawFrame.h"
#include "HeapMemory.h"
#include "HostTime.h"
#include "Log.h"
#include "MovieTypes.h"
#include "NotificationCenter.h"
#include "QTTimeAsDuration.h"
#include "SavedSettings.h"
#include "Statistics.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "VMRAVFoundationCapturedFrame.h"
#include "VMRAVFoundationLoader.h"
#include "VMRException.h"
#include "VMRMovie.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStorageInfo>
#include "StandardPaths.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// How long the grabber() accessor waits for a teardown in progress.
constexpr auto kGrabberLockWait = std::chrono::microseconds(1000000 / 60);

} // namespace

// --- construction ---

CapturePipelineController::CapturePipelineController(PipelineStageFactory& stages) : stages_(stages)
{
    makeCompositorRegistry();
}

// The grabber is made before the other stages because its texture limit bounds the frame sizes.
// Without a grabber the result is null, and the controller is marked disposed so that its
// destructor tears nothing down. A compressor is made only when both the settings and the movie
// are given; without one, frames serve for previews and go back to the pool.
std::shared_ptr<CapturePipelineController> CapturePipelineController::create(
    const QSizeF& outputSize, bool useYUV, double captureRate, CaptureRectProvider* rectProvider, int32_t diskMode,
    bool variableFrameDurations, int32_t lowCPUMode, std::shared_ptr<VMRMovie> movie,
    std::shared_ptr<SavedSettings> videoSettings, PipelineStageFactory& stages)
{
    std::shared_ptr<CapturePipelineController> c(new CapturePipelineController(stages));
    c->disk_stage_mode_ = diskMode;
    c->lowCPUMode_ = lowCPUMode;
    c->outputSize_ = outputSize;
    c->useYuvPipeline_ = useYUV;
    c->desiredCaptureRate_.store(captureRate);
    c->rectProvider_ = rectProvider;
    c->variableFrameDurations_ = variableFrameDurations;
    c->videoSettings_ = std::move(videoSettings);
    c->movie_ = std::move(movie);
    c->commonInit();

    std::unique_ptr<PipelineGrabber> grabber = stages.createGrabber(*c);
    if (!grabber) {
        // Nothing was started; the pipeline goes without ceremony.
        c->disposed_.store(true);
        return nullptr;
    }
    c->grabber_ = std::move(grabber);
    c->maxCaptureSize_ = c->grabber_->maximumTextureSizeRect().size();
    // Both sizes are cut to the limit: commonInit() derived the rounded one before the limit was
    // known, and that is the size with which the pool creates its frames.
    c->outputSize_ = c->grabber_->constrainToMaxCaptureSize(c->outputSize_);
    c->roundedOutputSize_ = c->grabber_->constrainToMaxCaptureSize(c->roundedOutputSize_);
    c->disk_ = stages.createDiskStage(*c);
    if (c->videoSettings_ && c->movie_)
        c->compressor_ = stages.createCompressor(*c, c->movie_, !c->variableFrameDurations_);
    return c;
}

void CapturePipelineController::commonInit()
{
    // Frames, textures and the encoder's pictures come and go with backlogs: each is mapped on
    // its own so that its memory goes back to the system when it is freed.
    HeapMemory::keepLargeBlocksOutOfTheHeap();
    idle_.reserve(64);
    allGLFrames_.reserve(64);
    // A resumed recording knows its frame size from its files.
    if (roundedOutputSize_.isEmpty())
        roundedOutputSize_ = QSizeF(stages_.roundedResolutionForOS(int(outputSize_.width())), outputSize_.height());
    const double rate = desiredCaptureRate_.load();
    // The measured rate is a running average, so it starts at the wanted rate instead of climbing
    // from zero.
    actualCaptureRate_.store(rate);
    originalRequestedRate_ = rate;
    rateControl_ = std::make_unique<CaptureRateControl>(rate);
    setCollectStatistics(UserDefaults::standard().boolForKey(kCollectStatistics));
    // The bounds start inside out, so the first display replaces them. Two displays reaching from
    // 0 to 1920 and from 1920 to 3840 give minX_ 0 and maxX_ 3840, the box into which
    // captureRect() pushes its rectangle.
    minX_ = minY_ = 999999;
    maxX_ = maxY_ = -999999999;
    for (const QRectF& r : stages_.connectedDisplayFrames()) {
        minX_ = std::min(minX_, int32_t(r.x()));
        maxX_ = std::max(maxX_, int32_t(r.x() + r.width()));
        minY_ = std::min(minY_, int32_t(r.y()));
        maxY_ = std::max(maxY_, int32_t(r.y() + r.height()));
    }
}

CapturePipelineController::~CapturePipelineController()
{
    if (!disposed_.load()) {
        // The owner let go of a pipeline that it did not dispose of. Tear it down here, keeping
        // its files, rather than leave threads running on a destroyed object.
        VMR_LOG_ERROR(Application, "Attempted to deallocate controller while pipeline still running");
        // The delegate may be gone with the owner that forgot us: it hears nothing more.
        delegate_.store(nullptr);
        // An exception that leaves a destructor ends the program, so one derived from
        // std::exception is logged here instead.
        try {
            abortKeeping(true);
            dispose();
        } catch (const std::exception& e) {
            VMR_LOG_ERROR(Application, "Tearing down the capture pipeline failed: %s", e.what());
        }
    }
}

// Throws while there is a grabber or the compressor is still working off its backlog. The regular
// order is therefore stop(), finalCompressorHasCompleted(), dispose(); the abort calls clear
// stopping_ themselves. A second call does nothing. The delegate is told after the stages have
// been released and before the pipeline counts as disposed.
void CapturePipelineController::dispose()
{
    if (disposed_.load())
        return;
    if (grabberField() || stopping_.load())
        throw VMRException(QStringLiteral("PipelineController"),
                           QStringLiteral("Attempted to deallocate controller while pipeline still running"));
    disposeChildObjects();
    if (CapturePipelineDelegate* d = delegate())
        d->pipelineIsBeingDeallocated(*this);
    releaseCheckpointer();
    disposed_.store(true);
}

// --- queries ---

std::shared_ptr<PipelineGrabber> CapturePipelineController::grabberField() const
{
    // The caller gets its own shared pointer, so the grabber outlives a stop() that resets the
    // field meanwhile. The lock covers just the copy, which is why this can be used where waiting
    // for a teardown would be wrong.
    std::lock_guard guard(grabberFieldLock_);
    return grabber_;
}

bool CapturePipelineController::tryLockFor(std::recursive_timed_mutex& lock, std::chrono::microseconds timeout)
{
#if defined(__SANITIZE_THREAD__)
    // A steady-clock wait becomes pthread_mutex_clocklock, which ThreadSanitizer does not see;
    // against the wall clock it is pthread_mutex_timedlock, which it does.
    return lock.try_lock_until(std::chrono::system_clock::now() + timeout);
#else
    return lock.try_lock_for(timeout);
#endif
}

std::shared_ptr<PipelineGrabber> CapturePipelineController::grabber()
{
    // stop() holds this lock while the grabber cleans up. After about 16.7 milliseconds the wait
    // is given up and the answer is null, so null means either no grabber or one being torn down.
    // The queries below turn it into a neutral value such as 0 or an empty rectangle.
    if (!tryLockFor(grabberLock_, kGrabberLockWait))
        return nullptr;
    std::lock_guard held(grabberLock_, std::adopt_lock);
    return grabberField();
}

bool CapturePipelineController::running()
{
    // stop() does not clear started_, so after a stop it is the missing grabber that makes this
    // false. It can also be false for a moment while the teardown holds the lock.
    return started_.load() && grabber() != nullptr;
}

bool CapturePipelineController::usingDMA()
{
    auto g = grabber();
    return g && g->canDMA();
}

uint32_t CapturePipelineController::rendererID()
{
    auto g = grabber();
    return g ? g->rendererID() : 0;
}

int32_t CapturePipelineController::totalUsedFrames()
{
    auto g = grabber();
    return g ? g->frame_number() : 0;
}

QRectF CapturePipelineController::captureBounds()
{
    auto g = grabber();
    return g ? g->captureBounds() : QRectF(0, 0, 0, 0);
}

double CapturePipelineController::screenRefreshRate()
{
    // -1 stands for a rate not known yet. The grabber is asked until another value has been
    // stored; as long as there is none, callers get 0 and not -1.
    if (screenRefreshRate_.load() == -1)
        if (auto g = grabber())
            screenRefreshRate_.store(CaptureRateControl::effectiveRefreshRate(g->screenRefreshRate()));
    return std::max(screenRefreshRate_.load(), 0.0);
}

float CapturePipelineController::desiredCaptureRate() const
{
    // The grabber's query is a const one elsewhere; the refresh rate is cached once known.
    const double refresh = const_cast<CapturePipelineController*>(this)->screenRefreshRate();
    return float(rateControl_->effectiveCaptureRate(refresh, desiredCaptureRate_.load()));
}

double CapturePipelineController::compressorRate() const
{
    return compressor_ ? compressor_->uniqueFramesPerSecond() : 0.0;
}

void CapturePipelineController::updateCaptureRateLimits()
{
    // The readings are taken one after another without a common lock, so they can belong to
    // slightly different moments. That is enough for steering a rate, but not for exact
    // bookkeeping.
    CaptureRateControl::Readings r;
    r.recording = movie() != nullptr && compressor_ != nullptr;
    r.lowCPUMode = lowCPUMode_;
    r.preCompressFrames = preCompressCount_.load();
    r.preDiskFrames = preDiskCount_.load();
    r.glFrames = glFramesCount_.load();
    r.hasCompressor = compressor_ != nullptr;
    r.hasDiskStage = disk_ != nullptr;
    r.duplicateMissingFrames = !variableFrameDurations_;
    r.compressorUniqueRate = compressorRate();
    r.compressorRate = compressor_ ? compressor_->framesPerSecond() : 0.0;
    r.actualCaptureRate = actualCaptureRate_.load();
    r.firstFrameMicroseconds = firstFrameMicroseconds_.load();
    r.lastFrameMicroseconds = lastFrameMicroseconds();
    r.desiredCaptureRate = desiredCaptureRate_.load();
    r.effectiveCaptureRate = desiredCaptureRate();
    r.loadFactor = float(loadFactor_.load());
    // The quiet form of the rule is needed here: the other one lowers loadFactor_ when it refuses,
    // and taking a reading must not change what is read.
    r.throttled = collectStatistics() && shouldThrottleQuietly();
    std::shared_ptr<Statistics> table = collectStatistics() ? stats() : nullptr;
    rateControl_->update(r, table.get());
}

void CapturePipelineController::setCollectStatistics(bool on)
{
    if (collectStatistics_.load() == on)
        return;
    // The table is made before the flag goes up, so whoever sees collecting switched on finds a
    // table. An existing table is kept with its contents.
    if (on) {
        std::lock_guard lock(statsLock_);
        if (!stats_)
            stats_ = std::make_shared<Statistics>();
        stats_->setMaximumDurationInSeconds(60);
    }
    collectStatistics_.store(on);
}

std::shared_ptr<Statistics> CapturePipelineController::stats() const
{
    std::lock_guard lock(statsLock_);
    return stats_;
}

void CapturePipelineController::setStats(std::shared_ptr<Statistics> stats)
{
    std::lock_guard lock(statsLock_);
    stats_ = std::move(stats);
}

QString CapturePipelineController::statisticsExportPath() const
{
    const auto m = movie();
    if (!m)
        return {};
    // The movie's extension stays in the name: Talk.mov gives "Talk.mov stats.csv".
    const QString name = QFileInfo(m->pathToMovie()).fileName();
    const QString desktop = StandardPaths::makeDesktopDirectory();
    return desktop.isEmpty() ? QString() : QDir(desktop).filePath(stringWithFormat("%@ stats.csv", name));
}

void CapturePipelineController::dontGoToSleep(bool force)
{
    if (!rateControl_->shouldPokeSystem(force, movie() != nullptr && compressor_ != nullptr, vmr_useconds()))
        return;
    ++systemPokes_;
    CaptureRateControl::keepSystemAwake();
}

void CapturePipelineController::setCheckForCaptureGuideDuringUpdates(bool check)
{
    checkForCaptureGuideDuringUpdates_.store(check);
    if (auto g = grabberField())
        g->setCheckForCaptureGuideInUpdates(check);
}

// Does not return an empty path: it throws both when the movie has no path and when there is no
// movie. Callers that can do without the name have to catch that, as pauseAndPrepareForResume()
// does.
QString CapturePipelineController::filename() const
{
    auto m = movie();
    const QString path = m ? m->pathToMovie() : QString();
    if (path.isEmpty())
        throw VMRException(QStringLiteral("Pipeline"), QStringLiteral("Movie exists, but it has no name."));
    return path;
}

std::shared_ptr<VMRMovie> CapturePipelineController::movie() const
{
    std::lock_guard guard(movieLock_);
    return movie_;
}

void CapturePipelineController::setMovie(std::shared_ptr<VMRMovie> movie)
{
    std::lock_guard guard(movieLock_);
    movie_ = std::move(movie);
}

std::shared_ptr<SavedSettings> CapturePipelineController::videoSettings() const
{
    std::lock_guard guard(movieLock_);
    return videoSettings_;
}

void CapturePipelineController::setVideoSettings(std::shared_ptr<SavedSettings> settings)
{
    std::lock_guard guard(movieLock_);
    videoSettings_ = std::move(settings);
}

void CapturePipelineController::frameSkipNotification(const std::shared_ptr<RawFrame>&, int32_t numSkipped, int32_t)
{
    if (!collectStatistics())
        return;
    if (auto table = stats())
        table->addToStatistic(QStringLiteral("compressSkip"), numSkipped);
}

// The queued call holds a weak pointer, so a waiting message neither prolongs the pipeline's life
// nor reaches one that is gone. The delegate is looked up again on the main thread, since it may
// have been cleared or replaced after the message was posted.
void CapturePipelineController::postToDelegate(std::function<void(CapturePipelineDelegate&, CapturePipelineController&)> send)
{
    if (!delegate())
        return;
    std::weak_ptr<CapturePipelineController> weak = weak_from_this();
    performOnMainThread(
        [weak, send = std::move(send)] {
            if (auto self = weak.lock())
                if (CapturePipelineDelegate* d = self->delegate())
                    send(*d, *self);
        },
        false);
}

// --- capture rectangle ---

QRectF CapturePipelineController::captureRect()
{
    QRectF r = rectProvider_ ? rectProvider_->captureRect(*this) : QRectF();
    double x = r.x(), y = r.y();
    // The size is cut first, because the position is fitted with the final width and height. On
    // screens from 0 to 1920, a rectangle 800 wide at x 1500 would end at 2300, so x becomes 1120.
    // The far edge is tested last: a rectangle larger than the screens is aligned to the right and
    // bottom.
    const double width = std::min(r.width(), maxCaptureSize_.width());
    const double height = std::min(r.height(), maxCaptureSize_.height());
    x = std::max(x, double(minX_));
    if (x + width > maxX_)
        x = maxX_ - width;
    y = std::max(y, double(minY_));
    if (y + height > maxY_)
        y = maxY_ - height;
    return QRectF(x, y, width, height);
}

QRectF CapturePipelineController::ownPreviewOnScreen()
{
    return rectProvider_ ? rectProvider_->ownPreviewOnScreen() : QRectF();
}

QRectF CapturePipelineController::willCaptureFrom(const IntRect& area)
{
    return rectProvider_ ? rectProvider_->willCaptureFrom(area) : NSRectFromIntRect(area);
}

void CapturePipelineController::textureGrabCompleted()
{
    if (rectProvider_)
        rectProvider_->textureGrabCompleted();
}

// --- frame pool ---

bool CapturePipelineController::shouldThrottle()
{
    return throttleRule(true);
}

bool CapturePipelineController::shouldThrottleQuietly()
{
    return throttleRule(false);
}

// Decides whether the grabber is refused a frame. A full pool with nothing idle refuses first,
// before any thought of the preroll; after that only a backlog counts. With reduce set, a refusal
// also lowers the load factor, except in the preroll branch, which leaves it alone.
bool CapturePipelineController::throttleRule(bool reduce)
{
    auto reduceLoad = [this, reduce] {
        if (!reduce)
            return;
        // The factor is also written elsewhere, so the product is stored only if the value has not
        // changed in between; otherwise the loop tries again with the new value. Two refusals in a
        // row take 1.0 to 0.9 and then to 0.81.
        double load = loadFactor_.load();
        while (!loadFactor_.compare_exchange_weak(load, load * 0.9)) {
        }
    };
    // The bound is on the frames in existence: a request that an idle frame can answer makes none,
    // so it is never refused for it. (Refusing it left the grabber without frames, the screen's
    // changes lost, until an idle frame had aged out of the pile: some 20 ticks, two thirds of a
    // second, every time a slow encoder had made the pool full.) Only the capture thread takes
    // frames from the pile, so one seen here is still there when the request takes it.
    if (glFramesCount_.load() > kMaximumPooledFrames && idleCount_.load() == 0) {
        reduceLoad();
        return true;
    }
    // A long compressor queue is a reason to refuse only with the disk stage disabled. Otherwise
    // doWhateverWithGrabbedFrame() answers that queue by switching the disk stage on, and the disk
    // stage's own queue is the one to watch.
    const bool backedUp = preDiskCount_.load() > kMaximumPreDiskFrames ||
                          (diskStageDisabled() && preCompressCount_.load() > kMaximumPreCompressFrames);
    // Where a preroll was asked for, a backlog is ignored until the preroll is complete. After
    // that it still does not refuse while the compressor has a timestamp threshold other than 0,
    // the one set by prerollCompleted() for leaving out early frames.
    if (expectPreroll_.load()) {
        if (!backedUp || !ourPrerollComplete_.load())
            return false;
        return !compressor_ || compressor_->ignoreFramesWithTimestampLessThan() == 0;
    }
    if (backedUp) {
        reduceLoad();
        return true;
    }
    return false;
}

void CapturePipelineController::sendThrottleSignal()
{
    postToDelegate([](CapturePipelineDelegate& d, CapturePipelineController& c) { d.grabberIsBeingThrottled(c); });
}

// Gives the caller a frame to fill, or null when it has to do without one this time; the delegate
// is then told of the throttling.
std::shared_ptr<GLCapturedRawFrame> CapturePipelineController::getFrameFromIdle()
{
    // Ageing comes before the throttle check, so that frames retired now no longer count towards
    // the pool's limit.
    deleteTexturesForIdleGLFrames();
    dontGoToSleep(true);
    if (shouldThrottle()) {
        sendThrottleSignal();
        return nullptr;
    }
    if (auto g = grabberField())
        g->setAlwaysCaptureKeyframe(stages_.displaysCaptured() || diskStageDisabled());

    std::lock_guard pool(framePoolLock_);
    std::shared_ptr<GLCapturedRawFrame> frame;
    if (!idle_.empty()) {
        // The frame returned last is used first. Those lower in the pile stay unused, grow too old
        // and are retired, which shrinks the pool again after a busy spell.
        frame = std::move(idle_.back());
        idle_.pop_back();
        idleCount_.store(int32_t(idle_.size()));
        frame->doSomethingToFrame(QStringLiteral("reuse"));
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Got frame %d from the idle pile (%d left)", frame->uid(),
                             int(idle_.size()));
    } else {
        if (VMRAVFoundationLoader::availableOnThisOS())
            frame = std::make_shared<VMRAVFoundationCapturedFrame>(roundedOutputSize_, useYuvPipeline_, nextFrameUid_);
        else
            frame = std::make_shared<GLCapturedRawFrame>(roundedOutputSize_, useYuvPipeline_, nextFrameUid_);
        ++nextFrameUid_;
        framesMade_.fetch_add(1);
        // This list also holds the frames that are out with the grabber or on a queue. The pool's
        // limit is checked against its length, and openGLHasChanged() reaches them through it.
        allGLFrames_.push_back(frame);
        glFramesCount_.store(int32_t(allGLFrames_.size()));
        frame->doSomethingToFrame(QStringLiteral("created"));
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Created frame %d because idle pile was empty", frame->uid());
    }
    return frame;
}

// The caller must hold framePoolLock_, as both callers here do. A frame that is not on the idle
// pile is simply not found there, so this serves frames coming back as well as idle ones.
void CapturePipelineController::removeFromPool(const std::shared_ptr<GLCapturedRawFrame>& frame)
{
    idle_.erase(std::remove(idle_.begin(), idle_.end(), frame), idle_.end());
    allGLFrames_.erase(std::remove(allGLFrames_.begin(), allGLFrames_.end(), frame), allGLFrames_.end());
    idleCount_.store(int32_t(idle_.size()));
    glFramesCount_.store(int32_t(allGLFrames_.size()));
}

void CapturePipelineController::returnFrameToIdlePile(const std::shared_ptr<RawFrame>& raw)
{
    auto frame = std::dynamic_pointer_cast<GLCapturedRawFrame>(raw);
    if (!frame)
        return; // proxy frames are never pooled; their holder releases them
    std::lock_guard pool(framePoolLock_);
    if (running()) {
        auto g = grabberField();
        // A texture made before the present context came into being belongs to an earlier one, so
        // it must not go back into use with the frame. The frame itself is still good and is
        // pooled without it.
        if (g && frame->textureCreationTime() < g->contextCreationTime()) {
            frame->throwAwayTexture();
            VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Threw away texture for frame %ld - its old",
                                 long(frame->frame_no()));
        }
        frame->justPlacedInIdle();
        idle_.push_back(frame);
        idleCount_.store(int32_t(idle_.size()));
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture,
                             "Frame %d (contents=%d) is finished with and put back on the idle pile (%d in pile).",
                             frame->uid(), frame->frame_no(), int(idle_.size()));
        // This takes framePoolLock_ a second time on the same thread, which works only with a
        // recursive lock. The frame just put down is aged along with the others.
        deleteTexturesForIdleGLFrames();
    } else {
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture,
                             "Frame %d (contents=%d) is finished with permanently and will be released.", frame->uid(),
                             frame->frame_no());
        // With no grabber left nobody will ask for the frame again. Once the pool has dropped its
        // pointers, the frame goes when its last holder lets go.
        removeFromPool(frame);
    }
}

// Age is counted in calls, not in time: each call makes the idle frames one step older. The calls
// come with frame requests and with frames being returned.
void CapturePipelineController::deleteTexturesForIdleGLFrames()
{
    std::lock_guard pool(framePoolLock_);
    auto g = grabberField();
    // Backwards, so that retiring a frame does not skip the next one.
    for (size_t i = idle_.size(); i-- > 0;) {
        // A copy of the pointer, not a reference: removeFromPool() erases the entry, and the frame
        // is not to disappear while it is being retired.
        std::shared_ptr<GLCapturedRawFrame> frame = idle_[i];
        frame->beOneFrameOlder();
        if (!frame->isTooOld())
            continue;
        const uint32_t name = frame->texName();
        if (g)
            g->queueTextureForDeletion(name);
        VMR_LOG_AREA_VERBOSE(Application, kLoggingQueueing,
                             "Frame %d has been deleted and texture name %d has been queued for deletion", frame->uid(),
                             name);
        removeFromPool(frame);
    }
}

void CapturePipelineController::openGLHasChanged()
{
    compositors_->throwAwayAllCompositorResources();
    std::lock_guard pool(framePoolLock_);
    auto g = grabberField();
    // Goes through all frames of the pool and not just the idle ones, since those waiting on a
    // queue carry textures of the old context too.
    for (const auto& frame : allGLFrames_) {
        if (g)
            g->queueTextureForDeletion(frame->texName());
        frame->throwAwayTexture();
    }
}

// --- routing ---

void CapturePipelineController::doWhateverWithGrabbedFrame(const std::shared_ptr<RawFrame>& frame)
{
    if (!frame)
        return;
    // Stamps are compared with the start time, which prerollCompleted() moves to the end of the
    // preroll. A frame grabbed before that but delivered late does not count as a picture of the
    // recording.
    if (ourPrerollComplete_.load() && frame->buffer() && uint64_t(frame->timeStamp()) > timeWhenPipelineStarted_.load())
        pictureSincePreroll_.store(true);
    // Whatever happens below, the frame ends up queued or back in the pool.
    FrameReturnGuard guard(*this, frame);
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Frame %d (contents=%d) sent from the grabber...", frame->uid(),
                         frame->frame_no());

    if (firstFrameMicroseconds_.load() == 0)
        firstFrameMicroseconds_.store(frame->timeStamp());
    if (const int64_t last = lastFrameMicroseconds_.load(); last != 0) {
        // The newest gap has a weight of one twentieth, so a single late frame hardly moves the
        // rate: at an average of 30, a gap that corresponds to 50 frames per second gives 31.
        const double dt = double(frame->timeStamp() - last);
        // Two frames with one stamp (or stamps out of order) tell nothing about the rate.
        if (dt > 0 && VMR_USECONDS_TIMESCALE > 0)
            actualCaptureRate_.store(0.95 * actualCaptureRate_.load() + 0.05 * (1.0 / (dt / VMR_USECONDS_TIMESCALE)));
    }
    lastFrameMicroseconds_.store(frame->timeStamp());
    if (auto gl = std::dynamic_pointer_cast<GLCapturedRawFrame>(frame))
        loadFactor_.store(0.9 * loadFactor_.load() + 0.1 * gl->load_factor());

    if (running()) {
        // The preview is posted to the main thread, and the message holds the frame until then.
        // timingInformation(), in contrast, is called directly on the thread that delivers the
        // frame, so the delegate must not expect the main thread there.
        if (CapturePipelineDelegate* d = delegate(); d && d->wantsPreviewFrames())
            postToDelegate([frame](CapturePipelineDelegate& d, CapturePipelineController&) { d.previewFrame(frame); });
        if (CapturePipelineDelegate* d = delegate())
            d->timingInformation(*this);
    }

    // Without a movie the frame has done its work with the preview. Releasing the guard hands the
    // duty of returning the frame to the call, so it is returned once.
    if (!movie()) {
        returnFrameToIdlePile(guard.release());
        return;
    }

    // A frame grabbed before the recording began (the preroll ended while it was on its way)
    // is not the recording's: the compressor would leave it out, so it goes no further and the
    // disk stage never keeps it; a resume holds exactly the frames the movie would have.
    if (!prerollPending() && compressor_) {
        const uint64_t threshold = compressor_->ignoreFramesWithTimestampLessThan();
        if (threshold != 0 && uint64_t(frame->timeStamp()) <= threshold) {
            returnFrameToIdlePile(guard.release());
            return;
        }
    }

    // The disk stage comes on in two steps. Here it goes from off to waiting, because of a
    // compressor backlog or because the mode or a setting demands it. It goes from waiting to on
    // at a keyframe, once no preroll is pending; until then frames take the direct way to the
    // compressor unless the always-on rule below holds them back. Nothing in this function
    // switches it off again.
    if (disk_stage_state_.load() == kDiskStageOff && !diskStageDisabled() &&
        (preCompressCount_.load() > kDiskStageSwitchOnBacklog || disk_stage_mode_ == 2 || diskStageAlwaysOn())) {
        disk_stage_state_.store(kDiskStageWaitingForKeyframe);
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Disk stage switched on and waiting for keyframe");
    }
    auto g = grabberField();
    // Keyframes are requested throughout the preroll, so that the switch to on does not have to
    // wait long for one when the preroll ends.
    if (disk_stage_state_.load() != kDiskStageOff && prerollPending() && g)
        g->askForKeyframe();
    if (disk_stage_state_.load() == kDiskStageWaitingForKeyframe) {
        if (frame->keyframe()) {
            if (disk_ && !disk_->going()) {
                VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Disk stage got keyframe and now starting up properly");
                disk_->start();
            }
            // During a preroll the stage is started but its state stays at waiting.
            // prerollingCompleted() looks for exactly this pair, a waiting state and a stage that
            // is going.
            if (!prerollPending())
                disk_stage_state_.store(kDiskStageOn);
        } else if (g) {
            g->askForKeyframe();
        }
    }

    // With the disk stage always on, preroll frames are neither stored nor compressed. They go
    // back to the pool after having served to start the stage.
    if (prerollPending() && diskStageAlwaysOn()) {
        returnFrameToIdlePile(guard.release());
    } else if (disk_stage_state_.load() == kDiskStageOn) {
        std::lock_guard queue(preDiskLock_);
        if (auto gl = std::dynamic_pointer_cast<GLCapturedRawFrame>(frame))
            gl->doSomethingToFrame(QStringLiteral("into disk queue"));
        preDisk_.push(guard.release());
        preDiskCount_.store(int32_t(preDisk_.size()));
        VMR_LOG_AREA_INFO(Application, kLoggingQueueing, "Frame %d (contents=%d) pushed onto pre-disk queue (%d on queue)",
                          frame->uid(), frame->frame_no(), int(preDisk_.size()));
    } else {
        // The guard is released only after the push, so a frame that could not be queued because
        // of an exception is still returned.
        pushFrameOntoPreCompressQueue(frame);
        guard.release();
    }
}

void CapturePipelineController::pushFrameOntoPreCompressQueue(const std::shared_ptr<RawFrame>& frame)
{
    if (!frame)
        return;
    // Without a compressor nobody would empty the queue, and the frames on it would be lost to the
    // pool.
    if (!compressor_) {
        VMR_LOG_AREA_VERBOSE(Application, kLoggingQueueing,
                             "Frame %d (contents=%d) final compress bypassed, just returning to idle.", frame->uid(),
                             frame->frame_no());
        returnFrameToIdlePile(frame);
        return;
    }
    if (auto gl = std::dynamic_pointer_cast<GLCapturedRawFrame>(frame))
        gl->doSomethingToFrame(QStringLiteral("compress queue"));
    std::lock_guard queue(preCompressLock_);
    preCompress_.push(frame);
    rateControl_->frameQueuedForCompressor();
    preCompressCount_.store(int32_t(preCompress_.size()));
    VMR_LOG_AREA_VERBOSE(Application, kLoggingQueueing, "Frame %d (contents=%d) pushed onto pre-compressor queue (%d on queue)",
                         frame->uid(), frame->frame_no(), int(preCompress_.size()));
}

// Gives the oldest waiting frame, or null when there is none. The first frame taken after a start
// also stores the pipeline's state rows: the exchange lets a single caller through, and start()
// clears the flag for the next recording.
std::shared_ptr<RawFrame> CapturePipelineController::getFrameForDiskStage()
{
    std::shared_ptr<RawFrame> frame;
    {
        std::lock_guard queue(preDiskLock_);
        frame = preDisk_.takeOldest();
        if (!frame)
            return nullptr;
        rateControl_->frameTakenByDiskStage();
        preDiskCount_.store(int32_t(preDisk_.size()));
        VMR_LOG_AREA_INFO(Application, kLoggingQueueing,
                          "Frame %d (contents=%d) taken from pre-disk queue by disk stage (%d left on queue)", frame->uid(),
                          frame->frame_no(), int(preDisk_.size()));
    }
    // Outside the queue's lock: the disk stage's database lock comes before the queue locks.
    if (!diskStateStoredInDB_.exchange(true))
        storeState();
    return frame;
}

// More than a query: it also switches the compressor's hold-off on and off, so an additional call
// can change later answers. The two queue locks are taken one after the other and not nested.
bool CapturePipelineController::isFrameForCompressor()
{
    if (pauseFinalCompressor_.load())
        return false;
    // With the disk stage always on, the compressor gets nothing while the recording runs. Its
    // turn comes during a pause or after the stop.
    if (diskStageAlwaysOn() && running() && !stopping_.load() && !paused_.load())
        return false;
    bool available = false;
    bool headIsPooled = false;
    {
        std::lock_guard queue(preCompressLock_);
        available = !preCompress_.empty();
        // Frames of the pool are not held back below, because each one waiting is missing from a
        // pool of limited size. Only a queue headed by another kind of frame can wait.
        headIsPooled = available && std::dynamic_pointer_cast<GLCapturedRawFrame>(preCompress_.oldest()) != nullptr;
    }
    if (available) {
        std::lock_guard queue(preDiskLock_);
        if (!headIsPooled && !stopping_.load() && !diskStageDisabled()) {
            // The hold-off starts when the disk stage's queue exceeds its limit, and ends only
            // when a call finds that queue empty, so it does not flicker around the limit. The
            // call that finds it empty still says no; the next one can say yes.
            if (compressorTemporarilyDisabled_.load()) {
                available = false;
                if (preDisk_.empty())
                    compressorTemporarilyDisabled_.store(false);
                VMR_LOG_AREA_INFO(Application, kLoggingQueueing, "Final compressor asked for a frame and we throttled.");
            } else if (preDisk_.size() > size_t(kCompressorHoldOffPreDiskFrames)) {
                available = false;
                compressorTemporarilyDisabled_.store(true);
                VMR_LOG_AREA_INFO(Application, kLoggingQueueing, "Final compressor asked for a frame and we throttled.");
            }
        }
        return available;
    }
    // After a stop the compressor ends at the first NO; frames still waiting for the disk stage,
    // or in its hands, are still to come, and must not be lost at the end of the recording.
    return stopping_.load() && (preDiskCount_.load() > 0 || (disk_ && disk_->going()));
}

// Called for each frame the compressor takes, with the length of both queues together. Nothing
// happens until the total has once exceeded kBacklogFrames. After that, kFramesAfterBacklog frames
// in a row must find at most kShortQueue waiting, and a longer queue starts the count again. The
// memory is thus given back once per backlog, and not in the middle of one that comes in waves.
void CapturePipelineController::giveBackMemoryAfterBacklog(int32_t waiting)
{
    deepestBacklog_ = std::max(deepestBacklog_, waiting);
    if (deepestBacklog_ <= kBacklogFrames)
        return;
    if (waiting > kShortQueue) {
        framesSinceBacklogDrained_ = 0;
        return;
    }
    if (++framesSinceBacklogDrained_ < kFramesAfterBacklog)
        return;
    VMR_LOG_AREA_INFO(Application, kLoggingQueueing, "A backlog of %d frames has drained; giving its memory back",
                      int(deepestBacklog_));
    deepestBacklog_ = 0;
    framesSinceBacklogDrained_ = 0;
    HeapMemory::giveBackFreeMemory();
    heapGiveBacks_.fetch_add(1);
}

std::shared_ptr<RawFrame> CapturePipelineController::getFrameForCompressor()
{
    if (!isFrameForCompressor())
        return nullptr;
    // A backlog encoded after the stop keeps the desktop awake too, when the user asks for it.
    dontGoToSleep(false);
    std::shared_ptr<RawFrame> frame;
    int left = 0;
    {
        std::lock_guard queue(preCompressLock_);
        frame = preCompress_.takeOldest();
        if (frame)
            rateControl_->frameTakenByCompressor();
        preCompressCount_.store(int32_t(preCompress_.size()));
        left = int(preCompress_.size());
    }
    // A null here does not have to mean the end. After a stop isFrameForCompressor() also says yes
    // with an empty queue while the disk stage still has frames to deliver, so the caller has to
    // go by that answer and ask again.
    if (!frame)
        return nullptr;
    giveBackMemoryAfterBacklog(left + preDiskCount_.load());
    if (auto gl = std::dynamic_pointer_cast<GLCapturedRawFrame>(frame))
        gl->doSomethingToFrame(QStringLiteral("compress"));
    if (CapturePipelineDelegate* d = delegate(); d && d->wantsCompressedFrames())
        postToDelegate([frame](CapturePipelineDelegate& d, CapturePipelineController&) { d.previewCompressFrame(frame); });
    VMR_LOG_AREA_VERBOSE(Application, kLoggingQueueing, "Frame %d (contents=%d) taken by final compressor (%d left on queue)",
                         frame->uid(), frame->frame_no(), left);
    return frame;
}

// --- lifecycle ---

void CapturePipelineController::start()
{
    // The flags and end marks of an earlier stop are cleared before the stages run, because their
    // threads read them.
    started_.store(true);
    stopCalled_.store(false);
    endOfRecordingTimestamp_.store(0);
    pictureEndHostTime_.store(0);
    pausedTicksAtStop_.store(-1);
    stoppedWhilePaused_.store(false);
    diskStateStoredInDB_.store(false);
    if (auto g = grabberField())
        g->start();
    if (compressor_)
        compressor_->start();
    // Recording time counts from here. If there is a preroll, prerollCompleted() replaces this
    // value with the moment the preroll ended.
    timeWhenPipelineStarted_.store(vmr_useconds());
}

bool CapturePipelineController::pause()
{
    auto g = grabberField();
    if (!g)
        return false;
    // The counter goes up before and after the change. Counting from 0, it is odd while the
    // grabber and paused_ may disagree, and even again once they match.
    pauseChanges_.fetch_add(1);
    const bool now = g->pause();
    paused_.store(now);
    pauseChanges_.fetch_add(1);
    return now;
}

float CapturePipelineController::elapsedPauseTime()
{
    auto g = grabber();
    return g ? g->elapsedPauseTime() : 0.0f;
}

// The answer survives the grabber: stop() keeps the figure before the teardown, and this falls
// back on it. After a start, and until a stop, the kept value is -1.
int64_t CapturePipelineController::pausedTicksLeftOut()
{
    auto g = grabber();
    return g ? g->pausedTicksLeftOut() : pausedTicksAtStop_.load();
}

QTTime CapturePipelineController::recordingTime()
{
    const uint64_t now = vmr_useconds();
    QTTime t;
    // The pause time comes in seconds and is converted to ticks before it is subtracted: 12
    // seconds after the start, with 2 seconds of pauses, the result is 10 seconds.
    t.timeValue = int64_t(now - timeWhenPipelineStarted_.load()) - int64_t(double(elapsedPauseTime()) * VMR_USECONDS_TIMESCALE);
    t.timeScale = long(VMR_USECONDS_TIMESCALE);
    t.flags = 0;
    return t;
}

void CapturePipelineController::stop()
{
    stopCalled_.store(true);
    VMR_LOG_AREA_INFO(Application, kLoggingCapture, "--------Stopping Capture------");
    // With a compressor, stopping_ stays set while the backlog is encoded, and dispose() refuses
    // until it is cleared. Without one there is nothing to wait for.
    stopping_.store(compressor_ != nullptr);
    loadFactor_.store(0);
    std::shared_ptr<PipelineGrabber> g = grabberField();
    // The screen showed the last picture grabbed until now: the movie's picture lasts till here
    // (in a pause, till the pause began). What the pauses left out is kept with it: the
    // session reads it after the grabber has gone.
    if (g) {
        // These readings need the grabber in its running state, so they are taken before it is
        // stopped.
        const uint64_t now = vmr_useconds();
        const int64_t timestamp = g->timestampOfNow();
        const int64_t leftOut = g->pausedTicksLeftOut();
        const bool paused = paused_.load();
        endOfRecordingTimestamp_.store(uint64_t(std::max<int64_t>(0, timestamp)));
        pausedTicksAtStop_.store(leftOut);
        stoppedWhilePaused_.store(paused);
        // Frame stamps leave out the pauses, so adding the ticks left out leads back to host time:
        // a stamp of 50 with 3 ticks left out gives 53. In a pause this is the moment the pause
        // began; otherwise, or if a figure is missing, the picture ends now.
        pictureEndHostTime_.store(paused && timestamp > 0 && leftOut >= 0 ? uint64_t(timestamp + leftOut) : now);
    }
    if (g)
        g->stop();
    // The overlays go while the grabber can still take their textures.
    compositors_->releasePlanes();
    compositors_->shutdownCompositors();
    {
        std::lock_guard pool(framePoolLock_);
        // Frames still on a queue live on through the queue's pointers. When they come back later,
        // returnFrameToIdlePile() finds no grabber and lets them go.
        idle_.clear();
        allGLFrames_.clear();
        idleCount_.store(0);
        glFramesCount_.store(0);
    }
    {
        // Held from the clean-up to the reset, so grabber() cannot hand out a grabber that is half
        // torn down. The field's own lock is taken second, in the same order as in grabber(), and
        // only for the reset. The pool lock has been released by now, because returning a frame
        // asks for this lock while holding that one.
        std::lock_guard teardown(grabberLock_);
        if (g)
            g->cleanUp();
        std::lock_guard field(grabberFieldLock_);
        grabber_.reset();
    }
    VMR_LOG_AREA_INFO(Application, kLoggingCapture, "Stopping, so removing all frames from the idle pile");
    if (CapturePipelineDelegate* d = delegate())
        d->pipelineStopped(*this);
}

// To be called after a stop: there is no time limit, and it returns only when the stage is no
// longer going. The monitor is taken anew for each look and not held during the sleep, so that a
// checkpoint can get in between.
void CapturePipelineController::waitForTheDiskStageToStore()
{
    // The stage's thread ends after the cycle under way at the stop, having committed what it
    // stored; the stage itself lives until the stages are disposed of, after the drain.
    auto going = [this] {
        std::lock_guard guard(monitor_);
        return disk_ && disk_->going();
    };
    while (going())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Ends the phase that stop() began; from now on dispose() is accepted.
void CapturePipelineController::finalCompressorHasCompleted()
{
    stopping_.store(false);
}

QString CapturePipelineController::diskFullReason(const QString& folder)
{
    const QStorageInfo volume(folder);
    const QLocale locale;
    return volume.isValid() ? stringWithFormat("the disk holding %@ is full (%@ free of %@)", folder,
                                               locale.formattedDataSize(volume.bytesAvailable()),
                                               locale.formattedDataSize(volume.bytesTotal()))
                            : stringWithFormat("the disk holding %@ is full", folder);
}

// framesLost chooses between two reports. With 0 the failure has just shown itself and the text
// speaks of the frames still to come; with a number the loss is known and is stated.
QString CapturePipelineController::writeFailureMessage(int status, int framesLost, const QString& moviePath)
{
    QString why;
    if (status == MovieErr::dskFulErr) {
        why = diskFullReason(QFileInfo(moviePath).absolutePath());
    } else {
        why = stringWithFormat("the movie %@ refused them (error %d)", moviePath, status);
    }
    if (framesLost > 0)
        return stringWithFormat("The recording is incomplete: %d video frames could not be written to the movie, because %@. "
                                "The movie keeps the picture and sound recorded before.",
                                framesLost, why);
    return stringWithFormat("The recording's video can no longer be written to the movie, because %@. The frames recorded "
                            "from now on are lost; the movie keeps the picture and sound recorded before.",
                            why);
}

void CapturePipelineController::diskStageCannotStore(const QString& folder)
{
    // Set before the message goes out, so that a delegate reacting to it already finds the
    // recording marked as unable to go on.
    takeCannotGoOn_.store(true);
    const QString message = stringWithFormat("The recording was stopped, because %@. The picture and sound recorded until "
                                             "then are kept.",
                                             diskFullReason(folder));
    // An earlier failure keeps its text, unlike in videoWriteFailed(), whose newer report replaces
    // the older one.
    noteWriteFailure(message, false);
}

void CapturePipelineController::screenSourceFailed(const QString& why)
{
    // The exchange lets only the first report through, however often the source complains. This
    // failure has a delegate call of its own and does not touch writeFailure().
    if (screenSourceFailed_.exchange(true))
        return;
    takeCannotGoOn_.store(true);
    const QString message = stringWithFormat("The shared screen stopped coming (%@), so nothing after that could be recorded. The "
                                             "picture and sound recorded until then are kept.",
                                             why);
    VMR_LOG_ERROR(Application, "%@", message);
    postToDelegate([message](CapturePipelineDelegate& d, CapturePipelineController& c) { d.screenSourceFailed(c, message); });
}

bool CapturePipelineController::diskStageHoldsFramesTheMovieLacks() const
{
    // The monitor keeps the stage from being released between the test of the pointer and its use.
    std::lock_guard guard(monitor_);
    return videoWritesFailed_.load() && disk_ && disk_->storedFrames() > 0;
}

void CapturePipelineController::videoWriteFailed(int status, int framesLost)
{
    videoWritesFailed_.store(true);
    auto m = movie();
    noteWriteFailure(writeFailureMessage(status, framesLost, m ? m->pathToMovie() : QString()), true);
}

// The delegate hears of the first failure only, recognised by the text still being empty. A later
// report can replace the stored text without a second message, so writeFailure() may say more than
// the delegate was told.
void CapturePipelineController::noteWriteFailure(const QString& message, bool replaceEarlier)
{
    bool first = false;
    {
        std::lock_guard lock(movieLock_);
        first = writeFailure_.isEmpty();
        if (first || replaceEarlier)
            writeFailure_ = message;
    }
    VMR_LOG_ERROR(Application, "%@", message);
    if (first)
        postToDelegate([message](CapturePipelineDelegate& d, CapturePipelineController& c) { d.recordingFailed(c, message); });
}

QString CapturePipelineController::writeFailure() const
{
    std::lock_guard lock(movieLock_);
    return writeFailure_;
}

void CapturePipelineController::abortKeeping(bool keepFiles)
{
    // A pipeline that is already stopping has no grabber to stop any more, and its end marks must
    // not be overwritten.
    if (!stopping_.load())
        stop();
    // This has to come before the disposal, after which there is no disk stage left to tell.
    if (keepFiles && disk_)
        disk_->setDiskMode(2);
    // A compressor held by the recording side would keep its thread alive and the disposal
    // waiting; nothing is left for it to encode.
    pauseFinalCompressor_.store(false);
    disposeChildObjects();
    stopping_.store(false);
}

void CapturePipelineController::abort()
{
    VMR_LOG_AREA_INFO(Application, kLoggingCapture, "--------Aborting Capture - removing everything off disk------");
    abortKeeping(false);
}

void CapturePipelineController::abortButKeepFiles()
{
    abortKeeping(true);
}

void CapturePipelineController::keepSupportingFiles()
{
    if (disk_)
        disk_->setDiskMode(2);
}

void CapturePipelineController::removeSupportingFiles()
{
    if (disk_)
        disk_->removeDBFiles();
}

// The order matters. The disk stage's queue is emptied and its thread awaited first, because that
// stage still passes frames on to the compressor. Only then can the compressor's queue be emptied
// for good and its thread awaited. A repeated call finds empty queues and no stages, and does no
// harm.
void CapturePipelineController::disposeChildObjects()
{
    {
        std::lock_guard queue(preDiskLock_);
        preDisk_.clear();
        preDiskCount_.store(0);
    }
    if (disk_)
        disk_->blockTillStopped();
    {
        std::lock_guard queue(preCompressLock_);
        preCompress_.clear();
        preCompressCount_.store(0);
    }
    if (compressor_)
        compressor_->blockTillStopped();
    {
        // Released only once both threads have ended, so that neither can reach a stage that is
        // gone; a checkpoint may still be using them.
        std::lock_guard guard(monitor_);
        disk_.reset();
        compressor_.reset();
    }
    {
        std::lock_guard pool(framePoolLock_);
        idle_.clear();
        allGLFrames_.clear();
        idleCount_.store(0);
        glFramesCount_.store(0);
    }
    // The statistics come before the movie is let go: their file is named after it, and without a
    // movie nothing is saved.
    saveStatistics();
    setMovie(nullptr);
}

void CapturePipelineController::saveStatistics()
{
    const auto table = stats();
    if (!collectStatistics() || !table || !movie())
        return;
    const QString path = statisticsExportPath();
    if (!table->saveToFile(path))
        VMR_LOG_ERROR(Application, "Couldn't save the pipeline statistics to %@", path);
    // Collecting ends and the table is dropped even when saving failed, so a second disposal does
    // not write the file again.
    setCollectStatistics(false);
    setStats(nullptr);
}

void CapturePipelineController::storeState()
{
    storeStateRows();
}

void CapturePipelineController::storeStateAndCheckpointDiskStage()
{
    if (diskStageDisabled() || !disk_)
        return;
    // A VMRException ends in the log. A failed disk checkpoint therefore does not keep
    // checkpointYourMediaPlease() from reporting to the checkpointer, which would otherwise wait
    // for the answer.
    try {
        storeState();
        disk_->checkpoint();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Couldn't checkpoint disk stage, %@", e.description());
    }
}

void CapturePipelineController::pauseAndPrepareForResume()
{
    QString path;
    // The path is needed only for the log, so a movie without a name does not prevent the
    // preparation.
    try {
        path = filename();
    } catch (const VMRException&) {
    }
    if (disk_)
        disk_->setDiskMode(2);
    VMR_LOG_AREA_INFO(Application, kLoggingResume, "Preparing resume state for %@", path);
    try {
        // The capture is stopped first, then the disk stage awaited, then the compressor, which
        // receives the disk stage's frames. The last checkpoint follows when both threads have
        // ended, so that nothing changes after it. The stages are not released here; that is left
        // to the disposal.
        stop();
        if (disk_)
            disk_->blockTillStopped();
        if (compressor_)
            compressor_->blockTillStopped();
        checkpointAndEndEditing();
    } catch (const VMRException& e) {
        throw VMRException(QStringLiteral("Grabber"), stringWithFormat("Failed to prepare for resume, %@", e.description()));
    }
    VMR_LOG_AREA_INFO(Application, kLoggingResume, "Checkpoint completed for %@", path);
}

// --- checkpoints and preroll ---

void CapturePipelineController::acceptCheckpointer(MediaCheckpointer* checkpointer)
{
    // The checkpointer is held by a plain pointer and not owned. It has to stay alive until
    // releaseCheckpointer() has been called.
    std::lock_guard guard(monitor_);
    checkpointer_ = checkpointer;
    if (compressor_)
        compressor_->acceptCheckpointer(checkpointer);
}

void CapturePipelineController::releaseCheckpointer()
{
    std::lock_guard guard(monitor_);
    if (compressor_)
        compressor_->releaseCheckpointer();
    checkpointer_ = nullptr;
}

int CapturePipelineController::checkpointStarting()
{
    return compressor_ ? 2 : 1;
}

void CapturePipelineController::checkpointYourMediaPlease()
{
    // Holding the monitor throughout keeps disposeChildObjects() from releasing a stage in the
    // middle of the checkpoint. The pipeline reports last, when its own state and the disk stage
    // have been dealt with.
    std::lock_guard guard(monitor_);
    if (compressor_)
        compressor_->checkpointYourMediaPlease();
    storeStateAndCheckpointDiskStage();
    if (checkpointer_)
        checkpointer_->mediaFinishedCheckpointing(this, false);
}

// The closing counterpart of checkpointYourMediaPlease(): the compressor is told to checkpoint
// directly, and the checkpointer gets no report.
void CapturePipelineController::checkpointAndEndEditing()
{
    std::lock_guard guard(monitor_);
    if (compressor_)
        compressor_->checkpoint(true);
    storeStateAndCheckpointDiskStage();
}

void CapturePipelineController::prerollRequired()
{
    // The flags change before the notification goes out, so its observers already see a pipeline
    // in preroll.
    expectPreroll_.store(true);
    ourPrerollComplete_.store(false);
    pictureSincePreroll_.store(false);
    NotificationCenter::defaultCenter().postNotification(kPrerollingStartedNotification, this);
    if (compressor_)
        compressor_->prerollRequired();
}

bool CapturePipelineController::prerollingCompleted(MediaCheckpointer*)
{
    // With the disk stage always on, preroll frames never reach the compressor and its count would
    // say nothing. Being ready then means that a keyframe has started the stage.
    if (diskStageAlwaysOn())
        return disk_stage_state_.load() == kDiskStageWaitingForKeyframe && disk_ && disk_->going();
    // The threshold comes from the rate asked for at the beginning, not from the present one, so
    // rate changes on the way do not move the goal. The count has to exceed it; reaching it is not
    // enough.
    const float threshold = PipelineCompressor::prerollFrameThreshold(float(originalRequestedRate_));
    const long long written = compressor_ ? (long long)compressor_->numberOfFramesWritten() : 0;
    VMR_LOG_INFO(Application, "Compressor has written %lld, wanting at least %2.2f", written, threshold);
    return float(written) > threshold;
}

void CapturePipelineController::prerollCompleted()
{
    NotificationCenter::defaultCenter().postNotification(kPrerollingEndingNotification, this);
    // One reading serves as both the start time and the compressor's threshold, so the recording
    // begins exactly where the frames stop being left out.
    const uint64_t now = vmr_useconds();
    timeWhenPipelineStarted_.store(now);
    if (compressor_) {
        compressor_->setIgnoreFramesWithTimestampLessThan(now);
        compressor_->prerollCompleted();
    }
    // Set last, so that the throttle rule, on seeing the preroll complete, finds the compressor's
    // threshold already in place.
    ourPrerollComplete_.store(true);
}

void CapturePipelineController::askForKeyframe()
{
    // During a teardown there may be no grabber to be had; the request is then dropped.
    if (auto g = grabber())
        g->askForKeyframe();
}
