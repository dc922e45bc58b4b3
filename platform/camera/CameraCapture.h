#pragma once
// A running camera: opens a CameraDevice (a V4L2 node through libv4l2, or the synthetic test
// pattern), and delivers its pictures as 'BGRA' pixel buffers of the output size that the
// consumer asks for, on a thread of its own ("Camera capture"). libv4l2 converts whatever the
// device sends (YUYV, MJPEG, ...) to 24-bit BGR; libswscale scales and widens it to BGRA.
//
// The synthetic camera draws eight vertical colour bars (white, yellow, cyan, green, magenta,
// red, blue, black; full intensity) at 30 frames per second, so a test can tell which part of
// the picture landed where. Its native size is 1280 x 720 unless the environment says otherwise.
//
// Threads: open, start, stop and the setters from any thread; the handler runs on the capture
// thread. A few buffers are reused in turn, so the steady state allocates nothing per frame;
// a buffer the consumer still holds is not overwritten.

#include "CameraDevices.h"

#include <QList>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class PixelBuffer;

class CameraCapture {
public:
    using FrameHandler = std::function<void(const std::shared_ptr<PixelBuffer>&)>;

    virtual ~CameraCapture() = default;

    // Opens the camera without starting it; null (and the reason in *error) when it cannot.
    static std::unique_ptr<CameraCapture> open(const CameraDevice& device, QString* error = nullptr);

    // The frame sizes the device offers (the synthetic camera: its one native size).
    virtual QList<QSize> formatSizes() const = 0;
    virtual QString formatSummary() const = 0;
    // Pictures are delivered at this size (0 x 0: the device's own size).
    virtual void setOutputSize(const QSize& size) = 0;
    virtual QSize outputSize() const = 0;
    virtual void setFrameHandler(FrameHandler handler) = 0;
    virtual bool start(QString* error = nullptr) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // The colour of bar `index` (0-7) of the synthetic picture, as 0xRRGGBB.
    static uint32_t testPatternBarColour(int index);
};
