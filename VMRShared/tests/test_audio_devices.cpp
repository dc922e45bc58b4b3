// AudioDevice against scripted devices: the registry, the device lists, the device-list notice,
// delegate notices, hardware figures with their fallbacks, volume, mute, data sources and the
// default output.
#include "test_audio_support.h"

#include "AudioDevice.h"
#include "AudioHardwareDevice.h"
#include "NotificationCenter.h"
#include "Threads.h"
#include "UserDefaults.h"

#include "TestSupport.h"

#include <atomic>

namespace {
// Stores the calls in the order they arrive. The vectors have no lock, because the calls are
// expected on the main thread, where the test reads them too.
struct RecordingDelegate : AudioDeviceNotificationDelegate {
    void propertyChangedOnDevice(const std::shared_ptr<AudioDevice>& device, const QVariantMap& info) override
    {
        // Once false it stays false, so a single call from another thread is enough to fail the
        // check at the end.
        onMain = onMain && isMainThread();
        devices.push_back(device);
        infos.push_back(info);
    }
    bool onMain = true;
    std::vector<std::shared_ptr<AudioDevice>> devices;
    std::vector<QVariantMap> infos;
};
} // namespace

using AudioDevices = VirtualAudioTest;

TEST_F(AudioDevices, OneObjectPerIdAndNothingRegisteredWhenCreationFails)
{
    const AudioDeviceID id = backend->addDevice(spec("a", {2}, {}));
    const auto first = AudioDevice::deviceForCoreAudioID(id);
    ASSERT_TRUE(first);
    // The lookups by id and by UID must lead to the same object, not just to an equal one, since
    // delegates and channel state hang on it.
    EXPECT_EQ(AudioDevice::deviceForCoreAudioID(id), first);
    EXPECT_EQ(AudioDevice::deviceForCoreAudioUID("a"), first);
    EXPECT_EQ(first->deviceName(), QStringLiteral("a device"));
    EXPECT_EQ(first->description(), QStringLiteral("a device"));
    EXPECT_EQ(first->singletonKey(), QString::number(id));
    EXPECT_EQ(AudioDevice::registeredDeviceCount(), 1);

    // A device needs both a readable name and a readable UID. Each is made to fail on a device of
    // its own, so that neither failure can hide the other.
    const AudioDeviceID nameless = backend->addDevice(spec("b", {2}, {}));
    backend->failCalls(nameless, "name", kAudioUnspecifiedError);
    EXPECT_FALSE(AudioDevice::deviceForCoreAudioID(nameless));
    const AudioDeviceID noUid = backend->addDevice(spec("c", {2}, {}));
    backend->failCalls(noUid, "uid", kAudioUnspecifiedError);
    EXPECT_FALSE(AudioDevice::deviceForCoreAudioID(noUid));
    EXPECT_FALSE(AudioDevice::deviceForCoreAudioID(12345));
    EXPECT_FALSE(AudioDevice::deviceForCoreAudioUID({}));
    EXPECT_FALSE(AudioDevice::deviceForCoreAudioUID("nobody"));
    // Five failed lookups later the count is still 1, and the listener counts below show that a
    // failed creation leaves no listener behind on the hardware either.
    EXPECT_EQ(AudioDevice::registeredDeviceCount(), 1);
    EXPECT_EQ(backend->deviceListenerCount(nameless), 0);
    EXPECT_EQ(backend->deviceListenerCount(id), 1);
}

TEST_F(AudioDevices, ListsHoldDevicesWithStreamsInTheSectionInSystemOrder)
{
    const AudioDeviceID out = backend->addDevice(spec("out", {2}, {}));
    const AudioDeviceID in = backend->addDevice(spec("in", {}, {1}));
    const AudioDeviceID both = backend->addDevice(spec("both", {2}, {2}));
    // Turns a list into its ids, so the comparisons cover the order as well as the members.
    auto ids = [](const QList<AudioDevice::Ptr>& list) {
        QList<AudioDeviceID> r;
        for (const auto& d : list)
            r.append(d->deviceID());
        return r;
    };
    EXPECT_EQ(ids(AudioDevice::outputDevices()), (QList<AudioDeviceID>{out, both}));
    EXPECT_EQ(ids(AudioDevice::inputDevices()), (QList<AudioDeviceID>{in, both}));
    // A device with streams in both sections is one object that appears in both lists, not one
    // object for each section.
    EXPECT_EQ(AudioDevice::outputDevices().last(), AudioDevice::inputDevices().last());
}

