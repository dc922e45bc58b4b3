#pragma once
// Turns the rows of an existing frame database into the proxy frames of a resume.

#include "AbstractFrameIO.h"
#include "DBStateStore.h"

#include <vector>

class ProxyRawFrame;

class FrameReader : public AbstractFrameIO {
public:
    FrameReader(std::shared_ptr<DBStateStore> db, std::shared_ptr<BulkFile> bulk);
    // Raises "Reader" without the frame-size rows; empty when the store closed meanwhile.
    std::vector<std::shared_ptr<ProxyRawFrame>> retrieveProxyFramesFrom(uint64_t fromTime, const DBStateStore::ProgressCallback& callback,
                                                                         StoredFrameMovie* movie);
};
