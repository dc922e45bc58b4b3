#pragma once
// A rate meter: values are summed into buckets of one time width each, and the average is the
// mean of the completed buckets, as a rate per second. Used by one thread at a time.

#include <cstdint>
#include <vector>

class MovingAverageOverTime {
public:
    // Five buckets of one second each, not started.
    MovingAverageOverTime();

    // Buckets of w seconds; as many as cover five seconds, at least 3. Empties the buckets.
    // A width that is not above 0 raises "MovingAverageOverTime".
    void setTimeWidth(double seconds);

    void clearAverages(); // drops the buckets
    void zeroAverages();  // fresh buckets, none reached yet
    void resetAverages(); // both

    // Adds a value at the host time now (or at the given host time).
    void addValue(double value);
    void addValue(double value, uint64_t hostTime);

    // Mean sum per completed bucket, per second; 0.0 before one width has passed.
    double average() const;

    int averagesToKeep() const { return averagesToKeep_; }
    double timeWidth() const { return timeWidth_; } // host ticks
    uint64_t lastTimeBucketsShifted() const { return lastTimeBucketsShifted_; }

private:
    int averagesToKeep_ = 5;
    double timeWidth_ = 0;
    std::vector<double> totals_; // [0] is the current bucket; NaN: not reached since the reset
    uint64_t lastTimeBucketsShifted_ = 0; // host time at which bucket 0 began; 0: not started
};
