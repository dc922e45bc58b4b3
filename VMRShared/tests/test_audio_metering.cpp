// Level metering of known signals, the fall and hold of levels and peaks over time, and the
// channel layouts of a device.
#include "test_audio_support.h"

#include "AudioDevice.h"
#include "HostTime.h"

#include <cstdlib>
#include <vector>

namespace {

// Deinterleaved float buffers, one per channel, as the capture engine hands them over.
class Buffers {
public:
    // The list at the front of storage_ is variable-length, so its bytes are sized for the channel
    // count first and the entries filled in afterwards. Each entry is one mono channel: 512 floats
    // give a size of 2048 bytes. The entries point into samples_, so the object must stay alive
    // for as long as its list is in use.
    explicit Buffers(std::vector<std::vector<float>> channels) : samples_(std::move(channels))
    {
        storage_.resize(audioBufferListSize(uint32_t(samples_.size())));
        list()->mNumberBuffers = uint32_t(samples_.size());
        for (size_t i = 0; i < samples_.size(); ++i)
            list()->mBuffers[i] = {1, uint32_t(samples_[i].size() * 4), samples_[i].data()};
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }

private:
    std::vector<std::vector<float>> samples_;
    std::vector<unsigned char> storage_;
};

// Flips sign every 8 frames, starting negative, so 512 frames hold 32 full periods. The magnitude
// is the amplitude in each sample, which makes the expected level independent of where a
// measurement starts.
std::vector<float> square(float amplitude, size_t frames = 512)
{
    std::vector<float> s(frames);
    for (size_t i = 0; i < frames; ++i)
        s[i] = (i / 8) % 2 ? amplitude : -amplitude;
    return s;
}

std::vector<float> silence(size_t frames = 512)
{
    return std::vector<float>(frames, 0.0f);
}

// Turns seconds into the time unit the metering calls take, cutting off any fraction of a unit.
// The result of the clock call is dropped; it runs before the timescale is read.
uint64_t seconds(double s)
{
    vmr_useconds();
    return uint64_t(s * VMR_USECONDS_TIMESCALE);
}

} // namespace

class Metering : public VirtualAudioTest {
protected:
    // The base class must run first because it creates the backend the device is added to. The
    // device has no outputs and one input stream of two channels. A start time well above zero
    // keeps a recorded time distinguishable from the initial 0 of lastComputationTime.
    void SetUp() override
    {
        VirtualAudioTest::SetUp();
        device = AudioDevice::deviceForCoreAudioID(backend->addDevice(spec("mic", {}, {2})));
        ASSERT_TRUE(device);
        t0 = seconds(1000);
    }
    // Schedules before computing because an unscheduled pass measures nothing. Time comes from the
    // argument and not from the wall clock, so the fall over several seconds is tested without
    // waiting.
    void meter(Buffers& b, double at)
    {
        device->scheduleComputationOfPowerLevels();
        device->computeAveragePowerLevelsAt(512, b.list(), t0 + seconds(at));
    }
    std::pair<float, float> levels(int channel) const
    {
        const auto ch = device->recordChannels()[channel];
        return {ch->level(), ch->peak()};
    }
    AudioDevice::Ptr device;
    uint64_t t0 = 0;
};

// Half amplitude at full volume and full amplitude at half volume must give the same 90 and 75, so
// the volume scales the signal before it is turned into a level.
TEST_F(Metering, SquareWavesMeterTheirScaledLevelAndPeak)
{
    struct Case {
        float amplitude;
        float volume;
        float level;
        float peak;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 100, 100}, // full scale
        {0.5f, 1.0f, 90, 75},   // half amplitude
        {1.0f, 0.5f, 90, 75},   // full scale at half the software volume
        {0.25f, 1.0f, 45, 37},
        {0.0f, 1.0f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "amplitude " << c.amplitude << " volume " << c.volume);
        // Every case gets its own device. On a shared one, the 100 from the first case would still
        // stand at the same t0, with no time passed for it to fall.
        const auto fresh = AudioDevice::deviceForCoreAudioID(backend->addDevice(spec("m", {}, {1})));
        fresh->recordChannels()[0]->setVolume(c.volume);
        Buffers b({square(c.amplitude)});
        fresh->scheduleComputationOfPowerLevels();
        fresh->computeAveragePowerLevelsAt(512, b.list(), t0);
        EXPECT_EQ(fresh->recordChannels()[0]->level(), c.level);
        EXPECT_EQ(fresh->recordChannels()[0]->peak(), c.peak);
    }
}

