// The operation framework: the run and cancel rules of a hosting operation, the queue registry and
// the chains the controller builds for a media item.

#include "RemoteOperationsController.h"
#include "RemoteOperationsFactory.h"
#include "VMRMediaStateSafetyOperation.h"
#include "VMRMediaTasks.h"
#include "VMRQueueFactory.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <QTimer>

#include <atomic>
#include <thread>
#include <future>
#include <mutex>

namespace {

// Operations append to the list from whatever thread runs them, so each access to `ran` takes the
// mutex. The entries stand in the order in which `add` got the lock, and the tests read the run
// order from that.
struct RunLog {
    std::mutex mutex;
    QStringList ran;
    void add(const QString& s)
    {
        std::lock_guard lock(mutex);
        ran.append(s);
    }
    // Gives back a copy made while the lock is still held, so a caller can search its list even if
    // operations go on appending.
    QStringList get()
    {
        std::lock_guard lock(mutex);
        return ran;
    }
};

// An operation whose work is to write its class name to the log. A gate can hold it back and a
// message can make it fail, so a test decides when it ends and how.
class Recorded : public VMROperation {
public:
    Recorded(QString cls, std::shared_ptr<RunLog> log, QString failWith = {})
        : cls_(std::move(cls)), log_(std::move(log)), failWith_(std::move(failWith)) {}
    QString className() const override { return cls_; }
    // `vmrMain` reads this without a lock, so set it before the operation can start. A default
    // future is not valid, and waiting on one is undefined, hence the check there.
    std::shared_future<void> gate; // when valid, the work waits for it

protected:
    void vmrMain() override
    {
        if (gate.valid())
            gate.wait();
        // The name is logged before the throw, so a failing operation counts as one that ran. The
        // failing encoder test relies on this when it expects two encoder entries.
        log_->add(cls_);
        if (!failWith_.isEmpty())
            throw VMRException(QStringLiteral("Test"), failWith_);
    }

private:
    QString cls_;
    std::shared_ptr<RunLog> log_;
    QString failWith_;
};

// One object plays the media item, its lifecycle and the feedback receiver, which lets
// `TestMaker::fb` reach the feedback side from the media pointer. The counters are atomic and the
// error list has a mutex because operations may report from different threads.
class TestMedia : public VMRMediaTasks, public MediaLifecycle, public VMROperationFeedback {
public:
    bool key = false;
    QList<int> variants{VMRMediaTasks::iPhone, VMRMediaTasks::iPad};
    std::atomic<int> prepared{0}, expected{0}, stateChanges{0}, successes{0};
    std::mutex mutex;
    QList<VMRError> errors;

    bool hasMediaKey() const override { return key; }
    QList<int> encodingVariants() const override { return variants; }
    void prepareForEncodingAndUploadSpecification() override { ++prepared; }
    // Each call adds two, so the 4 that the publishing test expects for two variants stands for
    // two calls.
    void expectEncodeAndUploadOperation() override { expected += 2; }
    void encodeOrUploadStateChange() override { ++stateChanges; }
    void operationFailedWithError(VMROperation*, const VMRError& e) override
    {
        std::lock_guard lock(mutex);
        errors.append(e);
    }
    void operationSucceeded() override { ++successes; }
};

// Makes recorded operations; "<class>" in failing makes that one fail, a variant number is appended
// to encoders and uploads ("VideoEncoderOperation1" for the iPhone variant).
class TestMaker : public RemoteOperationsFactory {
public:
    // Every operation from this maker shares this log, so one list shows the order across both
    // queues.
    std::shared_ptr<RunLog> log = std::make_shared<RunLog>();
    QString failing;
    std::shared_future<void> removalGate;

