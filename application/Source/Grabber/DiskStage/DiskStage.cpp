#include "DiskStage.h"

#include "BulkFile.h"
#include "DiskStageCallbacks.h"
#include "FrameReader.h"
#include "FrameWriter.h"
#include "Log.h"
#include "ProxyRawFrame.h"
#include "RawFrame.h"
#include "Threads.h"
#include "VMRException.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <chrono>

DiskStage::DiskStage(DiskStageCallbacks& controller) : controller_(controller), spares_(std::make_shared<RebuildBuffers>()) {}

DiskStage::~DiskStage()
{
    // The thread ends once the controller stops running; it is joined, never left behind.
    if (thread_.joinable()) {
        if (going_.load())
            VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Waiting for file writer to stop...");
        thread_.join();
    }
    if (mode_.load() == 0 && !fname_.isEmpty())
        removeDBFiles();
    previous_.reset();
    if (bulk_write_)
        bulk_write_->close();
    bulk_write_.reset();
    bulk_read_.reset();
    writer_.reset();
    reader_.reset();
}

void DiskStage::commonSetUp()
{
    mode_ = controller_.diskMode();
    going_ = true;
    fname_ = stringWithFormat("%@-bulk", controller_.filename());
    writer_.reset();
    reader_.reset();
    // Backups: Linux desktops have no per-item backup exclusion; the file lives in the temporary
    // recording folder, which backup tools are usually told to skip.
}

void DiskStage::start()
{
    std::lock_guard guard(lock_);
    if (started_)
        throw VMRException(QStringLiteral("DiskStage"), QStringLiteral("File writer already instantiated - cannot set it up twice"));
    started_ = true;
    commonSetUp();
    needKeyframe_ = false;
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Starting disk stage collect+write+convert loop");
    // The files are made by the stage's own thread: start() comes from the capture thread, which
    // must not wait for the disk (creating the bulk file and the database takes tens of
    // milliseconds, far more on a busy disk). Frames wait in the pre-disk queue meanwhile.
    thread_ = std::thread([this] {
        setCurrentThreadName(QStringLiteral("Disk stage"));
        makeFiles();
        writeLoop();
    });
}

void DiskStage::makeFiles()
{
    std::lock_guard guard(lock_);
    try {
        QFile::remove(fname_);
        {
            QFile create(fname_);
            if (!create.open(QIODevice::WriteOnly))
                throw VMRException(QStringLiteral("DiskStage"),
                                   stringWithFormat("Cannot create bulk file %@: %@", fname_, create.errorString()));
        }
        bulk_write_ = std::make_shared<BulkFile>(fname_, BulkFile::ForAppending);
        bulk_read_ = std::make_shared<BulkFile>(fname_, BulkFile::ForReading);
        writer_ = std::make_unique<FrameWriter>(controller_.filename(), bulk_write_, true);
    } catch (const std::exception& e) {
        const auto* v = dynamic_cast<const VMRException*>(&e);
        VMR_LOG_ERROR(Application, "Cannot start the disk stage, every frame goes on to the compressor as captured: %@",
                      v ? v->description() : QString::fromUtf8(e.what()));
        writer_.reset();
        bulk_write_.reset();
        bulk_read_.reset();
    }
}

void DiskStage::writeLoop()
{
    auto takeEveryWaitingFrame = [this] {
        try {
            while (auto frame = controller_.getFrameForDiskStage()) {
                if (storeOne(frame))
                    controller_.returnFrameToIdlePile(frame);
            }
        } catch (const std::exception& e) {
            const auto* v = dynamic_cast<const VMRException*>(&e);
            VMR_LOG_ERROR(Application, "Error writing data to disk stage, %@", v ? v->description() : QString::fromUtf8(e.what()));
        }
    };
    try {
        while (controller_.running()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100000));
            takeEveryWaitingFrame();
        }
        // The frames queued for the stage are the take's, also when the take stopped before this
        // thread took any (its files were made on a disk that stalled): the compressor's drain
        // waits for every one of them.
        takeEveryWaitingFrame();
    } catch (const std::exception& e) {
        const auto* v = dynamic_cast<const VMRException*>(&e);
        VMR_LOG_ERROR(Application, "[IntermediateCompressor writeLoop] threw exception: %@",
                      v ? v->description() : QString::fromUtf8(e.what()));
    }
    // The take has stopped: what the stage took is made durable now rather than at the next
    // occasional commit, seconds away. Until the compressor has drained, these files are the only
    // copy of those frames, and a crash meanwhile must not cost the take its end.
    try {
        checkpoint();
    } catch (const std::exception& e) {
        const auto* v = dynamic_cast<const VMRException*>(&e);
        VMR_LOG_ERROR(Application, "Could not commit the disk stage at its end: %@", v ? v->description() : QString::fromUtf8(e.what()));
    }
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Disk stage collect+write+convert loop ended");
    going_ = false;
}

