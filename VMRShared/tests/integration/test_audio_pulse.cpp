// The device model and the driver installer on the sound server of the test session, checked
// against what pactl reads back.
#include "AlertPresenter.h"
#include "AudioDevice.h"
#include "AudioHardwareDevice.h"
#include "NotificationCenter.h"
#include "SFDriverInstall.h"
#include "SystemAudioDriver.h"
#include "Threads.h"

#include "TestSupport.h"
#include "support/PulseTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using pulsetest::Pactl;
using pulsetest::pactl;
using pulsetest::pactlSinks;
using pulsetest::ServerLock;
using Sink = pulsetest::SinkLine;

// Keeps each reported change for searching afterwards. onMain is and-ed on every call, so a single
// callback off the main thread leaves it false for good. There is no lock on infos: the test reads
// it on its own thread and relies on the callbacks arriving there too.
struct RecordingDelegate : AudioDeviceNotificationDelegate {
    void propertyChangedOnDevice(const std::shared_ptr<AudioDevice>&, const QVariantMap& info) override
    {
        onMain = onMain && isMainThread();
        infos.push_back(info);
    }
    // All three values must match in the same report. A key absent from the map converts to 0 or
    // false, so a report without a channel number counts as channel 0.
    bool saw(uint32_t code, bool input, qlonglong channel) const
    {
        for (const auto& i : infos)
            if (i.value(kPropertyChangePropertyID).toLongLong() == qlonglong(code) && i.value(kPropertyChangeIsInput).toBool() == input
                && i.value(kPropertyChangeChannelNumber).toLongLong() == channel)
                return true;
        return false;
    }
    bool onMain = true;
    std::vector<QVariantMap> infos;
};

// Answers every alert with its first button and counts them.
struct CountingAlerts : AlertPresenter {
    AlertResponse runModal(const AlertRequest& r) override
    {
        messages.append(r.messageText);
        return {};
    }
    QStringList messages;
};

} // namespace

// These tests change a sound server that outlives them, so the fixture notes the default sink and
// each module it loads, and puts both back in TearDown. GoogleTest calls TearDown after a skipped
// SetUp too, so TearDown has to cope with members that were never filled.
class AudioOnServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pactl({"info"}).code != 0)
            GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
        defaultSink = pactl({"get-default-sink"}).out;
        AlertPresenter::setCurrent(&alerts);
    }
    void TearDown() override
    {
        // Modules go before the default sink is restored: when the default sink disappears the
        // server chooses another by itself, and the saved one has to be set after that.
        for (const QString& m : modules)
            pactl({"unload-module", m});
        // Empty when SetUp skipped before asking for the name.
        if (!defaultSink.isEmpty())
            pactl({"set-default-sink", defaultSink});
        for (auto t : tokens)
            NotificationCenter::defaultCenter().removeObserver(t);
        // alerts dies with the fixture, so the presenter must stop pointing at it.
        AlertPresenter::setCurrent(nullptr);
    }
    // Returns the module number that pactl prints, which is what unload() takes. The extra
    // arguments are cut at every space, so no value in them may contain one; hence Six_Channels
    // with an underscore.
    QString loadSink(const QString& name, int channels, const QString& extra = {})
    {
        QStringList args = {"load-module", "module-null-sink", "sink_name=" + name, QStringLiteral("channels=%1").arg(channels)};
        // Splitting an empty string yields one empty string, which would reach pactl as an
        // argument.
        if (!extra.isEmpty())
            args += extra.split(' ');
        const Pactl r = pactl(args);
        EXPECT_EQ(r.code, 0) << r.out.toStdString();
        modules.append(r.out);
        return r.out;
    }
    // Forgets the module as well, so TearDown doesn't unload the same number a second time.
    void unload(const QString& module)
    {
        EXPECT_EQ(pactl({"unload-module", module}).code, 0);
        modules.removeAll(module);
    }

    // Declared first, so it is constructed before the other members and destroyed after them, and
    // covers SetUp and TearDown as well as the test.
    ServerLock lock;
    QString defaultSink;
    QStringList modules;
    std::vector<NotificationCenter::Token> tokens;
    CountingAlerts alerts;
};

