/*
 * Owns the camera input and a single preview output that is lent to one delegate at a time. Frames
 * go from the input's handler to deliver, which passes them to the current borrower. When a
 * borrower returns the output it stays attached for a grace period, so a quick new loan finds it
 * still in place; a single-shot timer then detaches it unless somebody has borrowed it again.
 */
#include "CameraSession.h"

#include "CameraCapture.h"
#include "Log.h"
#include "LoggingGlobals.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

// The timer has to live on the application's main thread, whose event loop drives it, even if the
// session is made elsewhere. The timeout handler then runs on that thread too.
CameraSession::CameraSession() : removal_(std::make_unique<QTimer>())
{
    preview(); // made before any camera thread can read it
    removal_->setSingleShot(true);
    if (QCoreApplication::instance() && removal_->thread() != QCoreApplication::instance()->thread())
        removal_->moveToThread(QCoreApplication::instance()->thread());
    QObject::connect(removal_.get(), &QTimer::timeout, [this] { removePreviewFromCaptureOutput(); });
}

CameraSession::~CameraSession()
{
    VMR_LOG_INFO(Application, "Capture session deallocated");
    // The delegate goes first, which waits for a frame being delivered; then the input stops, and
    // the timer goes last. Calls that onMain still has queued are addressed to the timer, and Qt
    // drops them when it is destroyed.
    removeDelegateFromCameraSession();
    removeAllInputsAndHoldSessionOpen();
    removal_.reset();
}

// Runs f at once on the timer's thread or when there is no application, and otherwise posts it. As
// f may run after the caller has returned, it must capture locals by value.
template <typename F> void CameraSession::onMain(F&& f)
{
    QObject* timer = removal_.get();
    if (!QCoreApplication::instance() || QThread::currentThread() == timer->thread())
        f();
    else
        // Not waited for: a borrower let go on a capture thread while the main thread waits for
        // that thread must not deadlock. A removal that fires late finds the output lent again
        // (the borrower is set before the output is attached) and does nothing.
        QMetaObject::invokeMethod(timer, std::forward<F>(f), Qt::QueuedConnection);
}

bool CameraSession::isRunning() const
{
    return input_ && input_->isRunning();
}

void CameraSession::use(const std::optional<CameraDevice>& device)
{
    // device_ records the last request, not a successful opening, so asking for the same device
    // again does nothing.
    if (device == device_)
        return;
    device_ = device;
    VMR_LOG_INFO(Application, "Switching to capture device: %@", device ? device->name : QStringLiteral("(none)"));
    if (!device)
        return;
    sessionCreated_ = true;
    VMR_LOG_INFO(Application, "Opening device %@", device->name);
    QString error;
    std::unique_ptr<CameraCapture> input = CameraCapture::open(*device, &error);
    if (!input) {
        VMR_LOG_WARN(Application, "Unable to open the device, %@, %@", device->name, error);
        return;
    }
    // The old input is stopped once the new one is open, so a failed opening leaves the old one in
    // place.
    VMR_LOG_INFO(Application, "Format desc: %@", input->formatSummary());
    // The camera's own microphone is a separate sound device here; nothing of it reaches this session.
    if (input_)
        input_->stop();
    input_ = std::move(input);
    // Size and handler are set before start, so that the first frame already has the right size
    // and somewhere to go.
    input_->setOutputSize(framePreviewSize().toSize());
    input_->setFrameHandler([this](const std::shared_ptr<PixelBuffer>& frame) { deliver(frame); });
    VMR_LOG_INFO(Application, "Using %@ as the camera", device->name);
    if (!input_->start(&error))
        VMR_LOG_ERROR(Application, "Unable to add input for device %@, %@", device->name, error);
}

void CameraSession::removeAllInputsAndHoldSessionOpen()
{
    if (input_) {
        VMR_LOG_INFO(Application, "Removed camera session input: %@", device_ ? device_->name : QString());
        input_->setFrameHandler({});
        input_->stop();
        input_.reset();
    }
    // Forgetting the device lets a later use() of the same camera open it again instead of
    // returning early.
    device_.reset();
}

void CameraSession::removeAllOutputs()
{
    if (outputAttached_)
        VMR_LOG_INFO(Application, "Removing output %@", QStringLiteral("preview"));
    removeCaptureOutput();
}

QList<QSize> CameraSession::deviceFormatSizes() const
{
    return input_ ? input_->formatSizes() : QList<QSize>();
}

void CameraSession::deliver(const std::shared_ptr<PixelBuffer>& frame)
{
    CameraPreviewOutput* out = preview_.get();
    if (!out || !outputAttached_)
        return;
    // Held during the whole callback: setDelegate takes the same lock, so the borrower cannot be
    // replaced halfway through a frame.
    std::lock_guard d(out->deliveryLock_);
    if (CameraPreviewDelegate* delegate = out->delegate())
        delegate->captureOutputDidOutputVideoFrame(frame);
}

