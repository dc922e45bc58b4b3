// The client's calls, polling and retries against a scripted transport (what the real worker
// never reports), the default client's thread rule and the transport's refusals.

#include "support/ClientTestSupport.h"

#include "HTTPServerDiscovery.h"
#include "LocalServiceRecord.h"
#include "ServerNaming.h"
#include "ReliabilityProxy.h"
#include "ServerRunner.h"
#include "TestSupport.h"
#include "TransportInvocation.h"
#include "VMRHTTPClientTransport.h"
#include "VMRQuicktimeProcessClient.h"
#include "WorkerAccess.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <thread>

using namespace clienttest;

namespace {

constexpr qint32 kPoll = VMROperationBase::kProgressAndCompletion;
constexpr qint32 kCancel = VMROperationBase::kCancelOperation;

// A job that is accepted as "job-1" and then reports the given progress values, one per poll,
// the last one for ever after.
std::function<QByteArray(const VMROperationBase&)> jobReporting(std::vector<float> progress, bool completeAfter = false)
{
    // The counter is on the heap because std::function copies its target: all copies then count
    // the same polls. It also lets the lambda, whose captures are const, advance the count.
    auto polls = std::make_shared<size_t>(0);
    return [progress, completeAfter, polls](const VMROperationBase& op) {
        if (op.operationType() == kPoll) {
            // The index starts at 0 and stays at the last value once the list is used up. With
            // {0.3} every poll reports 0.3; with six values and completeAfter, polls 1 to 6 report
            // them and the seventh reports completion. Without completeAfter the list must not be
            // empty, as size() - 1 would wrap around.
            const size_t i = (*polls)++;
            if (completeAfter && i >= progress.size())
                return reply(QStringLiteral("job-1"), 1.0f, true);
            return reply(QStringLiteral("job-1"), progress[std::min(i, progress.size() - 1)]);
        }
        // Any request other than a poll, a cancel included, gets the same plain acceptance.
        return reply(QStringLiteral("job-1"));
    };
}

class Recorder : public OperationProgress {
public:
    // The position counts from 0. The default of -1 matches no call, so such a recorder agrees to
    // every value.
    explicit Recorder(int answerNoAt = -1) : answerNoAt_(answerNoAt) {}
    bool operation(VMROperationBase&, float progress) override
    {
        seen.push_back(progress);
        // The value has already been added, so size() - 1 is its own position. With answerNoAt 2
        // the third call returns false, which asks for the job to be cancelled.
        return int(seen.size()) - 1 != answerNoAt_;
    }
    std::vector<float> seen;

private:
    int answerNoAt_;
};

// The files need not exist, since a scripted transport answers without opening them. Without a
// delegate the job runs with nobody asked whether to go on.
VMROperationPtr thumbnailRequest(std::shared_ptr<OperationProgress> progress = nullptr)
{
    VMROperationPtr op = VMROperationBase::createThumbnailsForVideo(QStringLiteral("/m.mov"), QStringLiteral("/t"), QSizeF(320, 200));
    op->setProgressDelegate(std::move(progress));
    return op;
}

} // namespace

TEST(TransportInvocation, ProgressReachesTheCallbackWithinZeroToOneAndANoCancelsWithoutError)
{
    ScriptedTransport transport;
    // 1.7 must arrive as 1.0 and -0.2 as 0.0. The recorder refuses at 0.5, so 0.6 must not reach
    // it.
    transport.answer = jobReporting({1.7f, -0.2f, 0.5f, 0.6f});
    auto recorder = std::make_shared<Recorder>(/*answerNoAt=*/2);
    TransportInvocation invocation(thumbnailRequest(recorder));
    VMRError error;
    // The 60 second time-out is far longer than three polls need, so the refusal is what ends the
    // wait.
    const VMROperationPtr result = invocation.invokeOverTransportGetProgressWaitToComplete(transport, &error, 60);

    EXPECT_EQ(recorder->seen, (std::vector<float>{1.0f, 0.0f, 0.5f}));
    EXPECT_TRUE(error.isNull());
    ASSERT_TRUE(result);
    // A refusal by the caller is no failure: the result is marked cancelled, and both the result's
    // error and the caller's stay null.
    EXPECT_TRUE(result->error().isNull());
    EXPECT_TRUE(result->cancelled());
    EXPECT_EQ(transport.count(kCancel), 1);
    // The cancel names the job by the ID from the acceptance, and it is the last request, so no
    // poll follows it.
    EXPECT_EQ(transport.sent().back(), std::make_pair(kCancel, QStringLiteral("job-1")));
}

