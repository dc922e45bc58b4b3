// The audio recorder on scripted devices (no sound server): the pump's figures, the drift
// correction, the pipe's errors, and recordings through pipe, recorder and track writer into a
// movie, judged by decoding the track with ffmpeg.
#include "ASBDAndCookie.h"
#include "AudioEncoder.h"
#include "support/AllocationCounter.h"
#include "AudioDevice.h"
#include "AudioSettings_Leopard.h"
#include "AudioStreamFormat.h"
#include "support/AudioTrackProbe.h"
#include "support/FullDisk.h"
#include "CAQTRecorder.h"
#include "HostTime.h"
#include "MasterClock.h"
#include "support/MovieTestSupport.h"
#include "MovieFile.h"
#include "MovingAverage.h"
#include "SystemAudioDriver.h"
#include "TestSupport.h"
#include "VMRAUHal.h"
#include "VMRAUVarispeed.h"
#include "VMRAudioLogging.h"
#include "VMRAudioPipe.h"
#include "VMRAudioPump.h"
#include "VMRAudioRecorder.h"
#include "VMRException.h"
#include "VMRMovie.h"
#include "VirtualAudioBackend.h"
#include "test_audio_buffers.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>

namespace {

template <typename Fn>
QString reasonOf(Fn fn, const QString& name)
{
    try {
        fn();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), name) << e.reason().toStdString();
        return e.reason();
    }
    return QStringLiteral("<nothing raised>");
}

struct ScriptedDevices {
    std::shared_ptr<VirtualAudioBackend> backend = std::make_shared<VirtualAudioBackend>();
    ScriptedDevices()
    {
        AudioBackend::setShared(backend);
        EXPECT_EQ(AudioDevice::registeredDeviceCount(), 0);
    }
    // The devices die with the fixture, so that the device registry does not hand them to the
    // next test under the same IDs.
    ~ScriptedDevices()
    {
        backend->removeAllDevices();
        backend->flushNotifications();
        AudioBackend::setShared(nullptr);
    }
    AudioDevice::Ptr add(const QString& uid, bool input, bool output, uint32_t buffer = 512, uint32_t safety = 0,
                         double clockRate = 1.0, double tone = 0)
    {
        VirtualAudioBackend::DeviceSpec spec;
        spec.uid = uid;
        spec.name = uid;
        if (input)
            spec.inputStreams = {2};
        if (output)
            spec.outputStreams = {2};
        spec.bufferFrameSize = buffer;
        spec.maxVariableBufferFrameSize = buffer;
        spec.inputSafetyOffset = safety;
        spec.outputSafetyOffset = safety;
        spec.clockRate = clockRate;
        const AudioDeviceID id = backend->addDevice(spec);
        if (tone > 0)
            backend->setInputTone(id, tone, 0.5f);
        return AudioDevice::deviceForCoreAudioID(id);
    }
};

ASBDAndCookie::Ptr recordingFormat(uint32_t format, double rate, uint32_t channels)
{
    AudioStreamBasicDescription a;
    a.mFormatID = format;
    a.mSampleRate = rate;
    a.mChannelsPerFrame = channels;
    if (format == kAudioFormatLinearPCM) {
        a.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        a.mBitsPerChannel = 16;
        a.mBytesPerFrame = a.mBytesPerPacket = 2 * channels;
        a.mFramesPerPacket = 1;
    }
    AudioSettings_Leopard settings;
    EXPECT_EQ(settings.audioComponent()->setOutputStreamDescription(a), 0);
    return ASBDAndCookie::initWithSettings(settings);
}

double audioDuration(const QString& path, int audioIndex)
{
    const QJsonObject probe = movietest::probe(path, nullptr, false);
    int seen = 0;
    for (const QJsonValue& s : probe.value(QStringLiteral("streams")).toArray())
        if (s.toObject().value(QStringLiteral("codec_type")).toString() == QLatin1String("audio") && seen++ == audioIndex)
            return s.toObject().value(QStringLiteral("duration")).toString().toDouble();
    return -1;
}

void runFor(double seconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
}

} // namespace

TEST(AudioRecorderFigures, PumpLatencyTargetAndQueueSizesComeFromTheDevices)
{
    struct Case {
        uint32_t buffer, safety;
        int32_t latency, target, minimumQueue;
        uint32_t ring;
    };
    for (const Case c : {Case{512, 32, 1196, 1794, 512, 5120}, Case{128, 0, 281, 421, 256, 2560}}) {
        ScriptedDevices devices;
        AudioDevice::Ptr in = devices.add(QStringLiteral("in"), true, false, c.buffer, c.safety);
        AudioDevice::Ptr out = devices.add(QStringLiteral("out"), false, true, c.buffer, c.safety);
        auto input = std::make_shared<VMRAUHal>(in, true);
        auto vari = std::make_shared<VMRAUVarispeed>();
        {
            VMRAudioPump pump(input, vari, in, out);
            EXPECT_EQ(pump.latency(), c.latency) << c.buffer;
            EXPECT_EQ(pump.targetBufferSize(), c.target) << c.buffer;
            EXPECT_EQ(pump.minimumQueueSize(), c.minimumQueue) << c.buffer;
            EXPECT_EQ(pump.maxFrameCount(), c.ring) << c.buffer;
            EXPECT_EQ(pump.queuedFrameCount(), 0);
            pump.stop();
            pump.stop(); // twice, then destruction: harmless
        }
        input->uninitialize();
        vari->uninitialize();
    }
    EXPECT_EQ(VMRAudioPump::latencyFor(32, 512, 32, 512), 1196);
}

