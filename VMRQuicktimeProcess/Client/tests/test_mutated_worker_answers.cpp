// Damaged answers of the worker, as the client reads them: a fake worker that proves its token
// to the discovery answers one exchange of each call (a job's submission, a poll, a result, a
// registration, the status page) with a damaged copy of its good answer: in the archive, in the
// HTTP status line and headers, or in the lengths. Each call ends with one report to its caller
// (its error or a raised exception, never both) or a valid result, and sends the job once.

#include "support/ClientTestSupport.h"
#include "support/FakeWorker.h"

#include "HTTPServerDiscovery.h"
#include "Mutator.h"
#include "TestSupport.h"
#include "VMRHTTPClientTransport.h"
#include "VMRQuicktimeProcessClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace workeranswers {

using clienttest::FakeWorker;

// The one job id that goodBody() knows. A poll or a result request with another id gets the
// unknown-job error, so an id damaged on its way to the client leads to an error answer and not to
// a result.
const QString kJob = QStringLiteral("job-1");

// The worker's answer to a request as the real one gives it: jobs are accepted as kJob and have
// completed by the first poll.
QByteArray goodBody(const QString& path, const VMROperationBase* request)
{
    // Without a message only the status page has a body; another path gets an empty one.
    if (!request)
        return path == QLatin1String("/status") ? QByteArray("Worker status\n") : QByteArray();
    const VMRError unknown{kVMRQuicktimeProcessErrorDomain, kVMRQuicktimeProcessUnknownJob,
                           {{kErrorDescriptionKey, QStringLiteral("No such job")}}};
    switch (request->operationType()) {
    case VMROperationBase::kProgressAndCompletion:
        return request->uniqueID() == kJob ? clienttest::reply(kJob, 1.0f, true) : clienttest::reply(request->uniqueID(), 0, false, unknown);
    case VMROperationBase::kReturnResult: {
        if (request->uniqueID() != kJob)
            return clienttest::reply(request->uniqueID(), 0, false, unknown);
        VMROperationBase r;
        r.setUniqueID(kJob);
        r.setProgress(1.0f, true);
        // The entries keep the good result from being empty, because the metadata call in calls()
        // reports an empty map as wrong.
        r.setMetadata({{kMediaMetadataPoster, QByteArray("\x89PNG\r\n\x1a\n", 8)},
                       {kMediaMetadataDuration, QStringLiteral("0:00:01:05.00/600")},
                       {kMediaMetadataDimensions, QStringLiteral("{640, 480}")}});
        return r.convertToData();
    }
    case VMROperationBase::kAmIRegistered: {
        VMROperationBase r;
        r.setIsClientRegistered(true);
        return r.convertToData();
    }
    default:
        // Types numbered from kEncodeVideo up are answered with the job's id, which the polls that
        // follow must carry; the lower ones get a null id.
        return clienttest::reply(request->operationType() >= VMROperationBase::kEncodeVideo ? kJob : QString());
    }
}

// What run() saw of one call. A raised exception together with a non-null error is a double
// report, and run() turns that into text in the last field.
struct Report {
    bool raised = false;
    VMRError error;
    // Empty when the call's answer is consistent; else what is wrong.
    QString wrong;
};

// One call of the client, the number of exchanges it has with a worker that answers well, and
// what it reports.
struct Call {
    const char* name;
    // Bounds the loop over the exchanges to damage. A plain job has two, its submission and one
    // poll, since goodBody() calls it complete at the first poll; metadata has a third that
    // fetches the result.
    int exchanges;
    std::function<QString(VMRQuicktimeProcessClient&, VMRHTTPClientTransport&, VMRError*)> run;
};