bool DiskStage::storeOne(const std::shared_ptr<RawFrame>& frame)
{
    std::lock_guard guard(lock_);
    if (!writer_) {
        // The files could not be made: the compressor takes the frame as it was captured.
        controller_.pushFrameOntoPreCompressQueue(frame);
        return false;
    }
    const uint64_t end = bulk_write_->size();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingDatabase, "Disk stage collected frame contents=%d with %d dirty rects, writing to location %qi",
                         frame->frame_no(), int(frame->dirtyRects().size()), (long long)end);
    if (needKeyframe_ && !frame->keyframe()) {
        // Its base was never stored; the grabber has been asked for a keyframe.
        ++failedFrames_;
        VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Frame %d is not stored: waiting for a keyframe after a failed write",
                          frame->frame_no());
        controller_.pushFrameOntoPreCompressQueue(frame);
        return false;
    }
    try {
        auto lengths = writer_->storeFrame(*frame, true);
        auto proxy = ProxyRawFrame::initWithGLCapturedFrame(*frame, previous_, bulk_read_, int64_t(end), std::move(lengths), spares_);
        controller_.pushFrameOntoPreCompressQueue(proxy);
        previous_ = std::move(proxy);
        needKeyframe_ = false;
        ++storedFrames_;
        return true;
    } catch (const std::exception& e) {
        const auto* v = dynamic_cast<const VMRException*>(&e);
        VMR_LOG_ERROR(Application, "Error writing frame to store: %@", v ? v->description() : QString::fromUtf8(e.what()));
        ++failedFrames_;
        needKeyframe_ = true;
        controller_.askForKeyframe();
        tellWhenTheVolumeIsFull();
    }
    // Not on disk, but still in the recording: the compressor takes the captured frame itself.
    controller_.pushFrameOntoPreCompressQueue(frame);
    return false;
}

void DiskStage::tellWhenTheVolumeIsFull()
{
    if (toldCannotStore_)
        return;
    // The write's own error may come from SQLite or from the bulk file, worded either way; what
    // the volume has left says whether any later frame can be stored.
    const QString folder = QFileInfo(fname_).absolutePath();
    const QStorageInfo volume(folder);
    if (!volume.isValid() || volume.bytesAvailable() >= kRoomForAFrame)
        return;
    toldCannotStore_ = true;
    VMR_LOG_ERROR(Application, "The disk stage's volume is full (%lld bytes free in %@): no more frames can be stored",
                  (long long)volume.bytesAvailable(), folder);
    controller_.diskStageCannotStore(folder);
}

void DiskStage::useDBStateStore(std::shared_ptr<DBStateStore> store)
{
    std::lock_guard guard(lock_);
    if (reader_)
        throw VMRException(QStringLiteral("DiskStage"), QStringLiteral("File reader already instantiated - cannot set it up twice"));
    commonSetUp();
    going_ = false;
    if (!QFile::exists(fname_))
        throw VMRException(QStringLiteral("DiskStage"), stringWithFormat("Cannot resurrect because bulk file %@ does not exist", fname_));
    bulk_read_ = std::make_shared<BulkFile>(fname_, BulkFile::ForReading);
    reader_ = std::make_unique<FrameReader>(std::move(store), bulk_read_, frameSizeIfUnstored_);
}

std::vector<std::shared_ptr<ProxyRawFrame>> DiskStage::reconstructProxyFrames(uint64_t fromTime, const DBStateStore::ProgressCallback& progress,
                                                                              StoredFrameMovie* movie)
{
    going_ = false;
    if (!reader_)
        return {};
    return reader_->retrieveProxyFramesFrom(fromTime, progress, movie);
}

void DiskStage::storeState(const QString& name, const QByteArray& data)
{
    std::lock_guard guard(lock_);
    if (writer_ && writer_->db())
        writer_->db()->storeState(name, data);
}

void DiskStage::checkpoint()
{
    std::lock_guard guard(lock_);
    if (!writer_)
        return;
    writer_->checkpoint();
    if (writer_->db())
        writer_->db()->makeCommitsDurable();
    bulk_write_->synchronize();
}

void DiskStage::blockTillStopped()
{
    while (going_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (thread_.joinable())
        thread_.join();
}

void DiskStage::removeDBFiles()
{
    if (fname_.isEmpty())
        return;
    if (QFile::exists(fname_)) {
        QFile file(fname_);
        if (!file.remove())
            VMR_LOG_ERROR(Application, "Error removing %@, %@", fname_, file.errorString());
    }
    if (writer_)
        writer_->removeTempFiles();
    if (reader_)
        reader_->removeTempFiles();
}

void DiskStage::logFewBytes(const uint8_t* bytes)
{
    if (applicationLogLevel <= 6)
        return;
    QString line = QStringLiteral("...[ ");
    for (int i = 0; i < 16; ++i)
        line += stringWithFormat("%3d ", int(bytes[i]));
    line += QStringLiteral("]");
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "%@", line);
}
