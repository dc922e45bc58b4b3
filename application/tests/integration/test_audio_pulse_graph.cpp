// A pipe built of the engine's units on the test session's sound server: a tone played into one
// null sink is recorded from its monitor by an input unit, passed through the varispeed and the
// two matrix mixers, and played into another null sink by an output unit; what that sink's
// monitor carries is recorded with parec and its frequency measured from the samples.
#include "AudioDevice.h"
#include "PulseAudioBackend.h"
#include "VMRAUGraph.h"
#include "VMRAUHal.h"
#include "VMRAUVarispeed.h"
#include "VMRMatrixMixer.h"

#include "TestSupport.h"
#include "support/PulseTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <numbers>
#include <vector>

using pulsetest::Pactl;
using pulsetest::loadStereoNullSink;
using pulsetest::pactl;
using pulsetest::ServerLock;

namespace {

constexpr double kRate = 48000;

// Frames from the input device's I/O thread to the output device's: one writer, one reader,
// sized up front. The reader answers silence until a tenth of a second is queued.
struct Bridge {
    static constexpr size_t kCapacity = 1 << 18;
    std::vector<float> left = std::vector<float>(kCapacity), right = std::vector<float>(kCapacity);
    std::atomic<uint64_t> written{0}, read{0};
    std::atomic<bool> flowing{false};
    VMRAUHal* input = nullptr;
    std::vector<float> inL = std::vector<float>(8192), inR = std::vector<float>(8192);
    std::vector<unsigned char> listStorage = std::vector<unsigned char>(audioBufferListSize(2));
    std::atomic<int> renderFailures{0};

    static AudioStatus fromInput(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, uint32_t bus,
                                 uint32_t frames, AudioBufferList*)
    {
        auto* b = static_cast<Bridge*>(ref);
        auto* list = reinterpret_cast<AudioBufferList*>(b->listStorage.data());
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, frames * 4, b->inL.data()};
        list->mBuffers[1] = {1, frames * 4, b->inR.data()};
        if (b->input->audioUnit()->render(flags, ts, bus, frames, list) != kAudioNoError) {
            ++b->renderFailures;
            return kAudioNoError;
        }
        const uint64_t w = b->written.load();
        for (uint32_t f = 0; f < frames; ++f) {
            b->left[(w + f) % kCapacity] = b->inL[f];
            b->right[(w + f) % kCapacity] = b->inR[f];
        }
        b->written.store(w + frames);
        return kAudioNoError;
    }

    static AudioStatus toGraph(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                               AudioBufferList* io)
    {
        auto* b = static_cast<Bridge*>(ref);
        const uint64_t r = b->read.load();
        const uint64_t queued = b->written.load() - r;
        if (!b->flowing.load() && queued >= uint64_t(kRate / 10))
            b->flowing.store(true);
        auto* l = static_cast<float*>(io->mBuffers[0].mData);
        auto* rr = io->mNumberBuffers > 1 ? static_cast<float*>(io->mBuffers[1].mData) : nullptr;
        if (!b->flowing.load() || queued < frames) {
            std::fill(l, l + frames, 0.0f);
            if (rr)
                std::fill(rr, rr + frames, 0.0f);
            return kAudioNoError;
        }
        for (uint32_t f = 0; f < frames; ++f) {
            l[f] = b->left[(r + f) % kCapacity];
            if (rr)
                rr[f] = b->right[(r + f) % kCapacity];
        }
        b->read.store(r + frames);
        return kAudioNoError;
    }
};

// The median of the frequencies of 0.25 s pieces, from interpolated upward zero crossings, so
// that a dropped block in one piece cannot move the answer.
double medianFrequency(const std::vector<float>& s, double rate)
{
    std::vector<double> found;
    const size_t piece = size_t(rate / 4);
    for (size_t start = 0; start + piece <= s.size(); start += piece) {
        double first = -1, last = -1;
        int cycles = -1;
        for (size_t i = start + 1; i < start + piece; ++i)
            if (s[i - 1] < 0 && s[i] >= 0) {
                const double t = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
                if (first < 0)
                    first = t;
                last = t;
                ++cycles;
            }
        if (cycles > 10)
            found.push_back(cycles * rate / (last - first));
    }
    if (found.empty())
        return 0;
    std::sort(found.begin(), found.end());
    return found[found.size() / 2];
}

} // namespace

class AudioPulseGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pactl({"info"}).code != 0)
            GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
        for (const char* name : {"glimtra_tone_in", "glimtra_tone_out"}) {
            const Pactl r = loadStereoNullSink(name);
            ASSERT_EQ(r.code, 0) << r.out.toStdString();
            modules.append(r.out);
        }
        AudioBackend::setShared(std::make_shared<PulseAudioBackend>());
        testsupport::waitUntil([&] {
            in = AudioDevice::deviceForCoreAudioUID(QStringLiteral("glimtra_tone_in"));
            out = AudioDevice::deviceForCoreAudioUID(QStringLiteral("glimtra_tone_out"));
            return in && out;
        });
        ASSERT_TRUE(in && out);
    }
    void TearDown() override
    {
        in.reset();
        out.reset();
        AudioBackend::setShared(nullptr);
        for (const QString& m : modules)
            pactl({"unload-module", m});
    }

    ServerLock lock;
    QStringList modules;
    AudioDevice::Ptr in, out;
};

TEST_F(AudioPulseGraph, VarispeedScalesATonePlayedFromSinkToSink)
{
    QTemporaryDir dir;
    const QString tone = dir.filePath("tone.raw");
    {
        // 12 s of a 1 kHz sine, stereo float, played by pacat into the first sink.
        std::vector<float> s(size_t(kRate * 12) * 2);
        for (size_t f = 0; f < s.size() / 2; ++f)
            s[2 * f] = s[2 * f + 1] = float(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(f) / kRate));
        QFile file(tone);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(s.data()), qint64(s.size() * 4));
    }

    // Before any stream of ours is open, the server gives no buffer figures for a device.
    EXPECT_EQ(in->bufferSizeInFrames(), 0u);

    // Built in the order the pipe builds it.
    auto graph = std::make_shared<VMRAUGraph>();
    std::weak_ptr<VMRAUGraph> graphAlive = graph;
    auto inputHAL = std::make_unique<VMRAUHal>(in, true);
    auto vari = std::make_unique<VMRAUVarispeed>(graph);
    auto recordingMixer = std::make_unique<VMRMatrixMixer>(graph);
    auto converter = std::make_unique<VMRMatrixMixer>(graph);
    auto outputHAL = std::make_unique<VMRAUHal>(graph, out, false);
    inputHAL->setName(in->deviceName());
    outputHAL->setName(out->deviceName());

    const AudioStreamBasicDescription inFmt = inputHAL->deviceAudioFormat();
    const AudioStreamBasicDescription outFmt = outputHAL->deviceAudioFormat();
    ASSERT_EQ(inFmt, canonicalAudioFormat(kRate, 2));
    ASSERT_EQ(outFmt, canonicalAudioFormat(kRate, 2));
    inputHAL->setOutputFormat(inFmt, 1);

    vari->connectTo(recordingMixer.get());
    recordingMixer->connectTo(converter.get());
    converter->connectTo(outputHAL.get());
    graph->open();
    vari->instantiateAudioUnit();
    recordingMixer->instantiateAudioUnit();
    converter->instantiateAudioUnit();
    outputHAL->instantiateAudioUnit();

    AudioStreamBasicDescription variOut = inFmt;
    variOut.mSampleRate = outFmt.mSampleRate;
    vari->setInputAudioFormat(inFmt);
    vari->setOutputAudioFormat(variOut);
    for (VMRMatrixMixer* m : {recordingMixer.get(), converter.get()}) {
        m->setInputBusCount(1);
        m->setOutputBusCount(1);
    }
    recordingMixer->setInputAudioFormat(variOut);
    recordingMixer->setOutputAudioFormat(variOut);
    converter->setInputAudioFormat(recordingMixer->outputAudioFormat());
    converter->setOutputAudioFormat(variOut);
    outputHAL->setInputAudioFormat(converter->outputAudioFormat());

    Bridge bridge;
    bridge.input = inputHAL.get();
    inputHAL->setupAudioUnit();
    inputHAL->audioUnitInitialize();
    inputHAL->setInputCallback(&Bridge::fromInput, &bridge);
    vari->setInputRenderProc(&Bridge::toGraph, &bridge);

    // The device's figures now come from the stream the server granted.
    EXPECT_GT(in->bufferSizeInFrames(), 0u);
    EXPECT_EQ(in->bufferSizeInFrames(), inputHAL->bufferFrameSize());

    graph->initialize();
    graph->start();
    recordingMixer->defaultInitialization();
    converter->defaultInitialization();
    inputHAL->audioUnitStart();
    vari->setRate(1.0005);
    EXPECT_NEAR(vari->rate(), 1.0005, 1e-6);
    EXPECT_TRUE(vari->isAudioUnitRunning());

    QProcess player;
    player.start("pacat", {"--playback", "--raw", "--device=glimtra_tone_in", "--format=float32le", "--rate=48000",
                           "--channels=2", tone});
    ASSERT_TRUE(player.waitForStarted());

    // The sample clock of the recording device moves with its stream.
    AudioTimeStamp t1{}, t2{};
    VMRError error;
    testsupport::waitUntil([&] { return bridge.written.load() > uint64_t(kRate); }, 8000);
    in->currentTime(&t1, &error);
    testsupport::waitUntil([&] { return bridge.written.load() > uint64_t(kRate * 1.5); }, 8000);
    in->currentTime(&t2, &error);
    EXPECT_GT(t2.sampleTime, t1.sampleTime);

    QProcess recorder;
    recorder.start("parec", {"--raw", "--device=glimtra_tone_out.monitor", "--format=float32le", "--rate=48000", "--channels=1"});
    ASSERT_TRUE(recorder.waitForStarted());
    QByteArray recorded;
    const qint64 wanted = qint64(kRate * 4) * 4;
    testsupport::waitUntil([&] {
        recorder.waitForReadyRead(200);
        recorded += recorder.readAllStandardOutput();
        return recorded.size() >= wanted;
    }, 20000);
    recorder.kill();
    recorder.waitForFinished();
    player.kill();
    player.waitForFinished();

    // Torn down in the pipe's order.
    graph->stop();
    outputHAL->audioUnitStop();
    outputHAL->uninitialize();
    converter->uninitialize();
    recordingMixer->uninitialize();
    vari->uninitialize();
    inputHAL->audioUnitStop();
    inputHAL->uninitialize();
    inputHAL.reset();
    vari.reset();
    recordingMixer.reset();
    converter.reset();
    outputHAL.reset();
    EXPECT_FALSE(graphAlive.expired());
    graph->close();
    graph.reset();
    EXPECT_TRUE(graphAlive.expired());

    ASSERT_GE(recorded.size(), wanted);
    std::vector<float> samples(size_t(recorded.size() / 4));
    std::memcpy(samples.data(), recorded.constData(), samples.size() * 4);
    // The tone, not silence, in the second half of the recording.
    const std::vector<float> tail(samples.begin() + long(samples.size() / 2), samples.end());
    const float peak = *std::max_element(tail.begin(), tail.end());
    EXPECT_GT(peak, 0.3f);
    const double f = medianFrequency(tail, kRate);
    EXPECT_NEAR(f / 1000.0, 1.0005, 1e-5) << "measured " << f << " Hz";
    EXPECT_EQ(bridge.renderFailures.load(), 0);
}

// The sound server offers a mute per sink and source only: a channel mutes through it.
TEST_F(AudioPulseGraph, ChannelMuteActsOnTheDevicesMute)
{
    const auto channels = in->recordChannels();
    ASSERT_EQ(channels.size(), 2);
    EXPECT_TRUE(channels[1]->canMute());
    channels[1]->setMuted(true);
    EXPECT_EQ(pactl({"get-source-mute", "glimtra_tone_in.monitor"}).out, QStringLiteral("Mute: yes"));
    EXPECT_TRUE(channels[0]->muted());
    channels[0]->setMuted(false);
    EXPECT_EQ(pactl({"get-source-mute", "glimtra_tone_in.monitor"}).out, QStringLiteral("Mute: no"));
    EXPECT_FALSE(channels[1]->muted());
    const auto playback = out->playbackChannels();
    ASSERT_EQ(playback.size(), 2);
    playback[0]->setMuted(true);
    EXPECT_EQ(pactl({"get-sink-mute", "glimtra_tone_out"}).out, QStringLiteral("Mute: yes"));
}