// Every sink of the session is compared, not just the one loaded here. The equal list sizes catch
// devices without a sink, and the loop catches sinks without a device.
TEST_F(AudioOnServer, OutputDevicesAreTheSinksWithTheirNamesChannelsAndRates)
{
    loadSink("glimtra_dev_six", 6,
             "rate=48000 channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right "
             "sink_properties=device.description=Six_Channels");
    const QList<Sink> sinks = pactlSinks();
    const QList<AudioDevice::Ptr> outputs = AudioDevice::outputDevices();
    const QList<AudioDevice::Ptr> inputs = AudioDevice::inputDevices();
    ASSERT_EQ(outputs.size(), sinks.size());
    for (const Sink& s : sinks) {
        SCOPED_TRACE(s.name.toStdString());
        const AudioDevice::Ptr d = AudioDevice::deviceForCoreAudioUID(s.name);
        ASSERT_TRUE(d);
        EXPECT_TRUE(outputs.contains(d));
        EXPECT_TRUE(inputs.contains(d)); // the monitor is the input
        EXPECT_EQ(d->deviceName(), s.description);
        EXPECT_EQ(d->playbackChannelCount(), s.channels);
        EXPECT_EQ(d->recordingChannelCount(), s.channels);
        EXPECT_EQ(d->nominalSampleRate(), double(s.rate));
        EXPECT_TRUE(d->hasPlaybackVolume());
        EXPECT_TRUE(d->hasRecordVolume());
    }
    const AudioDevice::Ptr six = AudioDevice::deviceForCoreAudioUID("glimtra_dev_six");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->deviceName(), QStringLiteral("Six_Channels"));
    EXPECT_EQ(six->nominalSampleRate(), 48000.0);
    AudioChannelLayout* layout = nullptr;
    // The result is the size in bytes: 12 for the header and 20 for each channel description, so
    // 132 for six channels.
    EXPECT_EQ(six->preferredChannelLayout(&layout, false), 12u + 20u * 6u);
    ASSERT_TRUE(layout);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(layout->mChannelDescriptions[i].mChannelLabel, i + 1); // left, right, centre, LFE, rear left, rear right
    // The caller owns the layout and must release it with free, not delete.
    std::free(layout);
}

TEST_F(AudioOnServer, LoadAndUnloadPostOnceEachAfterTheDeadDeviceLeftTheRegistry)
{
    std::mutex m;
    int posts = 0;
    std::vector<bool> registeredAtPost;
    std::atomic<AudioDeviceID> watched{0};
    // The registry is queried before m is taken, so the test's lock is never held inside the
    // device code. While watched is still 0 the lookup is skipped and false is recorded.
    tokens.push_back(NotificationCenter::defaultCenter().addObserver(kAudioDevicesChanged, nullptr, [&](const Notification&) {
        const AudioDeviceID id = watched;
        const bool registered = id && AudioDevice::deviceForCoreAudioID(id) != nullptr;
        std::lock_guard lock(m);
        ++posts;
        registeredAtPost.push_back(registered);
    }));
    auto count = [&] {
        std::lock_guard lock(m);
        return posts;
    };
    // Flushes what is pending, waits 300 ms and flushes again, so that a surplus post has time to
    // show up before an exact count is compared.
    auto settle = [&] {
        AudioDevice::outputDevices();
        AudioBackend::shared()->flushNotifications();
        testsupport::spin(300);
        AudioDevice::outputDevices();
        AudioBackend::shared()->flushNotifications();
    };
    settle();
    // Counting starts from here, so posts from earlier changes don't matter: the load must make it
    // before + 1 and the unload before + 2.
    const int before = count();

    const QString module = loadSink("glimtra_dev_hotplug", 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= before + 1; }));
    settle();
    EXPECT_EQ(count(), before + 1);
    const AudioDevice::Ptr device = AudioDevice::deviceForCoreAudioUID("glimtra_dev_hotplug");
    ASSERT_TRUE(device);
    // Set only after the load has settled, so the unload's post is the one that looks this ID up.
    watched = device->deviceID();
    EXPECT_EQ(AudioDevice::deviceForCoreAudioID(device->deviceID()), device); // one object per ID

    unload(module);
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= before + 2; }));
    settle();
    EXPECT_EQ(count(), before + 2);
    std::lock_guard lock(m);
    ASSERT_FALSE(registeredAtPost.empty());
    // The last entry belongs to the unload: the ID no longer resolved when the observers ran. The
    // test's own pointer still keeps the object, which now reports itself dead.
    EXPECT_FALSE(registeredAtPost.back());
    EXPECT_FALSE(device->isAlive());
}

TEST_F(AudioOnServer, MakeDefaultOutputDeviceIsSeenByTheServer)
{
    loadSink("glimtra_dev_default", 2);
    const AudioDevice::Ptr device = AudioDevice::deviceForCoreAudioUID("glimtra_dev_default");
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->makeDefaultOutputDevice());
    EXPECT_EQ(pactl({"get-default-sink"}).out, QStringLiteral("glimtra_dev_default"));
    EXPECT_EQ(AudioDevice::defaultOutputDevice(), device);
    EXPECT_EQ(AudioDevice::systemOutputDevice(), device);
    // The default now changes from the server's side, and the model has to follow. This test
    // doesn't load glimtra_null, so the session must already have it.
    ASSERT_EQ(pactl({"set-default-sink", "glimtra_null"}).code, 0);
    EXPECT_EQ(AudioDevice::defaultOutputDevice(), AudioDevice::deviceForCoreAudioUID("glimtra_null"));
    EXPECT_TRUE(alerts.messages.isEmpty());
}

