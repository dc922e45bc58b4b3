#include "VMRAVFoundationImpl.h"

#include "HostTime.h"
#include "Log.h"
#include "ScreenCastPortal.h"
#include "ScreenCastStream.h"
#include "ScreenCursor.h"
#include "ScreenDisplays.h"
#include "ScreenShmGrabber.h"
#include "ScreenUpdateMonitor.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "VMRAVSampleBuffer.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {
// Frames of the stream that wait for their turn: the compositor's frames reach us unevenly (a
// busy machine delays one and hands the next on right after it), and the capture engine, which
// each announcement runs, may take longer than a frame time over one frame; each one waiting
// keeps a frame that the next would otherwise replace. More than this and the oldest go.
constexpr size_t kFramesWaiting = 4;
// A compositor's time stamp older than this is not taken for the frame's time.
constexpr int64_t kLongestStreamLag = 1000000000;
// How long after the point of a frame time a frame of the stream is still looked for before
// the frame time counts as one without a frame, in frame times: the compositor's frames reach
// us a while after their time stamps.
constexpr int kFrameTimesAllowedForLateFrames = 2;
// Frames kept at once: the slot, the one the engine is binding, those waiting, and two being
// filled or let go.
constexpr int kSurfaceCount = 4 + int(kFramesWaiting);
// How long a start waits for PipeWire's answer before it asks the portal: PipeWire answers in a
// few milliseconds, and the start runs on the main thread.
constexpr int kPipeWireAnswersWithinMs = 500;

QString rectText(const QRectF& r)
{
    return stringWithFormat("{{%g, %g}, {%g, %g}}", r.x(), r.y(), r.width(), r.height());
}

VMRError sessionError(long code, const QString& message)
{
    return VMRError{kVMRAVFoundationDomain, code, {{kErrorDescriptionKey, message}}};
}

QString localized(const QString& message)
{
    return QCoreApplication::translate("VMRAVFoundation", message.toUtf8().constData());
}

// Draws the pointer's picture with its top left at `at` (frame pixels) into a frame.
void drawPointer(SharedSurface* s, const QImage& picture, const QPoint& at)
{
    const QSize size(int(s->width()), int(s->height()));
    if (picture.isNull() || !QRect(at, picture.size()).intersects(QRect(QPoint(0, 0), size)))
        return;
    QImage frame(s->data(), size.width(), size.height(), int(s->bytesPerRow()), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&frame);
    painter.drawImage(at, picture);
}

// The factor the frames are scaled by; one that would give no picture counts as 1.
float effectiveScale(float factor) { return std::isfinite(factor) && factor > 0 ? factor : 1.0f; }

// The size of a frame of that many screen pixels, scaled.
QSize scaledSize(const QSize& size, float scale)
{
    if (scale == 1.0f)
        return size;
    return QSize(std::max(1, int(std::lround(size.width() * double(scale)))),
                 std::max(1, int(std::lround(size.height() * double(scale)))));
}

// The whole of one frame drawn into another of a different size, smoothed.
void drawScaled(const SharedSurface& from, SharedSurface* to)
{
    const QImage source(from.data(), int(from.width()), int(from.height()), int(from.bytesPerRow()),
                        QImage::Format_ARGB32_Premultiplied);
    QImage target(to->data(), int(to->width()), int(to->height()), int(to->bytesPerRow()), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&target);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, target.width(), target.height()), source);
}

// What the user reads when the desktop would not share the screen.
QString portalFailureMessage(const VMRException& e)
{
    if (e.name() == QLatin1String("ScreenCastRefused"))
        return QStringLiteral("The screen was not shared with Glimtra HD, so there is nothing to record.");
    if (e.name() == QLatin1String("ScreenCastUnavailable"))
        return QStringLiteral("This Wayland session offers no screen-capture portal (xdg-desktop-portal with a ScreenCast backend), so the screen cannot be recorded.");
    if (e.name() == QLatin1String("PipeWireMissing"))
        return QStringLiteral("The screen cannot be recorded: PipeWire, which carries the shared screen, is not running.");
    if (e.name() == QLatin1String("PipeWireSilent"))
        return QStringLiteral("The screen cannot be recorded: PipeWire, which carries the shared screen, is not answering.");
    return QStringLiteral("The screen cannot be recorded: the shared screen did not arrive.");
}
} // namespace

