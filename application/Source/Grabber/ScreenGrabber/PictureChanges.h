#pragma once
// What changed from picture to picture, so that a pooled pixel buffer that still holds an older
// picture is brought up to date by reading back only the areas that changed since.
//
// The grabber numbers every picture it paints and notes, for each, the picture it was predicted
// from and the areas (bands of rows, each with the columns that changed in it) in which the two
// differ (a picture not predicted from another is all new). A buffer that holds picture m and is
// to receive picture n needs the union of the areas along the chain of predictions from n back to
// m; when the chain does not reach m within the notes kept (m is too old, a picture on the way was
// all new, or m is not a picture of this grabber's), the whole picture is read.
//
// Threads: the capture thread only.

#include "CodecTypes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class PictureChanges {
public:
    // Rows [top, bottom) from the top of the picture, and in them the columns [left, right) that
    // changed (counted as the picture counts them; kAllColumns: up to its right edge): the
    // encoder's own description of a changed area.
    using Area = codec::ChangedArea;
    static constexpr int kAllColumns = Area::kAllColumns;
    // Notes kept: more than the pool holds frames, so that a buffer's picture is seldom too old.
    static constexpr size_t kNotesKept = 64;

    // A number for the next picture painted: process-wide, never 0, never given twice, so that a
    // number from another grabber's pictures is never taken for one of these.
    static uint64_t newPicture();
    // Picture `picture` was predicted from `base` and differs from it in `areas` (any order,
    // overlapping or not). base 0: all of it is new.
    void noteAreas(uint64_t picture, uint64_t base, std::vector<Area> areas);
    // The bands (sorted, apart from one another) that turn picture `held` into `picture`, each
    // with the columns that changed in any of the pictures on the way, in `areas`; false when the
    // whole picture must be read. A picture held is nothing to read.
    bool areasSince(uint64_t picture, uint64_t held, std::vector<Area>& areas) const;
    void clear() { notes_.clear(); }

    // Merged areas that take in every pixel of a picture of that size.
    static bool coverAll(const std::vector<Area>& areas, int width, int height)
    {
        return areas.size() == 1 && areas[0].top <= 0 && areas[0].bottom >= height && areas[0].left <= 0
            && areas[0].right >= width;
    }
    // Sorts the areas by their rows and joins those whose rows overlap or touch: a joined band
    // takes the columns of both (the span of their spans).
    static void merge(std::vector<Area>& areas);

private:
    struct Note {
        uint64_t picture;
        uint64_t base;
        std::vector<Area> areas;
    };
    const Note* find(uint64_t picture) const;
    std::deque<Note> notes_;
};