std::vector<Call> calls()
{
    // Wraps a call that has no result of its own to check: the null string it returns leaves the
    // verdict to the checks in run().
    auto job = [](auto&& f) {
        return [f](VMRQuicktimeProcessClient& c, VMRHTTPClientTransport&, VMRError* e) {
            f(c, e);
            return QString();
        };
    };
    return {
        {"thumbnails", 2, job([](VMRQuicktimeProcessClient& c, VMRError* e) { c.createThumbnailsFor("/m.mov", "/t", {320, 200}, nullptr, e); })},
        {"convert", 2, job([](VMRQuicktimeProcessClient& c, VMRError* e) { c.convertMovie("/m.mov", "/o.mov", 0, false, nullptr, e); })},
        {"mux", 2, job([](VMRQuicktimeProcessClient& c, VMRError* e) { c.muxMovie("/m.mov", "/o.mov", nullptr, e); })},
        {"metadata", 3,
         [](VMRQuicktimeProcessClient& c, VMRHTTPClientTransport&, VMRError* e) -> QString {
             const std::optional<QVariantMap> metadata = c.getMetadataFor("/m.mov", e);
             // A result must have entries and a missing result must come with an error. If the
             // call throws, neither check is reached and run() notes the exception instead.
             if (metadata && metadata->isEmpty())
                 return QStringLiteral("empty metadata");
             if (!metadata && e->isNull())
                 return QStringLiteral("no metadata and no error");
             return {};
         }},
        {"register", 1, job([](VMRQuicktimeProcessClient& c, VMRError*) { c.registerWithServer(); })},
        {"unregister", 1, job([](VMRQuicktimeProcessClient& c, VMRError*) { c.unregisterFromServer(); })},
        {"cancel all", 1, job([](VMRQuicktimeProcessClient& c, VMRError* e) { c.cancelAllOperations(e); })},
        {"registered?", 1, job([](VMRQuicktimeProcessClient& c, VMRError*) { (void)c.amIRegistered(); })},
        {"ready?", 1, job([](VMRQuicktimeProcessClient& c, VMRError*) { (void)c.isServerReadyToTakeRequests(); })},
        {"status", 1, [](VMRQuicktimeProcessClient&, VMRHTTPClientTransport& t, VMRError*) {
             (void)t.canWeGetStatusFromServer();
             return QString();
         }},
    };
}

class MutatedWorkerAnswers : public ::testing::Test {
protected:
    // The order matters: the port is known only once the worker has started, and the discovery
    // needs it as the first port to poll.
    void SetUp() override
    {
        ASSERT_TRUE(worker.start());
        HTTPServerDiscovery::Options options;
        options.firstPolledPort = worker.port();
        discovery = std::make_shared<HTTPServerDiscovery>(options);
        // Without this wait the first call could run before any worker is known and fail for a
        // reason these tests are not about.
        ASSERT_TRUE(testsupport::waitUntil([&] { return discovery->servicePortNumber() == worker.port(); }, 20000));
        transport = std::make_shared<VMRHTTPClientTransport>(discovery);
        client = std::make_unique<VMRQuicktimeProcessClient>(transport, /*monitorServer=*/false);
    }

    // Runs the call while the worker answers its exchange number `damaged` with damage(good
    // body); the good answers of the others are those of goodBody().
    Report run(const Call& call, int damaged, const std::function<QByteArray(const QByteArray&)>& damage)
    {
        // Both counters are shared pointers copied into the answer function, because that function
        // runs on the worker's thread and must not depend on this frame. Each run counts from 0.
        auto exchange = std::make_shared<std::atomic<int>>(0);
        auto submissions = std::make_shared<std::atomic<int>>(0);
        worker.setAnswer([=](const QString& path, const VMROperationBase* request) {
            // Counts job submissions only, not polls or result requests. A client that sent its
            // job again after a bad answer would bring the count to 2, which is reported below.
            if (request && request->operationType() >= VMROperationBase::kEncodeVideo
                && request->operationType() <= VMROperationBase::kMuxAudioTo2ch)
                ++*submissions;
            const QByteArray body = goodBody(path, request);
            // The counter is read before it is raised. With `damaged` 1, a thumbnails call gets a
            // good answer to its submission (0) and a damaged one to its first poll (1); any
            // further poll is answered well again.
            return (*exchange)++ == damaged ? damage(body) : FakeWorker::httpAnswer(200, body);
        });
        Report r;
        // Only VMRException counts as a report. An exception of another kind leaves run() and
        // fails the test through the framework.
        try {
            r.wrong = call.run(*client, *transport, &r.error);
        } catch (const VMRException& e) {
            r.raised = true;
            // The call filled in the error and then threw as well, so its caller would hear of one
            // failure twice.
            if (!r.error.isNull())
                r.wrong = QStringLiteral("an error and an exception: ") + r.error.description() + u' ' + e.description();
        }
        // Checked last, so a repeated submission replaces whatever was found before it.
        if (*submissions > 1)
            r.wrong = QStringLiteral("the job was sent %1 times").arg(int(*submissions));
        // The damage function may refer to locals of the calling test, so the worker must not keep
        // it once this run is over.
        worker.setAnswer(nullptr);
        return r;
    }

