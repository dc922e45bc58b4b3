/*
 * Builds the hosting operations of media items through a replaceable factory and puts them on the
 * shared queue or on an item's own two queues, one for general work and one for uploads. Order
 * comes from dependencies, which also reach across the two queues, so encoding and uploading can
 * overlap while each upload still waits for its file. The controller is also the owner and
 * feedback of a blocking removal, whose caller waits on the controller's mutex and condition until
 * the operation completes or time runs out.
 */
#include "RemoteOperationsController.h"

#include "NSOperationQueue+VMRLookupHelpers.h"
#include "RemoteOperationsFactory.h"
#include "VMRHostingOperations.h"
#include "VMRMediaStateSafetyOperation.h"
#include "VMRMediaTasks.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>

namespace {

// Guards both pointers below. It is not recursive, so code holding it must not call
// operationsFactory or the other static accessors.
std::mutex gControllerMutex;
std::shared_ptr<RemoteOperationsController> gController;
std::shared_ptr<RemoteOperationsFactory> gFactory;

std::shared_ptr<RemoteOperationsFactory> factory()
{
    auto f = RemoteOperationsController::operationsFactory();
    if (!f)
        throw VMRException(QStringLiteral("NotImplemented"), QStringLiteral("No hosting operations are available"));
    return f;
}

bool queueHolds(const OperationQueue& queue, const QStringList& classNames)
{
    // Matches the exact class name, so a subclass with a className of its own must be listed
    // itself. Operations that are not a VMROperation, such as plain blocks, are passed over.
    for (const auto& op : queue.operations())
        if (auto* v = dynamic_cast<const VMROperation*>(op.get()); v && classNames.contains(v->className()))
            return true;
    return false;
}

std::shared_ptr<Operation> stateChangeOperation(const std::shared_ptr<VMRMediaTasks>& media)
{
    // The block holds a shared pointer, so the item lives at least as long as the queued
    // operation.
    auto op = BlockOperation::create([media] { media->encodeOrUploadStateChange(); });
    op->setName(QStringLiteral("encodeOrUploadStateChange"));
    return op;
}

} // namespace

std::shared_ptr<RemoteOperationsController> RemoteOperationsController::remoteOperationsController()
{
    std::lock_guard lock(gControllerMutex);
    if (!gController)
        gController = std::make_shared<RemoteOperationsController>();
    return gController;
}

void RemoteOperationsController::setRemoteOperationsController(std::shared_ptr<RemoteOperationsController> controller)
{
    std::lock_guard lock(gControllerMutex);
    gController = std::move(controller);
}

RemoteOperationsController::RemoteOperationsController() = default;

void RemoteOperationsController::setOperationsFactory(std::shared_ptr<RemoteOperationsFactory> f)
{
    std::lock_guard lock(gControllerMutex);
    gFactory = std::move(f);
}

std::shared_ptr<RemoteOperationsFactory> RemoteOperationsController::operationsFactory()
{
    std::lock_guard lock(gControllerMutex);
    // Made on first use, and again on the next call after the factory was set to null.
    if (!gFactory)
        gFactory = std::make_shared<VMRHostingOperations>();
    return gFactory;
}

std::shared_ptr<MediaLifecycle> RemoteOperationsController::ownerFor(const std::shared_ptr<VMRMediaTasks>& media)
{
    // Null when the item does not follow the lifecycle; the operation is then made without an
    // owner.
    return std::dynamic_pointer_cast<MediaLifecycle>(media);
}

void RemoteOperationsController::syncAllMedia(const std::shared_ptr<VMRMediaSyncSource>& source,
                                              const std::shared_ptr<VMRMediaFactory>& mediaFactory,
                                              const std::shared_ptr<VMROperationFeedback>& feedback)
{
    auto queue = defaultQueueFactory().sharedOperationQueue();
    // Checked and added as one step, so two callers never queue two synchronisations.
    std::lock_guard lock(queue->objectLock());
    if (queueHolds(*queue, {QStringLiteral("SyncOperation")}))
        return;
    auto sync = factory()->syncOperation(source, mediaFactory, feedback);
    auto customer = factory()->customerMetadataOperation(feedback);
    // Set before either operation is queued, since an operation may start as soon as it is added.
    customer->addDependency(sync);
    queue->addOperation(sync);
    queue->addOperation(customer);
}