TEST(AudioRecorderFigures, DriftCorrectionTargetsAndClampsTheRate)
{
    struct Case {
        float spring;
        double rate;
    };
    for (const Case c : {Case{1.01f, 1.000499963760376}, Case{0.99f, 0.9994999766349792}, Case{1.0002f, double(1.0002f)},
                         Case{1.0f, 1.0}})
        EXPECT_EQ(VMRAudioPipe::clampedRate(c.spring), c.rate) << c.spring;
    EXPECT_FLOAT_EQ(VMRAudioPipe::targetRate(1794 + 200.7, 1794), 1.002f);
    EXPECT_FLOAT_EQ(VMRAudioPipe::targetRate(1794 - 100, 1794), 0.999f);
}

// The pipe's queue average: a default average has its window of 20 from the start (its buffer
// was once sized from a field not yet set) and is full only once 20 values are in.
TEST(AudioRecorderFigures, MovingAverageWindowIsFullAfterItsSize)
{
    MovingAverage average;
    EXPECT_EQ(average.windowSize(), 20);
    for (int n = 1; n <= 21; ++n) {
        average.add(n);
        EXPECT_EQ(average.windowFull(), n > 20) << n;
    }
    EXPECT_DOUBLE_EQ(average.average(), (21.0 * 22 / 2 - 1) / 20);
}

TEST(AudioRecorderErrors, PipeAndWriterRefuseWhatTheyCannotRecord)
{
    ScriptedDevices devices;
    AudioDevice::Ptr mic = devices.add(QStringLiteral("mic"), true, false);
    AudioDevice::Ptr sf = devices.add(kSystemAudioDeviceUID, true, true);
    const AudioStreamBasicDescription format = canonicalAudioFormat(48000, 2);
    QByteArray layout(int(audioChannelLayoutSize(2)), 0);
    const auto* l = reinterpret_cast<const AudioChannelLayout*>(layout.constData());
    EXPECT_EQ(reasonOf([&] { VMRAudioPipe(mic, sf, nullptr, l); }, QStringLiteral("VMRAudio")),
              "Cannot record - no recordingFormat set");
    EXPECT_EQ(reasonOf([&] { VMRAudioPipe(mic, sf, &format, nullptr); }, QStringLiteral("VMRAudio")),
              "Cannot record - no recordingLayout set");
    EXPECT_EQ(reasonOf([&] { VMRAudioPipe(sf, sf, &format, l).start(); }, QStringLiteral("VMRAudio")),
              "Cannot record and playback to the SF2ch");
    EXPECT_EQ(reasonOf([&] { VMRAudioPipe(nullptr, sf, &format, l).start(); }, QStringLiteral("VMRAudio")),
              "No recording device specified");

    QTemporaryDir dir;
    auto movie = VMRMovie::createNewMovie(dir.filePath(QStringLiteral("m.mov")), 25);
    AudioStreamBasicDescription aac;
    aac.mFormatID = kAudioFormatMPEG4AAC;
    aac.mSampleRate = 48000;
    aac.mChannelsPerFrame = 2;
    auto pcm = recordingFormat(kAudioFormatLinearPCM, 48000, 2);
    EXPECT_EQ(reasonOf([&] { CAQTRecorder(movie.get(), aac, pcm, mic, sf); }, QStringLiteral("CAQT")), "We accept only PCM data");
}

// A pipe on its own, with a delegate that notes the varispeed's rate at each delivery.
namespace {
QByteArray stereoLayout()
{
    QByteArray layout(int(audioChannelLayoutSize(2)), 0);
    auto* l = reinterpret_cast<AudioChannelLayout*>(layout.data());
    l->mNumberChannelDescriptions = 2;
    l->mChannelDescriptions[0].mChannelLabel = kAudioChannelLabelLeft;
    l->mChannelDescriptions[1].mChannelLabel = kAudioChannelLabelRight;
    return layout;
}

struct RateWatcher : VMRAudioPipeDelegate {
    std::array<double, 400> rates{};
    std::atomic<int> calls{0};
    VMRAudioPipe* pipe = nullptr;
    void audioPiped(VMRAudioPipe* p, const AudioTimeStamp*, uint32_t, uint32_t, AudioBufferList*) override
    {
        const int n = calls++;
        if (n < int(rates.size()))
            rates[size_t(n)] = p->varispeedRate();
    }
};

// Scripted devices for a pipe: a microphone playing a 440 Hz tone, its clock clockRate times the
// host's, and an output, both in blocks of 512 frames; and the stereo format a pipe records.
struct PipeDevices {
    explicit PipeDevices(double clockRate) : mic(devices.add(QStringLiteral("mic"), true, false, 512, 0, clockRate, 440)) {}
    ScriptedDevices devices;
    AudioDevice::Ptr mic;
    AudioDevice::Ptr out = devices.add(QStringLiteral("out"), false, true, 512);
    const AudioStreamBasicDescription format = canonicalAudioFormat(48000, 2);
    QByteArray layoutBytes = stereoLayout();
    AudioChannelLayout* layout() { return reinterpret_cast<AudioChannelLayout*>(layoutBytes.data()); }
};
} // namespace

