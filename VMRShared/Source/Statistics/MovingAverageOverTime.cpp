#include "MovingAverageOverTime.h"

#include "HostTime.h"
#include "VMRException.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr int kDefaultBuckets = 5;
// A bucket count beyond this would only cost memory; the meter covers five seconds anyway.
constexpr double kMaximumBuckets = 100000;
} // namespace

MovingAverageOverTime::MovingAverageOverTime()
{
    vmr_useconds(); // the width is counted in host ticks, so the frequency must be known
    timeWidth_ = VMR_USECONDS_TIMESCALE;
    resetAverages();
}

void MovingAverageOverTime::setTimeWidth(double seconds)
{
    if (!(seconds > 0) || !std::isfinite(seconds))
        throw VMRException(QStringLiteral("MovingAverageOverTime"),
                           stringWithFormat("Invalid time width %f, must be > 0", seconds));
    // From the default count, not the current one, so that repeated calls give the same meter.
    averagesToKeep_ = int(std::clamp(kDefaultBuckets / seconds, 3.0, kMaximumBuckets));
    timeWidth_ = seconds * VMR_USECONDS_TIMESCALE;
    resetAverages();
}

void MovingAverageOverTime::clearAverages()
{
    totals_.clear();
    totals_.shrink_to_fit();
}

void MovingAverageOverTime::zeroAverages()
{
    clearAverages();
    totals_.assign(size_t(averagesToKeep_), std::numeric_limits<double>::quiet_NaN());
}

void MovingAverageOverTime::resetAverages()
{
    clearAverages();
    zeroAverages();
}

void MovingAverageOverTime::addValue(double value)
{
    addValue(value, vmr_useconds());
}

void MovingAverageOverTime::addValue(double value, uint64_t hostTime)
{
    if (totals_.empty())
        return;
    if (lastTimeBucketsShifted_ == 0)
        lastTimeBucketsShifted_ = hostTime;
    const double elapsed = double(hostTime - lastTimeBucketsShifted_);
    const double widths = std::floor(elapsed / timeWidth_);
    if (widths >= 1) {
        // Each elapsed width shifts once; widths without values count as 0. Past the bucket
        // count every bucket is 0 whatever the gap, so a long idle gap costs no more.
        const size_t n = totals_.size();
        const size_t shifts = size_t(std::min(widths, double(n)));
        for (size_t s = 0; s < shifts; ++s) {
            for (size_t i = n - 1; i > 0; --i)
                totals_[i] = totals_[i - 1];
            totals_[0] = 0.0;
        }
        lastTimeBucketsShifted_ += uint64_t(widths * timeWidth_);
    }
    // The meter starts with its first value, so the bucket that value opens is a whole width too.
    totals_[0] = std::isnan(totals_[0]) ? value : totals_[0] + value;
}

double MovingAverageOverTime::average() const
{
    if (totals_.size() < 2)
        return 0.0;
    double sum = 0;
    int count = 0;
    for (size_t i = 1; i < totals_.size(); ++i) {
        if (std::isnan(totals_[i]))
            continue;
        sum += totals_[i];
        ++count;
    }
    if (count == 0)
        return 0.0;
    return (sum / count) * (VMR_USECONDS_TIMESCALE / timeWidth_);
}
