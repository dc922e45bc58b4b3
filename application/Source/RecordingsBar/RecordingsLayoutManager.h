#pragma once
// Places the recording tiles of the recordings bar's strip in pages: square tiles of the bar's
// height, filled from the right so that the last page always shows the last tiles, and the bar
// told whether a further page exists to the right. Main thread.

#include "CALayerWithEvents.h"

// What the layout asks of the bar around the strip.
class RecordingsLayoutParent {
public:
    virtual ~RecordingsLayoutParent() = default;
    // The tile pitch: the bar's height, truncated.
    virtual int recordingsHeight() const = 0;
    virtual void setRightScrollAvailable(bool available) = 0;
};

class RecordingsLayoutManager {
public:
    explicit RecordingsLayoutManager(RecordingsLayoutParent* view);

    RecordingsLayoutParent* parentView() const { return parentView_; }
    void setParentView(RecordingsLayoutParent* view) { parentView_ = view; }
    int page() const { return page_; }
    // The strip is asked for a new layout by the bar.
    void setPage(int page) { page_ = page; }
    bool layoutDone() const { return layoutDone_; }

    QSizeF preferredSizeOfLayer(const Layer& layer) const;
    void layoutSublayersOfLayer(Layer& strip);
    float positionWithinPageForIndex(int index) const;
    int pageForRecordingAtIndex(int index) const;
    float positionFromIndex(int index) const;
    void setupLayoutState(const Layer& strip, int tiles);
    int leftMostRecordingOnPage(int page) const;

    // Of the last layout.
    int superlayerWidth() const { return superlayerWidth_; }
    int numRecordings() const { return numRecordings_; }
    int recordingWidth() const { return recordingWidth_; }
    int totalWidth() const { return totalWidth_; }
    int layersPerPage() const { return layersPerPage_; }
    int totalPages() const { return totalPages_; }

private:
    // At least one tile per page: a bar lower than a point or a strip narrower than one tile has
    // no whole tile on a page, and is laid out as if one fitted.
    int pageSize() const { return layersPerPage_ > 0 ? layersPerPage_ : 1; }

    RecordingsLayoutParent* parentView_;
    int page_ = 0;
    int startingFromLeft_ = 0;
    bool alignedRight_ = true;
    bool layoutDone_ = false;
    int superlayerWidth_ = 0;
    int numRecordings_ = 0;
    int recordingWidth_ = 0;
    int totalWidth_ = 0;
    int layersPerPage_ = 0;
    int totalPages_ = 0;
};

// The strip that holds the tiles: clips them and lays them out through its layout manager.
class RecordingsStripLayer : public CALayerWithEvents {
public:
    explicit RecordingsStripLayer(RecordingsLayoutParent* view) : manager_(view) { setMasksToBounds(true); }
    RecordingsLayoutManager& layoutManager() { return manager_; }
    void layoutSublayers() override
    {
        manager_.layoutSublayersOfLayer(*this);
        Layer::layoutSublayers();
    }

private:
    RecordingsLayoutManager manager_;
};