namespace {
// Notes, on the I/O thread, the varispeed's rate and the pipe's queue average at each delivery
// and the first delivery at which the rate was above 1.
struct LoopWatcher : VMRAudioPipeDelegate {
    static constexpr int kCapacity = 6000; // 64 s of blocks
    std::vector<double> rates = std::vector<double>(kCapacity);
    std::vector<int32_t> queues = std::vector<int32_t>(kCapacity);
    std::atomic<int> calls{0};
    std::atomic<int> firstAboveOne{-1};
    void audioPiped(VMRAudioPipe* p, const AudioTimeStamp*, uint32_t, uint32_t, AudioBufferList*) override
    {
        const int n = calls.load(std::memory_order_relaxed);
        if (n < kCapacity) {
            rates[size_t(n)] = p->varispeedRate();
            queues[size_t(n)] = p->averagePumpQueueLength();
            if (rates[size_t(n)] > 1.0 && firstAboveOne.load(std::memory_order_relaxed) < 0)
                firstAboveOne.store(n, std::memory_order_relaxed);
        }
        calls.store(n + 1, std::memory_order_release);
    }
};

// Both devices' blocks move in the order they come due, from the same start, however late the
// threads run: the queue between them is what the two clocks and the varispeed make it.
void startInStep(VMRAudioPipe& pipe, VirtualAudioClock& clock)
{
    clock.hold();
    pipe.start();
    clock.release();
}
} // namespace

TEST(AudioRecorderScripted, PipeHoldsItsRateUntilTheAverageIsFullThenFollowsAFastInputClock)
{
    // The input's clock runs 0.05 % fast: the queue grows unless the varispeed speeds up.
    PipeDevices d(1.0005);
    auto clock = std::make_shared<VirtualAudioClock>();
    d.devices.backend->setVirtualClock(clock);
    {
        VMRAudioPipe fixed(d.mic, d.out, &d.format, d.layout());
        fixed.setAutoAdjustRates(false);
        RateWatcher watcher;
        fixed.setDelegate(&watcher);
        startInStep(fixed, *clock);
        ASSERT_TRUE(testsupport::waitUntil([&] { return watcher.calls >= 200; }, 10000));
        EXPECT_EQ(fixed.varispeedRate(), 1.0);
        EXPECT_GT(fixed.averagePumpQueueLength(), 0);
        fixed.stop();
    }
    VMRAudioPipe pipe(d.mic, d.out, &d.format, d.layout());
    LoopWatcher watcher;
    pipe.setDelegate(&watcher);
    startInStep(pipe, *clock);
    // The queue starts below its target, so the rate first holds at its floor while the drift
    // fills the queue; then the loop speeds the varispeed up and keeps the queue around its
    // target, the rate swinging within its bounds (a 0.05 % drift is as large as the bound, so
    // the rate sits at or swings below it). Judged over the 3 s of deliveries from the first
    // one above 1, which comes within 40 s after the first 400.
    const int window = 282;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const int first = watcher.firstAboveOne.load();
            return watcher.calls >= LoopWatcher::kCapacity || (first >= 0 && watcher.calls >= first + window);
        },
        60000));
    const int32_t target = pipe.audioPump()->targetBufferSize();
    const int32_t latency = pipe.audioPump()->latency();
    pipe.stop();
    pipe.stop();
    for (int n = 0; n < 100; ++n)
        ASSERT_EQ(watcher.rates[size_t(n)], 1.0) << n;
    const int first = watcher.firstAboveOne.load();
    ASSERT_GE(first, 0) << "the rate never rose above 1";
    EXPECT_LT(first, 400 + 40 * 48000 / 512);
    double sum = 0, lowest = 2, highest = 0;
    int32_t minQueue = INT32_MAX, maxQueue = 0;
    for (int n = first; n < first + window; ++n) {
        const double r = watcher.rates[size_t(n)];
        const int32_t q = watcher.queues[size_t(n)];
        sum += r;
        lowest = std::min(lowest, r);
        highest = std::max(highest, r);
        minQueue = std::min(minQueue, q);
        maxQueue = std::max(maxQueue, q);
    }
    EXPECT_GT(highest, 1.0) << "rates " << lowest << ".." << highest << ", mean " << sum / window;
    EXPECT_GE(lowest, 0.9994999766349792);
    EXPECT_LE(highest, 1.000499963760376);
    EXPECT_GT(minQueue, target - latency) << "target " << target;
    EXPECT_LT(maxQueue, target + latency) << "target " << target;
}