std::shared_ptr<VMRAVFoundation> VMRAVFoundationSession::createSession()
{
    return std::make_shared<VMRAVFoundationImpl>();
}

VMRAVFoundationImpl::VMRAVFoundationImpl() : portalCapture_(ScreenCastPortal::waylandSession())
{
    displayID_ = ScreenDisplays::available() ? ScreenDisplays::mainDisplayID() : 0;
}

VMRAVFoundationImpl::~VMRAVFoundationImpl()
{
    cleanUp();
    for (auto& t : retired_)
        t->join();
    retiredStreams_.clear();
}

QString VMRAVFoundationImpl::description() const
{
    return stringWithFormat("<VMRAVFoundationImpl: %p>", static_cast<const void*>(this));
}

QRect VMRAVFoundationImpl::screenRectForCrop(const QRectF& crop, const QRect& displayBounds)
{
    const int left = int(std::floor(crop.x()));
    const int right = int(std::ceil(crop.x() + crop.width()));
    const int bottom = int(std::floor(crop.y()));
    const int top = int(std::ceil(crop.y() + crop.height()));
    return QRect(displayBounds.x() + left, displayBounds.y() + displayBounds.height() - top, right - left, top - bottom);
}

bool VMRAVFoundationImpl::startUsing(uint32_t displayID, unsigned long frameRate, const QRectF& area, VMRError* error)
{
    stop();
    setDisplayID(displayID);
    const std::optional<DisplayDescription> display = ScreenDisplays::available() ? ScreenDisplays::displayWithID(displayID)
                                                                                    : std::nullopt;
    const QRect bounds = display ? display->bounds : QRect();
    const QString describe = stringWithFormat("Display %@. Area relative to screen: %@.", rectText(QRectF(bounds)), rectText(area));
    auto fail = [&](long code, const QString& message, bool withDescription) {
        if (error)
            *error = sessionError(code, withDescription ? stringWithFormat("%@ - %@", localized(message), describe) : localized(message));
        return false;
    };
    if (!display)
        return fail(1, QStringLiteral("No screen input available"), true);
    {
        std::lock_guard guard(lock_);
        ScreenInput in;
        in.displayID = displayID;
        in.displayBounds = bounds;
        in.cropRect = area;
        in.scaleFactor = scaleFactor_;
        // The input begins at the start's rate; the threshold damps only later changes.
        in.frameRate = int(std::clamp<unsigned long>(frameRate, 1, 30));
        input_ = in;
    }
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Started using a session - %@ for display at %@, at %d fps", description(),
                      rectText(QRectF(bounds)), int(frameRate));
    if (portalCapture_) {
        QString message;
        if (!startPortalCapture(bounds, &message)) {
            {
                std::lock_guard guard(lock_);
                input_.reset();
            }
            if (error)
                *error = sessionError(3, localized(message));
            return false;
        }
        return true;
    }
    std::unique_ptr<ScreenShmGrabber> shm;
    try {
        shm = std::make_unique<ScreenShmGrabber>();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "%@", e.description());
        cleanUp();
        return fail(2, QStringLiteral("Unable to add screen input to capture session"), true);
    }
    {
        std::lock_guard w(damageLock_);
        damageWatch_ = screenRectForCrop(area, bounds);
    }
    try {
        dataOutput_ = std::make_unique<ScreenUpdateMonitor>([this](const QList<QRect>& rects) { noteDamage(rects); });
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "%@", e.description());
        cleanUp();
        return fail(2, QStringLiteral("Cannot add data output to capture session"), true);
    }
    {
        std::lock_guard w(wakeLock_);
        stopRequested_ = false;
    }
    damaged_.store(true);
    running_.store(true);
    timeCaptureWasStarted_.store(vmr_useconds());
    auto* raw = shm.release();
    processingQueue_ = std::make_unique<NamedThread>(QString::fromLatin1(kQueueName), [this, raw] {
        frameLoop(std::unique_ptr<ScreenShmGrabber>(raw));
    });
    return true;
}

