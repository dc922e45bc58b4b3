// Construction, the pipeline build and its delayed form, the temporary movie, the session timer,
// the checkpoint callbacks and the small queries of a capture session.
#include "Capture.h"

#include "LiveTemporaryMovies.h"
#include "CaptureHooks.h"
#include "CaptureStages.h"

#include "CameraCompositor.h"
#include "CaptureGuide.h"
#include "CapturePipelineController.h"
#include "DisplaysProvider.h"
#include "Format.h"
#include "ContextManager.h"
#include "IntegerRectangles.h"
#include "NSScreen+FrameUnion.h"
#include "VideoCompressionSession.h"
#include "HostTime.h"
#include "KeyboardCompositor.h"
#include "Log.h"
#include "MediaCheckpointer.h"
#include "MouseCompositor.h"
#include "NSError+Additions.h"
#include "NSFileManager+NameForTempFile.h"
#include "NSWorkspace+VMR_Additions.h"
#include "NotificationCenter.h"
#include "NSManagedObjectContext+Additions.h"
#include "ObjectContext.h"
#include "Preset.h"
#include "Recording.h"
#include "RecordingServices.h"
#include "RecordingsBarServices.h"
#include "RecordingSummary.h"
#include "SavedSettings.h"
#include "SFDriverInstall.h"
#include "TakePlaceholders.h"
#include "SleepWatch.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "VMRAVFoundationLoader.h"
#include "VMRAlert.h"
#include "VMRMovie.h"
#include "WIndowOverlayCompositor.h"
#include "WatermarkCompositor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <mutex>

namespace {

// The smallest side of a movie's picture: the capture's 4:2:2 picture is half the width, and a
// codec's macroblock is 16 pixels; below it the capture draws nothing and a take never begins.
constexpr int kSmallestOutputSide = 16;
// A burst of settings changes within this time leads to one build.
constexpr int kRebuildDelayMs = 100;
// While an asynchronous stop runs, a build asks again this often.
constexpr int kAsyncStopRetryMs = 1000 / 30;
constexpr double kCheckpointSeconds = 60.0;
// The window-title summary is sampled no more often than this.
constexpr double kSummaryPollSeconds = 2.0;

double hostSeconds()
{
    return double(vmr_useconds()) / VMR_USECONDS_TIMESCALE;
}

QString describeSize(const QSizeF& s)
{
    return stringWithFormat("{%g, %g}", s.width(), s.height());
}
} // namespace

Capture::Capture(CapturePresetSource* presets, ObjectContext* recordings, CaptureViewDelegate* viewDelegate,
                 bool previewMode, const QString& finalName, PipelineStageFactory* stages, FirstBuildFailure firstBuildFailure)
    : presets_(presets), recordings_(recordings), viewDelegate_(viewDelegate),
      stages_(stages ? stages : &CaptureStages::shared()), previewMode_(previewMode),
      hooks_(std::make_shared<Hooks>(this))
{
    finalMovieName_ = finalName;
    // The recorder's own windows show what it does, not what is recorded.
    recordingSummary_ = std::make_unique<RecordingSummary>(long(QCoreApplication::applicationPid()));
    captureGuide_ = std::make_shared<CaptureGuide>(hooks_);
    timer_ = VMRTimer::timerNSTimerWith(this);
    rebuildTimer_ = std::make_unique<QTimer>();
    rebuildTimer_->setSingleShot(true);
    rebuildTimer_->setInterval(kRebuildDelayMs);
    QObject::connect(rebuildTimer_.get(), &QTimer::timeout, [this] { rebuildEntirePipeline(true); });

    addPresetObservers();
    addSleepObservers();
    installerObserver_ = NotificationCenter::defaultCenter().addObserver(
        kSFDriverInstallerInstallOver, nullptr, [this](const Notification& n) {
            // The poster is the installer object itself.
            auto* installer = static_cast<const SFDriverInstall*>(n.sender);
            if (installer)
                installedFinished(installer->installMode(), installer->lastInstallSuccessfull());
        });
    for (const char* key : {"showCaptureGuideInPreview", "showCaptureGuideInRecording"})
        hooks_->defaultsObservers.push_back(UserDefaults::standard().addObserver(
            QString::fromLatin1(key), [w = std::weak_ptr<Hooks>(hooks_)](const Observable::Change&) {
                if (auto h = w.lock())
                    if (Capture* c = h->owner())
                        c->defaultsChanged();
            },
            Observable::ObserveOnMainThread));

    keepBuildFailure_ = firstBuildFailure == FirstBuildFailure::KeptForMaker;
    rebuildEntirePipeline(true);
    keepBuildFailure_ = false;
}

