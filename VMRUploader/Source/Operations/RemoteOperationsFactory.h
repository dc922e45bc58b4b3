/*
 * Separates whoever plans the work from the classes that carry it out. Items come in as
 * VMRMediaTasks and results go out as VMROperation, so a caller can link operations by their
 * dependencies without knowing the concrete types. The calls are mostly independent of one
 * another, but an upload is built from an encoder, so encoderFor has to come before
 * uploadOperationFor for the same variant.
 */
#pragma once
// Makes the hosting operations that the operations controller chains together. The media-server,
// encode and synchronisation operations register the real maker; tests may set their own.

#include <QString>

#include <memory>

// Forward declarations are enough because these types appear here only inside shared_ptr
// parameters and results; an implementation that casts or creates them needs the full headers.
class MediaLifecycle;
class VMRMediaFactory;
class VMRMediaSyncSource;
class VMRMediaTasks;
class VMROperation;
class VMROperationFeedback;

class RemoteOperationsFactory {
public:
    // Virtual so that deleting an implementation through this interface runs its own destructor.
    virtual ~RemoteOperationsFactory() = default;
    virtual std::shared_ptr<VMROperation> getMediaKeyOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                               const std::shared_ptr<MediaLifecycle>& owner) = 0;
    // The variant is a number from VMRMediaTasks::Variant, for example 1 for iPhone.
    virtual std::shared_ptr<VMROperation> encoderFor(const std::shared_ptr<VMRMediaTasks>& media, int variant) = 0;
    virtual std::shared_ptr<VMROperation> uploadOperationFor(const std::shared_ptr<VMRMediaTasks>& media,
                                                             const std::shared_ptr<VMROperation>& encoder) = 0;
    virtual std::shared_ptr<VMROperation> completeUploadOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                  const std::shared_ptr<MediaLifecycle>& owner) = 0;
    virtual std::shared_ptr<VMROperation> updateMediaMetadataOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                       const std::shared_ptr<MediaLifecycle>& owner) = 0;
    virtual std::shared_ptr<VMROperation> renameMediaOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                               const std::shared_ptr<MediaLifecycle>& owner) = 0;
    // The feedback is separate from the owner so that a caller can follow the removal itself; the
    // built-in maker lets it take the owner's place.
    virtual std::shared_ptr<VMROperation> mediaServerRemoveOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                     const std::shared_ptr<MediaLifecycle>& owner,
                                                                     const std::shared_ptr<VMROperationFeedback>& feedback) = 0;
    virtual std::shared_ptr<VMROperation> setupMovieMetadataOperation(const std::shared_ptr<VMRMediaTasks>& media,
                                                                      const std::shared_ptr<MediaLifecycle>& owner) = 0;
    virtual std::shared_ptr<VMROperation> syncOperation(const std::shared_ptr<VMRMediaSyncSource>& source,
                                                        const std::shared_ptr<VMRMediaFactory>& mediaFactory,
                                                        const std::shared_ptr<VMROperationFeedback>& feedback) = 0;
    virtual std::shared_ptr<VMROperation> customerMetadataOperation(const std::shared_ptr<VMROperationFeedback>& customerFeedback) = 0;
};
