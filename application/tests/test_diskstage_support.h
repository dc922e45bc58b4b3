#pragma once
// Frames with known pictures for the disk-stage tests, the comparison of rebuilt pictures, and a
// seeded mutation of files for the damaged-input loops.

#include "DiskStageCallbacks.h"
#include "PixelBuffer.h"
#include "ProxyRawFrame.h"
#include "RawFrame.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include "VMRException.h"
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <memory>
#include <random>
#include <set>

namespace diskstagetest {

// A frame with its own buffer, like a grabbed one: every byte from fill(x byte, row from bottom).
template <typename Fill>
std::shared_ptr<RawFrame> makeFrame(int width, int height, bool yuv, int32_t frameNo, int64_t stamp, bool keyframe, Fill fill)
{
    auto buffer = PixelBuffer::create(width, height, RawFrame::pixelTypeForColorspaceIsYuv(yuv));
    {
        PixelBufferLock lock(*buffer);
        for (int row = 0; row < height; ++row) {
            uint8_t* line = lock.data() + (height - 1 - row) * buffer->bytesPerRow();
            for (int x = 0; x < width * (yuv ? 2 : 4); ++x)
                line[x] = fill(x, row);
        }
    }
    auto frame = ProxyRawFrame::initWithBuffer(buffer, uint64_t(stamp));
    frame->setFrame_no(frameNo);
    frame->setKeyframe(keyframe);
    return frame;
}

// The bytes of a picture without row padding, rows top-down.
inline QByteArray pictureBytes(RawFrame& frame)
{
    const auto& b = frame.buffer();
    QByteArray out;
    if (!b)
        return out;
    const int rowBytes = b->width() * (frame.yuv() ? 2 : 4);
    for (int y = 0; y < b->height(); ++y)
        out.append(reinterpret_cast<const char*>(frame.rawDataPtr()) + y * b->bytesPerRow(), rowBytes);
    return out;
}

// Seeded damage: flips bits, overwrites bytes or cuts the file short.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}
    uint32_t next(uint32_t bound) { return bound ? uint32_t(rng_() % bound) : 0; }
    void damage(QByteArray& bytes)
    {
        if (bytes.isEmpty())
            return;
        switch (next(3)) {
        case 0:
            for (uint32_t i = 0, n = 1 + next(8); i < n; ++i)
                bytes[int(next(uint32_t(bytes.size())))] ^= char(1u << next(8));
            break;
        case 1:
            for (uint32_t i = 0, n = 1 + next(16); i < n; ++i)
                bytes[int(next(uint32_t(bytes.size())))] = char(next(256));
            break;
        default:
            bytes.truncate(int(next(uint32_t(bytes.size()))));
        }
    }
    std::mt19937& engine() { return rng_; }

private:
    std::mt19937 rng_;
};

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// What the sqlite3 program prints for a command on a database.
inline QString sqlite3Cli(const QString& db, const QString& command)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {db, command});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The stored frames a resume can rebuild from a disk stage: up to the first one whose block did
// not reach the bulk file.
inline int framesWithTheirBlocks(const QString& db, const QString& bulk)
{
    const QString size = QString::number(QFile(bulk).size());
    const QString cut = sqlite3Cli(db, QStringLiteral("select min(frame_no) from dirty_rects where bitmap_loc + compressed_bitmap_len > %1;").arg(size));
    return cut.isEmpty() ? sqlite3Cli(db, QStringLiteral("select count(*) from frames;")).toInt() : cut.toInt() - 1;
}

// "name: reason" of the exception the call raises, or nothing.
inline QString exceptionReason(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VMRException& e) {
        return e.name() + QStringLiteral(": ") + e.reason();
    }
    return {};
}

// The pipeline side of a disk stage: a pre-disk queue the test fills, and what the stage hands
// back (frames to the pool, proxies to the compressor).
class FakePipeline : public DiskStageCallbacks {
public:
    explicit FakePipeline(QString movie) : movie_(std::move(movie)) {}
    int32_t diskMode() const override { return mode; }
    bool running() override { return running_.load(); }
    uint32_t preDiskStageFrames() const override
    {
        std::lock_guard g(lock_);
        return uint32_t(preDisk_.size());
    }
    uint32_t maxDiskStageFrames() const override { return 30; }
    void returnFrameToIdlePile(const std::shared_ptr<RawFrame>& frame) override
    {
        ++returned;
        if (onReturn)
            onReturn(*frame);
    }
    void pushFrameOntoPreCompressQueue(const std::shared_ptr<RawFrame>& frame) override
    {
        std::lock_guard g(lock_);
        ++queued;
        if (added_.count(frame))
            passedOnUnstored.push_back(frame->frame_no());
        else if (keepProxies)
            preCompress.push_back(std::static_pointer_cast<ProxyRawFrame>(frame));
    }
    std::shared_ptr<RawFrame> getFrameForDiskStage() override
    {
        std::lock_guard g(lock_);
        if (preDisk_.empty())
            return nullptr;
        auto f = preDisk_.front();
        preDisk_.pop_front();
        return f;
    }
    QString filename() const override { return movie_; }
    void askForKeyframe() override { ++keyframesAsked; }

    void add(std::shared_ptr<RawFrame> f)
    {
        std::lock_guard g(lock_);
        added_.insert(f);
        preDisk_.push_back(std::move(f));
    }
    void waitUntilTaken()
    {
        while (preDiskStageFrames() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void stop() { running_ = false; }
    std::vector<std::shared_ptr<ProxyRawFrame>> proxies()
    {
        std::lock_guard g(lock_);
        return preCompress;
    }

    int32_t mode = 0;
    // Off: nobody takes the proxies (a compressor that fell behind); only their count is kept.
    bool keepProxies = true;
    std::function<void(RawFrame&)> onReturn;
    // Frames the stage could not store, handed to the compressor as they were captured.
    std::vector<int32_t> passedOnUnstored;
    std::atomic<int> queued{0};
    std::atomic<int> returned{0};
    std::atomic<int> keyframesAsked{0};

private:
    QString movie_;
    std::atomic<bool> running_{true};
    mutable std::mutex lock_;
    std::deque<std::shared_ptr<RawFrame>> preDisk_;
    std::set<std::shared_ptr<RawFrame>> added_; // the frames given to the stage (kept: their addresses stay theirs)
    std::vector<std::shared_ptr<ProxyRawFrame>> preCompress;
};

} // namespace diskstagetest
