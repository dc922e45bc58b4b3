// The audio engine's blocks without a sound server: the master clock, the unit wrappers, the
// varispeed and the matrix mixer rendering real samples.
#include "support/AllocationCounter.h"
#include "AudioDevice.h"
#include "ChannelMixMap.h"
#include "HostTime.h"
#include "MasterClock.h"
#include "NotificationCenter.h"
#include "StandardPaths.h"
#include "VMRAUClass.h"
#include "TestSupport.h"
#include "test_audio_buffers.h"
#include "VMRAUGraph.h"
#include "VMRAUHal.h"
#include "VMRAUTimePitch.h"
#include "VMRAUVarispeed.h"
#include "VMRAudioLogger.h"
#include "VMRAudioLogging.h"
#include "VMRException.h"
#include "VMRMatrixMixer.h"
#include "VirtualAudioBackend.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <atomic>
#include <functional>
#include <numbers>
#include <vector>

// Allocations made on this thread while counting is on: the render pull must make none.
using testsupport::allocationsCounted;
using testsupport::countingAllocations;

namespace {

// Drives the engine's blocks from bookkeeping up to sound: clock arithmetic, the states of the
// unit wrappers, then signal chains. Errors are checked by the reason text that vmrAudioReason
// takes out of the exception. Test tones come from Sine, a render procedure that the units pull
// through an untyped pointer, so the Sine has to outlive the rendering. Results are judged by
// stored gains, by single samples, or by the frequency that measuredFrequency finds. Tests with a
// device install a shared VirtualAudioBackend first, and drop the device before they clear the
// backend again.
template <typename Fn>
QString vmrAudioReason(Fn fn, const QString& name = QStringLiteral("VMRAudio"))
{
    try {
        fn();
    } catch (const VMRException& e) {
        // A wrong exception name is recorded as a failure but does not stop the test, so the
        // caller still gets the reason to compare. Exceptions of another type are not caught here.
        EXPECT_EQ(e.name(), name);
        return e.reason();
    }
    // A visible marker rather than an empty string, so that a missing exception shows up plainly
    // in the failed comparison.
    return QStringLiteral("<nothing raised>");
}

// --- master clock

TEST(AudioMasterClock, SettlesAfterFourTenthsOfASecondAndThenMeasuresDrift)
{
    MasterClock clock;
    // The reset that the constructor asks for waits for the event loop, which does not run here.
    // Without this direct call the updates below would be dropped, as
    // UpdatesBeforeTheFirstResetAreDropped shows.
    clock._doreset();
    const QString name = QStringLiteral("Mic sample time");

    clock.updateClock(name, 1000, 48000);
    QVariantMap r = clock.entries().value(name).toMap();
    EXPECT_EQ(r.value(kFirstSampleTime).toLongLong(), 1000);
    EXPECT_EQ(r.value(kSampleRate).toLongLong(), 48000);
    EXPECT_FALSE(r.contains(kLastSampleTime)); // the first update only stores
    EXPECT_FALSE(r.contains(kElapsedSampleTime));

    clock.updateClock(name, 1000 + 9600, 44100); // 0.2 s; a later rate is ignored
    r = clock.entries().value(name).toMap();
    EXPECT_EQ(r.value(kSampleRate).toLongLong(), 48000);
    EXPECT_EQ(r.value(kElapsedSampleTime).toLongLong(), 9600);
    EXPECT_FALSE(r.contains(kStablized));
    EXPECT_EQ(clock.currentDistanceFromMasterClock(name, false), 0);

    // 24000 samples at 48000 Hz are 0.5 s, past the 0.4 s settling time. The current sample time,
    // 25000, becomes the new first one, so the next update counts its elapsed samples from there
    // and not from 1000.
    clock.updateClock(name, 1000 + 24000, 48000); // 0.5 s: rebased
    r = clock.entries().value(name).toMap();
    EXPECT_EQ(r.value(kStablized).toString(), kStablized);
    EXPECT_EQ(r.value(kFirstSampleTime).toLongLong(), 25000);

    // 0.1 s of samples at once: the host clock has moved far less, so the clock reads ahead.
    const uint64_t before = vmr_useconds();
    clock.updateClock(name, 25000 + 4800, 48000);
    // The host time is divided by 1e9, so it is taken as nanoseconds. The extra millisecond gives
    // the lower bound below some slack.
    const double hostSeconds = double(vmr_useconds() - before) / 1e9 + 0.001;
    const int64_t drift = clock.entries().value(name).toMap().value(kLastDifferenceToMaster).toLongLong();
    // Drift is samples received minus samples the host clock accounts for, so 4800 is the ceiling.
    // The lower bound subtracts the measured host time and another 2400 samples, because the time
    // between the rebase and `before` is not measured. With no measured host time it is 4800 - 48
    // - 2400 = 2352.
    EXPECT_LE(drift, 4800);
    EXPECT_GE(double(drift), 4800 - hostSeconds * 48000 - 48000 * 0.05);
    EXPECT_TRUE(clock.entries().value(name).toMap().value(kElapsedSampleTimeStr).toString().endsWith("/48000"));
    // Not 10 s of samples yet.
    EXPECT_EQ(clock.errorPerSecond(name), 0.0f);
}

TEST(AudioMasterClock, ErrorPerSecondOnlyAfterTenSeconds)
{
    MasterClock clock;
    clock._doreset();
    const QString name = QStringLiteral("Long");
    clock.updateClock(name, 0, 1000);
    // 500 samples at 1000 Hz are 0.5 s, enough to settle. Sample 500 is then the base, which is
    // why the following updates are written as 500 plus the intended span.
    clock.updateClock(name, 500, 1000);          // settles
    clock.updateClock(name, 500 + 10000, 1000);  // exactly 10 s: still 0
    EXPECT_EQ(clock.errorPerSecond(name), 0.0f);
    clock.updateClock(name, 500 + 20000, 1000);  // 20 s of samples in no time
    const float e = clock.errorPerSecond(name);
    // About 20000 samples of drift over 20 s of samples give nearly 1000 per second. Host time
    // spent in the test lowers this: the limit of 900 still holds with up to 2 s of delay.
    EXPECT_GT(e, 900.0f);
    EXPECT_LE(e, 1000.0f);
}

TEST(AudioMasterClock, TableHasFourRowsPerClockWithSeparatorsAndPersistsOneRow)
{
    MasterClock clock;
    clock._doreset();
    EXPECT_TRUE(clock.asTable().isEmpty());
    // The statistics have one row right after the reset, so the later count of 2 means that one
    // row was added.
    EXPECT_EQ(clock.stats()->numberOfRows(), 1);

    for (const char* n : {"A", "B"}) {
        clock.updateClock(QString::fromLatin1(n), 0, 48000);
        clock.updateClock(QString::fromLatin1(n), 100, 48000);
    }
    const QVariantList rows = clock.asTable();
    // Two clocks of four rows and one empty row between them make 9. No separator follows the last
    // clock, and the second clock starts at row 5.
    ASSERT_EQ(rows.size(), 9);
    EXPECT_TRUE(rows[4].toMap().isEmpty());
    const QStringList names = {QStringLiteral("A"), QStringLiteral("Elapsed Time"), QStringLiteral("Elapsed Master Time"), QString()};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rows[i].toMap().value(kTableNameKey).toString(), names[i]) << i;
    EXPECT_EQ(rows[5].toMap().value(kTableNameKey).toString(), QStringLiteral("B"));
    // Four updates were made but one row was added, so rows do not pile up with each update.
    EXPECT_EQ(clock.stats()->numberOfRows(), 2);
    const QStringList columns = clock.stats()->columnNames();
    EXPECT_TRUE(columns.contains(QStringLiteral("A")));
    EXPECT_TRUE(columns.contains(QStringLiteral("B")));
    // The argument becomes the front part of the file name, and the column names stand quoted in
    // the first line of the file.
    ASSERT_TRUE(clock.saveStats(QStringLiteral("Sound")));
    QFile saved(StandardPaths::desktopDirectory() + QStringLiteral("/Sound-stats.csv"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readLine().contains("\"A\""));
}

TEST(AudioMasterClock, NamesAndArgumentChecks)
{
    EXPECT_EQ(MasterClock::statisticNameFor(QStringLiteral("Mic"), QString()), QStringLiteral("Mic"));
    EXPECT_EQ(MasterClock::statisticNameFor(QStringLiteral("Mic"), QStringLiteral("Elapsed Time")), QStringLiteral("Mic Elapsed Time"));
    MasterClock clock;
    clock._doreset();
    EXPECT_EQ(vmrAudioReason([&] { clock.updateClock(QString(), 1, 48000); }, QStringLiteral("MasterClock")),
              QStringLiteral("Cannot add clock data if no name is specified"));
    // A rate of exactly 0 is refused as well, with the same text.
    EXPECT_EQ(vmrAudioReason([&] { clock.updateClock(QStringLiteral("x"), 1, 0); }, QStringLiteral("MasterClock")),
              QStringLiteral("Sample rate is less than zero!"));
    EXPECT_EQ(vmrAudioReason([&] { clock.errorPerSecond(QString()); }, QStringLiteral("MasterClock")),
              QStringLiteral("Cannot add clock data if no name is specified"));
}

TEST(AudioMasterClock, UpdatesBeforeTheFirstResetAreDropped)
{
    MasterClock clock; // its reset waits for the main thread's event loop
    clock.updateClock(QStringLiteral("early"), 1, 48000);
    EXPECT_TRUE(clock.names().isEmpty());
    EXPECT_EQ(clock.stats(), nullptr);
}

// --- wrappers

TEST(AudioUnitWrapper, DescribesFormats)
{
    // The flags 0x29 are float (0x1), packed (0x8) and non-interleaved (0x20) together. The words
    // after the hexadecimal number are derived from these bits.
    EXPECT_EQ(VMRAUClass::describeCAFormat(canonicalAudioFormat(44100, 2)),
              QStringLiteral(" 2 ch,  44100 Hz, 'lpcm' (0x00000029) 32-bit little-endian float, deinterleaved"));
    AudioStreamBasicDescription s16{48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0};
    EXPECT_EQ(VMRAUClass::describeCAFormat(s16), QStringLiteral(" 2 ch,  48000 Hz, 'lpcm' (0x0000000C) 16-bit little-endian signed integer, interleaved"));
    // 8 bytes per frame over 2 channels leave 4 bytes for each 24-bit sample. The packed flag is
    // missing and no high alignment is set, hence "unpacked in 4 bytes low-aligned".
    AudioStreamBasicDescription s24{48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger, 8, 1, 8, 2, 24, 0};
    EXPECT_EQ(VMRAUClass::describeCAFormat(s24), QStringLiteral(" 2 ch,  48000 Hz, 'lpcm' (0x00000004) 24-bit little-endian signed integer, unpacked in 4 bytes low-aligned, interleaved"));
    AudioStreamBasicDescription alac{44100, kAudioFormatAppleLossless, 1, 0, 4096, 0, 2, 0, 0};
    EXPECT_EQ(VMRAUClass::describeCAFormat(alac), QStringLiteral(" 2 ch,  44100 Hz, 'alac' (0x00000001) from 16-bit source, 4096 frames/packet"));
    AudioStreamBasicDescription aac{44100, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0};
    EXPECT_EQ(VMRAUClass::describeCAFormat(aac), QStringLiteral(" 2 ch,  44100 Hz, 'aac ' (0x00000000) 0 bits/channel, 0 bytes/packet, 1024 frames/packet, 0 bytes/frame"));
}

TEST(AudioUnitWrapper, StatesAndTheirMessages)
{
    EXPECT_EQ(vmrAudioReason([] { VMRMatrixMixer m(nullptr); }), QStringLiteral("Cannot setup an AU against null graph"));

    auto graph = std::make_shared<VMRAUGraph>();
    VMRMatrixMixer mixer(graph);
    mixer.setName(QStringLiteral("Recording mixer"));
    EXPECT_EQ(mixer.name(), QStringLiteral("[Recording mixer]"));
    EXPECT_EQ(vmrAudioReason([&] { mixer.setInputAudioFormat(canonicalAudioFormat(48000, 2)); }),
              QStringLiteral("The audio unit for [Recording mixer] hasn't been initialized"));
    // Units of a graph come into being with the graph, so open() has to precede
    // instantiateAudioUnit(). Once the unit exists, its type is added to the wrapper's name.
    EXPECT_EQ(vmrAudioReason([&] { mixer.instantiateAudioUnit(); }),
              QStringLiteral("The AUGraph is not open - can't use the VMRAU yet"));
    graph->open();
    mixer.instantiateAudioUnit();
    EXPECT_EQ(mixer.name(), QStringLiteral("[Recording mixer:AUMatrixMixer]"));

    // In-graph wrappers keep the graph until they let go; a second uninitialize does nothing.
    std::weak_ptr<VMRAUGraph> weak = graph;
    VMRAUVarispeed neverInstantiated(graph);
    // From here the two wrappers hold the last references. The mixer's uninitialize() gives up one
    // and neverInstantiated's the other, so the graph expires at the second call even though that
    // wrapper never had a unit.
    graph.reset();
    mixer.uninitialize();
    EXPECT_FALSE(weak.expired());
    neverInstantiated.uninitialize();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(neverInstantiated.node(), 0);
    EXPECT_FALSE(neverInstantiated.requiresUninit());
    neverInstantiated.uninitialize();
    EXPECT_FALSE(mixer.isAudioUnitRunning());
    EXPECT_EQ(mixer.name(), QStringLiteral("[Recording mixer]"));

    // Without a graph the unit exists from construction on, so the type is in the name at once.
    // uninitialize() takes it away again, and with no name set just the brackets remain.
    VMRAUVarispeed standAlone;
    EXPECT_EQ(standAlone.name(), QStringLiteral("[:AUVarispeed]"));
    standAlone.instantiateAudioUnit(); // only logs
    EXPECT_TRUE(standAlone.isValid());
    standAlone.uninitialize();
    EXPECT_EQ(standAlone.name(), QStringLiteral("[]"));
}

TEST(AudioUnitWrapper, GraphConnectionsAndStop)
{
    auto graph = std::make_shared<VMRAUGraph>();
    VMRAUVarispeed vari(graph);
    VMRMatrixMixer standAloneMixer;
    EXPECT_EQ(vmrAudioReason([&] { vari.connectTo(&standAloneMixer); }), QStringLiteral("To unit (AUGraph) has no audio node"));
    graph->stop(); // not running: nothing happens
    // This graph was never opened or initialized, so starting it raises. The comparison is cut to
    // the 31 characters of the fixed text, leaving out what follows it.
    EXPECT_EQ(vmrAudioReason([&] { graph->start(); }).left(31), QStringLiteral("Cannot start the playback graph"));
}

TEST(AudioUnitWrapper, VarispeedRatesAndFormatsWhileRunning)
{
    VMRAUTimePitch tp;
    EXPECT_DOUBLE_EQ(tp.rate(), 1.0);
    tp.setRate(1.25);
    EXPECT_DOUBLE_EQ(tp.rate(), 1.25);
    tp.setRate(9.0); // refused by the unit: logged, not raised
    EXPECT_DOUBLE_EQ(tp.rate(), 1.25);
    tp.setPitch(2.0); // this system shifts no pitch: refused, logged
    EXPECT_DOUBLE_EQ(tp.pitch(), 1.0);
    tp.uninitialize();
    tp.setRate(2.0); // no unit: nothing, no exception
    EXPECT_DOUBLE_EQ(tp.rate(), 1.0); // a failed read answers 1.0
    EXPECT_DOUBLE_EQ(tp.pitch(), 1.0);

    VMRAUVarispeed v;
    v.setInputAudioFormat(canonicalAudioFormat(48000, 1));
    v.setOutputAudioFormat(canonicalAudioFormat(48000, 1));
    // Marks the unit as running without needing a graph or a device. While the mark is set, the
    // format setters leave the 48000 Hz mono formats alone and raise nothing. After it is cleared,
    // the same setter writes again.
    v.audioUnit()->setRunningInGraph(true);
    EXPECT_TRUE(v.isAudioUnitRunning());
    v.setInputAudioFormat(canonicalAudioFormat(44100, 2)); // skipped
    v.setOutputAudioFormat(canonicalAudioFormat(44100, 2)); // skipped
    EXPECT_EQ(v.inputAudioFormat(), canonicalAudioFormat(48000, 1));
    EXPECT_EQ(v.outputAudioFormat(), canonicalAudioFormat(48000, 1));
    v.audioUnit()->setRunningInGraph(false);
    v.setOutputAudioFormat(canonicalAudioFormat(44100, 1));
    EXPECT_EQ(v.outputAudioFormat(), canonicalAudioFormat(44100, 1));

    // An initialised unit takes its own format again (nothing is written) and refuses another.
    v.setInputAudioFormat(canonicalAudioFormat(44100, 1));
    // Initialising fixes the formats. Setting the current one again must stay harmless, so that
    // callers can repeat their setup; a different one raises, and the text after the comma is left
    // out of the comparison.
    v.audioUnitInitialize();
    EXPECT_NO_THROW(v.setInputAudioFormat(canonicalAudioFormat(44100, 1)));
    EXPECT_TRUE(vmrAudioReason([&] { v.setInputAudioFormat(canonicalAudioFormat(48000, 1)); })
                    .startsWith(QStringLiteral("Unable to set input format on element 0, ")));
}

TEST(AudioUnitWrapper, StatisticsFollowTheChartWindow)
{
    VMRAudioLogging::initialize();
    auto& nc = NotificationCenter::defaultCenter();
    nc.postNotification(kSoundStatisticsVisibilityChanged, nullptr, {{QStringLiteral("isVisible"), true}});
    EXPECT_TRUE(VMRAudioLogging::collectStatistics());
    // A missing key reads as false, so this post switches collection off. It also leaves the
    // static switch off for tests that run later.
    nc.postNotification(kSoundStatisticsVisibilityChanged, nullptr, {}); // no "isVisible": off
    EXPECT_FALSE(VMRAudioLogging::collectStatistics());
}

// --- rendering through real units

// A render procedure that writes a sine of `frequency` into every buffer.
struct Sine {
    // The order of these fields matters, because the tests fill them by position: frequency,
    // sample rate, starting phase.
    double frequency = 1000, rate = 48000, phase = 0;
    static AudioStatus render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                              AudioBufferList* io)
    {
        auto* s = static_cast<Sine*>(ref);
        // The phase advance per sample. 1000 Hz at 48000 Hz gives 2π/48, so one cycle takes 48
        // samples.
        const double step = 2 * std::numbers::pi * s->frequency / s->rate;
        for (uint32_t f = 0; f < frames; ++f) {
            const float v = float(0.5 * std::sin(s->phase + step * f));
            for (uint32_t c = 0; c < io->mNumberBuffers; ++c)
                static_cast<float*>(io->mBuffers[c].mData)[f] = v;
        }
        // The phase carries over to the next call, which keeps the tone continuous over slices of
        // differing length. Restarting it would put jumps into the signal and false zero crossings
        // into the measurement. The wrap keeps the value small and so the sine exact.
        s->phase = std::fmod(s->phase + step * frames, 2 * std::numbers::pi);
        return kAudioNoError;
    }
};

} // namespace

