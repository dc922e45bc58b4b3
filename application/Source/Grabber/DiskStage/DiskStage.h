#pragma once
// The optional stage between the grabber and the compressor: its thread wakes every 100 ms,
// writes every waiting frame's description and changed rectangles to the bulk file and the frame
// database, queues a proxy frame for the compressor and gives the grabbed frame back to the pool
// at once. It also sets up the reading side of a resume, takes part in checkpoints and removes
// or keeps its files when the pipeline is done.
//
// A frame that cannot be stored costs that frame only; the stage then asks for a keyframe and
// stores no delta until one is stored, so no proxy is ever built on a base the compressor lacks.
//
// Threads: the write-convert thread ("Disk stage") runs from start() until the controller stops
// running and makes the stage's files before it takes a frame; checkpoint() comes from the
// checkpoint thread, removal and destruction from the controller's. The stage lock is held while
// the files are made, while a frame is stored and its proxy queued, and by checkpoint(); lock
// order: stage lock, store lock, controller's queue lock. The destructor joins the thread.

#include "DBStateStore.h"
#include "PipelineStages.h"

#include <QSizeF>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class BulkFile;
class DiskStageCallbacks;
class FrameReader;
class FrameWriter;
class ProxyRawFrame;
class RebuildBuffers;

class DiskStage : public PipelineDiskStage {
public:
    explicit DiskStage(DiskStageCallbacks& controller);
    ~DiskStage() override;
    DiskStage(const DiskStage&) = delete;
    DiskStage& operator=(const DiskStage&) = delete;

    // Recording: starts the thread, which makes both files before it takes the first frame (when
    // they cannot be made, it passes every frame on to the compressor as captured). Returns
    // without waiting for the disk. Raises "DiskStage" when called twice.
    void start() override;
    // Resume: the bulk file for reading and a frame reader on the opened store. Raises
    // "DiskStage" when called twice or when the bulk file does not exist.
    void useDBStateStore(std::shared_ptr<DBStateStore> store);
    // The frames' size for a resume whose store lacks its frame-size rows.
    void setFrameSizeIfUnstored(QSizeF size) { frameSizeIfUnstored_ = size; }
    std::vector<std::shared_ptr<ProxyRawFrame>> reconstructProxyFrames(uint64_t fromTime, const DBStateStore::ProgressCallback& progress,
                                                                       StoredFrameMovie* movie);
    void storeState(const QString& name, const QByteArray& data) override;
    void checkpoint() override;
    void blockTillStopped() override;
    void removeDBFiles() override;
    bool going() const override { return going_.load(); }
    int32_t diskMode() const override { return mode_.load(); }
    void setDiskMode(int32_t mode) override { mode_ = mode; }

    const QString& bulkFilename() const { return fname_; }
    // Frames that could not be stored so far.
    int failedFrames() const { return failedFrames_.load(); }
    int storedFrames() const override { return storedFrames_.load(); }
    // Free bytes under which the volume of the files counts as full when a frame fails.
    static constexpr qint64 kRoomForAFrame = 4 << 20;
    static void logFewBytes(const uint8_t* bytes);

private:
    void commonSetUp();
    // On the stage's thread: the bulk file and the frame database for writing.
    void makeFiles();
    void writeLoop();
    // True when the frame is on disk and its proxy went on to the compressor; a frame that could
    // not be stored goes on as it is (false), so the recording keeps it.
    bool storeOne(const std::shared_ptr<RawFrame>& frame);
    // After a failed frame: a volume that is full is told to the controller, once.
    void tellWhenTheVolumeIsFull();

    DiskStageCallbacks& controller_;
    std::atomic<int32_t> mode_{0};
    std::atomic<bool> going_{false};
    QString fname_;
    QSizeF frameSizeIfUnstored_;
    std::shared_ptr<BulkFile> bulk_write_;
    std::shared_ptr<BulkFile> bulk_read_;
    std::unique_ptr<FrameWriter> writer_;
    std::unique_ptr<FrameReader> reader_;
    std::shared_ptr<ProxyRawFrame> previous_;
    // The buffers of the proxies' rebuilds go round through these (the stage's, released with it).
    std::shared_ptr<RebuildBuffers> spares_;
    bool needKeyframe_ = false;
    bool started_ = false;
    std::atomic<int> failedFrames_{0};
    std::atomic<int> storedFrames_{0};
    bool toldCannotStore_ = false;
    std::recursive_mutex lock_;
    std::thread thread_;
};
