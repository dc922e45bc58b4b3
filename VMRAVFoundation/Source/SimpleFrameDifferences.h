#pragma once
// The changed blocks of one comparison, as indexes row x columns + column over the grid, with
// their count and the time the comparison took.
//
// Threads: the index set and the count change only under the object's lock, so the blocks of
// one comparison may be added from several threads.

#include "VMRAVFoundationProtocols.h"

#include <mutex>
#include <set>

class SimpleFrameDifferences : public FrameDifferences {
public:
    // Each side of the grid is truncated to a whole number.
    explicit SimpleFrameDifferences(const QSizeF& grid);
    void clear() override;
    void computeIndexSetFromGrid(const uint8_t* flags) override;
    void addDifferenceAt(unsigned long column, unsigned long row);
    unsigned long numberOfDifferences() const override;
    void setNumberOfDifferences(unsigned long n) override;
    float timeToComputeInSeconds() const override;
    void setTimeToComputeInSeconds(float seconds) override;
    std::vector<unsigned long> indexSet() const override;
    QSizeF dimensions() const override { return dimensions_; }

private:
    const QSizeF dimensions_;
    mutable std::mutex lock_;
    std::set<unsigned long> indexSet_;
    unsigned long numberOfDifferences_ = 0;
    float timeToComputeInSeconds_ = 0;
};