// Upward zero crossings, linearly interpolated; frequency from the first and last of those after
// `skip` samples.
double measuredFrequency(const std::vector<float>& s, double rate, size_t skip)
{
    double first = -1, last = -1;
    // Starts at -1 because n crossings enclose n - 1 cycles: the first crossing brings it to 0.
    // With fewer than two crossings the function answers 0 and does not divide.
    int cycles = -1;
    for (size_t i = skip + 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            // Places the crossing between the two samples on a straight line. Values of -0.1 and
            // 0.3 give i - 1 + 0.1 / 0.4, a quarter of the way. Whole sample positions would be
            // too coarse for the tolerances used below.
            const double t = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            ++cycles;
        }
    }
    return cycles > 0 ? cycles * rate / (last - first) : 0;
}

TEST(AudioUnits, VarispeedScalesTheFrequencyByItsRate)
{
    struct Case {
        double rate, inRate, outRate;
    };
    // The first two cases change the pitch through the rate alone. The third keeps rate 1.0 but
    // converts 44100 Hz to 48000 Hz, where the tone has to stay at 1000 Hz.
    for (const Case c : {Case{1.0005, 48000, 48000}, Case{0.98, 48000, 48000}, Case{1.0, 44100, 48000}}) {
        VMRAUVarispeed v;
        v.setInputAudioFormat(canonicalAudioFormat(c.inRate, 2));
        v.setOutputAudioFormat(canonicalAudioFormat(c.outRate, 2));
        Sine sine{1000, c.inRate, 0};
        v.setInputRenderProc(&Sine::render, &sine);
        v.audioUnitInitialize();
        v.setRate(c.rate);
        const uint32_t slice = 512;
        std::vector<float> out;
        TestAudioBuffers b(2, slice);
        AudioTimeStamp ts;
        // About two seconds of output: for 48000 Hz, 96000 / 512 gives 187 whole slices.
        for (int n = 0; n < int(2 * c.outRate / slice); ++n) {
            ts.sampleTime = double(n) * slice;
            AudioUnitRenderActionFlags flags = 0;
            ASSERT_EQ(v.audioUnit()->render(&flags, &ts, 0, slice, b.list), kAudioNoError);
            out.insert(out.end(), b.samples[0].begin(), b.samples[0].end());
        }
        // The first tenth of a second is skipped so that the start of the resampling does not
        // count. The tolerance of 1e-5 is far finer than the smallest rate change tested, 1.0005,
        // so ignoring the rate would fail.
        const double f = measuredFrequency(out, c.outRate, size_t(c.outRate / 10));
        EXPECT_NEAR(f / (1000.0 * c.rate), 1.0, 1e-5) << c.rate << " " << c.inRate << " " << f;
    }
}