Capture::~Capture()
{
    while (asyncStopInProgress())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (stopThread_.joinable())
        stopThread_.join();
    hooks_->clearOwner();
    cancelPipelineRebuild();
    if (checkpointer_)
        checkpointer_->stopCheckpointTimer();
    checkpointer_.reset();
    {
        std::lock_guard guard(fieldsLock_);
        // A movie handed over at stop is its recording's now, which the search asks about.
        LiveTemporaryMovies::remove(temporaryMovieName_);
        temporaryMovieName_.clear();
    }
    if (captureGuide_)
        captureGuide_->prepareForClose();
    captureGuide_.reset();
    stopPeriodicTimer();
    recordingSummary_.reset();
    if (timer_)
        timer_->cleanUp();
    timer_.reset();
    removeSleepObservers();
    sleepWatch_.reset();
    removePresetObservers();
    NotificationCenter::defaultCenter().removeObserver(installerObserver_);
    for (Observable::ObserverId id : hooks_->defaultsObservers)
        UserDefaults::standard().removeObserver(id);
    running_.store(false);
    {
        std::lock_guard recorder(audioRecorderLock_);
        if (audioRecorder_) {
            audioRecorder_->setDelegate(nullptr);
            if (!pipelineHandedOver())
                audioRecorder_->stop();
        }
        audioRecorder_.reset();
    }
    if (mouse_)
        mouse_->setDelegate(nullptr);
    mouse_.reset();
    keyboard_.reset();
    camera_.reset();
    windowOverlay_.reset();
    watermarks_.clear();
    std::shared_ptr<CapturePipelineController> pipeline = capture_;
    if (pipeline && !pipelineHandedOver()) {
        pipeline->setDelegate(nullptr);
        if (!pipeline->stopping() && pipeline->running())
            pipeline->stop();
        retirePipeline(pipeline);
    }
    capture_.reset();
    movie_.reset();
}

bool Capture::pipelineHandedOver() const { return hooks_->pipelineHandedOver.load(); }

// ---------------------------------------------------------------------------------------------
// Building

void Capture::rebuildEntirePipeline(bool resetAudio)
{
    if (asyncStopInProgress()) {
        VMR_LOG_INFO(Application, "Async stop in progress. Delaying rebuildEntirePipeline:");
        QTimer::singleShot(kAsyncStopRetryMs, QCoreApplication::instance(), [w = std::weak_ptr<Hooks>(hooks_), resetAudio] {
            if (auto h = w.lock())
                if (Capture* c = h->owner())
                    c->rebuildEntirePipeline(resetAudio);
        });
        return;
    }
    if (doingShutdown_.load())
        return;
    try {
        build(resetAudio);
    } catch (const VMRException& e) {
        buildFailed(e.reason(), NSExceptionStackTrace::stackTraceForException(e));
    } catch (const std::exception& e) {
        buildFailed(QString::fromUtf8(e.what()), QString());
    }
}