std::shared_ptr<VMROperation> RemoteOperationsController::removeMediaFromServer(const std::shared_ptr<VMRMediaTasks>& media,
                                                                                const std::shared_ptr<MediaLifecycle>& owner)
{
    auto fb = std::dynamic_pointer_cast<VMROperationFeedback>(owner);
    auto op = factory()->mediaServerRemoveOperation(media, owner, fb);
    NSOperationQueueVMRLookupHelpers::appendOperation(*defaultQueueFactory().operationQueueForMedia(media.get()), op);
    return op;
}

// Queues a removal and waits for it to complete, for at most about timeoutMs. True says only that
// the operation completed, not that the server removed the item. After false the removal stays
// queued and may still run.
bool RemoteOperationsController::removeMediaFromServerBlocking(const std::shared_ptr<VMRMediaTasks>& media, int timeoutMs)
{
    setRemoveMediaCommandComplete(false);
    // The wait ends with this removal's completion, which also comes when the removal never runs
    // (an earlier operation of the item was cancelled) and reports nothing; a late report of an
    // earlier removal cannot end it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<RemoteOperationsController> weak = weak_from_this();
    auto fb = std::static_pointer_cast<VMROperationFeedback>(shared_from_this());
    auto op = factory()->mediaServerRemoveOperation(media, shared_from_this(), fb);
    // This block can run after the wait has timed out, so it uses no locals of this call by
    // reference: the flag is shared and the controller is held weakly.
    op->setCompletionBlock([weak, done] {
        done->store(true);
        if (auto self = weak.lock())
            self->setRemoveMediaCommandComplete(true);
    });
    NSOperationQueueVMRLookupHelpers::appendOperation(*defaultQueueFactory().operationQueueForMedia(media.get()), op);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* app = QCoreApplication::instance();
    // On the application's main thread the wait keeps handling events, so work posted to that
    // thread can go on; other threads just wait on the condition.
    const bool pumpEvents = app && QThread::currentThread() == app->thread();
    std::unique_lock lock(mutex_);
    while (!done->load()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (pumpEvents) {
            // The lock is released because an event handler or the completion block may need
            // mutex_ through the methods below.
            lock.unlock();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            lock.lock();
        }
        // A notification sent while the lock was released is missed, so the wait is limited to 50
        // ms and the flag and the deadline are tested again.
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

std::shared_ptr<VMROperation> RemoteOperationsController::createUpdateMetadataOperation(const std::shared_ptr<VMRMediaTasks>& media)
{
    return factory()->updateMediaMetadataOperation(media, ownerFor(media));
}

void RemoteOperationsController::updateMetadataOnServer(const std::shared_ptr<VMRMediaTasks>& media)
{
    NSOperationQueueVMRLookupHelpers::appendOperation(*defaultQueueFactory().uploadOperationQueueForMedia(media.get()),
                                                      createUpdateMetadataOperation(media));
}

// Queues the whole chain from key to published item. For variants A and B without a key the
// general queue gets key, encoder A, encoder B; the upload queue gets upload A, then upload B,
// which waits for encoder B, the key and upload A. State changes, completion, metadata and the
// safety operation follow.
void RemoteOperationsController::encodeAndUploadFor(const std::shared_ptr<VMRMediaTasks>& media)
{
    const QList<int> variants = media->encodingVariants();
    // Stops before anything is queued; the code after the loop needs a last encoder and a last
    // upload.
    if (variants.isEmpty())
        return;
    auto mq = defaultQueueFactory().operationQueueForMedia(media.get());
    auto uq = defaultQueueFactory().uploadOperationQueueForMedia(media.get());
    const auto owner = ownerFor(media);

    std::shared_ptr<VMROperation> key;
    // An item that already has a key keeps it, and the encoders then start without waiting for the
    // server.
    if (!media->hasMediaKey())
        key = factory()->getMediaKeyOperation(media, owner);
    media->prepareForEncodingAndUploadSpecification();

    std::shared_ptr<VMROperation> lastEncoder, lastUpload;
    for (int variant : variants) {
        auto encoder = factory()->encoderFor(media, variant);
        auto upload = factory()->uploadOperationFor(media, encoder);
        upload->addDependency(encoder);
        if (key) {
            // True only in the first pass, so the key is queued once. Later encoders wait for it
            // through the chain of encoders.
            if (!lastEncoder) {
                encoder->addDependency(key);
                mq->addOperation(key);
            }
            upload->addDependency(key);
        }
        // Uploads of one item run one after another, in the order of the variants.
        if (lastUpload)
            upload->addDependency(lastUpload);
        if (lastEncoder)
            encoder->addDependency(lastEncoder);
        mq->addOperation(encoder);
        uq->addOperation(upload);
        // Called once for each variant, so the item is told of as many encode and upload pairs as
        // were queued.
        media->expectEncodeAndUploadOperation();
        lastEncoder = encoder;
        lastUpload = upload;
    }

    // Two state changes are queued: this one once the last encoder is done, the other once the
    // last upload is.
    auto encodedState = stateChangeOperation(media);
    encodedState->addDependency(lastEncoder);
    mq->addOperation(encodedState);

    auto uploadedState = stateChangeOperation(media);
    uploadedState->addDependency(lastUpload);
    auto complete = factory()->completeUploadOperation(media, owner);
    complete->addDependency(lastUpload);
    auto safety = VMRMediaStateSafetyOperation::operationWithMedia(media);
    safety->addDependency(complete);
    auto metadata = createUpdateMetadataOperation(media);
    // UpdateMediaMetadataOperation does nothing for an unpublished item, so it must wait until
    // completion has set that flag.
    metadata->addDependency(complete);
    uq->addOperation(uploadedState);
    uq->addOperation(complete);
    uq->addOperation(metadata);
    uq->addOperation(safety);
}

void RemoteOperationsController::renameMediaToCurrentObjectName(const std::shared_ptr<VMRMediaTasks>& media)
{
    auto uq = defaultQueueFactory().uploadOperationQueueForMedia(media.get());
    // Both go in before either can start; a queue its owner had suspended stays suspended.
    const bool wasSuspended = uq->isSuspended();
    // Without the suspension the rename could start, or even finish, before the metadata update
    // that depends on it is queued.
    uq->setSuspended(true);
    auto rename = factory()->renameMediaOperation(media, ownerFor(media));
    NSOperationQueueVMRLookupHelpers::appendOperation(*uq, rename);
    auto metadata = createUpdateMetadataOperation(media);
    // The update finds the object by the item's object name, which the rename changes; running it
    // first would use the old name.
    metadata->addDependency(rename);
    uq->addOperation(metadata);
    uq->setSuspended(wasSuspended);
}

void RemoteOperationsController::setMovieMetadataOn(const std::shared_ptr<VMRMediaTasks>& media)
{
    defaultQueueFactory().operationQueueForMedia(media.get())->addOperation(factory()->setupMovieMetadataOperation(media, ownerFor(media)));
}

// Looks for the key and encoder on the item's general queue and for upload and completion on its
// upload queue. Metadata updates, renames and state changes do not count as conversion.
bool RemoteOperationsController::conversionBeingPerformedFor(const std::shared_ptr<VMRMediaTasks>& media)
{
    return queueHolds(*defaultQueueFactory().operationQueueForMedia(media.get()),
                      {QStringLiteral("VideoEncoderOperation"), QStringLiteral("GetMediaKeyOperation")})
        || queueHolds(*defaultQueueFactory().uploadOperationQueueForMedia(media.get()),
                      {QStringLiteral("UploadVideoOperation"), QStringLiteral("CompleteUploadOperation")});
}

bool RemoteOperationsController::removeMediaCommandComplete() const
{
    std::lock_guard lock(mutex_);
    return removeMediaCommandComplete_;
}

void RemoteOperationsController::setRemoveMediaCommandComplete(bool done)
{
    {
        // Changed under the mutex but announced after its release, so a woken waiter can take the
        // lock at once. Callers must not hold mutex_. The blocking removal tests its own flag, not
        // this one, and uses the call to be woken.
        std::lock_guard lock(mutex_);
        removeMediaCommandComplete_ = done;
    }
    changed_.notify_all();
}