// Statistics switched on before the master clock's first table exists (its reset waits for the
// main thread): the pump and the pipe drop their values on the I/O threads until the table
// comes, and fill it from then on.
TEST(AudioRecorderScripted, StatisticsSwitchedOnBeforeTheClocksFirstTableWaitForIt)
{
    PipeDevices d(1.0);
    MasterClock& clock = MasterClock::defaultClock();
    QCoreApplication::processEvents(); // a reset still queued by an earlier user
    clock.setStats(nullptr);
    VMRAudioLogging::setCollectStatistics(true);
    struct Restore {
        ~Restore() { VMRAudioLogging::setCollectStatistics(false); MasterClock::defaultClock()._doreset(); }
    } restore;
    VMRAudioPipe pipe(d.mic, d.out, &d.format, d.layout());
    RateWatcher watcher;
    pipe.setDelegate(&watcher);
    pipe.start();
    // Past the pump's first fetch and the pipe's full average: both have set their values.
    ASSERT_TRUE(testsupport::waitUntil([&] { return watcher.calls >= 120 && pipe.inputLead().has_value(); }, 20000));
    EXPECT_FALSE(clock.stats());
    clock._doreset();
    const std::shared_ptr<Statistics> table = clock.stats();
    ASSERT_TRUE(table);
    auto has = [&](const QString& suffix) {
        const QStringList keys = table->allStatisticKeys();
        return std::any_of(keys.begin(), keys.end(), [&](const QString& k) { return k.endsWith(suffix); });
    };
    EXPECT_TRUE(testsupport::waitUntil([&] { return has(QStringLiteral(" queue length")) && has(QStringLiteral(" Frames thru")); }, 20000));
    pipe.stop();
}

// A pipe between the scripted devices, started, whose rates the drift correction leaves alone;
// with a clock, the devices' blocks move in the order they come due however late their threads run.
std::unique_ptr<VMRAudioPipe> startWithoutRateCorrection(PipeDevices& d, VMRAudioPipeDelegate* delegate,
                                                         VirtualAudioClock* clock = nullptr)
{
    auto pipe = std::make_unique<VMRAudioPipe>(d.mic, d.out, &d.format, d.layout());
    pipe->setAutoAdjustRates(false);
    pipe->setDelegate(delegate);
    if (clock)
        startInStep(*pipe, *clock);
    else
        pipe->start();
    return pipe;
}

// Counts, on the I/O thread, the frames handed on after the first one with sound, and how many
// of them are silent. At each delivery it notes how far along the input's time line the output
// has read (what the pump fetched less what the varispeed still holds), with the count of sound
// frames handed on by then; once asked, it keeps the next such note as a mark.
struct SoundCounter : VMRAudioPipeDelegate {
    std::atomic<int64_t> frames{0}, silent{0};
    struct Note {
        std::atomic<int64_t> readTo{-1}, sound{0};
    };
    Note last, mark;
    std::atomic<bool> markWanted{false};
    void audioPiped(VMRAudioPipe* pipe, const AudioTimeStamp*, uint32_t, uint32_t n, AudioBufferList* data) override
    {
        const auto* s = static_cast<const float*>(data->mBuffers[0].mData);
        const uint32_t values = data->mBuffers[0].mDataByteSize / sizeof(float);
        const uint32_t perFrame = std::max<uint32_t>(1, values / std::max<uint32_t>(1, n));
        for (uint32_t f = 0; f < n && f * perFrame < values; ++f) {
            const bool quiet = std::fabs(s[f * perFrame]) < 1e-4f && (f == 0 || std::fabs(s[(f - 1) * perFrame]) < 1e-4f);
            if (frames.load(std::memory_order_relaxed) == 0 && quiet)
                continue;
            frames.fetch_add(1, std::memory_order_relaxed);
            if (quiet)
                silent.fetch_add(1, std::memory_order_relaxed);
        }
        const int64_t fetched = pipe->audioPump()->lastFetchEnd();
        if (fetched < 0)
            return;
        const int64_t readTo = fetched - int64_t(std::llround(pipe->varispeed()->bufferedInputFrames()));
        const int64_t sound = frames.load(std::memory_order_relaxed) - silent.load(std::memory_order_relaxed);
        last.readTo.store(readTo, std::memory_order_relaxed);
        last.sound.store(sound, std::memory_order_relaxed);
        if (markWanted.exchange(false, std::memory_order_relaxed)) {
            mark.readTo.store(readTo, std::memory_order_relaxed);
            mark.sound.store(sound, std::memory_order_release);
        }
    }
};