TEST(TransportInvocation, ProgressThatStandsStillTimesOutAndProgressThatMovesDoesNot)
{
    {
        ScriptedTransport transport;
        // One value repeated for ever is a job that never moves, so the limit of one second must
        // end the wait.
        transport.answer = jobReporting({0.3f});
        TransportInvocation invocation(thumbnailRequest());
        VMRError error;
        const VMROperationPtr result = invocation.invokeOverTransportGetProgressWaitToComplete(transport, &error, 1.0f);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error().domain, QStringLiteral("TransportCheck"));
        EXPECT_EQ(result->error().code, 201);
        // Only the start of the text is compared, because the digits after "1." can differ from
        // run to run.
        EXPECT_TRUE(result->error().localizedDescription().startsWith(
            QStringLiteral("Unable to Create thumbnails. Timed out while monitoring progress (at 1.")))
            << result->error().localizedDescription().toStdString();
        // A time-out also tells the worker to drop the job, once.
        EXPECT_EQ(transport.count(kCancel), 1);
    }
    {
        // Small steps inside each second for three seconds, then done: no time-out at 1 s.
        std::vector<float> steps;
        // The values run from 0.01 to 0.06, each above the one before. Even such small steps must
        // count as movement, or the wait would end before the seventh poll reports completion.
        for (int i = 1; i <= 6; ++i)
            steps.push_back(0.01f * float(i));
        ScriptedTransport transport;
        transport.answer = jobReporting(steps, /*completeAfter=*/true);
        TransportInvocation invocation(thumbnailRequest());
        VMRError error;
        const VMROperationPtr result = invocation.invokeOverTransportGetProgressWaitToComplete(transport, &error, 1.0f);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->error().isNull());
        EXPECT_TRUE(error.isNull());
        EXPECT_EQ(result->uniqueID(), QStringLiteral("job-1"));
        // A job that completes by itself must not be cancelled afterwards.
        EXPECT_EQ(transport.count(kCancel), 0);
    }
}