    // The tag goes into the operation's name but not into its class name. The queue therefore
    // lists "VideoEncoderOperation1" and "VideoEncoderOperation2", while the log holds
    // "VideoEncoderOperation" twice.
    std::shared_ptr<VMROperation> make(const QString& cls, const QString& tag, std::shared_ptr<VMROperationFeedback> fb)
    {
        // With `failing` set to "VideoEncoderOperation2", only the encoder tagged "2" matches and
        // gets the message "broken VideoEncoderOperation2". The others get an empty message, which
        // `Recorded` takes as success.
        auto op = std::make_shared<Recorded>(cls, log, failing == cls + tag ? QStringLiteral("broken ") + cls + tag : QString());
        op->setName(cls + tag);
        op->setFeedback(std::move(fb));
        return op;
    }
    // This casts sideways between two bases of the same object, so it has to be a dynamic cast.
    // The result shares ownership with the media pointer, and is null if the item takes no
    // feedback.
    static std::shared_ptr<VMROperationFeedback> fb(const std::shared_ptr<VMRMediaTasks>& m)
    {
        return std::dynamic_pointer_cast<VMROperationFeedback>(m);
    }
    std::shared_ptr<VMROperation> getMediaKeyOperation(const std::shared_ptr<VMRMediaTasks>& m, const std::shared_ptr<MediaLifecycle>&) override
    {
        return make("GetMediaKeyOperation", {}, fb(m));
    }
    std::shared_ptr<VMROperation> encoderFor(const std::shared_ptr<VMRMediaTasks>& m, int variant) override
    {
        return make("VideoEncoderOperation", QString::number(variant), fb(m));
    }
    std::shared_ptr<VMROperation> uploadOperationFor(const std::shared_ptr<VMRMediaTasks>& m, const std::shared_ptr<VMROperation>& e) override
    {
        // The variant is taken from the last character of the encoder's name:
        // "VideoEncoderOperation2" gives "2" and so "UploadVideoOperation2". This holds for
        // one-digit variants only.
        return make("UploadVideoOperation", e->name().right(1), fb(m));
    }
    std::shared_ptr<VMROperation> completeUploadOperation(const std::shared_ptr<VMRMediaTasks>& m, const std::shared_ptr<MediaLifecycle>&) override
    {
        return make("CompleteUploadOperation", {}, fb(m));
    }
    std::shared_ptr<VMROperation> updateMediaMetadataOperation(const std::shared_ptr<VMRMediaTasks>& m, const std::shared_ptr<MediaLifecycle>&) override
    {
        return make("UpdateMediaMetadataOperation", {}, fb(m));
    }
    std::shared_ptr<VMROperation> renameMediaOperation(const std::shared_ptr<VMRMediaTasks>& m, const std::shared_ptr<MediaLifecycle>&) override
    {
        return make("RenameMediaOperation", {}, fb(m));
    }
    std::shared_ptr<VMROperation> mediaServerRemoveOperation(const std::shared_ptr<VMRMediaTasks>&, const std::shared_ptr<MediaLifecycle>&,
                                                             const std::shared_ptr<VMROperationFeedback>& feedback) override
    {
        // `make` builds a `Recorded` in every case, so the static cast is valid. It is needed to
        // reach `gate`.
        auto op = std::static_pointer_cast<Recorded>(make("MediaServerRemoveOperation", {}, feedback));
        // Set before the operation is handed out, and so before it can be queued. If the test left
        // `removalGate` unset, the removal does not wait.
        op->gate = removalGate;
        return op;
    }
    std::shared_ptr<VMROperation> setupMovieMetadataOperation(const std::shared_ptr<VMRMediaTasks>& m, const std::shared_ptr<MediaLifecycle>&) override
    {
        return make("SetupMovieMetadataOperation", {}, fb(m));
    }
    // The source and the factory are not used, so a test can pass null for both. Feedback comes in
    // as an argument because there is no media item to cast.
    std::shared_ptr<VMROperation> syncOperation(const std::shared_ptr<VMRMediaSyncSource>&, const std::shared_ptr<VMRMediaFactory>&,
                                                const std::shared_ptr<VMROperationFeedback>& feedback) override
    {
        return make("SyncOperation", {}, feedback);
    }
    std::shared_ptr<VMROperation> customerMetadataOperation(const std::shared_ptr<VMROperationFeedback>& feedback) override
    {
        return make("GetCustomerMetadataOperation", {}, feedback);
    }
};

QStringList names(const std::vector<std::shared_ptr<Operation>>& ops)
{
    QStringList out;
    for (const auto& op : ops)
        out.append(op->name());
    return out;
}

// Looks at direct dependencies only, so a true result proves an edge between the two and not just
// a longer path. `op` must not be null, so a name looked up with `find` has to be in a queue.
bool dependsOn(const std::shared_ptr<Operation>& op, const QString& name)
{
    for (const auto& d : op->dependencies())
        if (d->name() == name)
            return true;
    return false;
}

// Both queues of the item are suspended before each test body, so a test can inspect the whole
// graph before any of it runs. GoogleTest builds a new fixture for each test, which gives each one
// its own maker, log and item.
class OperationChains : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The controller takes its operations from this factory, so it must be in place before a
        // test calls the controller.
        RemoteOperationsController::setOperationsFactory(maker);
        // Queues are registered by the item's address, so these are the same objects the
        // controller fills when it is given `media`.
        mq = VMRQueueFactory::defaultQueueFactory().operationQueueForMedia(media.get());
        uq = VMRQueueFactory::defaultQueueFactory().uploadOperationQueueForMedia(media.get());
        mq->setSuspended(true);
        uq->setSuspended(true);
    }
    // The queues are resumed first, because a suspended queue that still holds operations would
    // never finish and the waits would hang.
    void TearDown() override
    {
        mq->setSuspended(false);
        uq->setSuspended(false);
        mq->waitUntilAllOperationsAreFinished();
        uq->waitUntilAllOperationsAreFinished();
        // The factory is set through a static call and would outlast the fixture, so it is taken
        // out again once no operation is left to run.
        RemoteOperationsController::setOperationsFactory(nullptr);
    }
    void runAll()
    {
        mq->setSuspended(false);
        uq->setSuspended(false);
        mq->waitUntilAllOperationsAreFinished();
        uq->waitUntilAllOperationsAreFinished();
        // The media queue is waited for a second time to cover anything that was added to it while
        // the upload queue was emptying.
        mq->waitUntilAllOperationsAreFinished();
    }
    // Searches the media queue first and returns the first match. "encodeOrUploadStateChange"
    // stands in both queues, so that name gives the media queue's one. Call it while the queues
    // are suspended, since finished operations leave the lists.
    std::shared_ptr<Operation> find(const QString& name)
    {
        for (const auto& q : {mq, uq})
            for (const auto& op : q->operations())
                if (op->name() == name)
                    return op;
        return nullptr;
    }
    std::shared_ptr<TestMaker> maker = std::make_shared<TestMaker>();
    std::shared_ptr<TestMedia> media = std::make_shared<TestMedia>();
    std::shared_ptr<OperationQueue> mq, uq;
    RemoteOperationsController& controller = *RemoteOperationsController::remoteOperationsController();
};

} // namespace