void VMRAVFoundationImpl::stop()
{
    running_.store(false);
    {
        std::lock_guard w(wakeLock_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    std::unique_ptr<NamedThread> thread;
    {
        std::lock_guard guard(lock_);
        thread.swap(processingQueue_);
        frameProcessorBlock_ = nullptr;
    }
    if (thread) {
        if (frameThreadId_.load() == currentThreadId())
            retired_.push_back(std::move(thread)); // joined by a later stop or the end
        else
            thread->join();
    }
    if (frameThreadId_.load() != currentThreadId()) {
        for (auto& t : retired_)
            t->join();
        retired_.clear();
    }
    dataOutput_.reset();
    stopPortalCapture();
    {
        std::lock_guard w(wakeLock_);
        pendingFrames_.clear();
    }
    std::lock_guard guard(lock_);
    lastSeenBuffer_.reset();
    input_.reset();
}

bool VMRAVFoundationImpl::startPortalCapture(const QRect& displayBounds, QString* message)
{
    UserDefaults& defaults = UserDefaults::standard();
    try {
        // The portal's compositor waits for PipeWire before it answers, and the caller (the main
        // thread) with it: a PipeWire that does not answer at once is not asked through them.
        if (!ScreenCastStream::pipeWireAnswers(kPipeWireAnswersWithinMs))
            throw VMRException(QStringLiteral("PipeWireSilent"),
                               QStringLiteral("PipeWire did not answer within %1 ms").arg(kPipeWireAnswersWithinMs));
        portal_ = std::make_unique<ScreenCastPortal>();
        const ScreenCastGrant& grant = portal_->open(ScreenCastPortal::Monitor, defaults.stringForKey(kScreenCastRestoreToken));
        if (!grant.restoreToken.isEmpty())
            defaults.setObject(kScreenCastRestoreToken, grant.restoreToken);
        ScreenCastSource source = grant.sources.constFirst();
        for (const ScreenCastSource& s : grant.sources)
            if (s.position == displayBounds.topLeft())
                source = s;
        VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Screen shared by the portal: node %ld, %dx%d at %d,%d", long(source.nodeId),
                          source.size.width(), source.size.height(), source.position.x(), source.position.y());
        streamPool_ = std::make_unique<SurfacePool>(kSurfaceCount);
        screenCopyValid_ = false;
        lastStreamRect_ = QRect();
        {
            std::lock_guard w(wakeLock_);
            stopRequested_ = false;
            pendingFrames_.clear();
        }
        running_.store(true);
        timeCaptureWasStarted_.store(vmr_useconds());
        processingQueue_ = std::make_unique<NamedThread>(QString::fromLatin1(kQueueName), [this] { deliveryLoop(); });
        stream_ = std::make_unique<ScreenCastStream>(
            grant.pipeWireFd, source.nodeId, [this](const ScreenCastFrame& f, const ScreenCastPointer& p) { portalFrame(f, p); }, 60,
            [this](const QString& why) { streamFailed(why); });
        // Ten seconds: the compositor answers at once unless it is stuck.
        if (!stream_->waitUntilStreaming(10000))
            throw VMRException(QStringLiteral("PipeWireFailed"), stream_->error());
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Unable to capture the screen through the portal: %@", e.description());
        running_.store(false);
        stopPortalCapture();
        *message = portalFailureMessage(e);
        return false;
    }
    return true;
}

void VMRAVFoundationImpl::stopPortalCapture()
{
    std::unique_ptr<ScreenCastStream> stream = std::move(stream_);
    if (stream && streamThreadId_.load() == currentThreadId())
        retiredStreams_.push_back(std::move(stream)); // its thread cannot stop itself
    stream.reset();
    if (streamThreadId_.load() != currentThreadId())
        retiredStreams_.clear();
    portal_.reset();
}

void VMRAVFoundationImpl::streamFailed(const QString& why)
{
    // The stream's thread: no frame comes any more, which a still screen would not tell apart
    // from a screen that does not change, so the engine is told at once.
    if (!running_.load())
        return;
    VMR_LOG_ERROR(Application, "The shared screen no longer arrives: %@", why);
    if (VMRAVFoundationDelegate* d = delegate())
        d->vmrAVFoundationCaptureFailed(this, why);
}

void VMRAVFoundationImpl::portalFrame(const ScreenCastFrame& frame, const ScreenCastPointer& pointer)
{
    streamThreadId_.store(currentThreadId());
    if (!running_.load())
        return;
    // The frame's own time: the compositor's time stamp when it is one of our clock's, else
    // the moment it reached us less the time the stamped frames lately took.
    const auto arrival = int64_t(vmr_useconds());
    int64_t frameTime = arrival;
    if (frame.pixels && frame.timeNs > 0 && frame.timeNs <= arrival && arrival - frame.timeNs < kLongestStreamLag) {
        frameTime = frame.timeNs;
        streamLag_ = streamLag_ < 0 ? arrival - frameTime : streamLag_ + (arrival - frameTime - streamLag_) / 8;
    } else if (streamLag_ > 0) {
        frameTime = arrival - streamLag_;
    }
    if (frame.pixels) {
        const QSize size(frame.width, frame.height);
        if (size != screenCopySize_) {
            screenCopy_.assign(size_t(size.width()) * size_t(size.height()) * 4, 0);
            screenCopySize_ = size;
            screenCopyValid_ = false;
        }
        const size_t rowBytes = size_t(size.width()) * 4;
        auto copyRect = [&](const QRect& r) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                std::memcpy(screenCopy_.data() + size_t(y) * rowBytes + size_t(r.x()) * 4,
                            frame.pixels + size_t(y) * size_t(frame.bytesPerRow) + size_t(r.x()) * 4, size_t(r.width()) * 4);
        };
        const QRect all(QPoint(0, 0), size);
        if (frame.damageCount < 0 || !screenCopyValid_)
            copyRect(all);
        else
            for (int i = 0; i < frame.damageCount; ++i)
                copyRect(frame.damage[i] & all);
        screenCopyValid_ = true;
        if (streamObserver_)
            streamObserver_(screenCopy_.data(), int(rowBytes), size);
    }
    if (!screenCopyValid_)
        return;

    QRectF crop;
    QRect bounds;
    float scale = 1.0f;
    {
        std::lock_guard guard(lock_);
        if (!input_)
            return;
        crop = input_->cropRect;
        bounds = input_->displayBounds;
        scale = effectiveScale(input_->scaleFactor);
    }
    // The stream shows the display; its pixels may differ from the display's size (scaling).
    const QRect displayRect = screenRectForCrop(crop, bounds).translated(-bounds.topLeft());
    const double sx = bounds.width() > 0 ? double(screenCopySize_.width()) / bounds.width() : 1.0;
    const double sy = bounds.height() > 0 ? double(screenCopySize_.height()) / bounds.height() : 1.0;
    const QRect rect(int(std::floor(displayRect.x() * sx)), int(std::floor(displayRect.y() * sy)), int(std::ceil(displayRect.width() * sx)),
                     int(std::ceil(displayRect.height() * sy)));
    if (rect.isEmpty())
        return;

    const bool pointerChanged = pointer.serial != lastPointerSerial_ || pointer.position != lastPointerPosition_
        || pointer.visible != lastPointerVisible_;
    bool changed = rect != lastStreamRect_ || pointerChanged;
    if (frame.pixels && !changed) {
        if (frame.damageCount < 0)
            changed = true;
        for (int i = 0; i < frame.damageCount && !changed; ++i)
            changed = frame.damage[i].intersects(rect);
    }
    if (!changed)
        return;
    const QSize out = scaledSize(rect.size(), scale);
    std::shared_ptr<SurfaceLease> lease = streamPool_->take(uint32_t(out.width()), uint32_t(out.height()));
    if (!lease)
        return; // every surface is still lent; the next buffer brings the picture again
    // A scaled frame is put together at the screen's size first.
    SharedSurface* s = lease->surface();
    if (out != rect.size()) {
        streamScratch_.resize(uint32_t(rect.width()), uint32_t(rect.height()));
        s = &streamScratch_;
    }
    const QRect inside = rect & QRect(QPoint(0, 0), screenCopySize_);
    if (inside != rect)
        std::memset(s->data(), 0, s->dataSize());
    const size_t rowBytes = size_t(screenCopySize_.width()) * 4;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        std::memcpy(s->data() + size_t(y - rect.y()) * s->bytesPerRow() + size_t(inside.x() - rect.x()) * 4,
                    screenCopy_.data() + size_t(y) * rowBytes + size_t(inside.x()) * 4, size_t(inside.width()) * 4);
    if (pointer.visible)
        drawPointer(s, pointer.image, pointer.position - pointer.hotSpot - rect.topLeft());
    lastPointerSerial_ = pointer.serial;
    lastPointerPosition_ = pointer.position;
    lastPointerVisible_ = pointer.visible;
    lastStreamRect_ = rect;
    if (s != lease->surface()) {
        drawScaled(*s, lease->surface());
        s = lease->surface();
    }
    const int bottom = bounds.height() - (displayRect.y() + displayRect.height());
    s->setAreaOnDisplay(QRectF(displayRect.x(), bottom, displayRect.width(), displayRect.height()));
    {
        std::lock_guard w(wakeLock_);
        pendingFrames_.push_back({std::move(lease), frameTime});
        while (pendingFrames_.size() > kFramesWaiting)
            pendingFrames_.pop_front(); // the oldest not yet announced goes back to the pool
    }
    wake_.notify_one();
}

