/*
 * Draws numbered frames in memory and supplies pipeline stages whose grabber captures nothing. A
 * feeding thread calls countedFrame and hands each result to the pipeline itself, so starting or
 * stopping the grabber has no effect on the flow of frames. Numbers must rise by one, because a
 * delta's dirty rectangles are computed against frame n - 1.
 */
#pragma once
// The capture side of the recorder programs: the counted picture of frame n as a grabbed frame,
// and pipeline stages whose frames come from a feeding thread instead of a screen.
#include "CapturePipelineStages.h"
#include "DiskStagePattern.h"
#include "PixelBuffer.h"
#include "ProxyRawFrame.h"
#include "RawFrame.h"

#include <memory>

namespace feedpipeline {

using namespace diskstagepattern;

inline std::shared_ptr<RawFrame> countedFrame(int n, uint64_t timeStamp)
{
    auto buffer = PixelBuffer::create(counted::kWidth, counted::kHeight, RawFrame::pixelTypeForColorspaceIsYuv(false));
    {
        PixelBufferLock lock(*buffer);
        for (int row = 0; row < counted::kHeight; ++row) {
            // Step by bytesPerRow, since a buffer row may be longer than its pixels.
            uint8_t* line = lock.data() + row * buffer->bytesPerRow();
            for (int x = 0; x < counted::kWidth; ++x) {
                // For n = 5 (binary 101), columns 0 and 2 are white: x 0 to 19 and 40 to 59.
                const uint8_t v = counted::grey(n, x);
                line[4 * x] = 0xFF;
                line[4 * x + 1] = line[4 * x + 2] = line[4 * x + 3] = v;
            }
        }
    }
    auto f = ProxyRawFrame::initWithBuffer(buffer, timeStamp);
    f->setFrame_no(n);
    f->setRealTimeTimestamp(int64_t(timeStamp));
    f->setKeyframe(counted::keyframe(n));
    // Frame 4 differs from 3 in bits 0 to 2, so three columns are listed; frame 31 is a keyframe
    // and lists the whole picture.
    for (const QRectF& r : counted::dirtyRectsOf(n))
        f->dirtyRects().push_back(r);
    RenderCoords c;
    c.vertRight = c.texRight = counted::kWidth;
    c.vertBottom = c.texBottom = counted::kHeight;
    // The painted area is the full picture even for a delta, as every buffer is drawn completely.
    f->paintedRects().emplace_back(QRectF(0, 0, counted::kWidth, counted::kHeight), c, QVariant());
    return f;
}

class FeedGrabber : public PipelineGrabber {
public:
    void start() override {}
    bool pause() override { return false; }
    void stop() override {}
    void cleanUp() override {}
    float elapsedPauseTime() const override { return 0; }
    double screenRefreshRate() const override { return 60; }
    void setAlwaysCaptureKeyframe(bool) override {}
    void askForKeyframe() override {}
    uint64_t contextCreationTime() const override { return 0; }
    void queueTextureForDeletion(uint32_t) override {}
    QRectF maximumTextureSizeRect() const override { return QRectF(0, 0, 8192, 8192); }
    QSizeF constrainToMaxCaptureSize(const QSizeF& size) const override { return size; }
    bool canDMA() const override { return false; }
    uint32_t rendererID() const override { return 0; }
    int32_t frame_number() const override { return 0; }
    // Must match the size countedFrame draws.
    QRectF captureBounds() const override { return QRectF(0, 0, counted::kWidth, counted::kHeight); }
    void setCheckForCaptureGuideInUpdates(bool) override {}
};

class FeedStages : public CapturePipelineStages {
public:
    std::unique_ptr<PipelineGrabber> createGrabber(CapturePipelineController&) override { return std::make_unique<FeedGrabber>(); }
    int roundedResolutionForOS(int width) override { return width; }
};

} // namespace feedpipeline