TEST(AudioUnits, MatrixMixerGainsLayoutsAndRendering)
{
    VMRMatrixMixer m;
    m.setName(QStringLiteral("Mix"));
    m.setInputBusCount(1);
    m.setOutputBusCount(1);
    m.setInputAudioFormat(canonicalAudioFormat(48000, 2));
    m.setOutputAudioFormat(canonicalAudioFormat(48000, 2));
    m.audioUnitInitialize();
    EXPECT_EQ(m.numberOfInputChannels(), 2u);
    EXPECT_EQ(m.inputBusCount(), 1u);

    auto crosspoint = [&](uint32_t i, uint32_t o) {
        // Starts at a value that no valid gain can have, so a read that fails is not mistaken for
        // silence. The element packs the input into the upper 16 bits and the output into the
        // lower: (1, 0) is 65536.
        float v = -1;
        m.audioUnit()->getParameter(kMatrixMixerParam_Volume, kAudioUnitScope_Global, (i << 16) | o, &v);
        return v;
    };
    // Gains are limited to 0..1 and NaN becomes 0. The order counts: 0.25 comes last and stays in
    // crosspoint (0, 1) for the check after defaultInitialization().
    const struct {
        float in, out;
    } gains[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {std::nanf(""), 0.0f}, {0.25f, 0.25f}};
    for (const auto& g : gains) {
        m.setupCrosspoint(0, 1, g.in);
        EXPECT_EQ(crosspoint(0, 1), g.out) << g.in;
    }
    m.setupCrosspoint(0, 2, 1.0f); // beyond the outputs: nothing, no error

    m.defaultInitialization();
    EXPECT_EQ(crosspoint(0, 0), 1.0f);
    EXPECT_EQ(crosspoint(0, 1), 0.25f); // identity sets the diagonal only
    EXPECT_EQ(m.masterVolume(), 1.0f);
    EXPECT_EQ(m.describeBuses(kAudioUnitScope_Input), QStringLiteral("\tMix Elements:\n\t\t0:[2, T]  "));
    m.audioUnit()->setParameter(kMatrixMixerParam_Enable, kAudioUnitScope_Output, 0, 0.0f);
    EXPECT_EQ(m.describeBuses(kAudioUnitScope_Output), QStringLiteral("\tMix Elements:\n\t\t0:{2, F}  "));
    // Switched back on because the rendering at the end of this test goes through this output.
    m.audioUnit()->setParameter(kMatrixMixerParam_Enable, kAudioUnitScope_Output, 0, 1.0f);

    // Layouts that no map joins (left/right against discrete channels) fall back to identity.
    std::vector<unsigned char> inL(audioChannelLayoutSize(2)), outL(audioChannelLayoutSize(2));
    auto* in = reinterpret_cast<AudioChannelLayout*>(inL.data());
    auto* out = reinterpret_cast<AudioChannelLayout*>(outL.data());
    in->mNumberChannelDescriptions = out->mNumberChannelDescriptions = 2;
    in->mChannelDescriptions[0].mChannelLabel = kAudioChannelLabelLeft;
    in->mChannelDescriptions[1].mChannelLabel = kAudioChannelLabelRight;
    out->mChannelDescriptions[0].mChannelLabel = kAudioChannelLabelDiscrete0;
    out->mChannelDescriptions[1].mChannelLabel = kAudioChannelLabelDiscrete0 + 1;
    // The fallback writes the whole matrix, not the diagonal alone: crosspoint (0, 1) still held
    // 0.25 and has to read 0 afterwards.
    m.setAudioLayout(nullptr, in, out, false);
    EXPECT_EQ(crosspoint(0, 0), 1.0f);
    EXPECT_EQ(crosspoint(0, 1), 0.0f);
    EXPECT_EQ(crosspoint(1, 1), 1.0f);
    // A mono output takes half of left and half of right.
    out->mNumberChannelDescriptions = 1;
    out->mChannelDescriptions[0].mChannelLabel = kAudioChannelLabelMono;
    // The mono map is one output wide while the mixer has two. Crosspoint (1, 1) was 1 from the
    // identity before, so the 0 checked below shows that cells outside the map are cleared too.
    m.setAudioLayout(nullptr, in, out, false);
    EXPECT_EQ(crosspoint(0, 0), 0.5f);
    EXPECT_EQ(crosspoint(1, 0), 0.5f);
    EXPECT_EQ(crosspoint(1, 1), 0.0f); // beyond the map: 0

    // Input channel 1 silent, channel 0 at 0.5 into both outputs.
    m.setupCrosspoint(1, 0, 0.0f);
    m.setupCrosspoint(0, 1, 1.0f);
    m.setInputVolume(0, 0.5f);
    Sine sine;
    m.setInputRenderProc(&Sine::render, &sine);
    TestAudioBuffers b(2, 256);
    AudioTimeStamp ts;
    AudioUnitRenderActionFlags flags = 0;
    ASSERT_EQ(m.audioUnit()->render(&flags, &ts, 0, 256, b.list), kAudioNoError);
    for (int f = 0; f < 256; ++f) {
        // Sine amplitude 0.5, input volume 0.5 and crosspoint (0, 0) at 0.5 give a peak of 0.125
        // on output 0. Output 1 takes the same input at crosspoint 1 and peaks at 0.25.
        const float expected = float(0.5 * std::sin(2 * std::numbers::pi * 1000 / 48000 * f)) * 0.5f * 0.5f;
        ASSERT_NEAR(b.samples[0][f], expected, 1e-6) << f;
        ASSERT_NEAR(b.samples[1][f], expected * 2, 1e-6) << f; // crosspoint (0,1) = 1, (0,0) = 0.5
    }
    EXPECT_TRUE(m.describeMixerVolumes().startsWith(QStringLiteral("\tInput Channels = 2, Output Channels = 2\n")));
}