void VMRAVFoundationImpl::deliveryLoop()
{
    frameThreadId_.store(currentThreadId());
    // Each frame is announced at the point of the frame time it stands for at the earliest, and
    // the engine is told that point; a frame time goes by without a frame only some while after
    // its point, as the compositor's frames reach us a while after their time stamps.
    AnnouncementGrid grid;
    for (;;) {
        PendingFrame next;
        int rate = 1;
        {
            std::lock_guard guard(lock_);
            if (input_)
                rate = input_->frameRate;
        }
        grid.useRate(rate);
        const int64_t allowance = kFrameTimesAllowedForLateFrames * AnnouncementGrid::quantum(rate);
        int64_t slot = 0;
        int64_t point = 0;
        {
            std::unique_lock w(wakeLock_);
            const auto woken = [&] { return stopRequested_ || !pendingFrames_.empty(); };
            if (grid.start < 0) {
                wake_.wait(w, woken);
            } else if (!wake_.wait_for(w, std::chrono::nanoseconds(grid.nanosecondsToEmptyTick(int64_t(vmr_useconds()), allowance)),
                                       woken)) {
                // A frame time without a frame: the delegate may want its tick all the same.
                w.unlock();
                tickWithoutFrame(grid, rate);
                continue;
            }
            if (stopRequested_)
                break;
            const auto now = int64_t(vmr_useconds());
            const AnnouncementGrid::Next n = grid.next(pendingFrames_.size(), [&](size_t i) { return pendingFrames_[i].time; }, now);
            pendingFrames_.erase(pendingFrames_.begin(), pendingFrames_.begin() + std::ptrdiff_t(n.givingWay));
            slot = n.slot;
            point = n.point;
            const int64_t wait = point - now;
            if (wait > 0) {
                if (wake_.wait_for(w, std::chrono::nanoseconds(wait), [&] { return stopRequested_; }))
                    break;
                continue; // the rate may have changed meanwhile
            }
            next = std::move(pendingFrames_.front());
            pendingFrames_.pop_front();
        }
        grid.take(slot, next.time);
        announcedFrameTime_.store(point);
        captureOutput(std::move(next.lease));
    }
    announcedFrameTime_.store(0);
    frameThreadId_.store(0);
}