TEST_F(AudioDevices, Soundflower2chPrefersTheNewerUid)
{
    // Without a matching device the lookup answers null, which callers have to check before they
    // use it.
    EXPECT_FALSE(AudioDevice::soundflower2ch());
    const AudioDeviceID old = backend->addDevice(spec("Soundflower_AudioEngine:0", {2}, {2}));
    ASSERT_TRUE(AudioDevice::soundflower2ch());
    EXPECT_EQ(AudioDevice::soundflower2ch()->deviceID(), old);
    // The older device is still present here, so the lookup has two candidates and must choose.
    const AudioDeviceID current = backend->addDevice(spec("SoundflowerEngine:0", {2}, {2}));
    EXPECT_EQ(AudioDevice::soundflower2ch()->deviceID(), current);
}

TEST_F(AudioDevices, FirstAppleOutputDeviceFallsBackToASoundCard)
{
    backend->addDevice(spec("null", {2}, {2}));
    // An output device alone is not enough: this one has neither a matching UID nor a built-in
    // transport, and the answer stays null.
    EXPECT_FALSE(AudioDevice::firstAppleOutputDevice());
    auto card = spec("alsa_card.pci", {2}, {2});
    card.transport = kAudioTransportBuiltIn;
    const AudioDeviceID cardId = backend->addDevice(card);
    ASSERT_TRUE(AudioDevice::firstAppleOutputDevice());
    EXPECT_EQ(AudioDevice::firstAppleOutputDevice()->deviceID(), cardId);
    // The sound card was added first and is still there, so this checks preference and not mere
    // presence.
    const AudioDeviceID apple = backend->addDevice(spec("AppleHDAEngineOutput:1", {2}, {}));
    EXPECT_EQ(AudioDevice::firstAppleOutputDevice()->deviceID(), apple);
}

