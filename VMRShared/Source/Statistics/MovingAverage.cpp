/*
 * Keeps the latest values in a ring buffer and sums them afresh for each average. Until the first
 * wrap dataCount_ is also the number of values held; one mutex guards buffer, counters and window
 * size together.
 */
#include "MovingAverage.h"

#include "VMRException.h"

// In the body: data_ is declared before windowSize_, so an initializer would read it unset.
MovingAverage::MovingAverage()
{
    data_.assign(size_t(windowSize_), 0.0);
}

int MovingAverage::windowSize() const
{
    std::lock_guard lock(mutex_);
    return windowSize_;
}

void MovingAverage::setWindowSize(int n)
{
    if (n <= 2)
        throw VMRException(QStringLiteral("MovingAvg"), QStringLiteral("Invalid window size, must be > 2"));
    std::vector<double> fresh(size_t(n), 0.0);
    std::lock_guard lock(mutex_);
    windowSize_ = n;
    data_.swap(fresh);
    dataCount_ = 0;
    windowFull_ = false;
}

void MovingAverage::add(double value)
{
    std::lock_guard lock(mutex_);
    // The wrap comes with the add after the last slot: in a window of 3, adding 1, 2, 3 and 4
    // leaves 4, 2, 3, average 3.
    if (dataCount_ == windowSize_) {
        dataCount_ = 0;
        windowFull_ = true;
    }
    data_[size_t(dataCount_++)] = value;
}

double MovingAverage::average() const
{
    std::lock_guard lock(mutex_);
    const int count = windowFull_ ? windowSize_ : dataCount_;
    if (count == 0)
        return 0.0;
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += data_[size_t(i)];
    return sum / count;
}

bool MovingAverage::windowFull() const
{
    std::lock_guard lock(mutex_);
    return windowFull_;
}
