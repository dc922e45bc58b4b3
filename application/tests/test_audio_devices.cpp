// The device model as the audio engine's I/O threads meet it: metering that never waits behind a
// sound-server call, and channels that work whoever owns them.
#include "AudioDevice.h"
#include "NotificationCenter.h"
#include "VirtualAudioBackend.h"
#include "test_audio_buffers.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>


TEST(AudioDevices, MeteringNeverWaitsBehindASoundServerCall)
{
    auto backend = std::make_shared<VirtualAudioBackend>();
    AudioBackend::setShared(backend);
    VirtualAudioBackend::DeviceSpec spec;
    spec.uid = QStringLiteral("hung-mic");
    spec.name = QStringLiteral("Hung Mic");
    spec.inputStreams = {2};
    const AudioDeviceID id = backend->addDevice(spec);
    AudioDevice::Ptr device = AudioDevice::deviceForCoreAudioID(id);
    ASSERT_TRUE(device && device->hasRecordVolume());
    device->scheduleComputationOfPowerLevels(); // builds the channels here, not on the I/O thread

    // A volume query that the server never answers, made while the device lock is held.
    backend->blockCalls(QStringLiteral("volume"), true);
    std::thread asking([&] { device->recordVolume(); });
    ASSERT_TRUE(backend->waitForBlockedCalls(1, 5000));

    TestAudioBuffers loud(2, 512, 0.5f);
    auto metered = std::async(std::launch::async, [&] { device->computeAveragePowerLevelsAt(512, loud.list, 1000); });
    const bool returned = metered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    backend->blockCalls(QStringLiteral("volume"), false);
    asking.join();
    metered.wait();
    EXPECT_TRUE(returned) << "metering waited for the hung sound server";
    EXPECT_GT(device->recordChannels()[0]->level(), 0.0f);

    device.reset();
    AudioBackend::setShared(nullptr);
}

TEST(AudioDevices, ChannelsMadeWithTheConstructorTakeLabelsAndMomentos)
{
    int posts = 0;
    bool nullObject = false;
    const auto token = NotificationCenter::defaultCenter().addObserver(kAudioChannelLabelChanged, nullptr, [&](const Notification& n) {
        ++posts;
        nullObject = !n.object.value<AudioChannel::Ptr>();
    });
    AudioChannel plain; // no shared owner
    EXPECT_NO_THROW(plain.setSelectedLabel(ChannelLabel::mono()));
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(nullObject);
    QVariantMap momento = plain.momentoDictionary();
    momento.insert(QStringLiteral("index"), 3);
    momento.insert(QStringLiteral("selectedLabel"), QVariant());
    AudioChannel other;
    EXPECT_NO_THROW(other.setMomentoDictionary(momento));
    EXPECT_EQ(other.index(), 3);
    EXPECT_EQ(other.selectedLabel(), nullptr);
    NotificationCenter::defaultCenter().removeObserver(token);
}
