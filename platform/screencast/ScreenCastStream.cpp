/*
 * Runs a PipeWire thread loop that receives one screen-cast stream and turns its buffers into
 * calls of the frame handler. The constructor connects and offers formats; onParamChanged then
 * stores the agreed format and asks for buffers and metadata, and onProcess passes each buffer
 * through readCursor and deliver. Errors, the stream's end and an overdue ping all meet in
 * setFailure, which keeps the first reason, wakes waitUntilStreaming and may tell the failure
 * handler. What other threads read is guarded by stateLock, while format, pointer and damage are
 * left to the loop's callbacks. The static pipeWireAnswers is separate: it makes a short-lived
 * connection of its own and drives it on the calling thread.
 */
#include "ScreenCastStream.h"

#include "VMRException.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {
// Damage rectangles taken from one buffer; more than this and the compositor's own bounding
// rectangles stand in for the rest (the last entry grows to cover them).
constexpr int kMaxDamageRegions = 32;
// Room for the pointer's picture in each buffer. Compositors fix the size themselves (Mutter
// asks for 384x384), so the range is wide; 64x64 holds the pictures of common themes.
constexpr int cursorMetaSize(int side)
{
    // Two headers plus four bytes a pixel: side 64 adds 64 * 64 * 4 = 16384 bytes to the headers,
    // side 1024 adds 4 MiB.
    return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

// Both the constructor and pipeWireAnswers come through here, possibly on different threads at
// once; call_once makes the later ones wait until pw_init has finished.
void initPipeWire()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Reads the pointer's picture out of the buffer's metadata. A pixel format other than the two
// below gives a null image, which readCursor turns into a pointer that is not visible.
QImage cursorPicture(const spa_meta_bitmap* bitmap)
{
    // The offset counts from the start of the bitmap header, not from the cursor metadata or the
    // buffer.
    const auto* bytes = reinterpret_cast<const uint8_t*>(bitmap) + bitmap->offset;
    QImage::Format format;
    switch (bitmap->format) {
    case SPA_VIDEO_FORMAT_RGBA: format = QImage::Format_RGBA8888_Premultiplied; break;
    case SPA_VIDEO_FORMAT_BGRA: format = QImage::Format_ARGB32_Premultiplied; break;
    default: return QImage();
    }
    const QImage view(bytes, int(bitmap->size.width), int(bitmap->size.height), bitmap->stride, format);
    return view.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
} // namespace

// Everything the callbacks need; its address is the data pointer of both listeners and of the
// timer, so it must stay in place until ~Impl has torn them down.
struct ScreenCastStream::Impl {
    FrameHandler handler;
    FailureHandler failed;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    // Written by onParamChanged and read by deliver, both loop callbacks, so it needs no lock.
    // Other threads get agreedSize and agreedMaxRate instead.
    spa_video_info_raw format{};

    // Guards streaming, failure, agreedSize and agreedMaxRate. It is not held while either handler
    // runs.
    mutable std::mutex stateLock;
    std::condition_variable stateChanged;
    // Set at the first streaming state and not cleared again; a stream that broke later is told
    // apart by failure.
    bool streaming = false;
    QString failure;
    QSize agreedSize;
    double agreedMaxRate = 0;

    // Storage behind ScreenCastFrame::damage. The next buffer with damage overwrites it, so the
    // rectangles are good only during the handler call.
    std::array<QRect, kMaxDamageRegions> damage;
    // Carried over from buffer to buffer: a buffer that only moves the pointer keeps the picture
    // and hot spot received before.
    ScreenCastPointer pointer;
    uint32_t cursorId = 0;

    // The round trip to PipeWire that shows it still answers (stream's thread only).
    spa_source* pingTimer = nullptr;
    int pingSeq = -1; // the round trip waiting for its answer, or -1
    std::chrono::steady_clock::time_point pingSent;

    // Only the first reason is kept, so a follow-up such as the stream ending after a connection
    // error does not hide the cause. The failure handler is told only if the stream had been
    // streaming; before that, waitUntilStreaming returns false and error() has the reason.
    void setFailure(const QString& why)
    {
        bool tell = false;
        {
            std::lock_guard g(stateLock);
            if (failure.isEmpty()) {
                failure = why;
                tell = streaming;
            }
        }
        // Outside the lock, as is the handler call: a handler that asks error() would otherwise
        // block on the mutex its own thread holds.
        stateChanged.notify_all();
        if (tell && failed)
            failed(why);
    }

    // Clears the outstanding ping when its own answer comes. Answers with another sequence number
    // are passed over, so they cannot count for this round trip.
    static void onCoreDone(void* data, uint32_t id, int seq)
    {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && seq == self->pingSeq)
            self->pingSeq = -1;
    }

    // Runs every second and keeps at most one round trip open. A ping sent at second 1 and never
    // answered has waited about 1 s at second 2 and reaches the 5000 ms limit around second 6.
    // Later ticks call setFailure again, which changes nothing.
    static void onPingTimer(void* data, uint64_t)
    {
        auto* self = static_cast<Impl*>(data);
        const auto now = std::chrono::steady_clock::now();
        if (self->pingSeq >= 0) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - self->pingSent).count();
            if (waited >= kAnswerDeadlineMs)
                self->setFailure(QStringLiteral("PipeWire has not answered for %1 s").arg(waited / 1000));
            return;
        }
        self->pingSent = now;
        // A negative result, meaning the sync could not be sent, looks the same as no open ping,
        // so the next tick tries again.
        self->pingSeq = pw_core_sync(self->core, PW_ID_CORE, 0);
    }

    // Only errors on the core object itself end the stream here; those reported for other objects
    // are passed over.
    static void onCoreError(void* data, uint32_t id, int, int res, const char* message)
    {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE)
            self->setFailure(QStringLiteral("PipeWire connection error: %1 (%2)").arg(QString::fromUtf8(message), QString::fromUtf8(spa_strerror(res))));
    }

    // Unconnected counts as a failure because the connection is made without reconnecting, so a
    // stream that loses its node does not come back. States between connecting and streaming need
    // no action.
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            self->setFailure(QStringLiteral("PipeWire stream error: %1").arg(QString::fromUtf8(error ? error : "unknown")));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            self->setFailure(QStringLiteral("The screen-cast stream ended"));
        else if (state == PW_STREAM_STATE_STREAMING) {
            {
                std::lock_guard g(self->stateLock);
                self->streaming = true;
            }
            self->stateChanged.notify_all();
        }
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<Impl*>(data);
        // A null param means the format was cleared; the last agreed size and rate then stay as
        // they are.
        if (!param || id != SPA_PARAM_Format)
            return;
        if (spa_format_video_raw_parse(param, &self->format) < 0)
            return;
        {
            std::lock_guard g(self->stateLock);
            self->agreedSize = QSize(int(self->format.size.width), int(self->format.size.height));
            const spa_fraction& max = self->format.max_framerate;
            // A zero denominator would divide by zero, so it is reported as 0, no rate set; 60/1
            // gives 60.0.
            self->agreedMaxRate = max.denom > 0 ? double(max.num) / double(max.denom) : 0.0;
        }
        const int width = int(self->format.size.width);
        const int height = int(self->format.size.height);
        // The params built below point into this array, so it has to live until
        // pw_stream_update_params has returned.
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[4];
        // Asks for 4 buffers, with 2 to 8 accepted, each one block of tightly packed 4-byte
        // pixels: 1280x720 gives a stride of 5120 and a size of 3686400. Only MemFd and MemPtr are
        // allowed, since deliver reads the pixels through a plain pointer.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(width * height * 4),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(width * 4),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
            SPA_POD_Int(sizeof(spa_meta_header))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region)) * kMaxDamageRegions, int(sizeof(spa_meta_region)),
                                     int(sizeof(spa_meta_region)) * kMaxDamageRegions)));
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64), cursorMetaSize(1), cursorMetaSize(1024))));
        pw_stream_update_params(self->stream, params, 4);
    }

    // Updates pointer from the buffer's cursor metadata. Missing or invalid metadata means no
    // news, and the earlier state stands.
    void readCursor(spa_buffer* buffer)
    {
        auto* cursor = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!cursor || !spa_meta_cursor_is_valid(cursor))
            return;
        pointer.known = true;
        pointer.position = QPoint(cursor->position.x, cursor->position.y);
        // A smaller offset, usually 0, means that the picture has not changed, only the position.
        if (cursor->bitmap_offset >= sizeof(spa_meta_cursor)) {
            const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap);
            if (spa_meta_bitmap_is_valid(bitmap)) {
                pointer.hotSpot = QPoint(cursor->hotspot.x, cursor->hotspot.y);
                if (bitmap->offset >= sizeof(spa_meta_bitmap) && bitmap->size.width > 0 && bitmap->size.height > 0) {
                    // A new picture comes seldom (the pointer's shape changed): converting it here is fine.
                    pointer.image = cursorPicture(bitmap);
                } else {
                    // A bitmap without pixels is how the sender hides the pointer; the null image
                    // makes visible false below.
                    pointer.image = QImage();
                }
                ++pointer.serial;
            }
        }
        pointer.visible = !pointer.image.isNull();
    }

    static void onProcess(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* newest = nullptr;
        // Only the newest buffer matters; older ones still carry pointer moves and damage.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
            // Every dequeued buffer is delivered in order of arrival, one step behind the dequeue:
            // with A, B and C waiting, A goes out when B is in hand, B when C is, and C after the
            // loop.
            if (newest)
                self->deliver(newest);
            newest = b;
        }
        if (newest)
            self->deliver(newest);
    }

    // Hands one buffer to the handler and then back to PipeWire. The cursor is read first so that
    // the handler sees the pointer that belongs to this frame.
    void deliver(pw_buffer* pwb)
    {
        spa_buffer* buffer = pwb->buffer;
        readCursor(buffer);
        ScreenCastFrame frame;
        const spa_data& plane = buffer->datas[0];
        // An empty or corrupted chunk leaves frame.pixels null, and the handler gets the pointer
        // alone.
        const bool hasPixels = plane.data && plane.chunk && plane.chunk->size > 0 && !(plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
        if (hasPixels) {
            frame.pixels = static_cast<const uint8_t*>(plane.data) + plane.chunk->offset;
            frame.width = int(format.size.width);
            frame.height = int(format.size.height);
            // A stride that is zero or negative is replaced by tightly packed rows.
            frame.bytesPerRow = plane.chunk->stride > 0 ? plane.chunk->stride : frame.width * 4;
            frame.alphaIsOpaqueFiller = format.format != SPA_VIDEO_FORMAT_BGRA;
            if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header))))
                frame.timeNs = header->pts;
            if (spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage)) {
                int n = 0;
                spa_meta_region* r;
                spa_meta_for_each(r, meta)
                {
                    // An invalid region, one with no area, ends the list; entries after it are not
                    // read.
                    if (!spa_meta_region_is_valid(r))
                        break;
                    const QRect rect(r->region.position.x, r->region.position.y, int(r->region.size.width), int(r->region.size.height));
                    if (n < kMaxDamageRegions)
                        damage[size_t(n++)] = rect;
                    else
                        damage[kMaxDamageRegions - 1] |= rect;
                }
                // Set only when the buffer carries damage metadata. Without it damageCount stays
                // -1, whereas metadata with no valid region gives 0.
                frame.damage = damage.data();
                frame.damageCount = n;
            }
        }
        // Once the pointer is known this holds for every later buffer, even one with neither
        // pixels nor new cursor data.
        if (hasPixels || pointer.known)
            handler(frame, pointer);
        // Must come after the handler, because the compositor may then overwrite the memory. A
        // buffer not given back is lost to the stream, which soon has none left to fill.
        pw_stream_queue_buffer(stream, pwb);
    }

    // Members, not locals of the constructor: the listeners keep pointers to these tables for as
    // long as they are attached.
    pw_core_events coreEvents{};
    pw_stream_events streamEvents{};

    // Also cleans up after a constructor that threw half-way, hence the check on each pointer. The
    // order goes from dependent to owner: timer, stream, core, context, loop. It must not run on
    // the loop's thread, which it waits for.
    ~Impl()
    {
        if (loop) {
            pw_thread_loop_lock(loop);
            failed = nullptr; // its own end is no failure to tell
            if (pingTimer)
                pw_loop_destroy_source(pw_thread_loop_get_loop(loop), pingTimer);
            if (stream)
                pw_stream_destroy(stream);
            if (core)
                pw_core_disconnect(core);
            pw_thread_loop_unlock(loop);
            // Only after unlocking: stop joins the thread, which may need the lock to finish.
            pw_thread_loop_stop(loop);
        }
        if (context)
            pw_context_destroy(context);
        if (loop)
            pw_thread_loop_destroy(loop);
    }
};