TEST_F(OperationChains, PublishingGraphQueuesEncodersAndUploadsInOrder)
{
    controller.encodeAndUploadFor(media);
    EXPECT_EQ(names(mq->operations()), (QStringList{"GetMediaKeyOperation", "VideoEncoderOperation1", "VideoEncoderOperation2",
                                                   "encodeOrUploadStateChange"}));
    EXPECT_EQ(names(uq->operations()), (QStringList{"UploadVideoOperation1", "UploadVideoOperation2", "encodeOrUploadStateChange",
                                                   "CompleteUploadOperation", "UpdateMediaMetadataOperation",
                                                   "VMRMediaStateSafetyOperation"}));
    // The second upload waits for three things: the upload before it, its own encoder and the
    // media key. The encoder lives in the other queue, so the order holds across queues only
    // through these dependencies.
    auto ipadUpload = find("UploadVideoOperation2");
    EXPECT_TRUE(dependsOn(ipadUpload, "UploadVideoOperation1"));
    EXPECT_TRUE(dependsOn(ipadUpload, "VideoEncoderOperation2"));
    EXPECT_TRUE(dependsOn(ipadUpload, "GetMediaKeyOperation"));
    EXPECT_TRUE(dependsOn(find("VideoEncoderOperation1"), "GetMediaKeyOperation"));
    EXPECT_TRUE(dependsOn(find("VideoEncoderOperation2"), "VideoEncoderOperation1"));
    EXPECT_TRUE(dependsOn(find("VMRMediaStateSafetyOperation"), "CompleteUploadOperation"));
    EXPECT_TRUE(dependsOn(find("UpdateMediaMetadataOperation"), "CompleteUploadOperation"));
    EXPECT_EQ(media->prepared, 1);
    EXPECT_EQ(media->expected, 4);
    // Queued work already counts as a conversion, although both queues are still suspended here.
    EXPECT_TRUE(controller.conversionBeingPerformedFor(media));

    runAll();
    const QStringList ran = maker->log->get();
    // Ten operations were queued, four and six. The two state changes and the safety operation do
    // not come from the maker and are not logged, which leaves seven: key, two encoders, two
    // uploads, completion and metadata.
    EXPECT_EQ(ran.size(), 7);
    EXPECT_LT(ran.indexOf("UploadVideoOperation"), ran.indexOf("CompleteUploadOperation"));
    // Both uploads have the same entry in the log, so `lastIndexOf` is what finds the second one.
    EXPECT_LT(ran.lastIndexOf("UploadVideoOperation"), ran.indexOf("UpdateMediaMetadataOperation"));
    EXPECT_EQ(media->stateChanges, 2); // encoded, uploaded; the safety operation was not cancelled
    EXPECT_EQ(media->successes, 7);
    EXPECT_FALSE(controller.conversionBeingPerformedFor(media));
}