TEST(AudioUnits, DisabledDeviceChannelsGiveSilence)
{
    auto backend = std::make_shared<VirtualAudioBackend>();
    AudioBackend::setShared(backend);
    VirtualAudioBackend::DeviceSpec spec;
    spec.uid = QStringLiteral("mixer-mic");
    spec.name = QStringLiteral("Mixer Mic");
    spec.inputStreams = {3};
    const AudioDeviceID id = backend->addDevice(spec);
    AudioDevice::Ptr device = AudioDevice::deviceForCoreAudioID(id);
    ASSERT_TRUE(device);
    const auto channels = device->recordChannels();
    channels[0]->setVolume(0.5f);
    channels[1]->setVolume(0.8f);
    channels[1]->setEnabled(false);

    VMRMatrixMixer m;
    m.setInputAudioFormat(canonicalAudioFormat(48000, 3));
    m.audioUnitInitialize();
    m.setVolumesAndEnabledFrom(device.get());
    // Channel 1 has volume 0.8 but is disabled, and that wins with 0. Channel 2 was not touched
    // and stays at full volume.
    const float expected[] = {0.5f, 0.0f, 1.0f};
    for (uint32_t i = 0; i < 3; ++i) {
        float v = -1;
        m.audioUnit()->getParameter(kMatrixMixerParam_Volume, kAudioUnitScope_Input, i, &v);
        EXPECT_EQ(v, expected[i]) << i;
    }
    device.reset();
    AudioBackend::setShared(nullptr);
}