    // Members are destroyed in reverse order: the client goes first, then the transport and the
    // discovery, while the worker and the runtime they use still exist.
    clienttest::PrivateRuntime runtime;
    FakeWorker worker;
    std::shared_ptr<HTTPServerDiscovery> discovery;
    std::shared_ptr<VMRHTTPClientTransport> transport;
    std::unique_ptr<VMRQuicktimeProcessClient> client;
};

} // namespace workeranswers

using workeranswers::MutatedWorkerAnswers;

// The baseline for the other tests: if this passes, a failure there comes from the damage and not
// from the exchange itself.
TEST_F(MutatedWorkerAnswers, GoodAnswersGiveResultsWithoutReports)
{
    for (const workeranswers::Call& call : workeranswers::calls()) {
        // The exchange counter starts at 0 and never equals -1, so no answer is damaged and the
        // null damage function is not called.
        const workeranswers::Report r = run(call, -1, nullptr);
        EXPECT_EQ(r.wrong, QString()) << call.name;
        EXPECT_FALSE(r.raised) << call.name;
        EXPECT_TRUE(r.error.isNull()) << call.name << ": " << r.error.description().toStdString();
    }
}

TEST_F(MutatedWorkerAnswers, AnswersThatAreNoMessageAreReportedOnce)
{
    // Each function returns the whole answer as it goes over the wire, status line included, so it
    // can also break the framing. The huge length has twenty digits, more than a 64-bit integer
    // can hold.
    const std::vector<std::pair<const char*, std::function<QByteArray(const QByteArray&)>>> damages{
        {"an error page", [](const QByteArray&) { return FakeWorker::httpAnswer(500, "Internal error\n"); }},
        {"a refusal", [](const QByteArray&) { return FakeWorker::httpAnswer(403, "No\n"); }},
        {"an empty answer", [](const QByteArray&) { return FakeWorker::httpAnswer(200, {}); }},
        {"half the archive", [](const QByteArray& b) { return FakeWorker::httpAnswer(200, b.left(b.size() / 2)); }},
        {"a length past the end", [](const QByteArray& b) {
             // Announces twice the bytes that follow: the 14 bytes of the status page are
             // announced as 28, so the promised end never comes.
             return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(b.size() * 2) + "\r\n\r\n" + b;
         }},
        {"a huge length", [](const QByteArray& b) { return "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n" + b; }},
        {"no status line", [](const QByteArray& b) { return b; }},
        {"a bare close", [](const QByteArray&) { return QByteArray(); }},
        {"an archive of another class", [](const QByteArray&) {
             // A well-formed archive whose root is a string. It can be read as an archive, so only
             // the check of the root's class can refuse it.
             return FakeWorker::httpAnswer(200, KeyedArchiver::archivedDataWithRootValue(QVariant(QStringLiteral("job-1"))));
         }},
    };
    for (const workeranswers::Call& call : workeranswers::calls()) {
        // Damages one exchange at a time, so that the later steps of a job are reached through
        // good answers to the earlier ones.
        for (int exchange = 0; exchange < call.exchanges; ++exchange) {
            for (const auto& [what, damage] : damages) {
                const workeranswers::Report r = run(call, exchange, damage);
                // Only the consistency text is checked, because some calls, such as the
                // registration, hand no error back that could be asserted.
                EXPECT_EQ(r.wrong, QString()) << call.name << ", exchange " << exchange << ": " << what;
            }
        }
    }
}