TEST_F(OperationChains, ItemWithKeyOrWithoutVariants)
{
    // An item that has its key gets no key operation, so its encoder comes first in the queue and
    // depends on nothing. The H264 variant has the number 0, hence "VideoEncoderOperation0".
    media->key = true;
    media->variants = {VMRMediaTasks::H264};
    controller.encodeAndUploadFor(media);
    EXPECT_EQ(names(mq->operations()).first(), "VideoEncoderOperation0");
    EXPECT_TRUE(find("VideoEncoderOperation0")->dependencies().empty());

    // Without variants there is nothing to publish: both queues stay empty and the item is not
    // even asked to prepare.
    auto other = std::make_shared<TestMedia>();
    other->variants = {};
    controller.encodeAndUploadFor(other);
    EXPECT_EQ(VMRQueueFactory::defaultQueueFactory().operationQueueForMedia(other.get())->operationCount(), 0);
    EXPECT_EQ(VMRQueueFactory::defaultQueueFactory().uploadOperationQueueForMedia(other.get())->operationCount(), 0);
    EXPECT_EQ(other->prepared, 0);
}

TEST_F(OperationChains, CancellingCompletionCancelsTheWholeChain)
{
    controller.encodeAndUploadFor(media);
    // Cancelling travels backwards through the dependencies, from completion to the uploads, the
    // encoders and the key.
    find("CompleteUploadOperation")->cancel();
    for (const char* n : {"UploadVideoOperation1", "UploadVideoOperation2", "VideoEncoderOperation1", "VideoEncoderOperation2",
                             "GetMediaKeyOperation"})
        EXPECT_TRUE(find(n)->isCancelled()) << n;
    // The metadata update lies after the cancelled operation, so it is not cancelled itself and
    // only sees that a dependency was. The raw pointer stays valid because the suspended queue
    // still holds the operation.
    auto* meta = dynamic_cast<VMROperation*>(find("UpdateMediaMetadataOperation").get());
    EXPECT_FALSE(meta->isCancelled());
    EXPECT_TRUE(meta->didDependencyCancel());
    auto tree = meta->depInfoForSelf();
    // The tree is a map of maps keyed by class name, so the uploads are found under
    // "UploadVideoOperation" without a variant number.
    EXPECT_TRUE(tree.value("CompleteUploadOperation").toMap().contains("UploadVideoOperation"));

    runAll();
    EXPECT_TRUE(maker->log->get().isEmpty());
    EXPECT_EQ(media->successes, 0); // a skipped operation says nothing
}

