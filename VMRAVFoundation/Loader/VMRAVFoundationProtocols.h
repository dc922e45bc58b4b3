#pragma once
// What the application knows of the screen-capture session plug-in: the session, its delegate,
// the frames it lends and the frame difference calculator, all reached through these abstract
// classes only. The plug-in (VMRAVFoundation, loaded at run time) provides the implementations.
//
// Rectangles given to and answered by a session are relative to the captured display, y-up
// (origin at the display's bottom left), in points of the display.

#include "VMRException.h"

#include <QRectF>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// Errors of the session.
inline const QString kVMRAVFoundationDomain = QStringLiteral("kVMRAVFoundationDomain");

class VMRAVFoundation;

// Told once for every frame the session keeps, on the session's frame thread.
class VMRAVFoundationDelegate {
public:
    virtual ~VMRAVFoundationDelegate() = default;
    virtual void vmrAVFoundationReceivedAnotherFrame(VMRAVFoundation* session) = 0;
    // Asked on the frame thread at each frame time in which no new frame came: true has the
    // session tell vmrAVFoundationReceivedAnotherFrame all the same, with nothing new in its slot
    // (a still screen gives no frames, and a capture engine that the frames drive would stop).
    virtual bool vmrAVFoundationWantsTickWithoutFrame(VMRAVFoundation*) { return false; }
    // The running capture lost its source for good (the shared screen's stream ended, or what
    // carries it stopped answering): no frame comes any more. Told once, on a thread of the
    // session's; the delegate must not stop the session from it.
    virtual void vmrAVFoundationCaptureFailed(VMRAVFoundation*, const QString& /*why*/) {}
};

// One captured frame lent by the session: a shared-memory surface of 32-bit BGRA pixels, rows
// top-down (the screen's order), held until releaseCMSampleBuffer() or the object's end.
class VMRSampleBuffer {
public:
    virtual ~VMRSampleBuffer() = default;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    virtual uint32_t bytesPerRow() const = 0;
    QSizeF size() const { return QSizeF(width(), height()); }
    // First byte of the held pixels; null once released.
    virtual const uint8_t* pixelBuffer() const = 0;
    // Where the frame lies on its display, y-up, in pixels.
    virtual QRectF areaOnDisplay() const = 0;
    // Gives the held pixels to the rectangle texture of that name on the current context.
    // Raises "NoIOSurface" once the pixels are released, "GLError" / "CantPuntBuffer" when the
    // context refuses.
    virtual void updateTextureFromSampleBuffer(uint32_t textureName) = 0;
    // Lets the pixels go back to the session's pool. Safe to call twice.
    virtual void releaseCMSampleBuffer() = 0;
    virtual QString description() const = 0;
};

// The capture session. start/stop/cleanUp from the capture engine's threads; the rest from any
// thread. Frames arrive on the session's own thread ("com.velmarook.AVFST.q").
class VMRAVFoundation {
public:
    virtual ~VMRAVFoundation() = default;
    // Stops any capture in progress and starts anew. False with *error set when the session
    // cannot run (domain kVMRAVFoundationDomain, code 1: no such display, 2: not assembled,
    // 3: the desktop did not share the screen, or PipeWire is missing).
    virtual bool startUsing(uint32_t displayID, unsigned long frameRate, const QRectF& area, VMRError* error) = 0;
    virtual void stop() = 0;
    virtual void cleanUp() = 0;
    virtual void setCaptureArea(const QRectF& area) = 0;
    // The newest frame since the last call, or null.
    virtual std::shared_ptr<VMRSampleBuffer> consumeBuffer() = 0;
    virtual void returnBuffer(const std::shared_ptr<VMRSampleBuffer>& buffer) = 0;
    virtual uint64_t timeCaptureWasStarted() const = 0;
    virtual bool running() const = 0;
    virtual float captureRate() const = 0;
    virtual void setCaptureRate(float rate) = 0;
    virtual QRectF captureArea() const = 0;
    virtual float scaleFactor() const = 0;
    virtual void setScaleFactor(float factor) = 0;
    virtual uint32_t displayID() const = 0;
    virtual void setDisplayID(uint32_t displayID) = 0;
    // Not owned; the owner clears it before it goes.
    virtual VMRAVFoundationDelegate* delegate() const = 0;
    virtual void setDelegate(VMRAVFoundationDelegate* delegate) = 0;
    virtual double rateChangeThreshold() const = 0;
    virtual void setRateChangeThreshold(double threshold) = 0;
    virtual QString description() const = 0;
    // The host time (VMRTimer.h) that the frame announced last stands for, asked while its
    // announcement is told: a session whose frames reach it unevenly hands each on at a time of
    // an even grid of the asked rate, one frame to each, also when its announcement had to wait
    // (a capture engine that takes longer than a frame time over one frame holds the next one
    // up). 0: the frame stands for the moment it is announced.
    virtual int64_t announcedFrameTime() const { return 0; }
};

// The changed blocks of one comparison.
class FrameDifferences {
public:
    virtual ~FrameDifferences() = default;
    virtual void clear() = 0;
    // One flag per block, row by row, columns x rows of them.
    virtual void computeIndexSetFromGrid(const uint8_t* flags) = 0;
    virtual unsigned long numberOfDifferences() const = 0;
    virtual void setNumberOfDifferences(unsigned long n) = 0;
    virtual float timeToComputeInSeconds() const = 0;
    virtual void setTimeToComputeInSeconds(float seconds) = 0;
    // The changed blocks, each as row x columns + column, ascending.
    virtual std::vector<unsigned long> indexSet() const = 0;
    virtual QSizeF dimensions() const = 0;
};

class FrameDifferenceCalculator {
public:
    virtual ~FrameDifferenceCalculator() = default;
    virtual bool buffersCanBeCompared(const VMRSampleBuffer* first, const VMRSampleBuffer* second) const = 0;
    // The result object (the same one each time, valid until the next comparison), or null
    // when the frames cannot be compared.
    virtual FrameDifferences* differenceBetween(const VMRSampleBuffer* first, const VMRSampleBuffer* second) = 0;
    virtual QSizeF numBlocksPerDimension() const = 0;
    virtual QSizeF blockSizeInPixels() const = 0;
    virtual FrameDifferences* differences() const = 0;
    virtual QString description() const = 0;
};
