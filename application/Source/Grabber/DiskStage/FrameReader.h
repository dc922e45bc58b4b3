#pragma once
// Turns the rows of an existing frame database into the proxy frames of a resume.

#include "AbstractFrameIO.h"
#include "DBStateStore.h"

#include <vector>

class ProxyRawFrame;

class FrameReader : public AbstractFrameIO {
public:
    // frameSizeIfUnstored: the frames' size for a store that lacks its frame-size rows (written
    // before its first frame was stored whole); empty when it is not known.
    FrameReader(std::shared_ptr<DBStateStore> db, std::shared_ptr<BulkFile> bulk, QSizeF frameSizeIfUnstored = {});
    // Raises "Reader" without a frame size; empty when the store closed meanwhile.
    std::vector<std::shared_ptr<ProxyRawFrame>> retrieveProxyFramesFrom(uint64_t fromTime, const DBStateStore::ProgressCallback& callback,
                                                                         StoredFrameMovie* movie);

private:
    QSizeF frameSizeIfUnstored_;
};
