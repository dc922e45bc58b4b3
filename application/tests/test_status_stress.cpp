// The stress tests' cycles against a host whose session stops and recordings the test decides
// (recordings of the real model), and the compressor report, also over this machine's codecs.
#include "test_recordings_support.h"

#include "CodecRegistry.h"
#include "StressTestController.h"

#include <QCoreApplication>
#include <QElapsedTimer>

using namespace recordings_test;

namespace {

// Runs the event loop until done() or a generous limit (a hung cycle fails the check after it).
void spinUntil(const std::function<bool()>& done, int limitMs = 10000)
{
    // Returns in the same way on success and on timeout, so the caller has to check its condition
    // afterwards. A predicate that is always false turns the call into a plain wait of limitMs
    // with events running.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Plays the application for the controller. The test chooses through the public fields when a stop
// answers and whether it fails, and reads the counters to see what the controller asked for.
class FakeStressHost : public StressTestHost {
public:
    std::function<Recording*()> makeRecording;
    bool shutdownCompleted = true;
    bool hasSession = true;
    bool stopAnswersAtOnce = true;
    std::optional<VMRError> stopError;
    QList<std::function<void()>> pendingStops;
    int stops = 0, sessionsStarted = 0, errorsShown = 0, recordingsStarted = 0;
    bool recording_ = false;
    QList<Recording*> completed; // oldest first
    QList<Recording*> deleted;

    bool capturePipelineShutdownCompleted() override { return shutdownCompleted; }
    bool startOrReinitializeCaptureSession() override
    {
        // Only a start from no session is counted, so a request made while one exists leaves
        // sessionsStarted alone.
        if (!hasSession) {
            hasSession = true;
            ++sessionsStarted;
        }
        return true;
    }
    bool sessionStarted() override { return hasSession; }
    void stopSession(std::function<void()> stopped, std::function<void(const VMRError&)> failed) override
    {
        ++stops;
        // The answer looks at stopError when it runs, not when the stop was asked for, and a
        // failed stop leaves hasSession true. It holds copies of both callbacks, so it can be kept
        // in pendingStops and called after this method has returned.
        auto answer = [this, stopped, failed] {
            if (stopError)
                return failed(*stopError);
            hasSession = false;
            stopped();
        };
        if (stopAnswersAtOnce)
            answer();
        else
            pendingStops.append(answer);
    }
    void showCaptureStopError(const VMRError&) override { ++errorsShown; }
    bool recording() override { return recording_; }
    bool prerollUICompleted() override { return true; }
    void record() override
    {
        // Works as a toggle: the first call starts a recording, the second ends it and appends the
        // finished take, which latestCompletedRecording() then returns.
        if (!recording_) {
            ++recordingsStarted;
            recording_ = true;
            return;
        }
        recording_ = false;
        completed.append(makeRecording());
    }
    Recording* latestCompletedRecording() override { return completed.isEmpty() ? nullptr : completed.last(); }
    void deleteRecording(Recording* recording) override
    {
        // The pointer stays usable for the checks, since the Recording itself is not destroyed
        // here; it only leaves the completed list.
        deleted.append(recording);
        completed.removeAll(recording);
    }
};

class StressTest : public RecordingsStoreTest {
protected:
    void SetUp() override
    {
        RecordingsStoreTest::SetUp();
        // Takes are numbered from 1 in the order they finish, so a file name tells which cycle a
        // recording came from.
        host_.makeRecording = [this] {
            return Recording::createWithMovie(path(QStringLiteral("Take%1.mov").arg(++takes_)), context_.get());
        };
        // A constant in place of a random number makes the runs alike, and the small time scale
        // lets several cycles fit into the limit of spinUntil().
        stress_.setRandom([] { return 0; });
        stress_.setTimeScale(0.05);
    }
    FakeStressHost host_;
    // Declared after host_, to which it is bound, so it is built later and destroyed earlier.
    StressTestController stress_{host_};
    int takes_ = 0;
};

} // namespace

TEST_F(StressTest, EachRecordingCycleDeletesOnlyTheRecordingOfTheCycleBefore)
{
    Recording* before = Recording::createWithMovie(path(QStringLiteral("Before.mov")), context_.get());
    // Already completed when the cycles begin, so the first cycle sees a latest recording that is
    // not its own and must leave it alone.
    host_.completed.append(before);
    stress_.tryToKillViaContinuosRecording();
    EXPECT_TRUE(stress_.performingContinuosCaptureTest());
    // Two deletions need three finished takes, because a take goes only once the next one is done.
    spinUntil([this] { return host_.deleted.size() >= 2; });
    stress_.stopContinuosCaptureTest();
    ASSERT_GE(host_.deleted.size(), 2);
    // Noted after the stop request. One more start is tolerated below, for a cycle already on its
    // way, but not a second.
    const int started = host_.recordingsStarted;
    spinUntil([this] { return !host_.recording_; });
    // Just lets 300 ms pass, time in which an unwanted further cycle would show up.
    spinUntil([] { return false; }, 300);

    // Take1 went when Take2 was done, Take2 when Take3 was; what was there before stays.
    EXPECT_EQ(host_.deleted.value(0)->filename(), path(QStringLiteral("Take1.mov")));
    EXPECT_EQ(host_.deleted.value(1)->filename(), path(QStringLiteral("Take2.mov")));
    EXPECT_FALSE(host_.deleted.contains(before));
    EXPECT_TRUE(host_.completed.contains(before));
    EXPECT_FALSE(host_.deleted.contains(host_.completed.last())) << "the newest take stays";
    // Stopped: the cycle under way ends with its recording, and no other begins.
    EXPECT_FALSE(host_.recording_);
    EXPECT_LE(host_.recordingsStarted, started + 1);
}

TEST_F(StressTest, ARecordingCycleDoesNotStartDuringARecording)
{
    host_.recording_ = true;
    stress_.tryToKillViaContinuosRecording();
    EXPECT_FALSE(stress_.performingContinuosCaptureTest());
    EXPECT_EQ(host_.recordingsStarted, 0);
}

TEST_F(StressTest, StoppingThePipelineCycleLeavesARunningPreview)
{
    // The stop request can arrive at two moments: when no stop is waiting for its answer, or while
    // the controller still waits for one. The preview has to run again after both.
    struct Case {
        const char* name;
        bool stopAnswersAtOnce;
    } cases[] = {{"between stops", true}, {"while a stop is under way", false}};
    for (const Case& c : cases) {
        // A host and controller for each case, so that counters and pending answers do not carry
        // over.
        FakeStressHost host;
        StressTestController stress(host);
        stress.setRandom([] { return 0; });
        stress.setTimeScale(0.05);
        host.stopAnswersAtOnce = c.stopAnswersAtOnce;
        stress.tryToKillUs();
        if (c.stopAnswersAtOnce) {
            spinUntil([&host] { return host.stops >= 3; });
            ASSERT_GE(host.stops, 3) << c.name << ": the cycle repeats";
        } else {
            // No events have run yet, so this also shows that tryToKillUs() asks for its first
            // stop directly.
            ASSERT_EQ(host.pendingStops.size(), 1);
        }
        stress.stopThePain();
        EXPECT_FALSE(stress.pipelineCycleRunning());
        // Loops over a copy, because an answer calls back into the controller, and another
        // stopSession() would append to the list being walked. The late answer clears hasSession,
        // so only a start by the controller can make it true again.
        for (const auto& answer : QList(host.pendingStops))
            answer();
        const int stops = host.stops;
        spinUntil([] { return false; }, 200);
        EXPECT_TRUE(host.hasSession) << c.name;
        EXPECT_EQ(host.stops, stops) << c.name << ": nothing stops it again";
    }
}

TEST_F(StressTest, ThePipelineCycleWaitsForThePreviousPipelineAndEndsOnAFailedStop)
{
    // The host's stop answers at once, yet it reports the old pipeline as not gone, which must
    // hold back the next start.
    host_.shutdownCompleted = false;
    stress_.tryToKillUs();
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(host_.sessionsStarted, 0) << "no start before the old pipeline has gone";
    host_.shutdownCompleted = true;
    spinUntil([this] { return host_.sessionsStarted >= 1; });
    EXPECT_GE(host_.sessionsStarted, 1);

    // Set while the cycle runs: the next stop to be answered fails, is reported once and ends the
    // cycle, after which the stop count must not move.
    host_.stopError = VMRError{QStringLiteral("Capture"), 1, {}};
    spinUntil([this] { return host_.errorsShown > 0; });
    EXPECT_EQ(host_.errorsShown, 1);
    EXPECT_FALSE(stress_.pipelineCycleRunning());
    const int stops = host_.stops;
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(host_.stops, stops);
}

TEST(CompressorReport, ListsCompressorsWithoutFlagsFirstAndTellsWhichOpenASession)
{
    // The check is passed in as a function, so these expected texts do not depend on the codecs of
    // the machine.
    const auto canDrive = [](const Device& d) { return d.name() == QStringLiteral("H.264"); };
    EXPECT_EQ(StressTestController::compressorReport({}, canDrive),
              QStringLiteral("Compressor info. 0 compressors in total.\r\n"
                             "\r\nListing of all compressors not having compressor flags\r\n"
                             "\r\nListing of all compressors having compressor flags\r\n"));

    Device h264(QStringLiteral("H.264"), QStringLiteral("'avc1'"), true);
    h264.setHasCompressFlags(true);
    Device prores(QStringLiteral("Apple ProRes 4444"), QStringLiteral("'ap4h'"), true);
    // H.264 is given first but printed last, because the list is grouped by the flag. Its Can ICM
    // value is 1 since canDrive accepts that name alone.
    EXPECT_EQ(StressTestController::compressorReport({h264, prores}, canDrive),
              QStringLiteral("Compressor info. 2 compressors in total.\r\n"
                             "\r\nListing of all compressors not having compressor flags"
                             "Name: Apple ProRes 4444, ID: 'ap4h', Has Compressor flags: 0, Can ICM: 0\r\n\r\n"
                             "\r\nListing of all compressors having compressor flags"
                             "Name: H.264, ID: 'avc1', Has Compressor flags: 1, Can ICM: 1\r\n\r\n"));
}

TEST(CompressorReport, AnEncoderOfThisMachineOpensASessionAndAnUnknownCodeDoesNot)
{
    const QList<CodecInfo> compressors = CodecRegistry::videoCompressors();
    // Needed before first(), which must not be called on an empty list.
    ASSERT_FALSE(compressors.isEmpty());
    Device real(compressors.first().name, compressors.first().identifier(), true);
    real.setRawType(compressors.first().type);
    EXPECT_TRUE(StressTestController::canDriveCompressionSession(real)) << real.name().toStdString();
    Device unknown(QStringLiteral("Nothing"), QStringLiteral("'zzzz'"), true);
    // The numeric form of the identifier above: each byte 0x7a is the letter z.
    unknown.setRawType(0x7a7a7a7a);
    EXPECT_FALSE(StressTestController::canDriveCompressionSession(unknown));
}
