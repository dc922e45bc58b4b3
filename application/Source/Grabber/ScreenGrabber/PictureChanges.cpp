#include "PictureChanges.h"

#include <algorithm>
#include <atomic>

uint64_t PictureChanges::newPicture()
{
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1) + 1;
}

void PictureChanges::note(uint64_t picture, uint64_t base, std::vector<Rows> rows)
{
    merge(rows);
    if (notes_.size() >= kNotesKept)
        notes_.pop_front();
    notes_.push_back(Note{picture, base, std::move(rows)});
}

const PictureChanges::Note* PictureChanges::find(uint64_t picture) const
{
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it)
        if (it->picture == picture)
            return &*it;
    return nullptr;
}

bool PictureChanges::rowsSince(uint64_t picture, uint64_t held, std::vector<Rows>& rows) const
{
    rows.clear();
    if (held == 0 || picture == 0)
        return false;
    // Each step goes to an older picture, so the walk ends within the notes kept.
    for (size_t steps = 0; picture != held; ++steps) {
        const Note* n = find(picture);
        if (!n || n->base == 0 || n->base >= picture || steps >= notes_.size())
            return false;
        rows.insert(rows.end(), n->rows.begin(), n->rows.end());
        picture = n->base;
    }
    merge(rows);
    return true;
}

void PictureChanges::merge(std::vector<Rows>& rows)
{
    std::erase_if(rows, [](const Rows& r) { return r.second <= r.first; });
    std::sort(rows.begin(), rows.end());
    size_t out = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (out > 0 && rows[i].first <= rows[out - 1].second)
            rows[out - 1].second = std::max(rows[out - 1].second, rows[i].second);
        else
            rows[out++] = rows[i];
    }
    rows.resize(out);
}
