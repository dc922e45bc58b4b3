// Presets and the sound server of the test session: a microphone that goes away is replaced by
// the default input, undoably, and the audio recorder key follows the real device and format.
#include "../support/PresetFixture.h"

#include "ASBDAndCookie.h"
#include "AudioRecorderMomento.h"
#include "AudioSettings_Leopard.h"
#include "support/PulseTestSupport.h"
#include "TestSupport.h"

using namespace preset_test;
using pulsetest::pactl;

// Runs presets against a virtual microphone that each test can make disappear. SetUp loads a null
// sink into the sound server and waits until its monitor source is listed as an input; the tests
// then find it through mic(), which searches the device list afresh on each call. unplug() removes
// the module in mid-test, and TearDown removes it otherwise. module_ holds the loaded module's
// index and is empty when there is nothing to unload.
class PresetDevices : public PresetStoreTest {
protected:
    void SetUp() override
    {
        PresetStoreTest::SetUp();
        if (pactl({"info"}).code != 0)
            GTEST_SKIP() << "no sound server";
        const auto r = pactl({"load-module", "module-null-sink", "sink_name=glimtra_preset_mic",
                              "sink_properties=device.description=Preset_Mic"});
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
        module_ = r.out;
        ASSERT_TRUE(testsupport::waitUntil([this] { return bool(mic()); })) << "the new source is listed";
    }
    void TearDown() override
    {
        // gtest calls TearDown even when SetUp skipped or failed, so the module may never have
        // been loaded.
        if (!module_.isEmpty())
            pactl({"unload-module", module_});
        PresetStoreTest::TearDown();
    }
    AudioDevice::Ptr mic()
    {
        // The server names the monitor source after the sink with a suffix, hence a substring
        // match and not equality.
        for (const AudioDevice::Ptr& d : AudioDevice::inputDevices())
            if (d->deviceUID().contains(QStringLiteral("glimtra_preset_mic")))
                return d;
        return nullptr;
    }
    void unplug()
    {
        ASSERT_EQ(pactl({"unload-module", module_}).code, 0);
        // Cleared so that TearDown does not unload the same module twice.
        module_.clear();
        ASSERT_TRUE(testsupport::waitUntil([this] { return !mic(); }));
    }

    // Being a member, it lives from before SetUp until after TearDown and so spans both the
    // loading and the unloading of the module.
    pulsetest::ServerLock lock_;
    QString module_;
};

TEST_F(PresetDevices, AnUnpluggedMicrophoneIsReplacedByTheDefaultInputAndOneUndoBringsItBack)
{
    const AudioDevice::Ptr device = mic();
    const AudioDevice::Ptr fallback = AudioDevice::defaultInputDevice();
    ASSERT_TRUE(fallback);
    // If the test microphone were itself the default input, a replacement could not be told from
    // no change.
    ASSERT_NE(fallback->deviceUID(), device->deviceUID());
    const QString uid = device->deviceUID();

    // Read after the device has gone.
    Preset* stored = newPreset(QStringLiteral("Stored"));
    stored->setValueForKey(QStringLiteral("microphoneDeviceID"), uid);
    // Told while it goes.
    Preset* live = newPreset(QStringLiteral("Live"));
    live->setMicrophoneDevice(device);
    EXPECT_EQ(live->valueForKey(QStringLiteral("microphoneDeviceID")).toString(), uid);
    EXPECT_EQ(live->microphoneDevice(), device);

    unplug();
    // Reading the device is what triggers the replacement here: the getter finds the stored UID
    // gone and writes the fallback's UID back into the key.
    const AudioDevice::Ptr answer = stored->microphoneDevice();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->deviceUID(), fallback->deviceUID());
    EXPECT_EQ(stored->valueForKey(QStringLiteral("microphoneDeviceID")).toString(), fallback->deviceUID());

    ASSERT_TRUE(testsupport::waitUntil([&] {
        return live->valueForKey(QStringLiteral("microphoneDeviceID")).toString() == fallback->deviceUID();
    })) << "the device-list notice switches a preset that holds the device";

    // Undo runs newest first: the switch of live is expected on top, that of stored beneath it.
    // The raw keys are compared because microphoneDevice() would replace the missing device again.
    undo().undo();
    EXPECT_EQ(live->valueForKey(QStringLiteral("microphoneDeviceID")).toString(), uid);
    undo().undo();
    EXPECT_EQ(stored->valueForKey(QStringLiteral("microphoneDeviceID")).toString(), uid);
}

TEST_F(PresetDevices, TheRecorderKeyNamesTheDeviceTheFormatAndTheComputerAudioSwitch)
{
    Preset* p = newPreset();
    p->setMicrophoneDevice(mic());
    p->setUndoable(QStringLiteral("recordSystemAudio"), false);
    const QString key = p->audioRecorderStateMomento();
    EXPECT_TRUE(key.startsWith(mic()->deviceName() + QStringLiteral(":sa:0formatID:"))) << key.toStdString();
    EXPECT_EQ(key.count(QStringLiteral(":bpp:")), 2) << key.toStdString();
    EXPECT_TRUE(key.contains(QStringLiteral(":rate:44100"))) << key.toStdString();

    // A recorder made from the preset's set-up has the preset's key.
    ASBDAndCookie format(*p->audioSettings());
    // The false matches recordSystemAudio as set above; true would give sa:1 and another key.
    EXPECT_EQ(AudioRecorderMomento::momentoForDevice(mic().get(), false, &format), key);

    p->toggleSystemAudioEnabled();
    const QString withSystem = p->audioRecorderStateMomento();
    EXPECT_NE(withSystem, key);
    EXPECT_TRUE(withSystem.startsWith(mic()->deviceName() + QStringLiteral(":sa:1")));

    p->setMicrophoneAudioFormatSettings(SavedSettings::loadFromBundle(
        OutputDefaultsEnvironment::settingsResourcePaths().value(0), QStringLiteral("PCM48"), false));
    const QString pcm = p->audioRecorderStateMomento();
    // Compared with withSystem, not key: the switch is still on, so only the format, 44100 to
    // 48000, can account for the difference.
    EXPECT_NE(pcm, withSystem);
    EXPECT_TRUE(pcm.contains(QStringLiteral(":rate:48000"))) << pcm.toStdString();
}