TEST_F(AudioOnServer, VolumeAndMuteRoundTripThroughPactl)
{
    loadSink("glimtra_dev_volume", 2);
    const AudioDevice::Ptr device = AudioDevice::deviceForCoreAudioUID("glimtra_dev_volume");
    ASSERT_TRUE(device);
    RecordingDelegate delegate;
    device->setDelegate(&delegate);

    device->setVolume(0.5f);
    EXPECT_TRUE(pactl({"get-sink-volume", "glimtra_dev_volume"}).out.contains("50%"));
    device->setRecordVolume(0.25f);
    EXPECT_TRUE(pactl({"get-source-volume", "glimtra_dev_volume.monitor"}).out.contains("25%"));

    ASSERT_EQ(pactl({"set-sink-volume", "glimtra_dev_volume", "30%", "60%"}).code, 0);
    // With 30% on the left and 60% on the right the overall volume is 0.60, not the mean of 0.45.
    // Channels count from 1, and the tolerance of half a percent leaves room for rounding.
    EXPECT_NEAR(device->volume(), 0.60, 0.005);
    EXPECT_NEAR(device->volumeForChannel(1, 0), 0.30, 0.005);
    EXPECT_NEAR(device->volumeForChannel(2, 0), 0.60, 0.005);
    EXPECT_TRUE(testsupport::waitUntil([&] { return delegate.saw(audioFourCC("volm"), false, 1); }));
    // onMain starts out true, so it proves something only once a report has arrived, as the wait
    // above ensures.
    EXPECT_TRUE(delegate.onMain);

    // A sink and its monitor are muted separately, so one unmuteDevice() call has two mutes to
    // clear.
    ASSERT_EQ(pactl({"set-sink-mute", "glimtra_dev_volume", "1"}).code, 0);
    ASSERT_EQ(pactl({"set-source-mute", "glimtra_dev_volume.monitor", "1"}).code, 0);
    device->unmuteDevice();
    EXPECT_EQ(pactl({"get-sink-mute", "glimtra_dev_volume"}).out, QStringLiteral("Mute: no"));
    EXPECT_EQ(pactl({"get-source-mute", "glimtra_dev_volume.monitor"}).out, QStringLiteral("Mute: no"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return delegate.saw(audioFourCC("mute"), true, 0); }));
    // The delegate is a local, and the device may live on after this test.
    device->setDelegate(nullptr);
}

TEST_F(AudioOnServer, TheDriverInstallsAndUninstallsThroughTheWindow)
{
    // An entry left by an earlier run would make the hasLoginEntry() check below pass without an
    // install.
    QFile::remove(SystemAudioDriver::loginEntryPath());
    ASSERT_FALSE(AudioDevice::soundflower2ch());
    SFDriverInstall c;
    std::vector<bool> installedSeen;
    c.addObserver("isInstalled", [&](const Observable::Change& ch) { installedSeen.push_back(ch.newValue.toBool()); });

    c.installOrUninstall();
    ASSERT_TRUE(c.window()->isVisible());
    EXPECT_EQ(c.installButton()->text(), QStringLiteral("Install"));
    c.installButton()->click();
    // The click starts work that goes on in the event loop, so the test waits, up to 15 seconds,
    // until polling has ended before it looks at results.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !c.isPolling(); }, 15000));
    EXPECT_TRUE(c.lastInstallSuccessfull());
    EXPECT_FALSE(c.window()->isVisible());
    ASSERT_FALSE(installedSeen.empty());
    EXPECT_TRUE(installedSeen.back());
    bool listed = false;
    // Asks the server directly, so the install is confirmed independently of the device model
    // checked next.
    for (const Sink& s : pactlSinks())
        if (s.name == kSystemAudioSinkName) {
            listed = true;
            EXPECT_EQ(s.description, QStringLiteral("Soundflower (2ch)"));
            EXPECT_EQ(s.channels, 2);
        }
    EXPECT_TRUE(listed);
    const AudioDevice::Ptr sf = AudioDevice::soundflower2ch();
    ASSERT_TRUE(sf);
    EXPECT_EQ(sf->deviceUID(), QStringLiteral("SoundflowerEngine:0"));
    EXPECT_EQ(sf->recordingChannelCount(), 2);
    EXPECT_TRUE(SystemAudioDriver::hasLoginEntry());

    // The same call now finds the driver present and offers the opposite action, which the
    // button's text shows.
    c.installOrUninstall();
    ASSERT_TRUE(c.window()->isVisible());
    EXPECT_EQ(c.installButton()->text(), QStringLiteral("Uninstall"));
    c.installButton()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !c.isPolling(); }, 15000));
    EXPECT_TRUE(c.lastInstallSuccessfull());
    EXPECT_FALSE(installedSeen.back());
    EXPECT_FALSE(pactl({"list", "short", "sinks"}).out.contains(kSystemAudioSinkName));
    EXPECT_FALSE(AudioDevice::soundflower2ch());
    EXPECT_FALSE(SystemAudioDriver::hasLoginEntry());
    EXPECT_TRUE(alerts.messages.isEmpty()) << alerts.messages.join('|').toStdString();
}