TEST_F(Metering, LevelsFallFiftyPerSecondAndPeaksHoldForOverASecond)
{
    Buffers loud({square(1.0f), square(1.0f)});
    Buffers quiet({silence(), silence()});
    meter(loud, 0.0);
    struct Step {
        double at;
        float level;
        float peak;
    };
    // The level falls by 50 x the time since the last pass; the peak stays until more than a
    // second after it rose, then falls the same way.
    const Step steps[] = {
        {0.5, 75, 100}, {1.0, 50, 100}, {1.5, 25, 75}, {1.75, 12, 62}, {2.0, 0, 49}, {3.0, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "t=" << s.at);
        meter(quiet, s.at);
        EXPECT_EQ(levels(0), std::make_pair(s.level, s.peak));
        EXPECT_EQ(levels(1), std::make_pair(s.level, s.peak));
    }
    // A new rise restarts the hold.
    meter(loud, 4.0);
    // 0.8 s after the rise the level is 100 - 50 x 0.8 = 60, while the peak is still inside its
    // hold.
    meter(quiet, 4.8);
    EXPECT_EQ(levels(0), std::make_pair(60.0f, 100.0f));
}

// Channel 0 is switched off although its buffer is loud, and channel 1 is on but has no buffer.
// Both fall by 50 x 0.2 = 10 from 100, so neither case freezes the old level or drops it to zero
// at once.
TEST_F(Metering, DisabledOrMissingChannelsMeterAsFallingSilence)
{
    Buffers loud({square(1.0f), square(1.0f)});
    meter(loud, 0.0);
    device->recordChannels()[0]->setEnabled(false);
    Buffers oneBuffer({square(1.0f)}); // nothing for channel 1
    meter(oneBuffer, 0.2);
    EXPECT_EQ(levels(0), std::make_pair(90.0f, 100.0f));
    EXPECT_EQ(levels(1), std::make_pair(90.0f, 100.0f));
}

TEST_F(Metering, MeasuresOnlyWhenScheduledAndNeverPastABuffer)
{
    Buffers loud({square(1.0f), square(1.0f)});
    device->computeAveragePowerLevelsAt(512, loud.list(), t0); // not scheduled
    EXPECT_EQ(levels(0), std::make_pair(0.0f, 0.0f));
    device->scheduleComputationOfPowerLevels();
    // A null list with a pass scheduled must leave the levels alone and record no computation
    // time.
    device->computeAveragePowerLevelsAt(512, nullptr, t0);
    EXPECT_EQ(levels(0), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(device->lastComputationTime(), 0);

    // Channel 1's buffer holds 2 silent frames followed, in memory, by loud samples that are not
    // its own: they must not be read although the first buffer is longer.
    std::vector<float> memory = square(1.0f, 64);
    memory[0] = memory[1] = 0.0f;
    Buffers b({square(1.0f, 64), silence(1)});
    // The size of 8 bytes covers the two silent floats only. The pass asks for 512 frames, more
    // than either buffer has, so each channel has to be limited by its own byte size; reading on
    // into memory would raise channel 1 above 0.
    b.list()->mBuffers[1] = {1, 8, memory.data()};
    meter(b, 0.0);
    EXPECT_EQ(levels(0), std::make_pair(100.0f, 100.0f));
    EXPECT_EQ(levels(1), std::make_pair(0.0f, 0.0f));
}

// Firing twice after a single rise tells the observer once, so an unchanged level is not announced
// again.
TEST_F(Metering, NotificationsAndZeroing)
{
    int told = 0;
    device->recordChannels()[0]->addObserver("level", [&](const Observable::Change&) { ++told; });
    Buffers loud({square(1.0f), square(1.0f)});
    meter(loud, 0.0);
    device->fireChannelNotifications();
    device->fireChannelNotifications();
    EXPECT_EQ(told, 1);
    device->setChannelLevelsToZero();
    EXPECT_EQ(levels(0).first, 0.0f);
}

// --- channel layouts

namespace {
// Owns the layout that the device allocates and hands back through the pointer, and releases it
// with free. A layout that was not filled in stays null, which free accepts, but labels() needs a
// filled one.
struct Layout {
    AudioChannelLayout* l = nullptr;
    uint32_t size = 0;
    ~Layout() { std::free(l); }
    std::vector<uint32_t> labels() const
    {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < l->mNumberChannelDescriptions; ++i)
            out.push_back(l->mChannelDescriptions[i].mChannelLabel);
        return out;
    }
};
} // namespace