void VMRAVFoundationImpl::tickWithoutFrame(AnnouncementGrid& grid, int rate)
{
    VMRAVFoundationDelegate* d = delegate();
    {
        std::lock_guard guard(lock_);
        if (frameProcessorBlock_)
            return;
    }
    if (!d || !d->vmrAVFoundationWantsTickWithoutFrame(this))
        return;
    // The latest frame time whose wait for a frame is over.
    const int64_t allowance = kFrameTimesAllowedForLateFrames * AnnouncementGrid::quantum(rate);
    const int64_t slot = grid.slotFor(int64_t(vmr_useconds()) - allowance);
    grid.takeEmpty(slot);
    announcedFrameTime_.store(grid.pointOf(slot, 0));
    try {
        d->vmrAVFoundationReceivedAnotherFrame(this);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Exception while handling output: %@", QString::fromUtf8(e.what()));
    }
}

int64_t VMRAVFoundationImpl::AnnouncementGrid::quantum(int rate)
{
    return 1000000000LL / std::max(rate, 1);
}

void VMRAVFoundationImpl::AnnouncementGrid::useRate(int rate)
{
    if (rate == gridRate)
        return;
    if (start >= 0 && gridRate > 0) {
        // The new grid begins at the last point; the lead keeps its time.
        start = pointOf(lastSlot, 0);
        lastSlot = 0;
        lead = lead * double(quantum(gridRate)) / double(quantum(rate));
        lead -= std::floor(lead + 0.5);
    }
    gridRate = rate;
}