// Each call goes through four stages on one client and transport: an error during the job, a
// refusal at submission, an exception from the transport, and a reply that cannot be read.
// Replacing the transport's answer moves it to the next stage.
TEST(VMRQuicktimeProcessClient, EveryJobCallHandsOnTheJobsOwnErrorAndTransportFailures)
{
    const VMRError jobError{QStringLiteral("OperationImplementationBase"), -1, {{kErrorDescriptionKey, QStringLiteral("No frame")}}};
    struct Case {
        const char* name;
        std::function<void(VMRQuicktimeProcessClient&, VMRError*)> call;
    };
    // The lambdas give four methods with different parameters one signature, so that the same
    // checks run on each. The metadata call also checks that its result is empty, which holds
    // because every stage fails.
    const std::vector<Case> calls{
        {"thumbnails", [](VMRQuicktimeProcessClient& c, VMRError* e) { c.createThumbnailsFor("/m.mov", "/t", {320, 200}, nullptr, e); }},
        {"convert", [](VMRQuicktimeProcessClient& c, VMRError* e) { c.convertMovie("/m.mov", "/o.mov", 0, false, nullptr, e); }},
        {"mux", [](VMRQuicktimeProcessClient& c, VMRError* e) { c.muxMovie("/m.mov", "/o.mov", nullptr, e); }},
        {"metadata", [](VMRQuicktimeProcessClient& c, VMRError* e) { EXPECT_FALSE(c.getMetadataFor("/m.mov", e)); }},
    };
    for (const Case& c : calls) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<ScriptedTransport>();
        // Submission succeeds and the first poll brings the error. Its progress is 0.5 and not
        // completed, so the error alone has to end the wait.
        transport->answer = [&](const VMROperationBase& op) {
            return op.operationType() == kPoll ? reply("job-1", 0.5f, false, jobError) : reply("job-1");
        };
        VMRQuicktimeProcessClient client(transport, /*monitorServer=*/false);
        VMRError error;
        c.call(client, &error);
        EXPECT_EQ(error, jobError);

        // A job refused at submission ends the call with the worker's reason; nothing is polled.
        // Every job request carries the folders the application told.
        VMRQuicktimeProcessClient::allowFolder(QStringLiteral("/home/u/Screencasts"));
        const VMRError refusal{kVMRQuicktimeProcessErrorDomain, kVMRQuicktimeProcessPathRefused,
                               {{kErrorDescriptionKey, QStringLiteral("The path /m.mov is outside the folders the worker may use")},
                                {kErrorFilePathKey, QStringLiteral("/m.mov")}}};
        QStringList told;
        // Captures by reference, so told holds the folders of the latest request when the call
        // returns.
        transport->answer = [&](const VMROperationBase& op) {
            told = op.regInfo().folders;
            return reply(QString(), 0, false, refusal);
        };
        // The first stage has already polled, so the check compares with the count so far instead
        // of with 0.
        const int polls = transport->count(kPoll);
        // Cleared so that the error of the stage before cannot pass for the result of this one.
        error = {};
        c.call(client, &error);
        EXPECT_EQ(error, refusal);
        EXPECT_EQ(transport->count(kPoll), polls);
        // The list is set through a static method and so is not tied to this client; the check
        // asks for the one folder and allows for others beside it.
        EXPECT_TRUE(told.contains(QStringLiteral("/home/u/Screencasts")));

        // A failure of the request itself (not of communication) becomes the transport's error.
        transport->answer = [](const VMROperationBase&) -> QByteArray {
            // The name "Odd" is not the one that isThisACommunicationsFailure() accepts, so this
            // is a failure of the request. The reason given here must come back as the error's
            // failure reason, while the description says what could not be done.
            throw VMRException(QStringLiteral("Odd"), QStringLiteral("the archive could not be written"));
        };
        error = {};
        c.call(client, &error);
        EXPECT_EQ(error.domain, QStringLiteral("TransportInvocation"));
        EXPECT_EQ(error.code, 0);
        EXPECT_TRUE(error.localizedDescription().startsWith(QStringLiteral("Unable to ")));
        EXPECT_EQ(error.localizedFailureReason(), QStringLiteral("the archive could not be written"));

        // A reply that is no message.
        transport->answer = [](const VMROperationBase&) { return QByteArray("Internal error"); };
        try {
            // Here the call has to throw instead of filling in the error. ADD_FAILURE is reached
            // only when it returns normally.
            c.call(client, &error);
            ADD_FAILURE() << "no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("TransportCheck"));
            EXPECT_TRUE(e.reason().endsWith(QStringLiteral(", no response returned from server.")));
        }
    }
    // The registration calls raise on a reply without a message.
    auto transport = std::make_shared<ScriptedTransport>();
    // One byte cannot be read as a message, which stands for a server that answers with something
    // else entirely.
    transport->answer = [](const VMROperationBase&) { return QByteArray("x"); };
    VMRQuicktimeProcessClient client(transport, false);
    try {
        client.registerWithServer();
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.reason(), QStringLiteral("Unable to Register with server, no response returned from server."));
    }
    // A call that ended with an exception must leave nothing in the pending list.
    EXPECT_TRUE(client.operationsPendingCompletion().isEmpty());
}