using ChannelLayouts = VirtualAudioTest;

TEST_F(ChannelLayouts, PreferredLayoutOrADefaultOneLabelledByPosition)
{
    struct Case {
        const char* what;
        std::optional<QList<uint32_t>> preferred;
        std::vector<uint32_t> expected;
    };
    // Three unknown labels count as no layout and give way to positions 1, 2, 3. One known label
    // is enough to keep the device's list as it is, unknown entries included.
    const Case cases[] = {
        {"no preferred layout", std::nullopt, {1, 2, 3}},
        {"all unknown", QList<uint32_t>{kAudioChannelLabelUnknown, kAudioChannelLabelUnknown, kAudioChannelLabelUnknown}, {1, 2, 3}},
        {"the device's own", QList<uint32_t>{3, kAudioChannelLabelUnknown, 4}, {3, kAudioChannelLabelUnknown, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = spec("dev", {}, {3});
        s.preferredLabels = c.preferred;
        const auto d = AudioDevice::deviceForCoreAudioID(backend->addDevice(s));
        Layout layout;
        layout.size = d->preferredChannelLayout(&layout.l, true);
        ASSERT_TRUE(layout.l);
        // A 12-byte header and three descriptions of 20 bytes each: 12 + 3 x 20 = 72. Two channels
        // give 52.
        EXPECT_EQ(layout.size, 72u);
        EXPECT_EQ(layout.l->mChannelLayoutTag, 0u);
        EXPECT_EQ(layout.l->mChannelBitmap, 0u);
        EXPECT_EQ(layout.labels(), c.expected);
        EXPECT_EQ(layout.l->mChannelDescriptions[2].mChannelFlags, 0u);
    }
}

TEST_F(ChannelLayouts, CurrentLayoutUsesTheChosenLabelsAndMono)
{
    const auto d = AudioDevice::deviceForCoreAudioID(backend->addDevice(spec("dev", {}, {2})));
    d->recordChannels()[0]->setSelectedLabel(ChannelLabel::initWithNameAndTag("Right", 2));
    {
        // The inner scope frees this layout before the mono one is requested.
        Layout layout;
        layout.size = d->currentRecordingChannelLayout(&layout.l, true);
        EXPECT_EQ(layout.size, 52u);
        EXPECT_EQ(layout.labels(), (std::vector<uint32_t>{2, 0}));
    }
    // Mono overrides the label chosen for channel 0: both channels now report 42.
    d->setMono(true);
    Layout layout;
    d->currentRecordingChannelLayout(&layout.l, true);
    EXPECT_EQ(layout.labels(), (std::vector<uint32_t>{42, 42}));
}

TEST_F(ChannelLayouts, NullPointerAndFailingQueriesRaise)
{
    const AudioDeviceID id = backend->addDevice(spec("dev", {}, {2}));
    const auto d = AudioDevice::deviceForCoreAudioID(id);
    // The unary plus turns each lambda into a plain function pointer, giving the list a single
    // element type. Both calls must refuse a null pointer with the same name and reason.
    for (auto call : {+[](AudioDevice& dev) { dev.preferredChannelLayout(nullptr, true); },
                      +[](AudioDevice& dev) { dev.createDefaultChannelLayout(nullptr, false, true); }}) {
        try {
            call(*d);
            ADD_FAILURE() << "no exception";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("NoLayout"));
            EXPECT_EQ(e.reason(), QStringLiteral("Cannot return a new audio channel layout, no pointer specified"));
        }
    }
    // The failure is set up after the device exists, so it hits the layout query and not the
    // creation. The exception carries the backend's error code, and the caller's pointer must
    // still be null afterwards.
    backend->failCalls(id, "preferredChannelLabels", kAudioUnspecifiedError);
    AudioChannelLayout* l = nullptr;
    try {
        d->preferredChannelLayout(&l, true);
        ADD_FAILURE() << "no exception";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("Device"));
        EXPECT_EQ(e.reason(), QStringLiteral("Unable to get the preferred device channel layout size, %1").arg(kAudioUnspecifiedError));
    }
    EXPECT_FALSE(l);
}