void Capture::build(bool resetAudio)
{
    Preset* p = preset();
    if (!p)
        throw VMRException(QStringLiteral("Capture"), QStringLiteral("There is no preset to capture with"));
    setDisplayIDBasedOnCaptureRect();
    // A recording of an area the screens do not give would keep no picture: refused here, so
    // that the start fails with the reason instead of every take ending with nothing. (An area
    // that follows the pointer goes where it is; only its size counts then.)
    if (!previewMode_) {
        // Sizes no encoder takes are told with the size and the limit, before anything is made.
        const QSizeF output = p->videoSize();
        if (output.width() < kSmallestOutputSide || output.height() < kSmallestOutputSide)
            throw VMRException(QStringLiteral("Capture"),
                               stringWithFormat("The output size %ld x %ld of the preset is too small: a movie's picture is at "
                                                "least %d x %d pixels. Choose another output size.",
                                                long(output.width()), long(output.height()), kSmallestOutputSide, kSmallestOutputSide));
        // The encoder's limits first (H.264's frames are smaller than its sides), then the
        // grabber's: a picture larger than the screens is made by scaling them up.
        const std::shared_ptr<SavedSettings> settings = p->videoFormatSettings();
        QString tooLarge = VideoCompressionSession::whyFrameSizeIsRefused(settings ? codec::FourCC(settings->codec()) : 0,
                                                                          int(std::min(output.width(), 1e9)),
                                                                          int(std::min(output.height(), 1e9)));
        if (tooLarge.isEmpty()
            && (output.width() > ContextManager::kLargestPictureSide || output.height() > ContextManager::kLargestPictureSide))
            tooLarge = stringWithFormat("too large: the screen grabber makes pictures of at most %d x %d pixels",
                                        ContextManager::kLargestPictureSide, ContextManager::kLargestPictureSide);
        if (!tooLarge.isEmpty())
            throw VMRException(QStringLiteral("Capture"), stringWithFormat("The output size %ld x %ld of the preset is %@. Choose another "
                                                                           "output size.",
                                                                           long(output.width()), long(output.height()), tooLarge));
        const QRectF screens = NSScreenFrameUnion::allScreensFrame();
        const QRectF area = p->captureArea();
        const bool fixed = p->captureGuideIsStatic();
        if (!area.isNull() && !screens.isEmpty()
            && (area.width() < 1 || area.height() < 1 || (fixed && !area.intersects(screens))))
            throw VMRException(QStringLiteral("Capture"),
                               stringWithFormat("The capture area %@ of the preset has nothing of the screens (%@) in it: "
                                                "there is nothing to record. Choose the capture area again.",
                                                RectText::stringFromRect(area), RectText::stringFromRect(screens)));
    }
    if (DisplaysProvider* displays = DisplaysProvider::defaultProvider()) {
        displays->stopMonitoringForCapturedDisplay();
        if (snapToSingleScreen())
            displays->monitorDisplayIDForCapture(displayOfInitialCaptureRect_.load());
        else
            displays->monitorMainDisplayForCapture();
    }

    double rate = p->videoFrameRate().toDouble();
    if (rate == 0)
        rate = 30;
    timeToFinishRecording_.store(0);
    stoppingKeysBegan_.store(0);

    if (checkpointer_)
        checkpointer_->stopCheckpointTimer();
    checkpointer_.reset();
    startPeriodicTimer();

    QSizeF size = p->videoSize();
    if (previewMode_) {
        if (!presets_->showPreview() && presets_->limitPreviewRate())
            rate = 1;
        if (viewDelegate_) {
            size = viewDelegate_->limitPreviewOutputSize(size);
            VMR_LOG_INFO(Application, "Size limited to %@", describeSize(size));
        }
    }
    requestedFrameRate_.store(rate);

    const bool newPipeline = newCaptureSessionRequired(size, rate);
    std::shared_ptr<CapturePipelineController> pipeline;
    if (newPipeline) {
        VMR_LOG_INFO(Application, "Creating new capture session for %@, size: %@, fps: %2.2f", p->name(), describeSize(size), rate);
        const bool yuv = previewMode_ ? true : p->useYUV();
        {
            std::lock_guard guard(fieldsLock_);
            lastOutputSize_ = size;
        }
        if (std::shared_ptr<CapturePipelineController> old = this->pipeline()) {
            stop(false);
            if (!pipelineHandedOver())
                retirePipeline(old);
            setPipeline(nullptr);
        }
        hooks_->pipelineHandedOver.store(false);
        addPresetObservers();
        addSleepObservers();
        setupMovie();

        const bool variable = p->boolFor(QStringLiteral("variableFrameDurations"));
        const int lowCPU = p->lowCPUMode();
        if (captureGuide_)
            captureGuide_->setVisible(showCaptureGuide());
        mixAudioTracksTogether_.store(p->boolFor(QStringLiteral("mixAudioTo2ch")));
        pipeline = CapturePipelineController::create(size, yuv, rate, this, 0, variable, lowCPU, movie(),
                                                     previewMode_ ? nullptr : p->videoFormatSettings(), *stages_);
        if (!pipeline)
            throw VMRException(QStringLiteral("Capture"), QStringLiteral("The capture system failed to instantiate"));
        pipelineRate_ = rate;
        setPipeline(pipeline);
        pipeline->setDelegate(viewDelegate_);
        UserDefaults& defaults = UserDefaults::standard();
        const bool guideInRecording = defaults.boolForKey(QStringLiteral("showCaptureGuideInRecording"));
        pipeline->setCheckForCaptureGuideDuringUpdates(guideInRecording);
        if (guideInRecording)
            pipeline->setCheckForCaptureGuideDuringUpdates(!p->captureGuideIsStatic());
        preventSleepChanged();
        const bool correct = !previewMode_ && defaults.boolForKey(QStringLiteral("vmr.can.do.colour.correction")) &&
                             defaults.boolForKey(QStringLiteral("vmr.correct.colour"));
        pipeline->setGammaCorrection(correct);
        pipeline->setColourCorrection(correct && p->colorCorrectionSensibleWithThisCodec());
        pipeline->setUseRec709(correct && p->colorCorrectionSensibleWithThisCodec() && p->colorCorrectionShouldUseRec709());
        createCaptureCompositors();
    }
    pipeline = this->pipeline();

    if (resetAudio) {
        // A recording's sound starts with its preroll (startCheckpoints below), as its picture
        // does: what a new recorder hears before then stays out of the movie.
        soundAwaitsPreroll_ = !previewMode_;
        resetAudioRecorder();
        soundAwaitsPreroll_ = false;
    }

    if (newPipeline && pipeline) {
        pipeline->start();
        if (viewDelegate_)
            viewDelegate_->captureSystemRestarted(this);
    }
    VMR_LOG_VERBOSE(Application, "Capture started");

    if (!previewMode_)
        startCheckpoints();

    if (pipeline) {
        pipeline->setDesiredCaptureRate(rate);
        pipelineRate_ = rate;
    }
    setupCamera();
    startPeriodicTimer();

    if (mouse_) {
        mouse_->setEnabled(p->captureMouseEnabled() && !VMRAVFoundationLoader::availableOnThisOS());
        VMR_LOG_INFO(Application, "Reset compositor colours");
        mouse_->setLeftAnimationColor(p->leftClickNSColor());
        mouse_->setRightAnimationColor(p->rightClickNSColor());
    }
    if (keyboard_)
        keyboard_->setEnabled(p->boolFor(QStringLiteral("showKeyboardInRecording")));
    static std::once_flag inputNoticeLogged;
    std::call_once(inputNoticeLogged, [] {
        const QString notice = VMRAVFoundationLoader::inputNoticeOnThisSession();
        if (!notice.isEmpty())
            VMR_LOG_INFO(Application, "%@", notice);
    });
    if (windowOverlay_)
        windowOverlay_->setEnabled(true);
    started_.store(true);
    running_.store(true);
}

