#pragma once
// A PipeWire consumer of one screen-cast stream: connects over the file descriptor a
// ScreenCastPortal grant gives, negotiates 32-bit BGRx/BGRA frames in shared memory, and asks for
// the damage regions and the cursor as metadata. Each buffer goes to the frame handler on the
// stream's own thread ("com.velmarook.pipewire") and is given back as soon as the handler returns,
// so the handler copies what it needs and keeps no pointer.
//
// A still screen sends no buffers at all; a buffer that only moves or changes the pointer comes
// with no pixels. Damage is in the frame's pixels, top-left origin.
//
// A PipeWire that stops answering (stopped, or hung) is found out by a round trip to it every
// second: one left unanswered for kAnswerDeadlineMs fails the stream, as its end does.
//
// Threads: construct and destroy on one thread; the handler runs on the stream's thread and must
// not destroy the stream. waitUntilStreaming() and error() from any thread.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

struct ScreenCastFrame {
    const uint8_t* pixels = nullptr; // null: this buffer carries only pointer metadata
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    bool alphaIsOpaqueFiller = true; // BGRx: the fourth byte is filler, not coverage
    // The changed rectangles, or damageCount < 0 when the stream tells nothing (take it all).
    const QRect* damage = nullptr;
    int damageCount = -1;
    int64_t timeNs = 0; // the compositor's time stamp of the frame, 0 when unknown
};

struct ScreenCastPointer {
    bool known = false;   // the stream has said anything about the pointer yet
    bool visible = false; // on the source and with a picture
    QPoint position;      // of the hot spot, in the frame's pixels
    QPoint hotSpot;
    QImage image;         // ARGB32 premultiplied
    uint64_t serial = 0;  // grows whenever the picture changes
};

class ScreenCastStream {
public:
    using FrameHandler = std::function<void(const ScreenCastFrame& frame, const ScreenCastPointer& pointer)>;
    // Told once, on the stream's thread, when the stream fails after it was streaming (its end,
    // PipeWire gone or not answering), with the reason; it must not destroy the stream.
    using FailureHandler = std::function<void(const QString& why)>;
    // How long PipeWire may leave a round trip unanswered before the stream counts as failed:
    // longer than any pause a busy machine gives it, short enough that a take does not go on
    // recording a picture that no longer comes.
    static constexpr int kAnswerDeadlineMs = 5000;

    // Takes a duplicate of fd (the caller keeps its own). Raises VMRException "PipeWireMissing"
    // when the PipeWire connection cannot be made, "PipeWireFailed" when the stream cannot be set up.
    ScreenCastStream(int pipeWireFd, uint32_t nodeId, FrameHandler handler, int maxFrameRate = 60, FailureHandler failed = {});
    ~ScreenCastStream();
    ScreenCastStream(const ScreenCastStream&) = delete;
    ScreenCastStream& operator=(const ScreenCastStream&) = delete;

    // Whether the user's PipeWire answers a round trip within timeoutMs: false only when it
    // takes the connection and then says nothing (stopped or hung); true also when there is no
    // PipeWire to connect to here (the portal's connection tells about that). Any thread.
    static bool pipeWireAnswers(int timeoutMs);

    // Waits until the format is agreed and frames may flow; false (see error()) when the stream
    // failed or did not get there in time.
    bool waitUntilStreaming(int timeoutMs);
    // Empty while all is well; the reason once the stream or its connection broke.
    QString error() const;
    // The agreed format: the frames' size and the highest rate the compositor agreed to send them
    // at (frames a second; 0 when it set none). Empty and 0 until the format is agreed.
    QSize frameSize() const;
    double maxFrameRate() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
