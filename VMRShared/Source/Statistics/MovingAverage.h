#pragma once
// The average of the last n values added. Thread-safe: one thread may add while another reads.

#include <mutex>
#include <vector>

class MovingAverage {
public:
    // A window of 20.
    MovingAverage();

    int windowSize() const;
    // A new, empty window of n values. n of 2 or less raises "MovingAvg" and changes nothing.
    void setWindowSize(int n);

    void add(double value);
    // 0.0 while empty.
    double average() const;
    // True once the window has wrapped.
    bool windowFull() const;

private:
    mutable std::mutex mutex_;
    std::vector<double> data_;
    int dataCount_ = 0; // the next slot to write
    int windowSize_ = 20;
    bool windowFull_ = false;
};