void Capture::startCheckpoints()
{
    auto checkpointer = std::make_unique<MediaCheckpointer>();
    checkpointer->setShouldPreroll(true);
    prerollCompleted_.store(false);
    if (std::shared_ptr<MediaCheckpointOperations> first = presets_->checkpointParticipant())
        checkpointer->addMediaForCheckpointing(first);
    if (std::shared_ptr<VMRAudioRecorder> recorder = audioRecorder())
        checkpointer->addMediaForCheckpointing(recorder);
    if (std::shared_ptr<CapturePipelineController> pipeline = this->pipeline())
        checkpointer->addMediaForCheckpointing(pipeline);
    else
        VMR_LOG_ERROR(Application, "Warning - we've not video capture");
    checkpointer->startCheckpointTimer(kCheckpointSeconds, hooks_);
    checkpointer_ = std::move(checkpointer);
}

void Capture::buildFailed(const QString& reason, const QString& stack)
{
    VMR_LOG_ERROR(Application, "Unable to build the capture pipeline: %@", reason);
    setAbortOnly();
    try {
        stop(true);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Failed to stop during exception handling: %@", e.description());
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Failed to stop during exception handling: %@", QString::fromUtf8(e.what()));
    }
    // A build that failed before its movie existed leaves the final name's placeholder (an
    // empty file the caller reserved); a file with content is never the placeholder.
    const QString placeholder = finalMovieName();
    if (!movie() && !placeholder.isEmpty())
        TakePlaceholders::release(placeholder);
    if (keepBuildFailure_) {
        startFailure_ = reason.isEmpty() ? QStringLiteral("The capture could not be started") : reason;
        startFailureStack_ = stack;
        return;
    }
    performOnMainThread([reason, stack] { showErrorMessage(reason, stack); }, true);
}