// The jobs a call waits for are the client's pending ones, with their files, until the call
// returns: a job that succeeds and one that fails alike.
TEST(VMRQuicktimeProcessClient, AJobIsPendingWhileItsCallWaits)
{
    struct Case {
        const char* name;
        // The text expected in the pending list. It includes the call's own arguments: type 3 in
        // convertMovie() appears as "type 3".
        QString listed;
        std::function<void(VMRQuicktimeProcessClient&, VMRError*)> call;
    };
    const std::vector<Case> calls{
        {"convert", QStringLiteral("Encode video File: /m.mov -> /o.mov, type 3"),
         [](VMRQuicktimeProcessClient& c, VMRError* e) { c.convertMovie("/m.mov", "/o.mov", 3, false, nullptr, e); }},
        {"metadata", QStringLiteral("Get poster frame and metadata File: /m.mov"),
         [](VMRQuicktimeProcessClient& c, VMRError* e) { (void)c.getMetadataFor("/m.mov", e); }},
    };
    const VMRError jobError{QStringLiteral("OperationImplementationBase"), -1, {{kErrorDescriptionKey, QStringLiteral("No frame")}}};
    for (const Case& c : calls) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fails ? ", failing" : ""));
            auto transport = std::make_shared<ScriptedTransport>();
            std::atomic<bool> release{false};
            // The job stays at 0.5 until release is set, which keeps the calling thread inside its
            // call while this thread looks at the pending list. The flag is atomic because both
            // threads use it.
            transport->answer = [&](const VMROperationBase& op) {
                if (op.operationType() != kPoll)
                    return reply("job-1");
                if (!release)
                    return reply("job-1", 0.5f);
                return fails ? reply("job-1", 0.5f, false, jobError) : reply("job-1", 1.0f, true);
            };
            VMRQuicktimeProcessClient client(transport, /*monitorServer=*/false);
            VMRError error;
            // The call blocks until the job ends, so it needs a thread of its own.
            std::thread caller([&] { c.call(client, &error); });
            // The first poll shows that the job has been submitted and is being waited for.
            // Looking at the list earlier could find it still empty.
            EXPECT_TRUE(testsupport::waitUntil([&] { return transport->count(kPoll) > 0; }, 20000));
            // EXPECT is used before the join, not ASSERT: leaving the function here would destroy
            // a thread that is still joinable, which ends the process.
            EXPECT_EQ(client.operationsPendingCompletion(), QVariantList{c.listed});
            release = true;
            // After the join the call has returned, so an entry still listed would be one left
            // behind.
            caller.join();
            EXPECT_TRUE(client.operationsPendingCompletion().isEmpty());
        }
    }
}

TEST(ReliabilityProxy, RetriesOnlyJobCallsThreeTimesThenGivesUp)
{
    auto transport = std::make_shared<ScriptedTransport>();
    // The exception has the name that the scripted transport takes for a communications failure,
    // which is the kind the proxy retries.
    transport->answer = [](const VMROperationBase&) -> QByteArray {
        throw VMRException(kHTTPServerNSURLConnectionError, QStringLiteral("Connection refused"));
    };
    auto client = std::make_shared<VMRQuicktimeProcessClient>(transport, false);
    const std::shared_ptr<ReliabilityProxy> proxy = ReliabilityProxy::proxyForOperations(client);

    // Questions about the worker are asked once.
    EXPECT_FALSE(proxy->amIRegistered());
    EXPECT_FALSE(proxy->isServerReadyToTakeRequests());
    // The proxy turns the failure into false for these two questions, and a count of 1 shows that
    // it did not ask again.
    EXPECT_EQ(transport->count(VMROperationBase::kAmIRegistered), 1);
    EXPECT_EQ(transport->count(VMROperationBase::kReadyToProcessRequests), 1);

    // A worker down for the whole call: three submissions, then "OperationFailed".
    VMRError error;
    try {
        proxy->createThumbnailsFor("/m.mov", "/t", {320, 200}, nullptr, &error);
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("OperationFailed"));
        EXPECT_EQ(e.reason(), QStringLiteral("Call to createThumbnailsFor failed. The server couldn't be contacted"));
    }
    // The transport notes a request before its answer throws, so all three failed submissions are
    // counted.
    EXPECT_EQ(transport->count(VMROperationBase::kCreateThumbnails), 3);
    // The count of running operations must return to 0 even though the call ended with an
    // exception.
    EXPECT_EQ(proxy->numberOfOperationsInProgress(), 0);

    // A worker lost during the first attempt: the second submits afresh and completes.
    auto calls = std::make_shared<int>(0);
    transport->ready = true;
    // Only the first encode request throws. The second is accepted as "job-2" and its first poll
    // reports completion, so two submissions are expected in total and the caller sees no error.
    transport->answer = [calls](const VMROperationBase& op) -> QByteArray {
        if (op.operationType() == VMROperationBase::kEncodeVideo && (*calls)++ == 0)
            throw VMRException(kHTTPServerNSURLConnectionError, QStringLiteral("Connection refused"));
        return op.operationType() == kPoll ? reply("job-2", 1.0f, true) : reply("job-2");
    };
    proxy->convertMovie("/m.mov", "/o.mov", 0, false, nullptr, &error);
    EXPECT_EQ(transport->count(VMROperationBase::kEncodeVideo), 2);
    EXPECT_TRUE(error.isNull());

    // After the client's clean-up nothing is forwarded.
    proxy->cleanUp();
    // The proxy no longer gives access to the client, and a later call throws instead of returning
    // false as it did above.
    EXPECT_FALSE(proxy->realOperations());
    EXPECT_THROW(proxy->amIRegistered(), VMRException);
}

