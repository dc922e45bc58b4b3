#pragma once
// The screen-capture session. On a Wayland session the desktop's screen-capture portal
// shares the display as a PipeWire stream (the user chooses the screen once; the portal's
// restore token is kept in the user defaults): each buffer the compositor sends, which it does
// only when the screen or the pointer changed, updates a copy of the display on the stream's
// thread, and the crop rectangle of that copy, with the pointer from the stream's metadata
// drawn in, is handed to the frame thread ("com.velmarook.AVFST.q"), which keeps and announces
// it. Each frame stands for one frame time of an even grid of the asked rate (the input's
// minimum frame duration), found from the frame's own time (the compositor's time stamp, which
// keeps the drawing's rhythm far better than the moments the frames reach us), and is announced
// no earlier than that frame time's point; announcedFrameTime() tells the capture engine the
// point, so a frame whose announcement waited (the engine took longer than a frame time over
// the one before) keeps its own movie slot. Up to four frames wait for their turn instead of
// replacing each other (late frames are not discarded). When a frame time has gone by without
// a frame the delegate is asked whether it wants a tick all the same
// (vmrAVFoundationWantsTickWithoutFrame), with nothing new in the slot.
// The stream's thread never waits for the capture engine: PipeWire stops sending to a
// consumer that holds up its thread.
//
// On X11: a frame thread of its own ("com.velmarook.AVFST.q") takes
// the display's crop rectangle through shared memory (XShm) at the asked rate, only when the
// server has reported drawing there (XDamage) or the pointer moved or changed, draws the
// cursor in, and keeps the newest frame in a one-frame slot. Each kept frame is announced to
// the delegate (or the block) on that thread; consumeBuffer() lends it out.
//
// Rate and area changes take effect at the next frame, without a restart; a display or scale
// change restarts the capture. Frames are the crop rectangle's size times the scale factor
// (smoothly scaled, the pointer with them); their area on the display stays the crop's. Areas are relative to the display, y-up, in pixels; a crop
// rectangle is taken to whole pixels, rounded outward, and parts off the screen are black.
//
// Threads: any thread may call; the slot and the input are guarded by one recursive lock.
// stop() waits for the frame thread and must not be called while holding up a delegate call.

#include "SharedSurface.h"
#include "VMRAVFoundationProtocols.h"

#include <QRect>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

class NamedThread;
class ScreenCastPortal;
class ScreenCastStream;
struct ScreenCastFrame;
struct ScreenCastPointer;
class ScreenShmGrabber;
class ScreenUpdateMonitor;

class VMRAVFoundationImpl : public VMRAVFoundation, public std::enable_shared_from_this<VMRAVFoundationImpl> {
public:
    inline static const char* kQueueName = "com.velmarook.AVFST.q";
    // The user default that keeps the screen-capture portal's restore token.
    inline static const QString kScreenCastRestoreToken = QStringLiteral("screenCastRestoreToken");

    VMRAVFoundationImpl();
    ~VMRAVFoundationImpl() override;

    bool startUsing(uint32_t displayID, unsigned long frameRate, const QRectF& area, VMRError* error) override;
    void stop() override;
    void cleanUp() override;
    void setCaptureArea(const QRectF& area) override;
    std::shared_ptr<VMRSampleBuffer> consumeBuffer() override;
    void returnBuffer(const std::shared_ptr<VMRSampleBuffer>& buffer) override;
    uint64_t timeCaptureWasStarted() const override { return timeCaptureWasStarted_.load(); }
    bool running() const override { return running_.load(); }
    float captureRate() const override;
    void setCaptureRate(float rate) override;
    QRectF captureArea() const override;
    float scaleFactor() const override;
    void setScaleFactor(float factor) override;
    uint32_t displayID() const override;
    void setDisplayID(uint32_t displayID) override;
    VMRAVFoundationDelegate* delegate() const override { return delegate_.load(); }
    void setDelegate(VMRAVFoundationDelegate* delegate) override { delegate_.store(delegate); }
    double rateChangeThreshold() const override;
    void setRateChangeThreshold(double threshold) override;
    QString description() const override;
    int64_t announcedFrameTime() const override { return announcedFrameTime_.load(); }