TEST_F(AudioDevices, DeviceListNoticeDropsDeadDevicesThenPostsOnceOffTheMainThread)
{
    const AudioDeviceID keep = backend->addDevice(spec("keep", {2}, {}));
    const AudioDeviceID go = backend->addDevice(spec("go", {2}, {}));
    const auto kept = AudioDevice::deviceForCoreAudioID(keep);
    auto gone = AudioDevice::deviceForCoreAudioID(go);
    // Handles the notices caused by adding the two devices before the observer is registered;
    // otherwise they could be counted among the posts below.
    backend->flushNotifications();

    // The observer runs on another thread while the test reads these values, hence the atomics.
    // The -1 cannot be taken for a real count if no post ever comes.
    std::atomic<int> posts{0};
    std::atomic<int> registeredAtPost{-1};
    std::atomic<bool> onMain{false};
    const auto token = NotificationCenter::defaultCenter().addObserver(kAudioDevicesChanged, nullptr, [&](const Notification& n) {
        EXPECT_FALSE(n.object.isValid());
        // Counted inside the callback, because the order matters: the dead device must have left
        // the registry before observers hear of the change, so that they see just the one that
        // remains.
        registeredAtPost = AudioDevice::registeredDeviceCount();
        onMain = isMainThread();
        ++posts;
    });
    backend->removeDevice(go);
    backend->flushNotifications();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(registeredAtPost, 1);
    EXPECT_FALSE(onMain);
    // The listener is gone although the test still holds the object, so its removal follows the
    // device's end and not the last reference.
    EXPECT_EQ(backend->deviceListenerCount(go), 0);
    // A caller that still holds it keeps a working object whose hardware calls fail.
    EXPECT_FALSE(gone->isAlive());
    EXPECT_EQ(gone->nominalSampleRate(), 0.0);
    // The registry must not hand the dead object out again for the old id, even while somebody
    // keeps it alive.
    EXPECT_NE(AudioDevice::deviceForCoreAudioID(go), gone);

    backend->announceDeviceList(); // nothing removed: still one post
    backend->flushNotifications();
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(AudioDevice::deviceForCoreAudioID(keep), kept);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(AudioDevices, PropertyChangesReachTheDelegateOnTheMainThread)
{
    const AudioDeviceID id = backend->addDevice(spec("dev", {2}, {2}));
    const auto device = AudioDevice::deviceForCoreAudioID(id);
    backend->setVolume(id, AudioSection::Input, 2, 0.5f); // no delegate yet: nobody told
    backend->flushNotifications();
    // Runs the main thread's event loop, so that anything still queued from the first change is
    // delivered before the delegate is set. Without it that change could arrive late and count as
    // a third.
    testsupport::spin(20);

    RecordingDelegate delegate;
    device->setDelegate(&delegate);
    backend->setVolume(id, AudioSection::Input, 2, 0.25f);
    backend->setMute(id, AudioSection::Output, 0, true);
    backend->flushNotifications();
    // Waiting ends at the second call, so the spin after it gives an unwanted third one time to
    // arrive. Only then is the exact count checked, with an ASSERT, since the entries are indexed
    // below.
    ASSERT_TRUE(testsupport::waitUntil([&] { return delegate.infos.size() >= 2; }));
    testsupport::spin(20);
    ASSERT_EQ(delegate.infos.size(), 2u);
    EXPECT_TRUE(delegate.onMain);
    EXPECT_EQ(delegate.devices[0], device);
    // The property goes out as the integer value of its four-character code. Channel 0 means the
    // master control, and a higher number is the element that was changed, here 2.
    EXPECT_EQ(delegate.infos[0], (QVariantMap{{"propertyID", qlonglong(audioFourCC("volm"))}, {"isInput", true}, {"channel", qlonglong(2)}}));
    EXPECT_EQ(delegate.infos[1], (QVariantMap{{"propertyID", qlonglong(audioFourCC("mute"))}, {"isInput", false}, {"channel", qlonglong(0)}}));
    // The delegate is a local variable, so the device must let go of it before the test returns.
    device->setDelegate(nullptr);
}

TEST_F(AudioDevices, HardwareFiguresAndTheirFallbacks)
{
    auto s = spec("dev", {2, 1}, {4});
    s.sampleRate = 44100;
    s.bufferFrameSize = 256;
    s.maxVariableBufferFrameSize = 1024;
    s.inputSafetyOffset = 30;
    s.outputSafetyOffset = 20;
    const auto d = AudioDevice::deviceForCoreAudioID(backend->addDevice(s));
    // Section 0 is playback and section 1 recording. The count is the sum over the section's
    // streams, so {2, 1} gives 3.
    EXPECT_EQ(d->numberOfChannelsForSection(0), 3u);
    EXPECT_EQ(d->numberOfChannelsForSection(1), 4u);
    EXPECT_EQ(d->playbackChannelCount(), 3);
    EXPECT_EQ(d->recordingChannelCount(), 4);
    EXPECT_EQ(d->nominalSampleRate(), 44100.0);
    EXPECT_EQ(d->bufferSizeInFrames(), 256u);
    EXPECT_EQ(d->deviceMaxVariableBufferSizeInFrames(), 1024u);
    // The results fit the larger of the two offsets: 30 against 20 gives 30, not the sum of 50,
    // and further down 64 against an unreadable one counted as 0 gives 64.
    EXPECT_EQ(d->safetyOffset(), 30u);
    // Valid indexes end at 3, so the range is that of the four recording channels, not of the
    // three playback channels nor of all seven.
    EXPECT_TRUE(d->channelForIndex(3));
    EXPECT_FALSE(d->channelForIndex(4));
    EXPECT_FALSE(d->channelForIndex(-1));

    auto f = spec("fallbacks", {2}, {2});
    f.inputSafetyOffset.reset(); // unreadable counts 0
    f.outputSafetyOffset = 64;
    const AudioDeviceID fid = backend->addDevice(f);
    const auto fd = AudioDevice::deviceForCoreAudioID(fid);
    EXPECT_EQ(fd->safetyOffset(), 64u);
    EXPECT_EQ(fd->deviceMaxVariableBufferSizeInFrames(), 512u); // the I/O buffer size
    backend->failCalls(fid, "bufferFrameSize", kAudioUnspecifiedError);
    // Both steps of the fallback give 512, so this value alone does not show which one was used.
    // The next check does: the buffer size itself now reads 0, which leaves only the default.
    EXPECT_EQ(fd->deviceMaxVariableBufferSizeInFrames(), 512u); // the default
    EXPECT_EQ(fd->bufferSizeInFrames(), 0u);
    backend->failCalls(fid, "streamChannels", kAudioUnspecifiedError);
    EXPECT_EQ(fd->numberOfChannelsForSection(1), 0u);
}

TEST_F(AudioDevices, CurrentTimeNeedsAStampAndReportsErrorsInTheSlot)
{
    const AudioDeviceID id = backend->addDevice(spec("dev", {2}, {}));
    const auto d = AudioDevice::deviceForCoreAudioID(id);
    // A missing time stamp is a mistake of the caller and throws, while a hardware error goes into
    // the error slot. FAIL() ends the test if nothing was thrown.
    try {
        d->currentTime(nullptr, nullptr);
        FAIL();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("Audio"));
        EXPECT_EQ(e.reason(), QStringLiteral("No timestamp provided"));
    }
    AudioTimeStamp ts;
    VMRError error;
    d->currentTime(&ts, &error);
    EXPECT_TRUE(error.isNull());
    EXPECT_EQ(ts.flags, 5u);
    backend->failCalls(id, "currentTime", kAudioNotRunningError);
    // The stamp and the slot are used again on purpose: the slot was null after the good call, so
    // what it holds now comes from this one.
    d->currentTime(&ts, &error);
    EXPECT_EQ(error.domain, QStringLiteral("Audio"));
    // The code in the slot stays 0; the hardware's own error number is found only in the text.
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("Error %1 while getting AudioDeviceCurrentTime").arg(kAudioNotRunningError));
}