int64_t VMRAVFoundationImpl::AnnouncementGrid::ownSlot(int64_t t) const
{
    if (start < 0)
        return 0;
    const double at = double(t - start) / double(quantum(gridRate)) - lead;
    return int64_t(std::floor(at + 0.5));
}

int64_t VMRAVFoundationImpl::AnnouncementGrid::slotFor(int64_t t) const
{
    return start < 0 ? 0 : std::max(lastSlot + 1, ownSlot(t));
}

int64_t VMRAVFoundationImpl::AnnouncementGrid::pointOf(int64_t slot, int64_t firstTime) const
{
    return start < 0 ? firstTime : start + slot * quantum(gridRate);
}

void VMRAVFoundationImpl::AnnouncementGrid::take(int64_t slot, int64_t t)
{
    if (start < 0) {
        start = t;
        lastSlot = 0;
        lead = 0;
        return;
    }
    // Where this frame fell from the point of the frame time its own time lies in (within half
    // a frame time of the lead); the lead follows it, and stays within half a frame time of the
    // points (once past, it names the next point's frame times, which only skips one).
    const double at = double(t - start) / double(quantum(gridRate));
    const double fell = at - std::floor(at - lead + 0.5);
    lead += (fell - lead) / 10;
    lead -= std::floor(lead + 0.5);
    lastSlot = slot;
}

int64_t VMRAVFoundationImpl::AnnouncementGrid::nanosecondsToEmptyTick(int64_t now, int64_t allowance) const
{
    // The next frame time's wait, or a later one's once that has gone by.
    const int64_t q = quantum(gridRate);
    const int64_t wait = start + (lastSlot + 1) * q + allowance - now;
    return wait > 0 ? wait : q - (-wait) % q;
}

void VMRAVFoundationImpl::cleanUp()
{
    stop();
    setDelegate(nullptr);
}

void VMRAVFoundationImpl::noteDamage(const QList<QRect>& rects)
{
    std::lock_guard w(damageLock_);
    for (const QRect& r : rects) {
        if (r.intersects(damageWatch_)) {
            damaged_.store(true);
            return;
        }
    }
}