    // Called for each kept frame instead of the delegate.
    void setFrameProcessorBlock(std::function<void(VMRAVFoundation*)> block);
    // Called on the stream's thread with the session's copy of the display (32-bit BGRx, rows
    // top-down) after each buffer of the stream that brought pixels, before any frame of it goes
    // to the frame thread: what the compositor sent, for benches. Set before startUsing().
    using StreamObserver = std::function<void(const uint8_t* pixels, int bytesPerRow, const QSize& size)>;
    void setStreamObserver(StreamObserver observer) { streamObserver_ = std::move(observer); }
    // What the frame thread does with every frame it took (public for tests): keeps it in the
    // slot, releasing the older one, and announces it.
    void captureOutput(std::shared_ptr<SurfaceLease> sample);
    void restartSession();
    // The crop rectangle of the running input, or nothing.
    std::optional<QRectF> inputCropRect() const;
    // The X rectangle (global, top-left) of a crop rectangle on a display.
    static QRect screenRectForCrop(const QRectF& crop, const QRect& displayBounds);

private:
    struct ScreenInput {
        uint32_t displayID = 0;
        QRect displayBounds; // global, top-left
        QRectF cropRect;
        int frameRate = 1; // frames per second: one unit of 1/rate is the minimum frame duration
        float scaleFactor = 1.0f;
    };
    void frameLoop(std::unique_ptr<ScreenShmGrabber> shm);
    void noteDamage(const QList<QRect>& rects);
    // The Wayland path: false with *message set when the portal or PipeWire says no.
    bool startPortalCapture(const QRect& displayBounds, QString* message);
    void stopPortalCapture();
    void portalFrame(const ScreenCastFrame& frame, const ScreenCastPointer& pointer);
    // The stream ended or PipeWire stopped answering (stream's thread): told to the delegate.
    void streamFailed(const QString& why);
    void deliveryLoop();

public:
    // Which frame time of an even grid of the asked rate each frame of the stream stands for,
    // and when it may be announced (host nanoseconds). Each frame comes with a time of its own
    // (the compositor's time stamp of the frame, else the moment it reached us): the grid begins
    // at the first frame's time, and a frame takes the frame time its own time falls in, the
    // frame times reaching half of one either side of where the frames lately fell after the
    // grid's points (a lead that follows them), so that frames that wobble by up to half a
    // frame time either way keep theirs; never the one of the frame before it or an earlier one.
    // A frame is announced at its frame time's point at the earliest, and stands for that point
    // whenever its announcement comes (late when the capture engine held the thread up).
    // Public for tests.
    struct AnnouncementGrid {
        int64_t start = -1; // the point of the first frame time
        int gridRate = 0;
        int64_t lastSlot = 0; // the frame time of the last announcement
        double lead = 0;      // where the frames lately fell, in frame times after their points
        static int64_t quantum(int rate);
        // Begins the grid anew at the last point when the rate changed.
        void useRate(int rate);
        // The frame time that a frame of time t would take now (0 for the first).
        int64_t slotFor(int64_t t) const;
        // The frame time that t lies in, whatever frames went before.
        int64_t ownSlot(int64_t t) const;
        // The point of a frame time; the first frame's time while there is none.
        int64_t pointOf(int64_t slot, int64_t firstTime) const;
        // Which of the frames waiting goes on next at now, their own times timeOf(0) (the
        // oldest) to timeOf(count - 1), count > 0. When the next one would take the same frame
        // time as the oldest, the oldest
        // - takes the frame time before it if that one went by without a frame: its own time
        //   lies past that one's point, it came half a frame time late or more (a compositor
        //   painting at twice the rate missed a refresh) with the next frame right behind it;
        // - keeps that frame time if the next one came half a frame time after it or more
        //   (kApartForFramesOfTheirOwn) and would then go no further than
        //   kFrameTimesAheadAtMost after the frame time its own time lies in: the two are frames
        //   of a stream at the rate that a late frame before them moved on by one, or that a
        //   compositor's refresh put closer than one frame time (one refreshing every 12 ms shows
        //   a program drawing at 30 a second 24 or 36 ms apart); the frames after it go one frame
        //   time later;
        // - else, while it waits for a frame time still to come, gives way to the next one: the
        //   stream comes faster than the asked rate, and of the frames of one frame time the
        //   newest goes on; and it gives way whenever the next one would go too far after its
        //   own frame time: frames faster than the rate for a while (a window coming onto the
        //   screen) leave the points no further ahead of the frames than that, so that frames at
        //   the rate after them still each find a frame time of their own.
        // So whether the next frame had come when the oldest was first looked at (on a busy
        // machine a matter of chance) no longer decides whether a frame of a stream at the rate
        // is lost.
        static constexpr int64_t kApartForFramesOfTheirOwn = 50; // hundredths of a frame time
        static constexpr int64_t kFrameTimesAheadAtMost = 2;
        struct Next {
            size_t givingWay = 0; // of the oldest, dropped
            int64_t slot = 0;
            int64_t point = 0; // announced not before it
        };
        template <typename TimeOf>
        Next next(size_t count, TimeOf timeOf, int64_t now) const
        {
            Next n;
            for (;; ++n.givingWay) {
                const int64_t t = timeOf(n.givingWay);
                n.slot = slotFor(t);
                n.point = pointOf(n.slot, t);
                if (n.givingWay + 1 >= count)
                    return n;
                const int64_t following = timeOf(n.givingWay + 1);
                if (slotFor(following) != n.slot)
                    return n;
                if (start < 0) {
                    if (n.point <= now)
                        return n;
                    continue;
                }
                if (n.slot - 1 > lastSlot) {
                    --n.slot;
                    n.point = pointOf(n.slot, t);
                    return n;
                }
                // The next one would go a frame time later than this one; how far after the
                // frame time of its own time that is.
                const bool nearItsOwn = n.slot + 1 - ownSlot(following) <= kFrameTimesAheadAtMost;
                const bool apart = following - t >= quantum(gridRate) * kApartForFramesOfTheirOwn / 100;
                if (nearItsOwn && (apart || n.point <= now))
                    return n;
            }
        }
        // The frame of time t is announced in that frame time.
        void take(int64_t slot, int64_t t);
        // An announcement without a frame in that frame time.
        void takeEmpty(int64_t slot) { lastSlot = slot; }
        // How long until a frame time without a frame has gone by, that long after its point
        // (more than 0): a frame is looked for that long after the point it stands for.
        int64_t nanosecondsToEmptyTick(int64_t now, int64_t allowance) const;
    };

private:
    struct PendingFrame {
        std::shared_ptr<SurfaceLease> lease;
        int64_t time = 0; // the frame's own time (host nanoseconds)
    };
    // A frame time went by without a frame: a tick with nothing new in the slot, when the
    // delegate wants it (never to a frame processor block).
    void tickWithoutFrame(AnnouncementGrid& grid, int rate);

