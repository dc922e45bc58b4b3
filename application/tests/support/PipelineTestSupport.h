#pragma once
// Helpers of the capture-pipeline tests: captured log lines of the application, and small
// stages (grabber, disk stage, compressor) that stand in for the real ones and record what the
// pipeline asks of them. The disk stage and the compressor run real threads of their own.

#include "CapturePipelineController.h"
#include "CaptureRectProvider.h"
#include "PipelineStages.h"

#include <gtest/gtest.h>

#include <QList>
#include <QRectF>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include "Threads.h"
#include <vector>

namespace pipelinetest {

// Application lines (all levels, capture and queueing areas) written since the last clear.
QStringList capturedLogLines();
void clearCapturedLogLines();

class FakeRectProvider : public CaptureRectProvider {
public:
    QRectF rect{0, 0, 640, 480};
    std::atomic<int> grabsCompleted{0};
    QRectF captureRect(CapturePipelineController&) override { return rect; }
    QRectF willCaptureFrom(const IntRect& area) override { return NSRectFromIntRect(area); }
    void textureGrabCompleted() override { ++grabsCompleted; }
};

// Every call the pipeline makes, in order, across the three stages.
class CallLog {
public:
    void add(const QString& call);
    QStringList calls() const;
    int count(const QString& call) const;

private:
    mutable std::mutex lock_;
    QStringList calls_;
};

class FakeGrabber : public PipelineGrabber {
public:
    explicit FakeGrabber(CallLog& log) : log_(log) {}
    void start() override;
    bool pause() override;
    void stop() override { log_.add(QStringLiteral("grabber.stop")); }
    void cleanUp() override;
    float elapsedPauseTime() const override { return pausedSeconds.load(); }
    double screenRefreshRate() const override { return 60; }
    void setAlwaysCaptureKeyframe(bool always) override { alwaysKeyframe = always; }
    void askForKeyframe() override { ++keyframeRequests; }
    uint64_t contextCreationTime() const override { return contextTime.load(); }
    void queueTextureForDeletion(uint32_t name) override;
    QRectF maximumTextureSizeRect() const override { return QRectF(0, 0, maxTexture, maxTexture); }
    QSizeF constrainToMaxCaptureSize(const QSizeF& s) const override
    {
        return QSizeF(std::min<double>(s.width(), maxTexture), std::min<double>(s.height(), maxTexture));
    }
    bool canDMA() const override { return false; }
    uint32_t rendererID() const override { return 1; }
    int32_t frame_number() const override { return 0; }
    QRectF captureBounds() const override { return QRectF(0, 0, 1920, 1080); }
    void setCheckForCaptureGuideInUpdates(bool) override {}

    std::vector<uint32_t> queuedTextures() const;

    int maxTexture = 8192;
    QString startFailure; // start raises it when set
    std::atomic<float> pausedSeconds{0};
    std::atomic<bool> alwaysKeyframe{false};
    std::atomic<int> keyframeRequests{0};
    std::atomic<uint64_t> contextTime{0};
    // Held during cleanUp, to show what others see while the grabber is torn down.
    std::function<void()> duringCleanUp;

private:
    CallLog& log_;
    bool paused_ = false;
    mutable std::mutex lock_;
    std::vector<uint32_t> queued_;
};

// Spools nothing: takes every pre-disk frame, gives the pooled frame back and queues a plain
// frame (standing for the proxy) for the compressor, until the pipeline stops running and the
// queue is empty.
class FakeDiskStage : public PipelineDiskStage {
public:
    FakeDiskStage(CapturePipelineController& controller, CallLog& log) : controller_(controller), log_(log) {}
    ~FakeDiskStage() override;
    void start() override;
    bool going() const override { return going_.load(); }
    void blockTillStopped() override;
    int32_t diskMode() const override { return mode_.load(); }
    void setDiskMode(int32_t mode) override;
    void removeDBFiles() override { log_.add(QStringLiteral("disk.removeDBFiles")); }
    void checkpoint() override;
    void storeState(const QString&, const QByteArray&) override {}

    bool failStart = false;
    bool failCheckpoint = false;
    // Frames wait in the pre-disk queue while this is set.
    std::atomic<bool> hold{false};
    std::atomic<int> spooled{0};

private:
    void run();
    CapturePipelineController& controller_;
    CallLog& log_;
    std::atomic<bool> going_{false};
    std::atomic<int32_t> mode_{0};
    NamedThread thread_;
};

// "Encodes" by counting: takes frames while the gate lets it, gives each back to the pool, and
// reports the drain after a stop.
class FakeCompressor : public PipelineCompressor {
public:
    FakeCompressor(CapturePipelineController& controller, CallLog& log) : controller_(controller), log_(log) {}
    ~FakeCompressor() override;
    void start() override;
    void blockTillStopped() override;
    void acceptCheckpointer(MediaCheckpointer* checkpointer) override;
    void releaseCheckpointer() override;
    void checkpointYourMediaPlease() override;
    void checkpoint(bool final) override { log_.add(final ? QStringLiteral("compressor.checkpoint(final)") : QStringLiteral("compressor.checkpoint")); }
    void prerollRequired() override { log_.add(QStringLiteral("compressor.prerollRequired")); }
    void prerollCompleted() override { log_.add(QStringLiteral("compressor.prerollCompleted")); }
    uint64_t ignoreFramesWithTimestampLessThan() const override { return ignoreBefore.load(); }
    void setIgnoreFramesWithTimestampLessThan(uint64_t t) override { ignoreBefore.store(t); }
    int64_t numberOfFramesWritten() const override { return written.load(); }

    // Frames stay queued while this is set.
    std::atomic<bool> hold{false};
    std::atomic<int64_t> written{0};
    std::atomic<uint64_t> ignoreBefore{0};
    MediaCheckpointer* checkpointer = nullptr;

private:
    void run();
    CapturePipelineController& controller_;
    CallLog& log_;
    NamedThread thread_;
};

class FakeStageFactory : public PipelineStageFactory {
public:
    std::unique_ptr<PipelineGrabber> createGrabber(CapturePipelineController& controller) override;
    std::unique_ptr<PipelineDiskStage> createDiskStage(CapturePipelineController& controller) override;
    std::unique_ptr<PipelineCompressor> createCompressor(CapturePipelineController& controller,
                                                         const std::shared_ptr<VMRMovie>& movie,
                                                         bool duplicateMissingFrames) override;

    bool failGrabber = false;
    QString grabberStartFailure; // the grabber made next fails to start with this reason
    int maxTexture = 8192;
    CallLog log;
    // The stages last made (owned by the pipeline: gone once it is disposed of; their last counts
    // are then in the log as "disk.spooled=N" and "compressor.written=N").
    FakeGrabber* grabber = nullptr;
    FakeDiskStage* disk = nullptr;
    FakeCompressor* compressor = nullptr;
    bool duplicateMissingFrames = false;
};

// A test with one pipeline on the stand-in stages; whatever it leaves is aborted and disposed.
class PipelineFixture : public ::testing::Test {
protected:
    void TearDown() override;
    // A recording (into a movie that is never written) or a preview; lowCPUMode: 0 disk stage
    // disabled, 1 automatic, 2 always on.
    void make(bool recording, int lowCPUMode = 0, QSizeF size = QSizeF(320, 240));
    // Aborts and disposes of the pipeline made last.
    void drop();

    FakeRectProvider provider;
    FakeStageFactory stages;
    std::shared_ptr<CapturePipelineController> pipeline;
};

} // namespace pipelinetest