TEST_F(AudioDevices, VolumeUsesTheMasterControlElseTheChannelsSoftwareVolumes)
{
    const AudioDeviceID hwId = backend->addDevice(spec("hw", {2}, {2}));
    const auto hw = AudioDevice::deviceForCoreAudioID(hwId);
    EXPECT_TRUE(hw->hasPlaybackVolume());
    EXPECT_TRUE(hw->hasRecordVolume());
    hw->setVolume(0.25f);
    hw->setRecordVolume(0.75f);
    // Element 0 is the master control, the one that the device's volume uses when it exists.
    EXPECT_FLOAT_EQ(backend->volume(hwId, AudioSection::Output, 0), 0.25f);
    EXPECT_FLOAT_EQ(hw->volume(), 0.25f);
    EXPECT_FLOAT_EQ(hw->recordVolume(), 0.75f);
    // The arguments are the element and the section, so this reads the recording master that was
    // set to 0.75 above.
    EXPECT_FLOAT_EQ(hw->volumeForChannel(0, 1), 0.75f);
    EXPECT_FLOAT_EQ(hw->playbackChannels()[0]->volume(), 1.0f); // software volumes untouched

    auto sw = spec("sw", {2}, {3});
    sw.volumeControls = false;
    const auto soft = AudioDevice::deviceForCoreAudioID(backend->addDevice(sw));
    EXPECT_FALSE(soft->hasPlaybackVolume());
    // Without a control the value is written to each playback channel in software and read back as
    // their average.
    soft->setVolume(0.5f);
    EXPECT_FLOAT_EQ(soft->volume(), 0.5f);
    soft->recordChannels()[0]->setVolume(0.0f);
    // The three record channels still had their default of 1, because setVolume() reached the
    // playback side only. With the first one at 0 the average is (0 + 1 + 1) / 3.
    EXPECT_FLOAT_EQ(soft->recordVolume(), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(soft->volumeForChannel(1, 0), 0.0f); // no control: 0

    // A section without channels has no volume rather than a division by zero.
    const auto outOnly = AudioDevice::deviceForCoreAudioID(backend->addDevice(spec("outonly", {2}, {})));
    EXPECT_EQ(outOnly->averageChannelVolume(true), 0.0f);
    EXPECT_EQ(outOnly->recordVolume(), 0.0f);
}

TEST_F(AudioDevices, UnmuteClearsBothMasterMutes)
{
    const AudioDeviceID id = backend->addDevice(spec("dev", {2}, {2}));
    // Both sections are muted on the master element, since clearing the output alone would leave
    // the device unable to record.
    backend->setMute(id, AudioSection::Output, 0, true);
    backend->setMute(id, AudioSection::Input, 0, true);
    AudioDevice::deviceForCoreAudioID(id)->unmuteDevice();
    EXPECT_FALSE(backend->mute(id, AudioSection::Output, 0));
    EXPECT_FALSE(backend->mute(id, AudioSection::Input, 0));
}

TEST_F(AudioDevices, DataSourcesAreChosenByExactName)
{
    auto s = spec("dev", {2}, {2});
    s.inputDataSources = {"Internal Microphone", "Line In"};
    const AudioDeviceID id = backend->addDevice(s);
    const auto d = AudioDevice::deviceForCoreAudioID(id);
    EXPECT_EQ(d->currentRecordingDatasource(), QStringLiteral("Internal Microphone"));
    d->setCurrentRecordingDatasource("Line In");
    EXPECT_EQ(d->currentRecordingDatasource(), QStringLiteral("Line In"));
    d->setCurrentRecordingDatasource("line in"); // no match: no change
    // The sources are numbered from 1 in the order of the list, so 2 is Line In. Asking the
    // backend shows that the name in the wrong case did not reach the hardware.
    EXPECT_EQ(backend->currentDataSource(id, AudioSection::Input), 2u);
    EXPECT_TRUE(d->currentPlaybackDatasource().isNull()); // no control
}

TEST_F(AudioDevices, MakeDefaultOutputDeviceAnswersWhetherItWorkedAndWarnsOnce)
{
    // The setting outlives a single test, and if it were left on it would keep back the alert
    // expected below. It is removed again at the end for the same reason.
    UserDefaults::standard().removeObjectForKey(kDontShowPutBackOutputDeviceWarning);
    const AudioDeviceID a = backend->addDevice(spec("a", {2}, {}));
    const auto device = AudioDevice::deviceForCoreAudioID(a);
    EXPECT_TRUE(device->makeDefaultOutputDevice());
    EXPECT_EQ(backend->defaultDevice(AudioDefaultDevice::Output), a);
    EXPECT_EQ(AudioDevice::defaultOutputDevice(), device);

    const AudioDeviceID micId = backend->addDevice(spec("mic", {}, {1}));
    const auto mic = AudioDevice::deviceForCoreAudioID(micId);
    alerts.responses = {{0, true}}; // the user ticks "Don't show this again"
    EXPECT_FALSE(mic->makeDefaultOutputDevice()); // a device without output cannot be the default
    EXPECT_EQ(backend->defaultDevice(AudioDefaultDevice::Output), a);
    // The call has already answered false, and the alert may come up later, so the test waits for
    // it instead of expecting it at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return alerts.count() == 1; }));
    const AlertRequest r = alerts.requests[0];
    EXPECT_EQ(r.messageText, QStringLiteral("Unable to restore sound setting"));
    EXPECT_EQ(r.buttons, QStringList{"OK"});
    EXPECT_EQ(r.suppressionTitle, QStringLiteral("Don't show this again"));
    // The text names the device and carries the hardware's error number, which is filled in from
    // the constant.
    EXPECT_EQ(r.informativeText,
              QStringLiteral("Unable to set the default output device to mic device (Audio: CoreAudio exception , code %1).  If you don't hear sound any more please check your system preferences")
                  .arg(kAudioIllegalOperationError));
    EXPECT_TRUE(UserDefaults::standard().boolForKey(kDontShowPutBackOutputDeviceWarning));

    // The default device is a system-wide setting, so the failure is scripted under id 0 and not
    // under the id of the device.
    backend->failCalls(0, "setDefaultDevice", kAudioUnspecifiedError);
    EXPECT_FALSE(device->makeDefaultOutputDevice());
    // Gives an alert time to appear, because the count would also be 1 if it were checked too
    // early.
    testsupport::spin(50);
    EXPECT_EQ(alerts.count(), 1u); // only logged now

    device->setDeviceID(0);
    EXPECT_FALSE(device->makeDefaultOutputDevice());
    // Puts the real id back, since other lookups share this object through the registry.
    device->setDeviceID(a);
    UserDefaults::standard().removeObjectForKey(kDontShowPutBackOutputDeviceWarning);
}

TEST(AudioDeviceNames, PropertyCodesNameTheirConstants)
{
    // The codes are exactly four characters long, so the UID code needs its trailing space. The
    // last row is a real code that the function has no name for, which gives the placeholder.
    const std::pair<const char*, const char*> table[] = {
        {"livn", "kAudioDevicePropertyDeviceIsAlive"},
        {"nsrt", "kAudioDevicePropertyNominalSampleRate"},
        {"uid ", "kAudioDevicePropertyDeviceUID"},
        {"over", "kAudioDeviceProcessorOverload"},
        {"vfsz", "kAudioDevicePropertyUsesVariableBufferFrameSizes"},
        {"volm", "<unknown>"},
    };
    for (const auto& [code, name] : table) {
        // The table holds only pointers, so each code is copied into an array of four characters
        // and a terminator, the same shape as the literals passed to audioFourCC() elsewhere.
        const char c[5] = {code[0], code[1], code[2], code[3], 0};
        EXPECT_EQ(AudioDevice::nameForPropertyID(audioFourCC(c)), QString::fromLatin1(name)) << code;
    }
}