TEST(AudioRecorderScripted, AnInputClockSlowerThanTheOutputsLosesNoneOfItsSound)
{
    // Without the rate correction, an input 2 % slow falls behind the renders once the queue is
    // spent. The output then waits for it: silence for what the input lacks (2 % of the time),
    // never the input's own sound left out as if it had come late: also not the part of a
    // render that would have run past the input's newest frame, which the input delivers a
    // moment later.
    PipeDevices d(0.98);
    auto clock = std::make_shared<VirtualAudioClock>();
    d.devices.backend->setVirtualClock(clock);
    SoundCounter sound;
    const std::unique_ptr<VMRAudioPipe> pipe = startWithoutRateCorrection(d, &sound, clock.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return sound.frames.load() >= 48000; }, 30000));
    sound.markWanted = true;
    ASSERT_TRUE(testsupport::waitUntil([&] { return sound.mark.readTo.load(std::memory_order_acquire) >= 0; }, 30000));
    // Four seconds more: the queue (tens of milliseconds) is spent, and waited for, twice.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sound.frames.load() >= 5 * 48000; }, 30000));
    pipe->stop();
    const double silentShare = double(sound.silent.load()) / double(sound.frames.load());
    EXPECT_LT(silentShare, 0.05) << sound.silent.load() << " of " << sound.frames.load() << " frames silent";
    // Every frame of the input's time line the output read past is a frame of sound it handed
    // on. (The varispeed's filter spreads the sound a few frames into each wait's silence, which
    // can only add to the sound.)
    const int64_t read = sound.last.readTo.load() - sound.mark.readTo.load();
    const int64_t heard = sound.last.sound.load() - sound.mark.sound.load();
    EXPECT_GT(read, 3 * 48000);
    EXPECT_GE(heard, read) << read << " frames of the input read, " << heard << " frames of sound handed on";
}

TEST(AudioRecorderScripted, AnInputThatComesLateKeepsItsPlaceAgainstTheOutput)
{
    // A record thread held up (a busy machine) delivers the same sample times later, at once.
    // The sound after it keeps its place: the output plays silence for what has not come and
    // leaves out what comes too late, so the input's frames reach the output as far behind as
    // before. Aligning the time lines again would play part of the sound twice and shift all
    // that follows by up to the pump's queue.
    PipeDevices d(1.0);
    RateWatcher watcher;
    const std::unique_ptr<VMRAudioPipe> started = startWithoutRateCorrection(d, &watcher);
    VMRAudioPipe& pipe = *started;
    ASSERT_TRUE(testsupport::waitUntil([&] { return watcher.calls >= 100 && pipe.inputLead().has_value(); }, 10000));
    // As a recording's tracks take their places: from here on only a hold-up may move the lead.
    // A queue filled while the pipe settled is played out over the renders that follow.
    pipe.endSettling();
    const int settled = watcher.calls;
    ASSERT_TRUE(testsupport::waitUntil([&] { return watcher.calls >= settled + 20 && pipe.inputLead().has_value(); }, 10000));
    // Late by less than a block, by about the queue, and by many times the queue.
    for (double seconds : {0.008, 0.04, 0.07, 0.25}) {
        SCOPED_TRACE(seconds);
        const int64_t before = *pipe.inputLead();
        const uint64_t inputBlocks = pipe.audioPump()->inputIOProcCounter();
        d.devices.backend->holdUpInput(d.mic->deviceID(), seconds);
        // Every block of the hold-up delivered, and a while of steady running after it.
        const auto blocks = uint64_t(seconds * 48000 / 512) + 30;
        ASSERT_TRUE(testsupport::waitUntil([&] { return pipe.audioPump()->inputIOProcCounter() >= inputBlocks + blocks; }, 20000));
        const int calls = watcher.calls;
        ASSERT_TRUE(testsupport::waitUntil([&] { return watcher.calls >= calls + 20 && pipe.inputLead().has_value(); }, 10000));
        const int64_t after = *pipe.inputLead();
        // The output cannot tell a held-up input from a slow one until it has been quiet for
        // more than two of its blocks; the renders before that which ran past its newest frame
        // (on a busy machine, where the input's last blocks came late and the queue was short)
        // waited for it, a block each. Realigning would move the lead by the whole hold-up.
        EXPECT_LE(std::llabs(after - before), 3 * 512) << "lead " << before << " frames before the hold-up, " << after << " after";
    }
    pipe.stop();
}

