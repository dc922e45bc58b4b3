#include "CapturePhase.h"

#include <cmath>

namespace {
// How far back the drawing and the reads are looked at, in quanta, and at least this long.
constexpr int64_t kWindowQuanta = 30;
// The drawing must come at least at this share of the capture rate to have a rhythm to avoid:
// half the rate too, where each drawing is read twice and none is lost, but a read just before
// the drawing shows it a whole quantum late and the sound runs ahead of the picture by as much.
constexpr double kSteadyDrawing = 0.4;
// A move is made when at least this share of the drawings came in the way of the reads.
constexpr double kInTheWayShare = 0.2;
// How closely the moments must keep together to be a rhythm (the mean resultant length).
constexpr double kRhythm = 0.8;
} // namespace

void CapturePhase::Ring::add(int64_t t)
{
    times[size_t(next)] = t;
    next = (next + 1) % kHistory;
    if (count < kHistory)
        ++count;
}

void CapturePhase::noteUpdate(int64_t t)
{
    std::lock_guard guard(lock_);
    // One drawing often arrives as several reports within a fraction of a millisecond.
    if (updates_.count > 0) {
        const int64_t last = updates_.times[size_t((updates_.next + kHistory - 1) % kHistory)];
        if (quantum_ > 0 && t - last >= 0 && t - last < quantum_ / 32)
            return;
    }
    updates_.add(t);
}

void CapturePhase::noteRead(int64_t t, int64_t quantum)
{
    std::lock_guard guard(lock_);
    if (quantum <= 0)
        return;
    if (quantum != quantum_) {
        quantum_ = quantum;
        reads_.clear();
        updates_.clear();
        lastMove_ = t;
    }
    reads_.add(t);
}

void CapturePhase::reset()
{
    std::lock_guard guard(lock_);
    updates_.clear();
    reads_.clear();
    quantum_ = 0;
    lastMove_ = 0;
}

int64_t CapturePhase::phaseOf(int64_t t) const
{
    return ((t % quantum_) + quantum_) % quantum_;
}

int CapturePhase::inTheWay(int64_t r, int64_t since) const
{
    const auto before = int64_t(kBeforeRead * double(quantum_));
    const auto after = int64_t(kAfterRead * double(quantum_));
    int n = 0;
    for (int i = 0; i < updates_.count; ++i) {
        const int64_t t = updates_.times[size_t(i)];
        if (t < since)
            continue;
        // From the drawing to the read.
        const int64_t x = ((r - phaseOf(t)) % quantum_ + quantum_) % quantum_;
        if (x < before || x > quantum_ - after)
            ++n;
    }
    return n;
}

int64_t CapturePhase::shiftWanted(int64_t now)
{
    std::lock_guard guard(lock_);
    const int64_t q = quantum_;
    if (q <= 0)
        return 0;
    const int64_t window = kWindowQuanta * q;
    const int64_t since = now - window;
    if (now - lastMove_ < window)
        return 0;

    // Where in the quantum the reads fall, and the drawing: the mean angle of each, with how
    // closely the moments keep together (1: all at one point, near 0: spread over the quantum).
    auto meanPhase = [&](const Ring& ring, int* counted, double* together) {
        double c = 0, s = 0;
        int n = 0;
        for (int i = 0; i < ring.count; ++i) {
            const int64_t t = ring.times[size_t(i)];
            if (t < since)
                continue;
            const double a = 2 * M_PI * double(phaseOf(t)) / double(q);
            c += std::cos(a);
            s += std::sin(a);
            ++n;
        }
        *counted = n;
        *together = n > 0 ? std::hypot(c, s) / n : 0;
        double a = std::atan2(s, c);
        if (a < 0)
            a += 2 * M_PI;
        return int64_t(a / (2 * M_PI) * double(q)) % q;
    };
    int reads = 0, drawings = 0;
    double readsTogether = 0, drawingTogether = 0;
    const int64_t r0 = meanPhase(reads_, &reads, &readsTogether);
    const int64_t drawn = meanPhase(updates_, &drawings, &drawingTogether);
    const double expected = double(kWindowQuanta);
    if (double(reads) < kSteadyDrawing * expected || double(drawings) < kSteadyDrawing * expected)
        return 0;
    // Drawing with no rhythm of the capture rate (typing, scrolling, a rate of its own) falls
    // anywhere: no place of the read is better than another.
    if (drawingTogether < kRhythm || readsTogether < kRhythm)
        return 0;
    const int inWay = inTheWay(r0, since);
    if (double(inWay) < kInTheWayShare * double(drawings))
        return 0;
    // The read a safe while after the drawing.
    const int64_t best = (drawn + int64_t(targetLead_ * double(q))) % q;
    int64_t shift = ((best - r0) % q + q) % q;
    if (shift > q / 2)
        shift -= q;
    lastMove_ = now;
    reads_.clear();
    return shift;
}