std::function<void()> Capture::startFailureAlert() const
{
    if (startFailure_.isEmpty())
        return {};
    return [reason = startFailure_, stack = startFailureStack_] { showErrorMessage(reason, stack); };
}

void Capture::showErrorMessage(const QString& reason, const QString& stack)
{
    // A reason that is a sentence of its own keeps its own full stop.
    const QString sentence = reason.endsWith(u'.') || reason.endsWith(u'!') || reason.endsWith(u'?') ? reason : reason + u'.';
    const QString info = stringWithFormat(
        QCoreApplication::translate("Capture", "Glimtra HD was unable to capture because of an error.  The error was %@"), sentence);
    std::unique_ptr<VMRAlert> alert = VMRAlert::alertWithMessageText(
        QCoreApplication::translate("Capture", "Unable to start recording"), QCoreApplication::translate("Capture", "OK"),
        QCoreApplication::translate("Capture", "Support ticket"), QString(), info);
    // Of a kind with the record flow's own failed starts: the newest reason in the last one's place.
    alert->setKind(QStringLiteral("unableToStart"));
    if (alert->runModal() == VMRAlert::kAlertAlternateReturn) {
        const QString subject = stringWithFormat("%@ unable to record", QCoreApplication::applicationName());
        NSWorkspaceVMRAdditions::prepareEmail(subject, stringWithFormat("%@\r\n\r\nException Body:\r\n%@", info, stack));
    }
}

bool Capture::newCaptureSessionRequired(const QSizeF& size, double rate)
{
    std::shared_ptr<CapturePipelineController> pipeline = this->pipeline();
    // One renderer draws every display here, so a change of renderer never asks for a new
    // pipeline. The pipeline's own rate is the effective one (throttled, clamped to the
    // display); the session compares with what it asked for.
    return !pipeline || rate != pipelineRate_ || size != lastOutputSize();
}

void Capture::schedulePipelineRebuildInFuture()
{
    rebuildTimer_->start();
}

void Capture::cancelPipelineRebuild()
{
    if (rebuildTimer_)
        rebuildTimer_->stop();
}

bool Capture::rebuildScheduled() const { return rebuildTimer_ && rebuildTimer_->isActive(); }

void Capture::setupMovie()
{
    if (previewMode_)
        return;
    const QString folder = NSFileManagerNameForTempFile::expandTilde(UserDefaults::standard().stringForKey(QStringLiteral("temporaryStoragePath")));
    NSFileManagerNameForTempFile::ensureDirectoryExists(folder);
    // Made with the file; never the name of a leftover whose frames a resume is still rebuilding.
    const QString temporary =
        NSFileManagerNameForTempFile::nameForTempFile(folder, QFileInfo(finalMovieName()).fileName(), Recording::companionSuffixes());
    // From here on the file is ours: the search for leftovers of an earlier run passes over it.
    LiveTemporaryMovies::add(temporary);
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Creating movie %@ with frame rate %2.3f", temporary, requestedFrameRate_.load());
    std::shared_ptr<VMRMovie> movie;
    try {
        // The name finder reserved the name with an empty file; the movie is made in that file.
        movie = VMRMovie::createNewMovie(temporary, requestedFrameRate_.load());
    } catch (...) {
        QFile::remove(temporary); // the reserved name
        LiveTemporaryMovies::remove(temporary);
        throw;
    }
    if (!movie) {
        QFile::remove(temporary);
        LiveTemporaryMovies::remove(temporary);
        throw VMRException(QStringLiteral("CannotOpenMovie"), stringWithFormat("Unable to create the movie %@", temporary));
    }
    // A take cut off between two checkpoints keeps every sample that reached the file.
    movie->recordSamplesForRecovery();
    {
        std::lock_guard guard(fieldsLock_);
        movie_ = movie;
        temporaryMovieName_ = temporary;
    }
    // An interrupted take is completed at the next start into the file it was named for.
    TakeDestinations::record(temporary, finalMovieName());
    replaceRecordingWithTheFinalName();
}