TEST(AudioRecorderScripted, MicrophoneTrackIsRecordedPausedAndWrittenWithoutAllocatingOnTheIOThreads)
{
    ScriptedDevices devices;
    AudioDevice::Ptr mic = devices.add(QStringLiteral("mic"), true, false, 512, 32, 1.0, 440);
    AudioDevice::Ptr out = devices.add(QStringLiteral("out"), false, true, 512, 32);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rec.mov"));
    auto movie = VMRMovie::createNewMovie(path, 25);
    int64_t pauseAmount = 0;
    {
        VMRAudioRecorder recorder(mic, out);
        recorder.setRecordingFormat(recordingFormat(kAudioFormatLinearPCM, 48000, 2), nullptr);
        recorder.start();
        recorder.recordAudioToMovie(movie.get());
        EXPECT_TRUE(recorder.recording());
        EXPECT_GT(recorder.micTrackID(), 0);
        EXPECT_EQ(recorder.sysAudioTrackID(), -1);
        EXPECT_EQ(recorder.checkpointStarting(), 1);
        runFor(0.3);
        testsupport::countAllocationsOnThreadsNamed("Audio I/O");
        runFor(1.0);
        recorder.togglePause();
        runFor(0.5);
        recorder.togglePause();
        runFor(0.5);
        testsupport::countAllocationsOnThreadsNamed(nullptr);
        EXPECT_EQ(testsupport::allocationsOnNamedThreads(), 0);
        pauseAmount = recorder.pauseAmount();
        EXPECT_EQ(recorder.audioRecorder()->overruns(), 0);
        recorder.stop();
        EXPECT_FALSE(recorder.recording());
    }
    movie->closeMovieStorage();
    movie.reset();
    EXPECT_NEAR(double(pauseAmount) / VMR_USECONDS_TIMESCALE, 0.5, 0.05);
    // 0.3 + 1.0 + 0.5 s recorded, 0.5 s of it paused and dropped (no silence in its place).
    EXPECT_NEAR(audioDuration(path, 0), 1.8, 0.1);
    const std::vector<float> samples = testsupport::decodeAudioTrack(path, 0, 48000);
    ASSERT_GT(samples.size(), 48000u);
    // Before the pause: one stretch of the tone (the join after the pause shifts its phase).
    const std::vector<float> middle(samples.begin() + 9600, samples.begin() + 57600);
    EXPECT_GT(testsupport::toneLevel(middle, 48000, 440), 0.3);
    EXPECT_LT(testsupport::toneLevel(middle, 48000, 1000), 0.01);
}

// A track writer fed straight with queued buffers, as the pipe queues them: one second of
// silence with a click at half a second. The click must play at its time from the finished
// movie and from the header of a checkpoint (what is left after a crash): the AAC encoder's
// priming at the start of the medium is left out by the track's edit, a PCM track has none.
namespace {
int64_t loudestFrame(const std::vector<float>& samples)
{
    int64_t at = -1;
    float peak = 0;
    for (size_t n = 0; n < samples.size(); ++n)
        if (std::abs(samples[n]) > peak) {
            peak = std::abs(samples[n]);
            at = int64_t(n);
        }
    return at;
}


// Where each click of a decoded track begins: a sample past 0.3, a tenth of a second after the last.
std::vector<int64_t> clickOnsets(const std::vector<float>& samples, int rate)
{
    std::vector<int64_t> clicks;
    for (size_t n = 0; n < samples.size(); ++n)
        if (std::abs(samples[n]) > 0.3f && (clicks.empty() || int64_t(n) - clicks.back() > rate / 10))
            clicks.push_back(int64_t(n));
    return clicks;
}
// Queues frames [at, at + frames) of stereo silence, with a click of 4 frames at each given frame.
void queueSilenceWithClicks(CAQTRecorder& writer, int64_t at, uint32_t frames, std::initializer_list<int64_t> clicks)
{
    TestAudioBuffers buffers(2, frames);
    for (int64_t click : clicks)
        for (int64_t n = std::max(at, click); n < std::min<int64_t>(at + frames, click + 4); ++n)
            for (auto& channel : buffers.samples)
                channel[size_t(n - at)] = 0.8f;
    AudioTimeStamp stamp;
    stamp.sampleTime = double(at);
    writer.queueDataForCompression(&stamp, frames, buffers.list);
}

struct ShownSound {
    int64_t editMediaTime = -1, editMediaDuration = 0, mediaDuration = 0, trackDuration = 0;
    int32_t movieScale = 0, mediaScale = 0;
};

ShownSound shownSound(const QString& path)
{
    ShownSound s;
    const std::unique_ptr<MovieFile> file = MovieFile::open(path);
    const Track* track = file->firstTrack(MediaType::Sound);
    if (!track)
        return s;
    const QList<EditSegment> edits = track->edits();
    EXPECT_EQ(edits.size(), 1);
    if (!edits.isEmpty()) {
        s.editMediaTime = edits.first().mediaTime;
        s.editMediaDuration = edits.first().mediaDuration;
    }
    s.mediaDuration = track->media()->duration();
    s.trackDuration = track->duration();
    s.movieScale = file->timeScale();
    s.mediaScale = track->media()->timeScale();
    return s;
}
} // namespace