TEST(AudioUnitWrapper, TimingLoggerWritesOneLinePerEntry)
{
    auto& log = VMRAudioLogger::logger();
    AudioTimeStamp ts;
    ts.sampleTime = 512;
    ts.hostTime = 7;
    ts.rateScalar = 1;
    log.appendInputTime(&ts, 512, 3);
    log.appendInputTime(&ts, 256, 4);
    log.appendOutputTime(&ts, 128, 5);
    // Input and output times are kept side by side and paired by position, so two inputs and one
    // output make two entries.
    ASSERT_EQ(log.numberOfEntries(), 2);
    const QString path = log.dumpToFile();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Src QueueLength,")));
    EXPECT_EQ(lines[1], QStringLiteral("3,512,7,1,512,5,512,7,1,128"));
    // The second input has no output partner, so its five output columns stay empty. The first row
    // pairs queue length 3 with 5.
    EXPECT_EQ(lines[2], QStringLiteral("4,512,7,1,256,,,,,"));
    EXPECT_EQ(log.numberOfEntries(), 0);
}

namespace {
AudioStatus countRenders(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, uint32_t, uint32_t, AudioBufferList*)
{
    // The callback is also told about the moment before rendering. Testing for the post-render
    // flag makes one pull count once.
    if (*flags & kAudioUnitRenderAction_PostRender)
        ++*static_cast<int*>(ref);
    return kAudioNoError;
}
} // namespace

