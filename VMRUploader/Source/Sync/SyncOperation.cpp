/*
 * Runs one synchronisation as an operation: it announces the start to the source, marks the items,
 * lets VMRMediaSync merge the server's list using the shared uploader, then unmarks the items and
 * reports completion. Source and media factory are set through locked accessors, and the run works
 * on its own shared copies.
 */
#include "SyncOperation.h"

#include "Log.h"
#include "VMRMedia.h"
#include "VMRMediaFactory.h"
#include "VMRMediaSync.h"
#include "VMRUploaderFactory.h"

#include <QCoreApplication>

std::shared_ptr<SyncOperation> SyncOperation::syncUsing(std::shared_ptr<VMRMediaSyncSource> source, std::shared_ptr<VMRMediaFactory> mediaFactory,
                                                        std::shared_ptr<VMROperationFeedback> feedback)
{
    auto op = operationWithFeedback<SyncOperation>(std::move(feedback));
    op->setSource(std::move(source));
    op->setMediaFactory(std::move(mediaFactory));
    return op;
}

std::shared_ptr<VMRMediaSyncSource> SyncOperation::source() const
{
    std::lock_guard lock(lock_);
    return source_;
}

void SyncOperation::setSource(std::shared_ptr<VMRMediaSyncSource> source)
{
    std::lock_guard lock(lock_);
    source_ = std::move(source);
}

std::shared_ptr<VMRMediaFactory> SyncOperation::mediaFactory() const
{
    std::lock_guard lock(lock_);
    return mediaFactory_;
}

void SyncOperation::setMediaFactory(std::shared_ptr<VMRMediaFactory> factory)
{
    std::lock_guard lock(lock_);
    mediaFactory_ = std::move(factory);
}

void SyncOperation::vmrMain()
{
    auto src = source();
    // Returns before anything was announced or marked, so there is nothing to undo.
    if (!src)
        return;
    src->synchronizationStarting();
    if (auto fb = feedback())
        fb->provideUserFeedback(QCoreApplication::translate("VMRUploader", "Syncing with server..."));
    // Taken once, so that the items unmarked at the end are the ones marked here, even if the
    // merge adds new ones.
    const QList<std::shared_ptr<VMRMedia>> items = src->mediaArrayForSync();
    for (const auto& item : items)
        item->beginSynchronization();
    auto end = [&] {
        for (const auto& item : items)
            item->endSynchronization();
        src->synchronizationCompleted();
    };
    try {
        auto shared = VMRUploaderFactory::defaultFactory().sharedUploader();
        if (!shared) {
            // No account or no server: there is nothing to compare with, and nothing changes.
            VMR_LOG_INFO(Uploader, "No publishing account available, the library is not synchronised");
        } else {
            // The temporary shared pointer from mediaFactory() lives until the call returns, which
            // keeps the raw pointer valid. It may be null; unknown records are then not created.
            VMRMediaSync().syncMediaObjectsWithServer(*src, shared->uploader(), mediaFactory().get());
        }
    } catch (...) {
        // Both exits must pass through end(), or the items would stay marked as synchronising. The
        // exception still reaches the caller.
        end();
        throw;
    }
    end();
}