TEST_F(MutatedWorkerAnswers, EachDamagedAnswerIsReportedOnceOrGivesAValidResult)
{
    // One mutator serves all rounds, so what a round sends can depend on the rounds before it as
    // well as on the seed.
    const uint64_t seed = testsupport::mutationSeed(0x30c4e7);
    const int rounds = testsupport::mutationRounds(120);
    testsupport::Mutator mutator(seed);
    std::mutex lock; // the mutator is used on the worker's thread
    const std::vector<workeranswers::Call> all = workeranswers::calls();
    for (int round = 0; round < rounds; ++round) {
        // The remainder picks the call and the quotient its exchange. With ten calls, round 13
        // takes call 3, the metadata, and exchange 1, its poll; round 23 takes the same call and
        // exchange 2, the result.
        const workeranswers::Call& call = all[size_t(round) % all.size()];
        const int exchange = int((size_t(round) / all.size()) % size_t(call.exchanges));
        // Written on the worker's thread and read here after the call, to show the damaged bytes
        // when a check fails.
        QByteArray sent;
        const workeranswers::Report r = run(call, exchange, [&](const QByteArray& body) {
            std::lock_guard g(lock);
            const QByteArray wire = FakeWorker::httpAnswer(200, body);
            // Case 0 damages the archive inside a fresh answer, case 1 the whole answer as text,
            // and the last the status line and headers only. The 4 takes in the blank line's
            // "\r\n\r\n": with it at index 40 the range ends at 44 and the body stays whole.
            switch (round % 3) {
            case 0: sent = FakeWorker::httpAnswer(200, mutator.mutate(body)); break;
            case 1: sent = mutator.mutateText(wire); break;
            default: sent = mutator.mutate(wire, 0, wire.indexOf("\r\n\r\n") + 4); break;
            }
            return sent;
        });
        // Taken again because `sent` was last written on the worker's thread under this lock.
        std::lock_guard g(lock);
        EXPECT_EQ(r.wrong, QString()) << call.name << ", exchange " << exchange << ", seed " << seed << " round " << round
                                      << "\nanswer: " << sent.toHex().toStdString();
    }
}

namespace workeranswers {

// Notes the progress values; answers no after `patience` of them, which ends a job that would
// otherwise run on.
class Patience : public OperationProgress {
public:
    explicit Patience(size_t patience) : patience_(patience) {}
    bool operation(VMROperationBase&, float progress) override
    {
        seen.push_back(progress);
        // The value is stored before the count is compared, so with a patience of 8 the first
        // seven values are answered yes and the eighth no.
        return seen.size() < patience_;
    }
    std::vector<float> seen;

private:
    size_t patience_;
};

} // namespace workeranswers

TEST_F(MutatedWorkerAnswers, AJobWhoseProgressIsNoNumberTimesOut)
{
    for (const float odd : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(odd);
        worker.setAnswer([odd](const QString& path, const VMROperationBase* request) {
            // Only the polls are odd; the submission is answered well, so the job starts and the
            // client goes on to ask for its progress.
            if (!request || request->operationType() != VMROperationBase::kProgressAndCompletion)
                return FakeWorker::httpAnswer(200, workeranswers::goodBody(path, request));
            VMROperationBase r;
            r.setUniqueID(workeranswers::kJob);
            r.setProgress(odd, false);
            return FakeWorker::httpAnswer(200, r.convertToData());
        });
        // One second spans about two polls, so the timeout is due well before Patience would end
        // the job at its eighth value.
        client->setProgressTimeoutDuration(1.0f);
        // Polls come every half second: a job that has not timed out after eight has missed it.
        auto progress = std::make_shared<workeranswers::Patience>(8);
        VMRError error;
        client->createThumbnailsFor("/m.mov", "/t", {320, 200}, progress, &error);
        // The domain and the code are both checked, since just any error would not show that the
        // timeout was what ended the job.
        EXPECT_EQ(error.domain, QStringLiteral("TransportCheck")) << error.description().toStdString();
        EXPECT_EQ(error.code, 201);
        // The message's decoder turns NaN into 0 but lets the infinities through, so this also
        // covers what the client does with the value after decoding.
        for (const float p : progress->seen)
            EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    }
}