TEST(AudioUnits, TheRenderPullAllocatesNothing)
{
    VMRAUVarispeed vari;
    VMRMatrixMixer mixer;
    vari.setInputAudioFormat(canonicalAudioFormat(44100, 2));
    vari.setOutputAudioFormat(canonicalAudioFormat(48000, 2));
    mixer.setInputAudioFormat(canonicalAudioFormat(48000, 2));
    mixer.setOutputAudioFormat(canonicalAudioFormat(48000, 2));
    Sine sine{440, 44100, 0};
    vari.setInputRenderProc(&Sine::render, &sine);
    vari.connectTo(&mixer);
    int renders = 0;
    mixer.setRenderCallback(&countRenders, &renders);
    vari.audioUnitInitialize();
    mixer.audioUnitInitialize();
    mixer.defaultInitialization();

    // Room for the largest slice, so the loop can alternate between 4096 and 512 frames without
    // resizing anything.
    TestAudioBuffers out(2, 4096);
    AudioTimeStamp ts;
    countingAllocations = true;
    // Two allocations are expected: the vector object and the storage of its one element. The
    // counter is then cleared, so that the loop starts from zero.
    delete new std::vector<float>(1); // the counter itself sees allocations
    ASSERT_EQ(allocationsCounted, 2);
    allocationsCounted = 0;
    for (int n = 0; n < 200; ++n) {
        const uint32_t frames = n % 2 ? 512 : 4096; // slices of the sizes the streams hand over
        ts.sampleTime += frames;
        vari.setRate(n % 3 ? 1.001 : 0.999); // what the drift correction does on this thread
        for (uint32_t c = 0; c < 2; ++c)
            out.list->mBuffers[c].mDataByteSize = frames * 4; // the room, as every caller gives it
        AudioUnitRenderActionFlags flags = 0;
        const AudioStatus st = mixer.audioUnit()->render(&flags, &ts, 0, frames, out.list);
        if (st != kAudioNoError) {
            // Counting stops before the failure is reported, because building the message
            // allocates and would blur the result. Leaving by `break` also lets the checks after
            // the loop run.
            countingAllocations = false;
            ADD_FAILURE() << "render " << n << " failed: " << st;
            break;
        }
    }
    countingAllocations = false;
    EXPECT_EQ(renders, 200);
    EXPECT_EQ(allocationsCounted, 0);
    // A chain that rendered silence could pass the allocation check too. The source peaks at 0.5,
    // so more than 0.4 has to arrive at the output.
    float peak = 0;
    for (float v : out.samples[1])
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.4f); // the tone went through
}