TEST(AudioTrackWriter, AClickPlaysAtItsTimeFromAACAndPCMTracksCheckpointedAndFinished)
{
    constexpr int kRate = 48000;
    constexpr int64_t kClick = kRate / 2;
    constexpr int64_t kTolerance = kRate * 2 / 1000; // 2 ms
    const struct {
        const char* name;
        uint32_t format;
    } cases[] = {{"PCM", kAudioFormatLinearPCM}, {"AAC", kAudioFormatMPEG4AAC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rec.mov"));
        const QString crashed = dir.filePath(QStringLiteral("crashed.mov"));
        auto movie = VMRMovie::createNewMovie(path, 25);
        int primed = 0;
        {
            CAQTRecorder writer(movie.get(), canonicalAudioFormat(kRate, 2), recordingFormat(c.format, kRate, 2), nullptr, nullptr);
            if (c.format == kAudioFormatMPEG4AAC) {
                AudioEncoderSettings settings;
                settings.sampleRate = kRate;
                primed = AudioEncoder(codec::PCMFormat{double(kRate), 2, codec::SampleType::Float32, false, false}, settings, {})
                             .primingFrames();
                ASSERT_GT(primed, 0);
            }
            constexpr uint32_t kChunk = 512;
            for (int64_t at = 0; at < kRate; at += kChunk) {
                queueSilenceWithClicks(writer, at, kChunk, {kClick});
            }
            ASSERT_TRUE(testsupport::waitUntil([&] { return writer.queueSize() == 0 && writer.numberOfAudioPacketsWritten() > 0; },
                                               10000));
            writer.checkpointYourMediaPlease();
            writer.checkpoint(false);
            ASSERT_TRUE(movie->updateMovieInStorage());
            ASSERT_TRUE(QFile::copy(path, crashed));
            writer.stop();
            ASSERT_TRUE(writer.waitForStop());
            writer.checkpoint(true);
        }
        movie->closeMovieStorage();
        movie.reset();
        for (const QString& file : {crashed, path}) {
            SCOPED_TRACE(file.toStdString());
            const ShownSound shown = shownSound(file);
            // The track's edit starts past the priming and runs to the medium's end, never past
            // it: less than one movie unit short of it where the end falls between two units.
            EXPECT_EQ(shown.editMediaTime, primed);
            EXPECT_LE(shown.editMediaDuration, shown.mediaDuration - primed);
            EXPECT_GT(shown.editMediaDuration, shown.mediaDuration - primed - shown.mediaScale / shown.movieScale);
            EXPECT_EQ(shown.trackDuration, rescaleTimeFloor(shown.mediaDuration - primed, shown.mediaScale, shown.movieScale));
            const std::vector<float> samples = testsupport::decodeAudioTrack(file, 0, kRate);
            ASSERT_GT(samples.size(), size_t(kClick + kTolerance));
            EXPECT_NEAR(double(loudestFrame(samples)), double(kClick), double(kTolerance));
        }
    }
}

// The checkpoints are a minute apart; a sound writer whose append fails does not wait for the next
// one: a round runs at once, and its header indexes the sound written before.
TEST(AudioTrackWriter, AFailedAppendHasTheSoundBeforeItIndexedAtOnce)
{
    struct Failures : CAQTRecorderDelegate {
        void audioTrackWriterFailed(CAQTRecorder*, const VMRException&) override { ++count; }
        std::atomic<int> count{0};
    } failures;
    constexpr int kRate = 48000;
    constexpr uint32_t kChunk = 4800;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("full.mov"));
    std::shared_ptr<VMRMovie> movie = VMRMovie::createNewMovie(path, 25);
    auto writer = std::make_shared<CAQTRecorder>(movie.get(), canonicalAudioFormat(kRate, 2),
                                                 recordingFormat(kAudioFormatLinearPCM, kRate, 2), nullptr, nullptr, &failures);
    auto headers = std::make_shared<HeaderAtCheckpoint>(movie);
    MediaCheckpointer checkpointer;
    checkpointer.addMediaForCheckpointing(writer);
    checkpointer.startCheckpointTimer(3600, headers);
    for (int64_t at = 0; at < kRate / 2; at += kChunk)
        queueSilenceWithClicks(*writer, at, kChunk, {});
    auto written = [&] {
        const Track* track = movie->movie()->firstTrack(MediaType::Sound);
        return track ? track->media()->duration() : 0;
    };
    ASSERT_TRUE(testsupport::waitUntil([&] { return written() == kRate / 2; }, 10000));
    {
        const NoFileGrows full(path);
        queueSilenceWithClicks(*writer, kRate / 2, kChunk, {});
        ASSERT_TRUE(testsupport::waitUntil([&] { return failures.count.load() > 0; }, 10000));
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return headers->headers.load() == 1; }));
    const ShownSound shown = shownSound(path);
    EXPECT_EQ(shown.mediaDuration, kRate / 2) << "the header indexes all that was written before";
    EXPECT_GT(shown.trackDuration, 0);
    checkpointer.stopCheckpointTimer();
    writer->stop();
    EXPECT_TRUE(writer->waitForStop());
}

