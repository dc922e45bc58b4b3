/*
 * Gathers changed blocks either in one pass over a grid of flags, which replaces the earlier
 * result, or one block at a time, which adds to it. Block-by-block use of an object that already
 * holds a result therefore needs clear() first.
 */
#include "SimpleFrameDifferences.h"

#include <cmath>

SimpleFrameDifferences::SimpleFrameDifferences(const QSizeF& grid)
    : dimensions_(std::trunc(grid.width()), std::trunc(grid.height()))
{
}

// The time of the last comparison stays until it is set again.
void SimpleFrameDifferences::clear()
{
    std::lock_guard guard(lock_);
    indexSet_.clear();
    numberOfDifferences_ = 0;
}

// The flags must hold one byte for each block, row after row; any nonzero byte marks a change.
void SimpleFrameDifferences::computeIndexSetFromGrid(const uint8_t* flags)
{
    std::lock_guard guard(lock_);
    indexSet_.clear();
    numberOfDifferences_ = 0;
    const unsigned long n = (unsigned long)(dimensions_.width() * dimensions_.height());
    for (unsigned long i = 0; i < n; ++i) {
        if (flags[i]) {
            indexSet_.insert(i);
            ++numberOfDifferences_;
        }
    }
}

void SimpleFrameDifferences::addDifferenceAt(unsigned long column, unsigned long row)
{
    std::lock_guard guard(lock_);
    // With 20 columns, column 3 of row 2 gives 2 x 20 + 3 = 43; column 20 would name a block of
    // the next row.
    indexSet_.insert(row * (unsigned long)dimensions_.width() + column);
    ++numberOfDifferences_;
}

unsigned long SimpleFrameDifferences::numberOfDifferences() const
{
    std::lock_guard guard(lock_);
    return numberOfDifferences_;
}

// Overrides the count alone; the index set stays as it is.
void SimpleFrameDifferences::setNumberOfDifferences(unsigned long n)
{
    std::lock_guard guard(lock_);
    numberOfDifferences_ = n;
}

float SimpleFrameDifferences::timeToComputeInSeconds() const
{
    std::lock_guard guard(lock_);
    return timeToComputeInSeconds_;
}

void SimpleFrameDifferences::setTimeToComputeInSeconds(float seconds)
{
    std::lock_guard guard(lock_);
    timeToComputeInSeconds_ = seconds;
}

std::vector<unsigned long> SimpleFrameDifferences::indexSet() const
{
    std::lock_guard guard(lock_);
    // A copy in ascending order, which later changes to the set do not touch.
    return std::vector<unsigned long>(indexSet_.begin(), indexSet_.end());
}
