/*
 * Splits the strip into pages counted back from the last tile, so any shortfall lands on the first
 * page. A layout pass first refreshes the cached sizes and counts, then turns the page into an x
 * offset and frames the tiles. The index-to-page queries read the same cached values, so they
 * answer for the last setup.
 */
#include "RecordingsLayoutManager.h"

#include <algorithm>
#include <cmath>

RecordingsLayoutManager::RecordingsLayoutManager(RecordingsLayoutParent* view) : parentView_(view) {}

QSizeF RecordingsLayoutManager::preferredSizeOfLayer(const Layer&) const
{
    const int h = parentView_ ? parentView_->recordingsHeight() : 0;
    return QSizeF(h, h);
}

void RecordingsLayoutManager::setupLayoutState(const Layer& strip, int tiles)
{
    superlayerWidth_ = int(strip.bounds().width());
    numRecordings_ = tiles;
    recordingWidth_ = parentView_ ? parentView_->recordingsHeight() : 0;
    totalWidth_ = recordingWidth_ * tiles;
    layersPerPage_ = recordingWidth_ > 0 ? superlayerWidth_ / recordingWidth_ : 0;
    totalPages_ = int(std::ceil(float(tiles) / float(pageSize())));
}

int RecordingsLayoutManager::leftMostRecordingOnPage(int page) const
{
    if (page == 0)
        return 0;
    // With 5 tiles, 3 to a page and 2 pages, page 1 starts at 5 - 1 * 3 = 2, so tile 2 shows on
    // both pages.
    return std::max(0, numRecordings_ - (totalPages_ - page) * pageSize());
}

float RecordingsLayoutManager::positionFromIndex(int index) const
{
    const int l = pageSize();
    return std::max(0.0f, float(index + l * totalPages_ - numRecordings_) / float(l));
}

int RecordingsLayoutManager::pageForRecordingAtIndex(int index) const { return int(std::floor(positionFromIndex(index))); }

float RecordingsLayoutManager::positionWithinPageForIndex(int index) const
{
    const float p = positionFromIndex(index);
    return p - std::floor(p);
}

void RecordingsLayoutManager::layoutSublayersOfLayer(Layer& strip)
{
    const auto tiles = strip.safeSublayers();
    setupLayoutState(strip, int(tiles.size()));
    const int w = recordingWidth_;
    // Clamped for this pass only: page_ keeps its value, and an empty strip uses page 0.
    const int p = std::max(0, std::min(page_, totalPages_ - 1));
    // Pushes the page's whole tiles against the right edge: width 350, pitch 100, 5 tiles and page
    // 1 give 2 * 100 - (350 - 300) = 150, so tile 4 ends at x 350.
    const int offset = leftMostRecordingOnPage(p) * w - (superlayerWidth_ - w * std::min(layersPerPage_, numRecordings_));
    for (int i = 0; i < int(tiles.size()); ++i)
        tiles[i]->setFrame(QRectF(-offset + i * w + 2, 2, std::max(0, w - 2), std::max(0, w - 4)));
    if (parentView_)
        parentView_->setRightScrollAvailable(p < totalPages_ - 1);
    layoutDone_ = true;
}
