/*
 * Declares the concrete side of RemoteOperationsFactory. The signatures accept any VMRMediaTasks,
 * but the item methods need an object that is really a VMRMedia, and this is checked at run time
 * in the call itself. Callers building a chain must be ready for the exception at any of those
 * steps, including after earlier operations of the chain have been made.
 */
#pragma once
// The operations controller's built-in maker: the media-server, encode, metadata and
// synchronisation operations for media items of the library. Items of any other kind have no
// operations ("NotImplemented").

#include "RemoteOperationsFactory.h"

// Has no fields: what an operation is told comes from the arguments of its call, and nothing is
// remembered between an encoder and its upload.
class VMRHostingOperations : public RemoteOperationsFactory {
public:
    // The owner may be null, here and in the other methods that take one; the item then receives
    // the feedback itself.
    std::shared_ptr<VMROperation> getMediaKeyOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                       const std::shared_ptr<MediaLifecycle>& owner) override;
    std::shared_ptr<VMROperation> encoderFor(const std::shared_ptr<VMRMediaTasks>& media, int variant) override;
    // Pass the operation that encoderFor returned, not a wrapper around it, since the upload needs
    // the VideoEncoderOperation type.
    std::shared_ptr<VMROperation> uploadOperationFor(const std::shared_ptr<VMRMediaTasks>& media,
                                                     const std::shared_ptr<VMROperation>& encoder) override;
    std::shared_ptr<VMROperation> completeUploadOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                          const std::shared_ptr<MediaLifecycle>& owner) override;
    std::shared_ptr<VMROperation> updateMediaMetadataOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                               const std::shared_ptr<MediaLifecycle>& owner) override;
    std::shared_ptr<VMROperation> renameMediaOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                       const std::shared_ptr<MediaLifecycle>& owner) override;
    std::shared_ptr<VMROperation> mediaServerRemoveOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                             const std::shared_ptr<MediaLifecycle>& owner,
                                                             const std::shared_ptr<VMROperationFeedback>& feedback) override;
    std::shared_ptr<VMROperation> setupMovieMetadataOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                              const std::shared_ptr<MediaLifecycle>& owner) override;
    // Takes no media item, so the "NotImplemented" check does not apply here, nor to the customer
    // metadata below.
    std::shared_ptr<VMROperation> syncOperation(const std::shared_ptr<VMRMediaSyncSource>& source,
                                                const std::shared_ptr<VMRMediaFactory>& mediaFactory,
                                                const std::shared_ptr<VMROperationFeedback>& feedback) override;
    std::shared_ptr<VMROperation> customerMetadataOperation(const std::shared_ptr<VMROperationFeedback>& customerFeedback) override;
};