    mutable std::recursive_mutex lock_; // slot, input, fields below
    std::shared_ptr<SurfaceLease> lastSeenBuffer_;
    std::optional<ScreenInput> input_;
    uint32_t displayID_ = 0;
    float scaleFactor_ = 1.0f;
    QRectF captureArea_;
    double rateChangeThreshold_ = 1.0;
    std::function<void(VMRAVFoundation*)> frameProcessorBlock_;

    std::atomic<VMRAVFoundationDelegate*> delegate_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> timeCaptureWasStarted_{0};

    // The frame thread.
    std::unique_ptr<NamedThread> processingQueue_;
    std::vector<std::unique_ptr<NamedThread>> retired_; // stopped from their own thread
    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool stopRequested_ = false; // under wakeLock_
    std::deque<PendingFrame> pendingFrames_; // the stream's frames not yet announced, under wakeLock_
    std::atomic<int64_t> announcedFrameTime_{0};
    std::atomic<bool> damaged_{false};
    std::mutex damageLock_;
    QRect damageWatch_; // the crop in X coordinates, under damageLock_
    std::unique_ptr<ScreenUpdateMonitor> dataOutput_;
    std::atomic<long> frameThreadId_{0};

    // The Wayland path. The copy of the display and the pool are used on the stream's thread
    // only, and live longer than the stream.
    const bool portalCapture_;
    std::unique_ptr<ScreenCastPortal> portal_;
    std::unique_ptr<ScreenCastStream> stream_;
    std::vector<std::unique_ptr<ScreenCastStream>> retiredStreams_; // stopped from their own thread
    std::unique_ptr<SurfacePool> streamPool_;
    SharedSurface streamScratch_{0, 0}; // a scaled frame's screen pixels
    std::vector<uint8_t> screenCopy_;
    QSize screenCopySize_;
    bool screenCopyValid_ = false;
    uint64_t lastPointerSerial_ = 0;
    QPoint lastPointerPosition_;
    bool lastPointerVisible_ = false;
    QRect lastStreamRect_;
    int64_t streamLag_ = -1; // how long the compositor's frames lately took to reach us, or -1
    StreamObserver streamObserver_;
    std::atomic<long> streamThreadId_{0};
};

// The one name the loader looks up.
class VMRAVFoundationSession {
public:
    static std::shared_ptr<VMRAVFoundation> createSession();
};