void VMRAVFoundationImpl::frameLoop(std::unique_ptr<ScreenShmGrabber> shm)
{
    using Clock = std::chrono::steady_clock;
    frameThreadId_.store(currentThreadId());
    SurfacePool pool(kSurfaceCount);
    SharedSurface scratch(0, 0); // a scaled frame's screen pixels
    CursorImage cursor;
    uint32_t lastSerial = 0;
    QPoint lastLocation(-1, -1);
    QRect lastRect;
    const QRect screen(QPoint(0, 0), shm->screenSize());
    auto next = Clock::now();
    for (;;) {
        {
            std::unique_lock w(wakeLock_);
            if (wake_.wait_until(w, next, [&] { return stopRequested_; }))
                break;
        }
        QRectF crop;
        QRect bounds;
        int rate = 1;
        float scale = 1.0f;
        {
            std::lock_guard guard(lock_);
            if (!input_)
                break;
            crop = input_->cropRect;
            bounds = input_->displayBounds;
            rate = input_->frameRate;
            scale = effectiveScale(input_->scaleFactor);
        }
        const auto period = std::chrono::nanoseconds(1000000000LL / std::max(rate, 1));
        next += period;
        if (next < Clock::now())
            next = Clock::now() + period;

        const bool haveCursor = ScreenCursor::currentCursor(cursor);
        const bool cursorChanged = haveCursor && (cursor.serial != lastSerial || cursor.location != lastLocation);
        const QRect xRect = screenRectForCrop(crop, bounds);
        {
            std::lock_guard w(damageLock_);
            damageWatch_ = xRect;
        }
        // A new area is new content, whatever the server reported.
        const bool damaged = damaged_.exchange(false) || xRect != lastRect;
        if (!damaged && !cursorChanged)
            continue;
        if (xRect.isEmpty())
            continue;
        const QSize out = scaledSize(xRect.size(), scale);
        std::shared_ptr<SurfaceLease> lease = pool.take(uint32_t(out.width()), uint32_t(out.height()));
        if (!lease) {
            damaged_.store(true); // every surface is still lent: try again at the next frame time
            continue;
        }
        SharedSurface* s = lease->surface();
        if (out != xRect.size()) {
            scratch.resize(uint32_t(xRect.width()), uint32_t(xRect.height()));
            s = &scratch;
        }
        try {
            if (!screen.contains(xRect))
                std::memset(s->data(), 0, s->dataSize());
            shm->grab(xRect, s->data(), s->bytesPerRow());
            if (haveCursor && !cursor.image.isNull()) {
                lastSerial = cursor.serial;
                lastLocation = cursor.location;
                drawPointer(s, cursor.image, cursor.location - cursor.hotSpot - xRect.topLeft());
            }
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Exception while handling output: %@", e.description());
            continue;
        }
        lastRect = xRect;
        if (s != lease->surface()) {
            drawScaled(*s, lease->surface());
            s = lease->surface();
        }
        const int left = xRect.x() - bounds.x();
        const int bottom = bounds.y() + bounds.height() - (xRect.y() + xRect.height());
        s->setAreaOnDisplay(QRectF(left, bottom, xRect.width(), xRect.height()));
        captureOutput(std::move(lease));
    }
    frameThreadId_.store(0);
}

void VMRAVFoundationImpl::captureOutput(std::shared_ptr<SurfaceLease> sample)
{
    try {
        if (!sample || !sample->surface()) {
            VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation,
                              "No image buffer. Not doing anything (got nil for CMSampleBufferGetImageBuffer");
            return;
        }
        std::function<void(VMRAVFoundation*)> block;
        bool restart = false;
        {
            std::lock_guard guard(lock_);
            lastSeenBuffer_ = std::move(sample);
            restart = input_ && input_->scaleFactor != scaleFactor_;
            block = frameProcessorBlock_;
        }
        if (restart) {
            std::weak_ptr<VMRAVFoundationImpl> weak = weak_from_this();
            performOnMainThread([weak] {
                if (auto self = weak.lock())
                    self->restartSession();
            }, false);
        }
        if (block)
            block(this);
        else if (VMRAVFoundationDelegate* d = delegate())
            d->vmrAVFoundationReceivedAnotherFrame(this);
        else {
            std::lock_guard guard(lock_);
            VMR_LOG_AREA_VERBOSE(Application, kLoggingVMRAVFoundation, "Warning: Have last buffer %ld, but no delegate",
                                 long(lastSeenBuffer_ && lastSeenBuffer_->surface() ? lastSeenBuffer_->surface()->surfaceID() : 0));
        }
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "Exception while handling output: %@", QString::fromUtf8(e.what()));
    }
}