TEST(VMRHTTPClientTransport, RefusesWhileNoWorkerIsKnown)
{
    // Created before the discovery, so that the search looks in a new, empty folder and cannot
    // find the record of a worker running on the machine.
    PrivateRuntime runtime;
    HTTPServerDiscovery::Options options;
    options.firstPolledPort = 1; // nothing to find in a second
    options.browseForService = false;
    auto discovery = std::make_shared<HTTPServerDiscovery>(options);
    VMRHTTPClientTransport transport(discovery);
    // The port number is 0 while the search has no result yet and becomes -1 after
    // serverIsntThere(). The transport is not ready in the first state and refuses to send in the
    // second.
    EXPECT_EQ(discovery->servicePortNumber(), 0);
    EXPECT_FALSE(transport.serviceReadyToRock());

    discovery->serverIsntThere();
    EXPECT_EQ(discovery->servicePortNumber(), -1);
    try {
        transport.sendOperation(*VMROperationBase::amIRegisteredOperation());
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        // The refusal counts as a communications failure, the same kind as a refused connection,
        // so callers can treat both alike.
        EXPECT_TRUE(transport.isThisACommunicationsFailure(e));
        EXPECT_EQ(e.reason(), QStringLiteral("Unable to talk to server. No port number."));
    }
}

TEST(HTTPServerDiscovery, AServiceOfAnotherNameAloneMeansTheWorkerIsGone)
{
    PrivateRuntime runtime;
    ServiceRecord other;
    // Type and domain are those of the worker, so the name is all that tells this service apart.
    other.name = QStringLiteral("someone-else");
    other.type = kVMRQuicktimeProcessServiceType;
    other.domain = kVMRQuicktimeProcessServiceDomain;
    other.host = QStringLiteral("127.0.0.1");
    other.port = 1;
    ASSERT_FALSE(LocalServiceRecord::publish(other).isEmpty());
    // Starts the collection and drops older lines before the discovery exists, so that its first
    // messages are caught and none from an earlier test are counted.
    takeClientLogLines();
    HTTPServerDiscovery::Options options;
    options.firstPolledPort = 1;
    HTTPServerDiscovery discovery(options);
    EXPECT_TRUE(testsupport::waitUntil([&] { return discovery.servicePortNumber() == -1; }, 5000));
    // ... and the search goes on, a quarter of a second later each time.
    int restarts = 0;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            // Taking the lines empties the list, so the counts are added up over the repeated
            // checks. If the checks find 1, 0, 1 and 1 such lines, the sum reaches 3 at the
            // fourth.
            restarts += countLines(takeClientLogLines(), QStringLiteral("someone-else is down. Will begin search again shortly."));
            return restarts >= 3;
        },
        5000));
    // A service with another name must not supply a token either.
    EXPECT_TRUE(discovery.serviceToken().isEmpty());
}