TEST_F(OperationChains, FailingEncoderReportsAndStopsTheRest)
{
    maker->failing = "VideoEncoderOperation2";
    controller.encodeAndUploadFor(media);
    runAll();
    // The iPhone upload may or may not have run before the failure; nothing after it runs.
    const QStringList ran = maker->log->get();
    ASSERT_FALSE(ran.isEmpty());
    EXPECT_EQ(ran[0], "GetMediaKeyOperation");
    // Both encoders are logged, the failing one too, because `Recorded` writes its name before it
    // throws.
    EXPECT_EQ(ran.count("VideoEncoderOperation"), 2);
    EXPECT_LE(ran.count("UploadVideoOperation"), 1);
    EXPECT_FALSE(ran.contains("CompleteUploadOperation"));
    EXPECT_FALSE(ran.contains("UpdateMediaMetadataOperation"));
    ASSERT_EQ(media->errors.size(), 1);
    EXPECT_EQ(media->errors[0].domain, "VMROperation");
    EXPECT_EQ(media->errors[0].code, -1);
    EXPECT_EQ(media->errors[0].localizedDescription(), "broken VideoEncoderOperation2");
    // If the first upload got its turn, four operations ran and three succeeded; if not, three ran
    // and two succeeded. Comparing with the log makes the check hold either way.
    EXPECT_EQ(media->successes, ran.size() - 1); // the failed one reports no success as well
    // The state changes still run, and the item hears of the end of the run.
    EXPECT_EQ(media->stateChanges, 2);
}

TEST_F(OperationChains, SafetyOperationTellsTheItemWhenCancelled)
{
    auto safety = VMRMediaStateSafetyOperation::operationWithMedia(media);
    safety->cancel();
    // A second cancel must not tell the item again, so the count stays at 1.
    safety->cancel();
    EXPECT_EQ(media->stateChanges, 1);
    controller.encodeAndUploadFor(media);
    // Cancelling the upload queue reaches the safety operation in it, which adds one to the count.
    // The cancelled state change in the same queue adds nothing, so the total is 2.
    VMRQueueFactory::defaultQueueFactory().uploadOperationQueueForMedia(media.get())->cancelAllOperations();
    EXPECT_EQ(media->stateChanges, 2);
}

TEST_F(OperationChains, RenameIsFollowedByMetadataUpdate)
{
    controller.renameMediaToCurrentObjectName(media);
    // The fixture suspended this queue, and queuing a rename must not resume it.
    EXPECT_TRUE(uq->isSuspended());
    EXPECT_EQ(names(uq->operations()), (QStringList{"RenameMediaOperation", "UpdateMediaMetadataOperation"}));
    EXPECT_TRUE(dependsOn(find("UpdateMediaMetadataOperation"), "RenameMediaOperation"));
    // Movie metadata goes to the media queue, not to the upload queue that takes the rename.
    controller.setMovieMetadataOn(media);
    EXPECT_EQ(names(mq->operations()), QStringList{"SetupMovieMetadataOperation"});
}

TEST_F(OperationChains, SecondSynchronisationAddsNothing)
{
    auto shared = VMRQueueFactory::defaultQueueFactory().sharedOperationQueue();
    // The fixture does not handle the shared queue, so this test suspends and resumes it itself.
    // While it is suspended the first synchronisation stays queued, and the second call has
    // something to find.
    shared->setSuspended(true);
    controller.syncAllMedia(nullptr, nullptr, media);
    controller.syncAllMedia(nullptr, nullptr, media);
    EXPECT_EQ(names(shared->operations()), (QStringList{"SyncOperation", "GetCustomerMetadataOperation"}));
    EXPECT_TRUE(dependsOn(shared->operations()[1], "SyncOperation"));
    shared->setSuspended(false);
    shared->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(maker->log->get(), (QStringList{"SyncOperation", "GetCustomerMetadataOperation"}));
}