namespace {
struct Recorded {
    VMRAUHal* unit = nullptr;
    // Four seconds at 48000 Hz, reserved up front so that the callback never has to grow it.
    std::vector<float> left = std::vector<float>(48000 * 4);
    std::atomic<size_t> frames{0};
    std::atomic<uint32_t> largestSlice{0};
    std::atomic<bool> contiguous{true};
    double nextSampleTime = -1;
    TestAudioBuffers block{2, 4096};
    // The callback brings no samples, just the news that a slice is ready. It fetches them itself
    // by rendering the unit into `block`, so `unit` must be set before the callback is installed.
    static AudioStatus input(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, uint32_t bus,
                             uint32_t frames, AudioBufferList*)
    {
        auto* self = static_cast<Recorded*>(ref);
        self->largestSlice.store(std::max(self->largestSlice.load(), frames));
        // A negative value means that there was no slice before. Afterwards each slice has to
        // start where the previous one ended; a gap or a repeat clears the flag for good.
        if (self->nextSampleTime >= 0 && ts->sampleTime != self->nextSampleTime)
            self->contiguous.store(false);
        self->nextSampleTime = ts->sampleTime + frames;
        for (uint32_t c = 0; c < 2; ++c)
            self->block.list->mBuffers[c].mDataByteSize = frames * 4;
        const AudioStatus s = self->unit->audioUnit()->render(flags, ts, bus, frames, self->block.list);
        const size_t at = self->frames.load();
        // Samples past the four seconds are dropped. The frame count is stored after the copy, so
        // a thread that reads the count finds the samples below it already written.
        for (uint32_t f = 0; f < frames && at + f < self->left.size(); ++f)
            self->left[at + f] = self->block.samples[0][f];
        self->frames.store(std::min(self->left.size(), at + frames));
        return s;
    }
};
} // namespace