// The default client, the discovery and their options belong to the whole process, so this test
// sets the options first and puts everything back at the end.
TEST(VMRQuicktimeProcessClient, TheDefaultClientIsFirstMadeOnTheMainThread)
{
    PrivateRuntime runtime;
    // An empty folder as the only place to search means that no worker program can be found and
    // started.
    QTemporaryDir noPrograms;
    ServerRunner::Options runner;
    runner.searchFolders = {noPrograms.path()};
    ServerRunner::setDefaultOptions(runner);
    HTTPServerDiscovery::Options discovery;
    discovery.firstPolledPort = 1;
    HTTPServerDiscovery::setDefaultOptions(discovery);

    // Runs defaultClient() on a new thread, waits for it, and returns the exception's text or the
    // client. The exception has to be caught inside the thread, since one that leaves a thread's
    // function ends the process.
    auto fromThread = [] {
        QString name;
        std::shared_ptr<VMRQTProcessOperations> client;
        std::thread([&] {
            try {
                client = VMRQuicktimeProcessClient::defaultClient();
            } catch (const VMRException& e) {
                name = e.name() + u':' + e.reason();
            }
        }).join();
        return std::make_pair(name, client);
    };
    // This must come before the call on the main thread: once the client exists, other threads are
    // given it without complaint.
    EXPECT_EQ(fromThread().first, QStringLiteral("NotMainThread:Please start this object on the main thread first"));
    const std::shared_ptr<VMRQTProcessOperations> main = VMRQuicktimeProcessClient::defaultClient();
    ASSERT_TRUE(main);
    const auto later = fromThread();
    EXPECT_TRUE(later.first.isEmpty());
    // The other thread must receive the very same object, not a second client.
    EXPECT_EQ(later.second, main);
    EXPECT_TRUE(std::dynamic_pointer_cast<ReliabilityProxy>(main));

    // Later tests in this process would otherwise meet this client and discovery, or the options
    // that keep them from finding a worker.
    VMRQuicktimeProcessClient::destroySingleton();
    HTTPServerDiscovery::destroyDefaultInstance();
    ServerRunner::setDefaultOptions({});
    HTTPServerDiscovery::setDefaultOptions({});
}

// A worker's proof counts only when every byte of it is the one the token gives.
TEST(WorkerAccess, OnlyTheWholeProofOfTheTokenMatches)
{
    const QByteArray token = "token-of-the-record", challenge = WorkerAccess::newChallenge();
    const QByteArray proof = WorkerAccess::proofFor(token, challenge);
    ASSERT_FALSE(proof.isEmpty());
    EXPECT_TRUE(WorkerAccess::proofMatches(token, challenge, proof));
    QByteArray lastChanged = proof;
    // The replacement always differs from the original: '0' becomes '1' and anything else becomes
    // '0'. The length stays the same, so only a comparison that reaches the last byte notices.
    lastChanged.back() = lastChanged.back() == '0' ? '1' : '0';
    // Each case alters one of the three inputs and leaves the other two valid, so a wrong match
    // points to that input. The shortened and lengthened proofs differ by one byte, which catches
    // a comparison that stops at the shorter length.
    const struct {
        const char* what;
        QByteArray token, challenge, proof;
    } refused[] = {
        {"last byte differs", token, challenge, lastChanged},
        {"a prefix", token, challenge, proof.chopped(1)},
        {"longer", token, challenge, proof + '0'},
        {"another token's", token, challenge, WorkerAccess::proofFor("another token", challenge)},
        {"empty token", QByteArray(), challenge, proof},
        {"empty proof", token, challenge, QByteArray()},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(WorkerAccess::proofMatches(c.token, c.challenge, c.proof)) << c.what;
}
