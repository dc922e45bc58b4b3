// Completing an interrupted recording: a pipeline rebuilt from the state rows of its frame
// database, without grabber, whose compressor appends the frames the movie is missing, rebuilt
// from the disk-stage files.
#include "CapturePipelineController.h"

#include "AbstractFrameIO.h"
#include "DBStateStore.h"
#include "DiskStage.h"
#include "HostTime.h"
#include "KeyedArchiver.h"
#include "Log.h"
#include "PipelineResume.h"
#include "PixelBuffer.h"
#include "ProxyRawFrame.h"
#include "QTMovie+VMR_Additions.h"
#include "QuicktimeCompressor.h"
#include "RawFrame.h"
#include "SavedSettings.h"
#include "VMRException.h"
#include "VMRMovie.h"

#include <cmath>

namespace {

VMRException resumeError(const QString& reason)
{
    return VMRException(QStringLiteral("Resume"), reason);
}

} // namespace

std::shared_ptr<CapturePipelineController> CapturePipelineController::initForResumeWithMovie(std::shared_ptr<VMRMovie> movie,
                                                                                             std::shared_ptr<DBStateStore> db,
                                                                                             const QString& bulkFile,
                                                                                             PipelineStageFactory& stages)
{
    (void)bulkFile;
    if (!movie || !db)
        throw resumeError(QStringLiteral("A resume needs the movie and its frame database"));
    std::shared_ptr<CapturePipelineController> c(new CapturePipelineController(stages));
    try {
        const auto pipelineState = db->retrieveState(kCapturePipelineControllerState);
        if (!pipelineState)
            throw resumeError(stringWithFormat("Cannot retrieve pipeline state from DB file %@", db->dbFilename()));
        const auto compressorState = db->retrieveState(kCompressorState);
        if (!compressorState)
            throw resumeError(stringWithFormat("Cannot retrieve compressor state from DB file %@", db->dbFilename()));
        {
            KeyedUnarchiver coder(*pipelineState, {QStringLiteral("SavedSettings")});
            c->restoreMomento(coder);
        }
        c->movie_ = movie;
        // The stored rate itself: the effective rate would need the grabber's refresh rate.
        const double rate = c->desiredCaptureRate_.load();
        if (!(rate > 0))
            throw resumeError(stringWithFormat("Stored frame rate is wonky, it's %ld!", long(std::isfinite(rate) ? rate : 0)));
        movie->setExpectedFrameRate(float(rate));
        movie->setupTimeScaleFromExpectedFrameRate();
        // The files are the only copy of the frames the movie lacks until the resumed movie is
        // finished; the caller removes them then.
        c->disk_stage_mode_ = 2;
        // The stored frames' size; the grabber's rounding rule would need the graphics card.
        const QSizeF stored = AbstractFrameIO::storedFrameSize(*db);
        if (!stored.isEmpty())
            c->roundedOutputSize_ = stored;
        c->commonInit();
        c->maxCaptureSize_ = c->outputSize_;
        c->disk_ = stages.createDiskStage(*c);
        if (c->videoSettings_)
            c->compressor_ = stages.createCompressor(*c, movie, !c->variableFrameDurations_);
        auto* compressor = dynamic_cast<QuicktimeCompressor*>(c->compressor_.get());
        auto* stage = dynamic_cast<DiskStage*>(c->disk_.get());
        if (!compressor || !stage)
            throw resumeError(QStringLiteral("The stored state has no video settings, or the stages cannot resume a recording"));
        // A recording whose first frames could not be stored may lack the size rows: its frames
        // were made at the size the pipeline makes them.
        if (stored.isEmpty())
            stage->setFrameSizeIfUnstored(c->roundedOutputSize_);
        KeyedUnarchiver coder(*compressorState);
        compressor->restoreMomento(coder);
        c->resumeMovieLastFrame_ = PipelineResume::keepWholeShownFrames(*movie);
        compressor->useExistingMovie(movie);
    } catch (...) {
        // Nothing was started: the stages go with their files kept.
        if (c->disk_)
            c->disk_->setDiskMode(2);
        c->disk_.reset();
        c->compressor_.reset();
        c->disposed_.store(true);
        throw;
    }
    return c;
}

uint64_t CapturePipelineController::timeOfFirstCompressedFrame() const
{
    const auto* compressor = dynamic_cast<const QuicktimeCompressor*>(compressor_.get());
    return compressor ? compressor->timeOfFirstCompressedFrame() : 0;
}

void CapturePipelineController::reconstructFramesFromDB(const QString& bulkFile, const std::shared_ptr<DBStateStore>& db)
{
    auto* stage = dynamic_cast<DiskStage*>(disk_.get());
    const auto m = movie();
    if (!stage || !m || !db)
        throw resumeError(QStringLiteral("This pipeline has no disk stage, movie or frame database to resume from"));
    int32_t first = 0, last = 0;
    // A state stored before the compressor took its first frame (with the disk stage always on,
    // the compressor begins at the stop) has no start time; the take's picture then began with
    // the first frame the stage stored. Without it every stored frame would look missing from a
    // movie that an interrupted completion had already begun, and be added a second time.
    if (timeOfFirstCompressedFrame() == 0)
        if (auto* qc = dynamic_cast<QuicktimeCompressor*>(compressor_.get()))
            qc->assumeFirstCompressedFrameAt(db->firstVideoFrameTime());
    const auto frames = PipelineResume::reconstructFramesFromDB(
        bulkFile, db, *stage, *m, timeOfFirstCompressedFrame(), [this](int32_t n) { reconstructionProgress(n); }, &first, &last,
        resumeMovieLastFrame_);
    firstResumeFrame_.store(first);
    lastResumeFrame_.store(last);
    for (const auto& frame : frames)
        pushFrameOntoPreCompressQueue(frame);
}

void CapturePipelineController::resumeCompression()
{
    if (diskStageDisabled())
        return;
    started_.store(true);
    if (compressor_)
        compressor_->start();
}

std::vector<std::shared_ptr<ProxyRawFrame>> CapturePipelineController::constructSomeFramesFromMovie(uint64_t firstTimeStamp)
{
    std::vector<std::shared_ptr<ProxyRawFrame>> frames;
    const auto m = movie();
    if (!m)
        return frames;
    const int64_t last = m->lastVideoFrameTime();
    const long scale = m->timeScale();
    float rate = m->frameRate();
    if (!(rate > 0))
        rate = m->expectedFrameRate();
    const int64_t step = rate > 0 ? int64_t(float(scale) / rate) : 0;
    if (last < 0 || scale <= 0 || step <= 0) {
        // No video, or no rate to step by: nothing to read.
        VMR_LOG_ERROR(Application, "Cannot read frames from the movie %@: no video frames or no frame rate", m->pathToMovie());
        return frames;
    }
    if (VMR_USECONDS_TIMESCALE == 0)
        (void)vmr_useconds();
    const uint64_t tickStep = uint64_t(VMR_USECONDS_TIMESCALE / rate);
    const uint32_t type = RawFrame::pixelTypeForColorspaceIsYuv(useYuvPipeline_);
    uint64_t stamp = firstTimeStamp;
    for (int64_t t = std::max<int64_t>(0, last - 2 * int64_t(scale)); t < last; t += step, stamp += tickStep) {
        VMR_LOG_AREA_INFO(Application, kLoggingResume, "Reading frame from movie for time %ld", long(t));
        try {
            frames.push_back(ProxyRawFrame::initWithBuffer(m->cvBufferImageForTime(QTTime{t, scale, 0}, type), stamp));
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Error reading frame at time %ld, %@", long(t), e.description());
        }
    }
    return frames;
}