void Capture::replaceRecordingWithTheFinalName()
{
    if (!recordings_)
        return;
    FetchRequest request;
    request.entityName = QStringLiteral("Recording");
    QList<Recording*> list;
    for (ManagedObject* o : recordings_->fetch(request))
        if (auto* r = dynamic_cast<Recording*>(o))
            list.append(r);
    Recording* old = Recording::recordingWithName(finalMovieName(), list);
    if (!old)
        return;
    VMR_LOG_INFO(Application, "Replacing %@ with a new recording", finalMovieName());
    const QString path = old->filename();
    // The old thumbnails would otherwise be shown for the new movie of the same name.
    if (const auto services = RecordingServices::current(); services->imageCache)
        services->imageCache->binCacheFor(old);
    recordings_->deleteObject(old);
    saveManagedObjectContext();
    if (QFileInfo::exists(path) && !NSFileManagerNameForTempFile::moveFileToTrash(path))
        VMR_LOG_ERROR(Application, "Could not move %@ to the Trash", path);
}

void Capture::saveManagedObjectContext()
{
    if (!recordings_)
        return;
    VMRError error;
    if (!NSManagedObjectContextAdditions::lockedSave(recordings_, &error))
        VMR_LOG_ERROR(Application, "*** Error saving recording, %@", error.description());
}

void Capture::retirePipeline(const std::shared_ptr<CapturePipelineController>& old)
{
    if (!old || old->disposed())
        return;
    // A preview has no compressor to drain; an aborted recording's stages are gone.
    try {
        if (old->stopping())
            old->abort();
        old->dispose();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Unable to let the old capture pipeline go: %@", e.description());
    }
}

// ---------------------------------------------------------------------------------------------
// Accessors

Preset* Capture::preset() { return presets_ ? presets_->currentPreset() : nullptr; }

std::shared_ptr<CapturePipelineController> Capture::pipeline() const
{
    std::lock_guard guard(fieldsLock_);
    return capture_;
}

void Capture::setPipeline(std::shared_ptr<CapturePipelineController> pipeline)
{
    std::lock_guard guard(fieldsLock_);
    capture_ = std::move(pipeline);
}

std::shared_ptr<VMRMovie> Capture::movie() const
{
    std::lock_guard guard(fieldsLock_);
    return movie_;
}

QString Capture::recordingFilename() const
{
    std::shared_ptr<VMRMovie> m = movie();
    return m ? m->pathToMovie() : QString();
}

QString Capture::temporaryMovieName() const
{
    std::lock_guard guard(fieldsLock_);
    return temporaryMovieName_;
}

QString Capture::finalMovieName() const
{
    std::lock_guard guard(fieldsLock_);
    return finalMovieName_;
}

void Capture::setFinalMovieName(const QString& name)
{
    std::lock_guard guard(fieldsLock_);
    finalMovieName_ = name;
}

QSizeF Capture::lastOutputSize() const
{
    std::lock_guard guard(fieldsLock_);
    return lastOutputSize_;
}

bool Capture::paused() const
{
    std::shared_ptr<CapturePipelineController> p = pipeline();
    return p && p->paused();
}

bool Capture::diskStageOn() const
{
    std::shared_ptr<CapturePipelineController> p = pipeline();
    return p && p->diskStageOn();
}

float Capture::load() const { return float(loadFactor()); }