// Fills the event tables, starts the thread, then connects under the loop's lock so that no
// callback sees a half-built state. When it throws, the member d is already built, so ~Impl
// releases whatever was made.
ScreenCastStream::ScreenCastStream(int pipeWireFd, uint32_t nodeId, FrameHandler handler, int maxFrameRate, FailureHandler failed)
    : d(std::make_unique<Impl>())
{
    initPipeWire();
    d->handler = std::move(handler);
    d->failed = std::move(failed);
    d->coreEvents.version = PW_VERSION_CORE_EVENTS;
    d->coreEvents.error = &Impl::onCoreError;
    d->coreEvents.done = &Impl::onCoreDone;
    d->streamEvents.version = PW_VERSION_STREAM_EVENTS;
    d->streamEvents.state_changed = &Impl::onStateChanged;
    d->streamEvents.param_changed = &Impl::onParamChanged;
    d->streamEvents.process = &Impl::onProcess;

    d->loop = pw_thread_loop_new("com.velmarook.pipewire", nullptr);
    if (!d->loop)
        throw VMRException(QStringLiteral("PipeWireMissing"), QStringLiteral("Cannot make a PipeWire loop"));
    d->context = pw_context_new(pw_thread_loop_get_loop(d->loop), nullptr, 0);
    if (!d->context)
        throw VMRException(QStringLiteral("PipeWireMissing"), QStringLiteral("Cannot make a PipeWire context"));
    if (pw_thread_loop_start(d->loop) < 0)
        throw VMRException(QStringLiteral("PipeWireMissing"), QStringLiteral("Cannot start the PipeWire thread"));

    pw_thread_loop_lock(d->loop);
    // Close-on-exec, as the caller's: a child process holding it would keep our stream alive.
    const int fd = pipeWireFd >= 0 ? ::fcntl(pipeWireFd, F_DUPFD_CLOEXEC, 0) : -1;
    // The connection takes over the duplicate and closes it, also when connecting fails, so
    // nothing closes it here.
    d->core = fd >= 0 ? pw_context_connect_fd(d->context, fd, nullptr, 0) : nullptr;
    if (!d->core) {
        // Unlock before throwing: ~Impl stops the thread, and a lock still held here would leave
        // it waiting forever.
        pw_thread_loop_unlock(d->loop);
        throw VMRException(QStringLiteral("PipeWireMissing"),
                           QStringLiteral("Cannot connect to PipeWire: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    }
    pw_core_add_listener(d->core, &d->coreListener, &d->coreEvents, d.get());
    d->stream = pw_stream_new(d->core, "Glimtra HD screen",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                                nullptr));
    if (!d->stream) {
        pw_thread_loop_unlock(d->loop);
        throw VMRException(QStringLiteral("PipeWireFailed"), QStringLiteral("Cannot make a PipeWire stream"));
    }
    pw_stream_add_listener(d->stream, &d->streamListener, &d->streamEvents, d.get());

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle defSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
    // The highest rate may be agreed anywhere from 0 to maxFrameRate, which is also the preferred
    // value. The frame rate itself is offered as 0/1, meaning variable, since frames come only
    // when something changes.
    spa_fraction defRate{uint32_t(maxFrameRate), 1}, minRate{0, 1}, maxRate{uint32_t(maxFrameRate), 1};
    spa_fraction zero{0, 1};
    const spa_pod* params[1];
    // In the format choice the first value is the default and the rest are the alternatives, which
    // is why BGRx stands twice.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&zero),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
    // Never linked to another node: PipeWire gives a removed node's number to the next one, which
    // may be another program's stream.
    const int res = pw_stream_connect(d->stream, PW_DIRECTION_INPUT, nodeId,
                                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT),
                                      params, 1);
    if (res >= 0) {
        pw_loop* l = pw_thread_loop_get_loop(d->loop);
        // Should the timer not be made, the stream still works, only without the check for a
        // PipeWire that hangs.
        d->pingTimer = pw_loop_add_timer(l, &Impl::onPingTimer, d.get());
        if (d->pingTimer) {
            // First shot after one second, then every second; the false makes the first time
            // relative to now.
            timespec first{1, 0}, every{1, 0};
            pw_loop_update_timer(l, d->pingTimer, &first, &every, false);
        }
    }
    pw_thread_loop_unlock(d->loop);
    if (res < 0)
        throw VMRException(QStringLiteral("PipeWireFailed"),
                           QStringLiteral("Cannot connect to the screen-cast stream %1: %2").arg(nodeId).arg(QString::fromUtf8(spa_strerror(res))));
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
ScreenCastStream::~ScreenCastStream() = default;

bool ScreenCastStream::pipeWireAnswers(int timeoutMs)
{
    initPipeWire();
    // A plain loop with no thread: callbacks run only inside pw_loop_iterate below, so wait needs
    // no lock.
    pw_loop* loop = pw_loop_new(nullptr);
    if (!loop)
        return true;
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    struct Wait {
        int seq = -1;
        bool answered = false;
    } wait;
    if (core) {
        spa_hook listener{};
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = [](void* data, uint32_t id, int seq) {
            auto* w = static_cast<Wait*>(data);
            if (id == PW_ID_CORE && seq == w->seq)
                w->answered = true;
        };
        // A connection it refuses is an answer too.
        events.error = [](void* data, uint32_t id, int, int, const char*) {
            if (id == PW_ID_CORE)
                static_cast<Wait*>(data)->answered = true;
        };
        pw_core_add_listener(core, &listener, &events, &wait);
        // The answer can only be seen once the loop is iterated, so seq is set before done
        // compares it.
        wait.seq = pw_core_sync(core, PW_ID_CORE, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        pw_loop_enter(loop);
        while (!wait.answered) {
            // Worked out anew each round, so that other events do not stretch the timeout: with
            // 2000 ms and an event after 300, the next wait is at most 1700. Stopping at 0 also
            // keeps a negative value, which would wait without limit, out of the call.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || pw_loop_iterate(loop, int(left)) < 0)
                break;
        }
        pw_loop_leave(loop);
        // The listener, its events and wait are locals, so the hook comes off before the core goes
        // and before they leave scope.
        spa_hook_remove(&listener);
        pw_core_disconnect(core);
    }
    if (context)
        pw_context_destroy(context);
    pw_loop_destroy(loop);
    return !core || wait.answered;
}

// A timeout is final: it is stored as the failure, so error() has a reason, and later calls return
// false even if the stream starts after all. It is written directly, as setFailure would take the
// lock already held.
bool ScreenCastStream::waitUntilStreaming(int timeoutMs)
{
    std::unique_lock g(d->stateLock);
    d->stateChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return d->streaming || !d->failure.isEmpty(); });
    if (!d->streaming && d->failure.isEmpty())
        d->failure = QStringLiteral("The screen-cast stream did not start");
    return d->streaming && d->failure.isEmpty();
}

QString ScreenCastStream::error() const
{
    std::lock_guard g(d->stateLock);
    return d->failure;
}

QSize ScreenCastStream::frameSize() const
{
    std::lock_guard g(d->stateLock);
    return d->agreedSize;
}

// Written together with the size under one lock, but read in a separate call, so a format change
// between the two calls can give values from different agreements.
double ScreenCastStream::maxFrameRate() const
{
    std::lock_guard g(d->stateLock);
    return d->agreedMaxRate;
}
