#pragma once
// The preset's camera session: the one camera input (a running CameraCapture), and the one
// preview output that turns its pictures into 'BGRA' pixel buffers of framePreviewSize. The
// output is lent to one consumer at a time (the camera overlay), which receives every picture
// on the camera's thread. A consumer that gives the output back leaves it attached for a grace
// period (2 s, or the countdown + 2 s), so that a consumer that follows at once takes it over
// without the output being detached and attached again.
//
// Threads: created and destroyed on the main thread; previewForObserver and
// returnPreviewToSessionUsingDelegate from any thread (the removal is scheduled and cancelled on
// the main thread; other threads post it there without waiting). A consumer that has given the output back (or lost it to
// the next borrower) is never called again once that call has returned.

#include "CameraDevices.h"

#include <QSize>
#include <QSizeF>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class CameraCapture;
class PixelBuffer;
class QTimer;

// The borrower of the preview output.
class CameraPreviewDelegate {
public:
    virtual ~CameraPreviewDelegate() = default;
    // One picture of the camera, on the camera's thread.
    virtual void captureOutputDidOutputVideoFrame(const std::shared_ptr<PixelBuffer>& frame) = 0;
};

// The preview output: its borrower and the size of the pictures it delivers.
class CameraPreviewOutput {
public:
    CameraPreviewDelegate* delegate() const
    {
        std::lock_guard l(lock_);
        return delegate_;
    }
    QSize pixelBufferSize() const
    {
        std::lock_guard l(lock_);
        return size_;
    }

private:
    friend class CameraSession;
    mutable std::mutex lock_;
    CameraPreviewDelegate* delegate_ = nullptr;
    QSize size_;
    std::recursive_mutex deliveryLock_; // held while a picture is handed to the borrower
};

class CameraSession {
public:
    CameraSession();
    ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    // The camera's frames (the session's input), created on first use; null without a camera.
    CameraCapture* captureSession() const { return input_.get(); }
    bool sessionExists() const { return sessionCreated_; }
    int numInputs() const { return input_ ? 1 : 0; }
    bool isRunning() const;

    const std::optional<CameraDevice>& usingDevice() const { return device_; }
    // Switches the session to the camera (none: no camera); the same camera again does nothing.
    void use(const std::optional<CameraDevice>& device);
    void removeAllInputsAndHoldSessionOpen();
    bool inputsRemoved() const { return !input_; }
    void removeAllOutputs();
    // The sizes the camera offers (none without a camera).
    QList<QSize> deviceFormatSizes() const;

    CameraPreviewOutput* preview();
    CameraPreviewOutput* previewOutput() { return preview_.get(); }
    CameraPreviewOutput* previewForObserver(CameraPreviewDelegate* delegate);
    void returnPreviewToSessionUsingDelegate(CameraPreviewDelegate* delegate);
    void removeDelegateFromCameraSession();
    bool addCaptureOutput();
    void removeCaptureOutput();
    bool previewAttached() const { return outputAttached_; }

    void removePreviewFromCaptureOutput();
    void scheduleRemoval();
    void cancelScheduleOfRemoval();
    bool removalScheduled() const;
    // Seconds the output stays attached after it was given back.
    static int gracePeriodSeconds();

    QSizeF framePreviewSize() const;
    void updatePreviewAttributes();
    QSizeF preferredPreviewSize() const { return preferred_; }
    QSizeF maximumPreviewSize() const { return maximum_; }
    void setPreferredPreviewSize(const QSizeF& size);
    void setMaximumPreviewSize(const QSizeF& size);
    void restartPreview();
    // How often the preview was restarted (a changed size restarts it).
    int previewRestarts() const { return restarts_; }

private:
    void deliver(const std::shared_ptr<PixelBuffer>& frame);
    void setDelegate(CameraPreviewDelegate* delegate);
    template <typename F> void onMain(F&& f);

    std::optional<CameraDevice> device_;
    std::unique_ptr<CameraCapture> input_;
    std::unique_ptr<CameraPreviewOutput> preview_;
    bool sessionCreated_ = false;
    std::atomic<bool> outputAttached_{false};
    QSizeF maximum_{640, 480};
    QSizeF preferred_{640, 480};
    int restarts_ = 0;
    std::unique_ptr<QTimer> removal_; // lives on the main thread
};
