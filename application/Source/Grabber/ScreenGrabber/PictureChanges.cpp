/*
 * Keeps a bounded history of how each picture differs from its base, and works out which bands
 * turn an older picture into a newer one. noteAreas stores each step merged; areasSince follows
 * the bases backwards, gathers the areas of each step and merges the lot.
 */
#include "PictureChanges.h"

#include <algorithm>
#include <atomic>

uint64_t PictureChanges::newPicture()
{
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1) + 1;
}

void PictureChanges::noteAreas(uint64_t picture, uint64_t base, std::vector<Area> areas)
{
    merge(areas);
    if (notes_.size() >= kNotesKept)
        notes_.pop_front();
    notes_.push_back(Note{picture, base, std::move(areas)});
}

const PictureChanges::Note* PictureChanges::find(uint64_t picture) const
{
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it)
        if (it->picture == picture)
            return &*it;
    return nullptr;
}

bool PictureChanges::areasSince(uint64_t picture, uint64_t held, std::vector<Area>& areas) const
{
    areas.clear();
    if (held == 0 || picture == 0)
        return false;
    // Each step goes to an older picture, so the walk ends within the notes kept.
    for (size_t steps = 0; picture != held; ++steps) {
        const Note* n = find(picture);
        // With 7 noted on base 6 and 6 on base 5, a buffer holding 5 gets the areas of both notes.
        // A base that is not older would make the walk circle, so it counts as a broken chain.
        if (!n || n->base == 0 || n->base >= picture || steps >= notes_.size()) {
            areas.clear();
            return false;
        }
        areas.insert(areas.end(), n->areas.begin(), n->areas.end());
        picture = n->base;
    }
    merge(areas);
    return true;
}

void PictureChanges::merge(std::vector<Area>& areas)
{
    std::erase_if(areas, [](const Area& a) { return a.bottom <= a.top || a.right <= a.left; });
    std::sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) { return a.top < b.top; });
    size_t out = 0;
    for (size_t i = 0; i < areas.size(); ++i) {
        // Rows [0, 10) and [10, 20) touch and become [0, 20); columns [5, 50) and [100, 200)
        // become [5, 200).
        if (out > 0 && areas[i].top <= areas[out - 1].bottom) {
            Area& into = areas[out - 1];
            into.bottom = std::max(into.bottom, areas[i].bottom);
            into.left = std::min(into.left, areas[i].left);
            into.right = std::max(into.right, areas[i].right);
        } else {
            areas[out++] = areas[i];
        }
    }
    areas.resize(out);
}