double Capture::loadFactor() const
{
    std::shared_ptr<CapturePipelineController> p = pipeline();
    return p ? double(float(p->loadFactor())) : 0.0;
}

double Capture::desiredCaptureRate() const
{
    std::shared_ptr<CapturePipelineController> p = pipeline();
    return p ? double(p->desiredCaptureRate()) : 0.0;
}

void Capture::setDesiredCaptureRate(double rate)
{
    if (std::shared_ptr<CapturePipelineController> p = pipeline())
        p->setDesiredCaptureRate(rate);
}

void Capture::preventSleepChanged()
{
    if (std::shared_ptr<CapturePipelineController> p = pipeline())
        p->setPreventSleepWhileCompressing(UserDefaults::standard().boolForKey(QStringLiteral("preventSleepWhileCompressing")));
}

float Capture::idealPreviewRate() const
{
    std::shared_ptr<CapturePipelineController> p = pipeline();
    return p ? p->idealPreviewRate() : 0.0f;
}

double Capture::actualCaptureRate() const
{
    std::shared_ptr<CapturePipelineController> p = pipeline();
    return p ? double(p->actualCaptureRate()) : 0.0;
}

QString Capture::recordingTime() const
{
    if (previewMode_)
        return QStringLiteral("00:00:00");
    std::shared_ptr<CapturePipelineController> p = pipeline();
    if (!p)
        return QStringLiteral("00:00:00");
    return formatQTTimeAsHMS(p->recordingTime());
}

QString Capture::formatQTTimeAsHMS(const QTTime& time)
{
    if (time.timeScale == 0)
        return QString();
    const int64_t total = time.timeValue / int64_t(time.timeScale);
    return stringWithFormat("%02d:%02d:%02d", int(total / 3600), int((total / 60) % 60), int(total % 60));
}

double Capture::cameraFPS() const
{
    std::lock_guard guard(fieldsLock_);
    return camera_ ? camera_->fps() : 0.0;
}

bool Capture::showCaptureGuide() const
{
    return UserDefaults::standard().boolForKey(previewMode_ ? QStringLiteral("showCaptureGuideInPreview")
                                                            : QStringLiteral("showCaptureGuideInRecording"));
}

void Capture::defaultsChanged()
{
    if (captureGuide_)
        captureGuide_->setVisible(showCaptureGuide());
}

// ---------------------------------------------------------------------------------------------
// Timer and checkpoints

void Capture::vmrTimerCallback(VMRTimer*)
{
    if (!running_.load())
        return;
    if (!previewMode_ && useRecordingSummaryForName_.load()) {
        const double now = hostSeconds();
        if (lastRecordingSummaryPoll_ == 0)
            lastRecordingSummaryPoll_ = now;
        else if (now - lastRecordingSummaryPoll_ > kSummaryPollSeconds) {
            recordingSummary_->poll();
            lastRecordingSummaryPoll_ = now;
        }
    }
    // A stop holds the lock for its whole length; the tick then leaves the area alone.
    if (stopLock_.try_lock()) {
        stopLock_.unlock();
        calculateCaptureArea();
    }
}

void Capture::startPeriodicTimer()
{
    if (!timer_)
        return;
    timer_->setDelegate(this);
    if (!timer_->running())
        timer_->start();
}

void Capture::stopPeriodicTimer()
{
    if (!timer_)
        return;
    timer_->setDelegate(nullptr);
    if (timer_->running())
        timer_->stop();
}

void Capture::checkpointCompleted(bool mediaChanged)
{
    if (!mediaChanged)
        return;
    // The movie layer needs no per-thread entry: any thread may write the header.
    // A line for every header (a minute apart, or at once after a refused write): what a movie
    // left by a crash holds can be read off the log.
    if (std::shared_ptr<VMRMovie> m = movie())
        if (m->stopEditsAndUpdateStorage(true))
            VMR_LOG_INFO(Application, "Movie %@ was updated", m->pathToMovie());
}

void Capture::prerollingCompleted()
{
    VMR_LOG_INFO(Application, "Media has completed the preroll");
    prerollCompleted_.store(true);
}
