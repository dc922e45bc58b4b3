/*
 * Settles the frame size for a resume, then has the store rebuild its rows as proxy frames on the
 * bulk file. The stored size wins over the one given at construction, and without a usable size
 * nothing is rebuilt.
 */
#include "FrameReader.h"

#include "Log.h"
#include "ProxyRawFrame.h"
#include "VMRException.h"

FrameReader::FrameReader(std::shared_ptr<DBStateStore> db, std::shared_ptr<BulkFile> bulk, QSizeF frameSizeIfUnstored)
    : AbstractFrameIO(std::move(db), std::move(bulk)), frameSizeIfUnstored_(frameSizeIfUnstored)
{
    VMR_LOG_AREA_INFO(Application, kLoggingDatabase, "Frame reader setup to use existing disk stage (no new frames being written)");
}

std::vector<std::shared_ptr<ProxyRawFrame>> FrameReader::retrieveProxyFramesFrom(uint64_t fromTime,
                                                                                  const DBStateStore::ProgressCallback& callback,
                                                                                  StoredFrameMovie* movie)
{
    QSizeF size = retrieMovieSizeFromEssentialResumeData();
    // isEmpty() is true when either side is zero or less, so a half-stored size such as 1920x0 is
    // replaced as well.
    if (size.isEmpty() && !frameSizeIfUnstored_.isEmpty()) {
        VMR_LOG_WARN(Application, "The frame database has no frame size; using the recording's, %.0fx%.0f", frameSizeIfUnstored_.width(),
                     frameSizeIfUnstored_.height());
        size = frameSizeIfUnstored_;
    }
    if (size.width() == 0 || size.height() == 0)
        throw VMRException(QStringLiteral("Reader"),
                           QStringLiteral("Cannot reconstruct proxy frames - there is no essential data (buffer sizes missing)"));
    auto frames = db()->reconstructProxtFramesFrom(fromTime, callback, size, bulk(), movie);
    // A closing store ends the rebuild early, so the chain may be cut short; it is dropped whole.
    if (db()->inClose())
        return {};
    return frames;
}
