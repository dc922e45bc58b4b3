#pragma once
// Turns one grabbed frame into frame-database rows and bulk-file blocks: each changed rectangle
// is copied out in its stored layout and LZF-compressed; content that LZF cannot shrink is stored
// as it is, so nothing captured is lost.
//
// Threads: used by the disk-stage thread only; holds the store's lock across a whole frame.

#include "AbstractFrameIO.h"
#include "DirtyRectMetadata.h"

#include <QRectF>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class FrameWriter : public AbstractFrameIO {
public:
    // With useDatabase: a new frame database at "<movie>-db".
    FrameWriter(const QString& baseFilename, std::shared_ptr<BulkFile> bulk, bool useDatabase);
    ~FrameWriter() override;

    // One entry per dirty rectangle, in order. Raises on a failed write.
    std::vector<DirtyRectMetadata> storeFrame(RawFrame& frame, bool compress);
    // The rectangle image's size in bytes (0 for an empty rectangle). Raises "DiskStage" for a
    // rectangle outside the frame.
    size_t copyFromFrameIntoBuffer(RawFrame& frame, const QRectF& rect);
    void checkpoint();
    const uint8_t* workingBuffer() const { return working_.get(); }

private:
    void writeRows(RawFrame& frame, bool compress, std::vector<DirtyRectMetadata>& lengths);

    // Made once at the largest image (max_out_bytes_), never cleared: their pages cost memory
    // only once written (LZF's output is mostly far smaller than the image).
    std::unique_ptr<uint8_t[]> working_;
    int32_t max_out_bytes_ = 0;
    std::unique_ptr<uint8_t[]> compressed_;
    bool movieStateWritten_ = false;
};