// A pause leaves out of the track the sound queued from the pause on, measured in queued frames,
// not in when the converter got to it: the writer is fed faster than it converts, so most of what
// came before the pause is still queued when it begins. At the resume it leaves out what the
// picture left out when that is given (here less than the sound queued meanwhile), else all that
// was queued while paused. Clicks at 0.25 s and 0.75 s; the pause begins at 0.4 s of queued sound
// and ends at 0.6 s.
TEST(AudioTrackWriter, APauseLeavesOutItsOwnStretchOfSoundWhateverTheConverterHadDone)
{
    constexpr int kRate = 48000;
    constexpr int64_t kTolerance = kRate * 2 / 1000; // 2 ms
    constexpr uint32_t kChunk = 480;
    const struct {
        const char* name;
        uint32_t format;
        int64_t cutFrames; // -1: what was queued while paused
        int64_t secondClick;
    } cases[] = {
        {"PCM, the picture's cut", kAudioFormatLinearPCM, kRate * 15 / 100, kRate * 60 / 100},
        {"AAC, the picture's cut", kAudioFormatMPEG4AAC, kRate * 15 / 100, kRate * 60 / 100},
        {"PCM, what came in while paused", kAudioFormatLinearPCM, -1, kRate * 55 / 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rec.mov"));
        auto movie = VMRMovie::createNewMovie(path, 25);
        {
            CAQTRecorder writer(movie.get(), canonicalAudioFormat(kRate, 2), recordingFormat(c.format, kRate, 2), nullptr, nullptr);
            for (int64_t at = 0; at < kRate; at += kChunk) {
                if (at == kRate * 4 / 10)
                    writer.setPaused(true);
                if (at == kRate * 6 / 10)
                    writer.setPaused(false, c.cutFrames);
                // Faster than it converts, but never over sound not yet converted: on a busy
                // machine the converter can fall a whole queue behind, and an overrun loses sound.
                ASSERT_TRUE(testsupport::waitUntil([&] { return writer.queueSize() + kChunk <= writer.maxQueueSize(); }, 10000));
                queueSilenceWithClicks(writer, at, kChunk, {kRate / 4, kRate * 3 / 4});
            }
            EXPECT_EQ(writer.overrunFrames(), 0);
            writer.stop();
            ASSERT_TRUE(writer.waitForStop());
            writer.checkpoint(true);
        }
        movie->closeMovieStorage();
        movie.reset();
        const std::vector<float> samples = testsupport::decodeAudioTrack(path, 0, kRate);
        const std::vector<int64_t> clicks = clickOnsets(samples, kRate);
        ASSERT_EQ(clicks.size(), 2u);
        EXPECT_NEAR(double(clicks[0]), double(kRate / 4), double(kTolerance));
        EXPECT_NEAR(double(clicks[1]), double(c.secondClick), double(kTolerance));
        const int64_t cut = c.cutFrames >= 0 ? c.cutFrames : kRate / 5;
        EXPECT_NEAR(double(samples.size()), double(kRate - cut), double(kRate / 40)); // an AAC packet at most
    }
}

// Sound the writer could not take in time (the queue moved on more than its length past what the
// converter had reached, as when a stalled process gets its backlog at once) is silence of its
// length in the track: a click after it plays at its own time, and the owner is told.
TEST(AudioTrackWriter, SoundTheQueueLostIsSilenceOfItsLengthAndIsReported)
{
    constexpr int kRate = 48000;
    constexpr int64_t kTolerance = kRate * 2 / 1000; // 2 ms
    constexpr uint32_t kChunk = 480;
    struct Told : CAQTRecorderDelegate {
        void audioTrackWriterFailed(CAQTRecorder*, const VMRException& e) override { reasons.append(e.reason()); }
        QStringList reasons;
    };
    for (const uint32_t format : {kAudioFormatLinearPCM, kAudioFormatMPEG4AAC}) {
        SCOPED_TRACE(format == kAudioFormatLinearPCM ? "PCM" : "AAC");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rec.mov"));
        auto movie = VMRMovie::createNewMovie(path, 25);
        Told told;
        int64_t resumed = 0;
        {
            CAQTRecorder writer(movie.get(), canonicalAudioFormat(kRate, 2), recordingFormat(format, kRate, 2), nullptr, nullptr, &told);
            for (int64_t at = 0; at < kRate / 2; at += kChunk)
                queueSilenceWithClicks(writer, at, kChunk, {kRate / 4});
            ASSERT_TRUE(testsupport::waitUntil([&] { return writer.queueSize() == 0; }, 10000));
            // Then the backlog of a stall: more than the queue holds, past what was converted.
            resumed = kRate / 2 + 2 * int64_t(writer.maxQueueSize()) + kRate;
            for (int64_t at = resumed; at < resumed + kRate / 2; at += kChunk)
                queueSilenceWithClicks(writer, at, kChunk, {resumed + kRate / 4});
            writer.stop();
            ASSERT_TRUE(writer.waitForStop());
            writer.checkpoint(true);
        }
        movie->closeMovieStorage();
        movie.reset();
        const std::vector<float> samples = testsupport::decodeAudioTrack(path, 0, kRate);
        const std::vector<int64_t> clicks = clickOnsets(samples, kRate);
        ASSERT_EQ(clicks.size(), 2u);
        EXPECT_NEAR(double(clicks[0]), double(kRate / 4), double(kTolerance));
        EXPECT_NEAR(double(clicks[1]), double(resumed + kRate / 4), double(kTolerance));
        EXPECT_NEAR(double(samples.size()), double(resumed + kRate / 2), double(kRate / 40));
        ASSERT_FALSE(told.reasons.isEmpty());
        EXPECT_TRUE(told.reasons.last().contains(QLatin1String("lost"))) << told.reasons.last().toStdString();
    }
}
