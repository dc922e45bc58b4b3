#pragma once
// Stands in front of the worker client: forwards every call to it and, for the job calls, tries
// up to three times when the worker cannot be reached, waiting up to 5 s for the worker to become
// reachable in between. After the client's clean-up it forwards nothing (calls raise
// "NoTarget").
//
// Threads: forwards on the caller's thread; several calls may run at once.

#include "VMRQTProcessOperations.h"

#include <atomic>
#include <functional>
#include <mutex>

class ReliabilityProxy : public VMRQTProcessOperations {
public:
    explicit ReliabilityProxy(std::shared_ptr<VMRQTProcessOperations> operations);
    static std::shared_ptr<ReliabilityProxy> proxyForOperations(std::shared_ptr<VMRQTProcessOperations> operations);

    void convertMovie(const QString& source, const QString& destination, qint32 type, bool flattenOnly,
                      std::shared_ptr<OperationProgress> progress, VMRError* error) override;
    void createThumbnailsFor(const QString& movie, const QString& folder, const QSizeF& size,
                             std::shared_ptr<OperationProgress> progress, VMRError* error) override;
    std::optional<QVariantMap> getMetadataFor(const QString& movie, VMRError* error) override;
    void muxMovie(const QString& source, const QString& destination, std::shared_ptr<OperationProgress> progress,
                  VMRError* error) override;

    std::shared_ptr<VMRTransport> transport() const override;
    bool amIRegistered() override;
    bool isServerReadyToTakeRequests() override;
    QVariantList operationsPendingCompletion() override;
    void cancelAllOperations(VMRError* error) override;
    void registerWithServer() override;
    void unregisterFromServer() override;
    void cleanUp() override;
    bool doesOperationNeedToBeReliable(const QString& operationName) const override;

    void clearTarget();
    std::shared_ptr<VMRQTProcessOperations> realOperations() const;
    int numberOfOperationsInProgress() const { return inProgress_.load(); }

    // Runs the call; a reliable one through callWithRetry().
    void forwardInvocation(const char* name, const std::function<void(VMRQTProcessOperations&)>& call);
    void callWithRetry(const char* name, const std::function<void()>& invoke);
    bool waitForTransporToBecomeAvailable(const char* name);
    bool doesThisOperationNeedToBeReliable(const char* name) const;

    static constexpr int kAttempts = 3;
    static constexpr double kWaitSeconds = 5.0;

private:
    std::shared_ptr<VMRQTProcessOperations> target() const;

    mutable std::mutex lock_;
    std::shared_ptr<VMRQTProcessOperations> realOperations_;
    std::atomic<int> inProgress_{0};
};
