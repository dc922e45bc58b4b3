#pragma once
// A small stand-in for the capture session, enough to record the screen through the real
// pipeline: the application's stages (screen grabber, disk stage, compressor), a movie, and a
// checkpointer whose completed rounds write the movie's header. Used by the recording tests and
// by their child program (which is killed while it records).
//
// Threads: made, started and stopped on the thread whose event loop runs the checkpointer's
// timer (the main thread).

#include "CapturePipelineController.h"
#include "CapturePipelineStages.h"
#include "HostTime.h"
#include "MediaCheckpointer.h"
#include "QuicktimeCompressor.h"
#include "ScreenDisplays.h"
#include "ScreenGrabber.h"
#include "VMRMovie.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace compressortest {

// The capture rectangle (y up, as the pipeline takes it) of the screen's top-left corner.
inline QRectF topLeftArea(double width, double height)
{
    return QRectF(0, ScreenDisplays::mainDisplayBounds().height() - height, width, height);
}

class FixedRect : public CaptureRectProvider {
public:
    explicit FixedRect(const QRectF& r) : rect(r) {}
    QRectF captureRect(CapturePipelineController&) override { return rect; }
    QRectF willCaptureFrom(const IntRect& area) override { return NSRectFromIntRect(area); }
    void textureGrabCompleted() override {}
    QRectF rect;
};

// The application's stages; the compressor made last is kept for the tests' questions.
class RecordingStages : public CapturePipelineStages {
public:
    std::unique_ptr<PipelineCompressor> createCompressor(CapturePipelineController& controller,
                                                         const std::shared_ptr<VMRMovie>& movie,
                                                         bool duplicateMissingFrames) override
    {
        auto c = CapturePipelineStages::createCompressor(controller, movie, duplicateMissingFrames);
        made = static_cast<QuicktimeCompressor*>(c.get());
        return c;
    }
    QuicktimeCompressor* made = nullptr;
};

// Writes the header after each completed round and tells the owner the video time it covers.
class HeaderWriter : public MediaCheckpointerDelegate {
public:
    HeaderWriter(std::shared_ptr<VMRMovie> movie, std::function<void(double)> written)
        : movie_(std::move(movie)), written_(std::move(written))
    {
    }
    void checkpointCompleted(bool) override
    {
        if (!movie_->stopEditsAndUpdateStorage(true))
            return;
        ++rounds;
        if (written_)
            {
            const QTTime d = movie_->videoDuration();
            written_(d.timeScale > 0 ? double(d.timeValue) / double(d.timeScale) : 0.0);
        }
    }
    std::atomic<int> rounds{0};

private:
    std::shared_ptr<VMRMovie> movie_;
    std::function<void(double)> written_;
};

class RecordingSession : public CapturePipelineDelegate {
public:
    // lowCPUMode: the disk stage's mode (0, the default here, disables it, and then every frame is
    // a keyframe; the factory presets have 1, automatic).
    RecordingSession(const QString& path, const QRectF& rect, double fps, std::shared_ptr<SavedSettings> settings,
                     int32_t lowCPUMode = 0)
        : provider_(rect), fps_(fps)
    {
        movie = VMRMovie::createNewMovie(path, fps);
        pipeline = CapturePipelineController::create(rect.size(), true, fps, &provider_, 0, false, lowCPUMode, movie,
                                                     std::move(settings), stages);
        if (pipeline)
            pipeline->setDelegate(this);
    }
    ~RecordingSession() override
    {
        if (pipeline) {
            pipeline->setDelegate(nullptr);
            if (pipeline->running() || pipeline->stopping())
                pipeline->abortButKeepFiles();
            pipeline->dispose();
        }
    }

    // Starts the pipeline and, with an interval, the checkpoints.
    void start(double checkpointInterval, std::function<void(double)> checkpointed = {})
    {
        pipeline->start();
        if (checkpointInterval > 0) {
            headers = std::make_shared<HeaderWriter>(movie, std::move(checkpointed));
            checkpointer.addMediaForCheckpointing(pipeline);
            checkpointer.startCheckpointTimer(checkpointInterval, headers);
        }
    }

    // Runs the event loop for the seconds (or until done answers true). The loop sleeps until an
    // event comes, as the application's does: a recording measured through this session pays for
    // no wake-ups of its own (polling every few milliseconds cost several per cent of a recording
    // of a typical screen). done is asked every few milliseconds.
    static void runFor(double seconds, const std::function<bool()>& done = {})
    {
        if (done && done())
            return;
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        QTimer ask;
        if (done) {
            QObject::connect(&ask, &QTimer::timeout, &loop, [&] {
                if (done())
                    loop.quit();
            });
            ask.start(kAskEvery);
        }
        deadline.start(std::chrono::milliseconds(qint64(seconds * 1000)));
        loop.exec();
    }
    static constexpr std::chrono::milliseconds kAskEvery{5};

    // Records until the movie holds the seconds from its first compressed frame (30 s at most),
    // then stops as stop() does.
    bool recordFor(double seconds)
    {
        start(0);
        runFor(30, [&] {
            const uint64_t first = stages.made->timeOfFirstCompressedFrame();
            return first != 0 && double(vmr_useconds() - first) / VMR_USECONDS_TIMESCALE >= seconds;
        });
        return stop();
    }

    // Stops the capture, waits for the compressor to finish the movie and writes its header.
    bool stop()
    {
        checkpointer.stopCheckpointTimer();
        pipeline->stop();
        runFor(60, [this] { return !pipeline->stopping(); });
        if (pipeline->stopping())
            return false;
        pipeline->dispose();
        movie->closeMovieStorage();
        return true;
    }

    void recordingFailed(CapturePipelineController&, const QString& message) override { failures.push_back(message); }

    FixedRect provider_;
    double fps_;
    RecordingStages stages;
    std::shared_ptr<VMRMovie> movie;
    std::shared_ptr<CapturePipelineController> pipeline;
    MediaCheckpointer checkpointer;
    std::shared_ptr<HeaderWriter> headers;
    std::vector<QString> failures;
};

} // namespace compressortest