TEST_F(OperationChains, BlockingRemovalEndsOnSuccessSkipOrTimeOut)
{
    // The removal has to run while the call blocks, so the queues the fixture suspended are
    // resumed first.
    mq->setSuspended(false);
    uq->setSuspended(false);
    // Runs and succeeds.
    EXPECT_TRUE(controller.removeMediaFromServerBlocking(media, 10000));
    EXPECT_EQ(maker->log->get(), QStringList{"MediaServerRemoveOperation"});

    // Skipped: the operation before it in the item's queue was cancelled.
    mq->waitUntilAllOperationsAreFinished();
    mq->setSuspended(true);
    auto before = std::make_shared<Recorded>("VideoEncoderOperation", maker->log);
    mq->addOperation(before);
    before->cancel();
    // The queue goes on only once the blocking call is waiting; its events still flow.
    QTimer::singleShot(0, [this] { mq->setSuspended(false); });
    EXPECT_TRUE(controller.removeMediaFromServerBlocking(media, 10000));
    // The single entry is from the first removal. The second was skipped, and the call still
    // returned true without waiting for its time-out.
    EXPECT_EQ(maker->log->get().count("MediaServerRemoveOperation"), 1);
    mq->waitUntilAllOperationsAreFinished();

    // The server never answers.
    std::promise<void> release;
    // The gate holds the next removal in its work, so the call gives up after 200 ms and returns
    // false.
    maker->removalGate = release.get_future().share();
    EXPECT_FALSE(controller.removeMediaFromServerBlocking(media, 200));
    // Lets the held removal finish, so that the waits in `TearDown` can end.
    release.set_value();
}

TEST(VMROperationRun, ReportsOnceAndUnknownMakerIsAnError)
{
    auto media = std::make_shared<TestMedia>();
    auto log = std::make_shared<RunLog>();
    auto ok = std::make_shared<Recorded>("A", log);
    ok->setFeedback(media);
    // `start` is called without a queue and does the work on this thread, so the results can be
    // checked on the next line.
    ok->start();
    EXPECT_EQ(media->successes, 1);
    auto bad = std::make_shared<Recorded>("B", log, "went wrong");
    bad->setFeedback(media);
    bad->start();
    EXPECT_EQ(media->successes, 1);
    ASSERT_EQ(media->errors.size(), 1);
    EXPECT_EQ(media->errors[0].localizedDescription(), "went wrong");
    // A failed operation also counts as cancelled, while `failed` tells it apart from one that was
    // merely cancelled.
    EXPECT_TRUE(bad->isCancelled());
    EXPECT_TRUE(bad->failed());

    // With no factory set, the controller cannot make the key operation this item needs and
    // throws. `ADD_FAILURE` is reached only if it does not.
    RemoteOperationsController::setOperationsFactory(nullptr);
    try {
        RemoteOperationsController::remoteOperationsController()->encodeAndUploadFor(media);
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), "NotImplemented");
    }
}

TEST(VMRQueueFactory, NamesAndMatching)
{
    auto& f = VMRQueueFactory::defaultQueueFactory();
    // The integers serve only as two distinct addresses, since the registry identifies an item by
    // its pointer.
    int a = 0, b = 0;
    // The name is the prefix, a dash and the address in decimal, so an item at address 4096 would
    // get "uploader-4096".
    EXPECT_EQ(VMRQueueFactory::stringForMedia(&a, "uploader"), QStringLiteral("uploader-%1").arg(reinterpret_cast<quintptr>(&a)));
    auto ua = f.uploadOperationQueueForMedia(&a);
    auto ub = f.uploadOperationQueueForMedia(&b);
    EXPECT_EQ(ua, f.uploadOperationQueueForMedia(&a));
    EXPECT_EQ(ua->maxConcurrentOperationCount(), 1);
    // Makes sure the shared queue exists, so that its absence from the upload queues below means
    // something.
    f.sharedOperationQueue();
    const auto ups = f.allUploadQueues();
    EXPECT_TRUE(ups.contains(ua));
    EXPECT_TRUE(ups.contains(ub));
    // Queues from earlier tests may still be registered, so the names are checked and not the
    // number of queues.
    for (const auto& q : ups)
        EXPECT_TRUE(q->name().startsWith("uploader-"));
    EXPECT_FALSE(ups.contains(f.sharedOperationQueue()));
    EXPECT_FALSE(f.allMediaQueues().contains(ua));
}
