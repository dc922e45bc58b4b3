#pragma once
// Keeps the grabber's reads of the screen away from the moments the screen is drawn to.
//
// A program that redraws at the capture rate (a video, an animation, a game at 30 fps recorded at
// 30 fps) draws at a fixed point of each capture interval. When that point lies close to the
// moment the grabber reads the screen, the small wobble of both clocks decides which side of the
// read each drawing falls on: two drawings fall between two reads now and then, and the first of
// them never reaches the movie. CapturePhase watches when the server reported drawing and when
// the grabber read, and, once the drawing keeps coming close before or just after the reads,
// answers how far to move the capture grid so that each read comes a safe while after a drawing
// and before the next.
//
// The same holds for frames that a capture session delivers at the drawing's rhythm: each one is
// a tick, and the grid point it passed decides its movie slot, so two that straddle a grid point
// now and then share a slot and one of them is lost. There the "reads" are the grid points.
//
// Times are host-clock ticks (HostTime.h). The interval is the capture grid's quantum; a change
// of it starts over. Threads: updates are noted on the screen-update thread, reads and the
// question on the capture thread; one lock guards the history.

#include <array>
#include <cstdint>
#include <mutex>

class CapturePhase {
public:
    // targetLead: where a read is placed after a move, as a share of a quantum after the drawing.
    explicit CapturePhase(double targetLead = kTargetLead) : targetLead_(targetLead) {}

    // The server reported drawing (of a part of the screen that is captured) at host time t.
    void noteUpdate(int64_t t);
    // The grabber read the screen at host time t, on a grid of the given quantum.
    void noteRead(int64_t t, int64_t quantum);

    // The move of the grid (host ticks, earlier when negative, at most half a quantum either way)
    // that takes the reads out of the way of the drawing, or 0 when they are not in its way, when
    // too little is known, or shortly after the last move. A move that is answered is taken as
    // made: the reads before it are forgotten.
    int64_t shiftWanted(int64_t now);

    // Forgets everything (a new recording, a new rate).
    void reset();

    // A drawing this share of a quantum before a read, or this share after it, is in its way.
    // Reads are only ever late, and on a busy machine a read waits behind other work for
    // 10-15 ms now and then: a drawing that comes that soon after the read's place is read with
    // the one after it, and lost.
    static constexpr double kBeforeRead = 0.25;
    static constexpr double kAfterRead = 0.35;
    // Where a read of the screen is placed after a move: this share of a quantum after the
    // drawing, about half way, as on a busy machine the drawing comes late by as much now and
    // then as the read does.
    static constexpr double kTargetLead = 0.45;
    // Where a grid point is placed after a move when the frames themselves are the ticks: half a
    // quantum from the frames on either side, as a frame may come early or late.
    static constexpr double kTargetLeadBetweenFrames = 1.0 / 2;

private:
    static constexpr int kHistory = 128;
    struct Ring {
        std::array<int64_t, kHistory> times{};
        int count = 0;
        int next = 0;
        void add(int64_t t);
        void clear() { count = next = 0; }
    };
    int64_t phaseOf(int64_t t) const;
    // Drawings in the way of a read at phase r, among those of the last window.
    int inTheWay(int64_t r, int64_t since) const;

    const double targetLead_;
    mutable std::mutex lock_;
    Ring updates_;
    Ring reads_;
    int64_t quantum_ = 0;
    int64_t lastMove_ = 0;
};
