/*
 * Turns general requests into concrete operations. For requests about an item, item() first
 * narrows the argument to VMRMedia or throws, and where an owner is taken ownerOf() then picks who
 * receives the feedback; the result goes to the static maker of the matching operation class. The
 * exception therefore reaches the caller while a chain is being built, before that operation
 * exists. Synchronisation and customer metadata involve no item and pass their arguments straight
 * on.
 */
#include "VMRHostingOperations.h"

#include "GetCustomerMetadataOperation.h"
#include "MediaServerOperation.h"
#include "SetupMovieMetadataOperation.h"
#include "SyncOperation.h"
#include "VMRMedia.h"
#include "VideoEncoderOperation.h"

namespace {

std::shared_ptr<VMRMedia> item(const std::shared_ptr<VMRMediaTasks>& media)
{
    // The cast also gives null for a null argument, so a missing item ends in the same exception
    // as one of another kind, and callers of item() can rely on a non-null result.
    auto m = std::dynamic_pointer_cast<VMRMedia>(media);
    if (!m)
        throw VMRException(QStringLiteral("NotImplemented"), QStringLiteral("No hosting operations are available for this item"));
    return m;
}

// The owner as feedback: the item itself unless another owner was named.
std::shared_ptr<VMROperationFeedback> ownerOf(const std::shared_ptr<VMRMedia>& media, const std::shared_ptr<MediaLifecycle>& owner)
{
    // An owner that is a MediaLifecycle but not a VMROperationFeedback fails this cast and is
    // passed over without an error, just like a null owner.
    if (auto fb = std::dynamic_pointer_cast<VMROperationFeedback>(owner))
        return fb;
    // Works because VMRMedia is itself a VMROperationFeedback; as item() has ruled out null, the
    // operation gets a listener in every case.
    return media;
}

} // namespace

std::shared_ptr<VMROperation> VMRHostingOperations::getMediaKeyOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                         const std::shared_ptr<MediaLifecycle>& owner)
{
    // Narrowed first because the same VMRMedia serves twice: as the item to work on and as the
    // fallback listener.
    auto m = item(media);
    return MediaServerOperation::operationOn<GetMediaKeyOperation>(m, ownerOf(m, owner));
}

std::shared_ptr<VMROperation> VMRHostingOperations::encoderFor(const std::shared_ptr<VMRMediaTasks>& media, int variant)
{
    // There is no owner parameter, so ownerOf() plays no part in who hears from an encoder.
    return VideoEncoderOperation::encoderFor(item(media), variant);
}

std::shared_ptr<VMROperation> VMRHostingOperations::uploadOperationFor(const std::shared_ptr<VMRMediaTasks>& media,
                                                                       const std::shared_ptr<VMROperation>& encoder)
{
    // An encoder that is null or not a VideoEncoderOperation arrives at the upload as null,
    // without an exception here; only the item is checked.
    return UploadVideoOperation::uploadOperationFor(item(media), std::dynamic_pointer_cast<VideoEncoderOperation>(encoder));
}

std::shared_ptr<VMROperation> VMRHostingOperations::completeUploadOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                            const std::shared_ptr<MediaLifecycle>& owner)
{
    auto m = item(media);
    return MediaServerOperation::operationOn<CompleteUploadOperation>(m, ownerOf(m, owner));
}

std::shared_ptr<VMROperation> VMRHostingOperations::updateMediaMetadataOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                                 const std::shared_ptr<MediaLifecycle>& owner)
{
    auto m = item(media);
    return MediaServerOperation::operationOn<UpdateMediaMetadataOperation>(m, ownerOf(m, owner));
}

std::shared_ptr<VMROperation> VMRHostingOperations::renameMediaOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                         const std::shared_ptr<MediaLifecycle>& owner)
{
    auto m = item(media);
    // Goes through the rename class's own maker instead of the operationOn template used for the
    // other server operations here.
    return RenameMediaOperation::renameOperationOn(m, ownerOf(m, owner));
}

std::shared_ptr<VMROperation> VMRHostingOperations::mediaServerRemoveOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                               const std::shared_ptr<MediaLifecycle>& owner,
                                                                               const std::shared_ptr<VMROperationFeedback>& feedback)
{
    auto m = item(media);
    // A given feedback replaces the owner entirely, so the owner is then not the operation's
    // listener. With no feedback the usual order applies: the owner if it can listen, otherwise
    // the item.
    return MediaServerOperation::operationOn<MediaServerRemoveOperation>(m, feedback ? feedback : ownerOf(m, owner));
}

std::shared_ptr<VMROperation> VMRHostingOperations::setupMovieMetadataOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                                const std::shared_ptr<MediaLifecycle>& owner)
{
    auto m = item(media);
    // Uses the class's own operationOn, which also clears the network flag; calling the
    // MediaServerOperation template directly would skip that step.
    return SetupMovieMetadataOperation::operationOn(m, ownerOf(m, owner));
}

std::shared_ptr<VMROperation> VMRHostingOperations::syncOperation(const std::shared_ptr<VMRMediaSyncSource>& source,
                                                                  const std::shared_ptr<VMRMediaFactory>& mediaFactory,
                                                                  const std::shared_ptr<VMROperationFeedback>& feedback)
{
    // The feedback is passed on as given, with no item to fall back on when it is null.
    return SyncOperation::syncUsing(source, mediaFactory, feedback);
}

std::shared_ptr<VMROperation> VMRHostingOperations::customerMetadataOperation(const std::shared_ptr<VMROperationFeedback>& customerFeedback)
{
    return GetCustomerMetadataOperation::operationWithCustomerFeedback(customerFeedback);
}