CameraPreviewOutput* CameraSession::preview()
{
    if (!preview_) {
        preview_ = std::make_unique<CameraPreviewOutput>();
        updatePreviewAttributes();
    }
    return preview_.get();
}

void CameraSession::setDelegate(CameraPreviewDelegate* delegate)
{
    CameraPreviewOutput* out = preview();
    // Taking the delivery lock waits for a picture being handed over, so that the previous
    // borrower is not called again once this returns (it may be about to be destroyed).
    std::lock_guard d(out->deliveryLock_);
    std::lock_guard l(out->lock_);
    out->delegate_ = delegate;
}

CameraPreviewOutput* CameraSession::previewForObserver(CameraPreviewDelegate* delegate)
{
    CameraPreviewOutput* out = preview();
    if (!delegate)
        return out;
    // A null delegate above gets the output without borrowing it, and the current borrower gets it
    // back unchanged. Anyone else takes over from the previous borrower.
    if (out->delegate() == delegate)
        return out;
    cancelScheduleOfRemoval();
    CameraPreviewDelegate* previous = out->delegate();
    setDelegate(delegate);
    if (!addCaptureOutput()) {
        setDelegate(previous);
        return nullptr;
    }
    return out;
}

void CameraSession::returnPreviewToSessionUsingDelegate(CameraPreviewDelegate* delegate)
{
    // Just the current borrower can clear the loan. If A lent its place to B and returns late, B
    // stays; the removal is scheduled all the same, but finds B and does nothing.
    if (preview_ && preview_->delegate() == delegate && delegate)
        setDelegate(nullptr);
    scheduleRemoval();
}

void CameraSession::removeDelegateFromCameraSession()
{
    if (preview_)
        setDelegate(nullptr);
}

bool CameraSession::addCaptureOutput()
{
    sessionCreated_ = true;
    // The session holds one output: adding the one it already holds succeeds.
    outputAttached_ = true;
    return true;
}

void CameraSession::removeCaptureOutput()
{
    outputAttached_ = false;
}

void CameraSession::removePreviewFromCaptureOutput()
{
    if (!preview_ || preview_->delegate())
        return;
    VMR_LOG_INFO(Application, "Removed preview from the capture output");
    removeCaptureOutput();
}

int CameraSession::gracePeriodSeconds()
{
    UserDefaults& d = UserDefaults::standard();
    // The wait covers the countdown: with a 5 second countdown it is 7 seconds, and with the
    // countdown off it is 2.
    if (d.boolForKey(QStringLiteral("enableCountdown")))
        return int(d.integerForKey(QStringLiteral("countdownTimer"))) + 2;
    return 2;
}

void CameraSession::scheduleRemoval()
{
    const int ms = gracePeriodSeconds() * 1000;
    // Starting a running timer restarts it, so the period counts from the latest return. A
    // negative period becomes 0.
    onMain([this, ms] { removal_->start(std::max(ms, 0)); });
}

void CameraSession::cancelScheduleOfRemoval()
{
    onMain([this] { removal_->stop(); });
}

bool CameraSession::removalScheduled() const
{
    return removal_->isActive();
}

QSizeF CameraSession::framePreviewSize() const
{
    // One dimension over the limit is enough, and the maximum then replaces the whole size without
    // scaling: 800 x 400 against 640 x 480 gives 640 x 480.
    if (preferred_.width() > maximum_.width() || preferred_.height() > maximum_.height())
        return maximum_;
    return preferred_;
}

void CameraSession::updatePreviewAttributes()
{
    const QSize size = framePreviewSize().toSize();
    // Uses preview_ directly, because preview() calls this method while creating the output.
    if (preview_) {
        std::lock_guard l(preview_->lock_);
        preview_->size_ = size;
    }
    if (input_)
        input_->setOutputSize(size);
}

void CameraSession::setPreferredPreviewSize(const QSizeF& size)
{
    if (size == preferred_)
        return;
    preferred_ = size;
    restartPreview();
}

void CameraSession::setMaximumPreviewSize(const QSizeF& size)
{
    if (size == maximum_)
        return;
    maximum_ = size;
    restartPreview();
}

void CameraSession::restartPreview()
{
    // With no borrower there is no loan to interrupt, so the new size is simply applied.
    if (!preview_ || !preview_->delegate()) {
        updatePreviewAttributes();
        return;
    }
    ++restarts_;
    // Kept in a local because returning the output clears it. While the size changes there is no
    // delegate, so deliver drops frames; borrowing again then cancels the removal that the return
    // scheduled.
    CameraPreviewDelegate* delegate = preview_->delegate();
    returnPreviewToSessionUsingDelegate(delegate);
    updatePreviewAttributes();
    previewForObserver(delegate);
}
