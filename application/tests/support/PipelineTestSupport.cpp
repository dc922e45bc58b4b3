#include "support/PipelineTestSupport.h"

#include "CapturedLogLines.h"
#include "LoggingGlobals.h"
#include "RawFrame.h"
#include "SavedSettings.h"
#include "VMRMovie.h"
#include "VMRException.h"

#include <chrono>

namespace pipelinetest {

namespace {

// The capture is installed and the log levels are raised on the first call, once per process.
// Lines written before that are not caught, so a test clears the log before the action it
// examines.
std::shared_ptr<testsupport::CapturedLogLines> captured()
{
    static const auto output = [] {
        auto o = testsupport::CapturedLogLines::install();
        vmr_loggingEnabled = true;
        applicationLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;
        additionalApplicationLogLevel |= kLoggingCapture | kLoggingQueueing | kLoggingResume;
        return o;
    }();
    return output;
}

void pause1ms()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

QStringList capturedLogLines()
{
    return captured()->take();
}

void clearCapturedLogLines()
{
    captured()->clear();
}

void CallLog::add(const QString& call)
{
    std::lock_guard guard(lock_);
    calls_.append(call);
}

// Returns a copy, so the list can be walked while the stages go on logging.
QStringList CallLog::calls() const
{
    std::lock_guard guard(lock_);
    return calls_;
}

int CallLog::count(const QString& call) const
{
    std::lock_guard guard(lock_);
    return int(calls_.count(call));
}

// --- grabber ---

bool FakeGrabber::pause()
{
    // A toggle: the first call pauses and returns true, the second resumes and returns false.
    paused_ = !paused_;
    log_.add(QStringLiteral("grabber.pause"));
    return paused_;
}

void FakeGrabber::cleanUp()
{
    // Logged before the hook runs, so code in duringCleanUp already finds this call in the log.
    log_.add(QStringLiteral("grabber.cleanUp"));
    if (duringCleanUp)
        duringCleanUp();
}

void FakeGrabber::queueTextureForDeletion(uint32_t name)
{
    std::lock_guard guard(lock_);
    queued_.push_back(name);
}

std::vector<uint32_t> FakeGrabber::queuedTextures() const
{
    std::lock_guard guard(lock_);
    return queued_;
}

// --- disk stage ---

FakeDiskStage::~FakeDiskStage()
{
    // The thread uses this object's members, so it is joined before they go; after that the count
    // in the log line is final.
    blockTillStopped();
    log_.add(QStringLiteral("disk.spooled=%1").arg(spooled.load()));
}

void FakeDiskStage::start()
{
    log_.add(QStringLiteral("disk.start"));
    if (failStart)
        throw VMRException(QStringLiteral("DiskStage"), QStringLiteral("cannot open the bulk file"));
    // Set before the thread exists: set afterwards, it could overwrite the false that a quickly
    // finished run() stores, and going() would stay true.
    going_.store(true);
    thread_ = NamedThread(QStringLiteral("Disk stage"), [this] { run(); });
}

void FakeDiskStage::run()
{
    for (;;) {
        std::shared_ptr<RawFrame> frame = hold.load() ? nullptr : controller_.getFrameForDiskStage();
        if (frame) {
            // The proxy takes what it needs before the pooled frame goes back, since the pool may
            // hand that frame out again at once.
            auto proxy = std::make_shared<RawFrame>(QSizeF(), frame->yuv(), frame->uid());
            proxy->setFrame_no(frame->frame_no());
            controller_.returnFrameToIdlePile(frame);
            controller_.pushFrameOntoPreCompressQueue(proxy);
            ++spooled;
            continue;
        }
        // A stopped pipeline is not enough: frames still queued are passed on first. With hold set
        // they stay queued, so the loop goes on until hold is cleared or the queue is emptied in
        // another way.
        if (!controller_.running() && controller_.preDiskStageFrames() == 0)
            break;
        pause1ms();
    }
    going_.store(false);
}

void FakeDiskStage::blockTillStopped()
{
    // There is nothing to join when start() was not called or threw, and a second call finds the
    // thread already joined, so "disk.stopped" is logged once per started thread.
    if (thread_.joinable()) {
        thread_.join();
        log_.add(QStringLiteral("disk.stopped"));
    }
}

void FakeDiskStage::setDiskMode(int32_t mode)
{
    mode_.store(mode);
    log_.add(QStringLiteral("disk.setDiskMode(%1)").arg(mode));
}

void FakeDiskStage::checkpoint()
{
    log_.add(QStringLiteral("disk.checkpoint"));
    if (failCheckpoint)
        throw VMRException(QStringLiteral("DBStore"), QStringLiteral("database is locked"));
}

// --- compressor ---

FakeCompressor::~FakeCompressor()
{
    blockTillStopped();
    log_.add(QStringLiteral("compressor.written=%1").arg(written.load()));
}

void FakeCompressor::start()
{
    log_.add(QStringLiteral("compressor.start"));
    thread_ = NamedThread(QStringLiteral("Compressor"), [this] { run(); });
}

void FakeCompressor::run()
{
    // The compressor's own rule: it ends when the pipeline is stopping, has no more frames for
    // it and does not hold it.
    for (;;) {
        std::shared_ptr<RawFrame> frame = hold.load() ? nullptr : controller_.getFrameForCompressor();
        if (frame) {
            ++written;
            controller_.returnFrameToIdlePile(frame);
            continue;
        }
        // A frame may arrive between the fetch above and this check; isFrameForCompressor() then
        // sends the loop round again instead of letting it report the drain too early.
        if (controller_.stopping() && !controller_.isFrameForCompressor() &&
            !controller_.compressorIsPaused()) {
            controller_.finalCompressorHasCompleted();
            break;
        }
        if (!controller_.running() && !controller_.stopping())
            break; // aborted, or stopped without a drain
        pause1ms();
    }
}

void FakeCompressor::blockTillStopped()
{
    if (thread_.joinable()) {
        thread_.join();
        log_.add(QStringLiteral("compressor.stopped"));
    }
}

void FakeCompressor::acceptCheckpointer(MediaCheckpointer* c)
{
    checkpointer = c;
    log_.add(QStringLiteral("compressor.acceptCheckpointer"));
}

void FakeCompressor::releaseCheckpointer()
{
    checkpointer = nullptr;
    log_.add(QStringLiteral("compressor.releaseCheckpointer"));
}

void FakeCompressor::checkpointYourMediaPlease()
{
    // The report is given within this call, on the caller's thread; with no checkpointer accepted
    // the request is just logged.
    log_.add(QStringLiteral("compressor.checkpointYourMediaPlease"));
    // The video writer's own report of the round.
    if (checkpointer)
        checkpointer->mediaFinishedCheckpointing(&controller_, true);
}

void FakeGrabber::start()
{
    log_.add(QStringLiteral("grabber.start"));
    if (!startFailure.isEmpty())
        throw VMRException(QStringLiteral("ScreenGrabber"), startFailure);
}

// --- factory ---

std::unique_ptr<PipelineGrabber> FakeStageFactory::createGrabber(CapturePipelineController&)
{
    if (failGrabber)
        return nullptr;
    auto g = std::make_unique<FakeGrabber>(log);
    // Copied when the grabber is made: changing the factory's values later affects the next
    // grabber, not this one.
    g->maxTexture = maxTexture;
    g->startFailure = grabberStartFailure;
    grabber = g.get();
    return g;
}

std::unique_ptr<PipelineDiskStage> FakeStageFactory::createDiskStage(CapturePipelineController& controller)
{
    auto d = std::make_unique<FakeDiskStage>(controller, log);
    disk = d.get();
    return d;
}

std::unique_ptr<PipelineCompressor> FakeStageFactory::createCompressor(CapturePipelineController& controller,
                                                                       const std::shared_ptr<VMRMovie>&, bool duplicate)
{
    duplicateMissingFrames = duplicate;
    auto c = std::make_unique<FakeCompressor>(controller, log);
    compressor = c.get();
    return c;
}

// --- fixture ---

void PipelineFixture::TearDown()
{
    drop();
}

void PipelineFixture::make(bool recording, int lowCPUMode, QSizeF size)
{
    // The provider and the stage factory serve each pipeline of a test in turn, so the earlier
    // pipeline goes before the next one uses them.
    drop();
    std::shared_ptr<VMRMovie> movie;
    std::shared_ptr<SavedSettings> settings;
    if (recording) {
        movie = std::make_shared<VMRMovie>(QStringLiteral("/tmp/pipeline-test.mov"));
        settings = SavedSettings::create();
    }
    pipeline = CapturePipelineController::create(size, false, 30.0, &provider, 0, false, lowCPUMode, movie, settings,
                                                 stages);
    // A fatal assertion leaves just this function; the test body that called make() goes on with a
    // null pipeline unless it checks.
    ASSERT_TRUE(pipeline);
}

void PipelineFixture::drop()
{
    if (!pipeline)
        return;
    // TearDown runs after the test body's locals are gone, perhaps the delegate among them, so it
    // is detached before abort() can report anything.
    pipeline->setDelegate(nullptr);
    pipeline->abort();
    pipeline->dispose();
    pipeline.reset();
}

} // namespace pipelinetest