TEST(AudioUnits, DeviceUnitsRecordAndPlayScriptedDevices)
{
    auto backend = std::make_shared<VirtualAudioBackend>();
    AudioBackend::setShared(backend);
    VirtualAudioBackend::DeviceSpec spec;
    spec.uid = QStringLiteral("scripted");
    spec.name = QStringLiteral("Scripted");
    spec.inputStreams = {2};
    spec.outputStreams = {2};
    const AudioDeviceID id = backend->addDevice(spec);
    backend->setInputTone(id, 1000, 0.5f);
    AudioDevice::Ptr device = AudioDevice::deviceForCoreAudioID(id);

    // Playing: a sine through the varispeed at 1.0005 into the device.
    auto graph = std::make_shared<VMRAUGraph>();
    VMRAUVarispeed vari(graph);
    VMRAUHal output(graph, device, false);
    // The connection is made while the graph is still closed; the units behind it are created
    // after open(). The device's format can be asked for once the output unit exists.
    vari.connectTo(&output);
    graph->open();
    vari.instantiateAudioUnit();
    output.instantiateAudioUnit();
    const AudioStreamBasicDescription format = output.deviceAudioFormat();
    ASSERT_EQ(format, canonicalAudioFormat(48000, 2));
    vari.setInputAudioFormat(format);
    vari.setOutputAudioFormat(format);
    output.setInputAudioFormat(format);
    Sine sine{1000, 48000, 0};
    vari.setInputRenderProc(&Sine::render, &sine);

    // Recording: the device's tone through a stand-alone input unit.
    // Blocks of 1024 frames handed on in slices of at most 256.
    VMRAUHal input(device, true);
    input.setOutputFormat(format, 1);
    const uint32_t block = 1024, slice = 256;
    ASSERT_EQ(input.audioUnit()->setProperty(kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0, &block, 4), 0);
    ASSERT_EQ(input.audioUnit()->setProperty(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &slice, 4), 0);
    // Block size and slice limit are set before the unit is initialised, and the callback is
    // installed before the start, so the first block already arrives in the slices under test.
    input.setupAudioUnit();
    input.audioUnitInitialize();
    Recorded recorded;
    recorded.unit = &input;
    input.setInputCallback(&Recorded::input, &recorded);

    graph->initialize();
    vari.setRate(1.0005);
    graph->start();
    input.audioUnitStart();
    EXPECT_TRUE(output.isAudioUnitRunning());
    // Played samples are interleaved stereo, so 2 * 48000 of them are one second, the same span as
    // the 48000 recorded frames. The wait gives up after ten seconds.
    EXPECT_TRUE(testsupport::waitUntil([&] { return recorded.frames.load() >= 48000 && backend->playedSamples(id).size() >= 2 * 48000; }, 10000));
    input.audioUnitStop();
    graph->stop();
    EXPECT_FALSE(output.isAudioUnitRunning());
    input.uninitialize();
    output.uninitialize();
    vari.uninitialize();
    graph.reset();

    const std::vector<float> played = backend->playedSamples(id);
    std::vector<float> left(played.size() / 2);
    // Every second sample belongs to the left channel.
    for (size_t f = 0; f < left.size(); ++f)
        left[f] = played[2 * f];
    // 1000 Hz at rate 1.0005 must reach the device as 1000.5 Hz. The first 4800 samples are left
    // out for the varispeed's start; the recorded tone passes no varispeed and is measured from
    // its beginning.
    EXPECT_NEAR(measuredFrequency(left, 48000, 4800) / 1000.5, 1.0, 1e-5);
    std::vector<float> in(recorded.left.begin(), recorded.left.begin() + long(recorded.frames.load()));
    EXPECT_NEAR(measuredFrequency(in, 48000, 0) / 1000.0, 1.0, 1e-5);
    // Equality shows both that no slice was larger than 256 frames and that full slices did occur.
    EXPECT_EQ(recorded.largestSlice.load(), slice);
    EXPECT_TRUE(recorded.contiguous.load());
    device.reset();
    AudioBackend::setShared(nullptr);
}
