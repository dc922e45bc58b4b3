#pragma once
// What callers see of the worker client: the four job calls, which the reliability proxy retries
// when the worker cannot be reached, and the calls about the worker itself.
//
// Every call blocks its thread until the worker has answered (a job call: until the job has
// finished, failed, been cancelled or timed out), so callers make job calls from background
// threads; the progress callback runs on the calling thread every 0.5 s and answering false
// cancels the job. Failures come back in *error (which may be null); a worker that cannot be
// reached even after the retries raises "OperationFailed".

#include "VMRException.h"

#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class OperationProgress;
class VMROperationBase;
class VMRTransport;

class VMRReliableQTProcessOperations {
public:
    virtual ~VMRReliableQTProcessOperations() = default;
    virtual void convertMovie(const QString& source, const QString& destination, qint32 type, bool flattenOnly,
                              std::shared_ptr<OperationProgress> progress, VMRError* error) = 0;
    virtual void createThumbnailsFor(const QString& movie, const QString& folder, const QSizeF& size,
                                     std::shared_ptr<OperationProgress> progress, VMRError* error) = 0;
    // The metadata dictionary (kMediaMetadata... keys), nothing on failure.
    virtual std::optional<QVariantMap> getMetadataFor(const QString& movie, VMRError* error) = 0;
    virtual void muxMovie(const QString& source, const QString& destination, std::shared_ptr<OperationProgress> progress,
                          VMRError* error) = 0;
};

class VMRQTProcessOperations : public VMRReliableQTProcessOperations {
public:
    virtual std::shared_ptr<VMRTransport> transport() const = 0;
    virtual bool amIRegistered() = 0;
    virtual bool isServerReadyToTakeRequests() = 0;
    virtual QVariantList operationsPendingCompletion() = 0;
    virtual void cancelAllOperations(VMRError* error) = 0;
    // Raise on failure.
    virtual void registerWithServer() = 0;
    virtual void unregisterFromServer() = 0;
    // Ends the worker launcher and drops the transport; later calls reach nothing.
    virtual void cleanUp() = 0;
    // True for the four job calls, by name ("convertMovie", "createThumbnailsFor", ...).
    virtual bool doesOperationNeedToBeReliable(const QString& operationName) const = 0;
};