std::shared_ptr<VMRSampleBuffer> VMRAVFoundationImpl::consumeBuffer()
{
    std::lock_guard guard(lock_);
    if (!lastSeenBuffer_)
        return nullptr;
    auto buffer = std::make_shared<VMRAVSampleBuffer>();
    buffer->setBufferUsingCMSampleBuffer(std::move(lastSeenBuffer_));
    lastSeenBuffer_.reset();
    return buffer;
}

void VMRAVFoundationImpl::returnBuffer(const std::shared_ptr<VMRSampleBuffer>& buffer)
{
    std::lock_guard guard(lock_);
    if (buffer)
        buffer->releaseCMSampleBuffer();
}

float VMRAVFoundationImpl::captureRate() const
{
    std::lock_guard guard(lock_);
    return input_ ? float(input_->frameRate) : 0.0f;
}

void VMRAVFoundationImpl::setCaptureRate(float rate)
{
    std::lock_guard guard(lock_);
    if (!input_)
        return;
    const double whole = std::trunc(double(rate));
    const int wanted = int(std::clamp(whole, 1.0, 30.0));
    if (std::fabs(double(wanted) - double(input_->frameRate)) > rateChangeThreshold_)
        input_->frameRate = wanted;
}

void VMRAVFoundationImpl::setCaptureArea(const QRectF& area)
{
    std::lock_guard guard(lock_);
    if (!input_)
        return;
    captureArea_ = area;
    if (input_->cropRect != area)
        input_->cropRect = area;
}

std::optional<QRectF> VMRAVFoundationImpl::inputCropRect() const
{
    std::lock_guard guard(lock_);
    if (!input_)
        return std::nullopt;
    return input_->cropRect;
}

QRectF VMRAVFoundationImpl::captureArea() const
{
    std::lock_guard guard(lock_);
    return captureArea_;
}

float VMRAVFoundationImpl::scaleFactor() const
{
    std::lock_guard guard(lock_);
    return scaleFactor_;
}

void VMRAVFoundationImpl::setScaleFactor(float factor)
{
    std::lock_guard guard(lock_);
    scaleFactor_ = factor;
}

uint32_t VMRAVFoundationImpl::displayID() const
{
    std::lock_guard guard(lock_);
    return displayID_;
}

void VMRAVFoundationImpl::setDisplayID(uint32_t id)
{
    {
        std::lock_guard guard(lock_);
        if (id == displayID_)
            return;
        displayID_ = id;
    }
    if (running())
        restartSession();
}

double VMRAVFoundationImpl::rateChangeThreshold() const
{
    std::lock_guard guard(lock_);
    return rateChangeThreshold_;
}

void VMRAVFoundationImpl::setRateChangeThreshold(double threshold)
{
    std::lock_guard guard(lock_);
    rateChangeThreshold_ = threshold;
}

void VMRAVFoundationImpl::setFrameProcessorBlock(std::function<void(VMRAVFoundation*)> block)
{
    std::lock_guard guard(lock_);
    frameProcessorBlock_ = std::move(block);
}

void VMRAVFoundationImpl::restartSession()
{
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Restarting capture in order to update immutable values on session ... ");
    int rate = 1;
    QRectF crop;
    uint32_t display = 0;
    {
        std::lock_guard guard(lock_);
        if (input_) {
            rate = input_->frameRate;
            crop = input_->cropRect;
        }
        display = displayID_;
    }
    stop();
    VMRError error;
    if (!startUsing(display, (unsigned long)rate, crop, &error))
        VMR_LOG_ERROR(Application, "Error restarting capture: %@", error.description());
}
