// The PulseAudio backend against the sound server of the test session: what it lists and does is
// checked against what pactl reads back, and changes made with pactl must reach it.
#include "PulseAudioBackend.h"
#include "SystemAudioDriver.h"

#include "TestSupport.h"
#include "support/PulseTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

using pulsetest::Pactl;
using pulsetest::pactl;
using pulsetest::pactlSinks;
using pulsetest::ServerLock;
using pulsetest::SinkLine;

// Removes a listener when the test's locals that it uses go.
struct Listening {
    // Shared ownership keeps the backend alive until the listener is removed. Declare a Listening
    // after the locals its callback uses, so that it is destroyed before them.
    std::shared_ptr<AudioBackend> backend;
    AudioBackend::ListenerToken token;
    ~Listening() { backend->removeListener(token); }
};

} // namespace

// Tests change the live server with pactl and ask the backend about it. Modules loaded through
// loadSink() are noted in modules so that TearDown() can unload them even when an assertion ended
// the test early.
class PulseDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pactl({"info"}).code != 0)
            GTEST_SKIP() << "no sound server (run inside scripts/with-session)";
        defaultSink = pactl({"get-default-sink"}).out;
        backend = std::make_shared<PulseAudioBackend>();
        ASSERT_TRUE(backend->isConnected());
    }
    // Also runs after a skip in SetUp(); the list and the name are then empty and pactl is not
    // called.
    void TearDown() override
    {
        for (const QString& m : modules)
            pactl({"unload-module", m});
        if (!defaultSink.isEmpty())
            pactl({"set-default-sink", defaultSink});
        backend.reset();
    }
    // Answers what pactl prints for load-module, the index of the new module, which unload()
    // takes. extra is split at each space, so a value in it cannot contain one: "rate=48000
    // sink_properties=device.description=Four_Channels" makes two arguments.
    QString loadSink(const QString& name, int channels, const QString& extra = {})
    {
        QStringList args = {"load-module", "module-null-sink", "sink_name=" + name, QStringLiteral("channels=%1").arg(channels)};
        if (!extra.isEmpty())
            args += extra.split(' ');
        const Pactl r = pactl(args);
        EXPECT_EQ(r.code, 0) << r.out.toStdString();
        modules.append(r.out);
        return r.out;
    }
    void unload(const QString& module)
    {
        EXPECT_EQ(pactl({"unload-module", module}).code, 0);
        // Taken off the list so that TearDown() does not unload it a second time.
        modules.removeAll(module);
    }
    // Answers 0 if the device does not appear before waitUntil() gives up, so callers must check
    // for it.
    AudioDeviceID waitForUID(const QString& uid)
    {
        AudioDeviceID id = 0;
        testsupport::waitUntil([&] { return (id = backend->deviceForUID(uid)) != 0; });
        return id;
    }

    // As a member it is constructed before SetUp() and destroyed after TearDown(), so it spans
    // loading and cleanup.
    ServerLock lock;
    QString defaultSink;
    QStringList modules;
    std::shared_ptr<PulseAudioBackend> backend;
};

TEST_F(PulseDevices, ListShowsEverySinkWithNameChannelsAndRate)
{
    loadSink("glimtra_test_four", 4, "rate=48000 sink_properties=device.description=Four_Channels");
    loadSink("glimtra_test_mono", 1, "rate=22050");
    const QList<SinkLine> sinks = pactlSinks();
    ASSERT_GE(sinks.size(), 3);
    const QList<AudioDeviceID> ids = backend->deviceList();
    for (const SinkLine& s : sinks) {
        SCOPED_TRACE(s.name.toStdString());
        const AudioDeviceID id = backend->deviceForUID(s.name);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(ids.contains(id));
        EXPECT_EQ(backend->name(id), s.description);
        EXPECT_EQ(backend->streamChannels(id, AudioSection::Output), QList<uint32_t>{uint32_t(s.channels)});
        // The monitor is the device's input.
        EXPECT_EQ(backend->streamChannels(id, AudioSection::Input), QList<uint32_t>{uint32_t(s.channels)});
        EXPECT_EQ(backend->nominalSampleRate(id), double(s.rate));
        EXPECT_EQ(backend->transportType(id), kAudioTransportVirtual);
        EXPECT_EQ(backend->serverName(id, AudioSection::Input), s.name + ".monitor");
    }
    const AudioDeviceID four = backend->deviceForUID("glimtra_test_four");
    EXPECT_EQ(backend->name(four), QStringLiteral("Four_Channels"));
    EXPECT_EQ(backend->nominalSampleRate(four), 48000.0);
    EXPECT_EQ(backend->preferredChannelLabels(backend->deviceForUID("glimtra_test_mono"), AudioSection::Output),
              QList<uint32_t>{kAudioChannelLabelMono});
}

TEST_F(PulseDevices, LoadAndUnloadAnnounceTheListOnceEachAfterTheChange)
{
    std::mutex m;
    int announced = 0;
    std::atomic<AudioDeviceID> watched{0};
    std::vector<bool> watchedAlive; // what the listener saw at each notice
    Listening listening{backend, backend->addSystemListener([&](AudioPropertyCode code) {
        if (code != kAudioPropertyDevices)
            return;
        const AudioDeviceID id = backend->deviceForUID("glimtra_test_hotplug");
        std::lock_guard lock(m);
        ++announced;
        // Keeps the last ID that was found: after the unload the UID lookup answers 0, and the
        // listener still needs the old ID to ask whether it is alive.
        if (id)
            watched = id;
        watchedAlive.push_back(watched ? backend->isAlive(watched) : false);
    })};
    auto count = [&] {
        std::lock_guard lock(m);
        return announced;
    };
    // Gives a surplus notice time to arrive: what is pending is flushed, then 300 ms pass and it
    // is flushed again. Without this the counts below would only prove at least one notice, not
    // exactly one.
    auto settle = [&] {
        backend->deviceList();
        backend->flushNotifications();
        testsupport::spin(300);
        backend->deviceList();
        backend->flushNotifications();
    };

    const QString module = loadSink("glimtra_test_hotplug", 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= 1; }));
    settle();
    EXPECT_EQ(count(), 1);
    const AudioDeviceID id = watched;
    ASSERT_NE(id, 0u);

    unload(module);
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= 2; }));
    settle();
    EXPECT_EQ(count(), 2);
    std::lock_guard lock(m);
    // True at the first notice and false at the second: each time the backend already answered
    // with the new state when the listener was called.
    EXPECT_EQ(watchedAlive, (std::vector<bool>{true, false}));
    EXPECT_FALSE(backend->isAlive(id));
    EXPECT_FALSE(backend->deviceList().contains(id));
}

// The ID must survive the arrival of another sink, but a sink loaded again under the same name
// must get a new one.
TEST_F(PulseDevices, AnIdNamesOneAppearanceOfADevice)
{
    const QString module = loadSink("glimtra_test_stable", 2);
    const AudioDeviceID id = waitForUID("glimtra_test_stable");
    ASSERT_NE(id, 0u);
    loadSink("glimtra_test_other", 2);
    ASSERT_NE(waitForUID("glimtra_test_other"), 0u);
    EXPECT_EQ(backend->deviceForUID("glimtra_test_stable"), id);
    EXPECT_EQ(backend->uid(id), QStringLiteral("glimtra_test_stable"));

    unload(module);
    // Asked without waiting: once pactl has returned, the backend must already know that the
    // device is gone.
    EXPECT_FALSE(backend->isAlive(id));
    try {
        backend->name(id);
        ADD_FAILURE() << "a gone device answered";
    } catch (const AudioHardwareError& e) {
        EXPECT_EQ(e.status(), kAudioBadDeviceError);
    }
    loadSink("glimtra_test_stable", 2);
    const AudioDeviceID again = waitForUID("glimtra_test_stable");
    EXPECT_NE(again, id);
    // Needed beside the check above, which the 0 of a timed-out wait would pass.
    EXPECT_NE(again, 0u);
}

TEST_F(PulseDevices, DefaultOutputIsSetAndReadThroughTheServer)
{
    loadSink("glimtra_test_default", 2);
    const AudioDeviceID id = waitForUID("glimtra_test_default");
    ASSERT_NE(id, 0u);
    std::atomic<int> outputNotices{0};
    Listening listening{backend, backend->addSystemListener([&](AudioPropertyCode c) {
        if (c == kAudioPropertyDefaultOutputDevice)
            ++outputNotices;
    })};
    backend->setDefaultDevice(AudioDefaultDevice::Output, id);
    EXPECT_EQ(pactl({"get-default-sink"}).out, QStringLiteral("glimtra_test_default"));
    EXPECT_EQ(backend->defaultDevice(AudioDefaultDevice::Output), id);
    // The notice comes on another thread, so it is waited for; more than one is accepted.
    EXPECT_TRUE(testsupport::waitUntil([&] { return outputNotices >= 1; }));

    // This test does not load glimtra_null; the session must already have it.
    ASSERT_EQ(pactl({"set-default-sink", "glimtra_null"}).code, 0);
    EXPECT_EQ(backend->defaultDevice(AudioDefaultDevice::Output), backend->deviceForUID("glimtra_null"));
    // A sink's monitor as the default input names the sink's device.
    ASSERT_EQ(pactl({"set-default-source", "glimtra_test_default.monitor"}).code, 0);
    EXPECT_EQ(backend->defaultDevice(AudioDefaultDevice::Input), id);
}

TEST_F(PulseDevices, VolumeAndMuteRoundTripThroughPactl)
{
    loadSink("glimtra_test_volume", 2);
    const AudioDeviceID id = waitForUID("glimtra_test_volume");
    ASSERT_NE(id, 0u);
    std::mutex m;
    std::vector<std::pair<uint32_t, AudioPropertyCode>> notices;
    Listening listening{backend, backend->addDeviceListener(id, [&](AudioDeviceID, uint32_t element, bool isInput, AudioPropertyCode code) {
        std::lock_guard lock(m);
        // The monitor reports as the input section; its notices are left out so that they cannot
        // pass for the sink's.
        if (!isInput)
            notices.push_back({element, code});
    })};
    auto saw = [&](uint32_t element, AudioPropertyCode code) {
        std::lock_guard lock(m);
        return std::find(notices.begin(), notices.end(), std::make_pair(element, code)) != notices.end();
    };

    // Element 0 is the master and 1 and 2 are the channels of the stereo sink, so element 3 has no
    // control.
    EXPECT_TRUE(backend->hasVolumeControl(id, AudioSection::Output, 2));
    EXPECT_FALSE(backend->hasVolumeControl(id, AudioSection::Output, 3));
    backend->setVolume(id, AudioSection::Output, kAudioMasterElement, 0.5f);
    EXPECT_TRUE(pactl({"get-sink-volume", "glimtra_test_volume"}).out.contains("50%"));

    ASSERT_EQ(pactl({"set-sink-volume", "glimtra_test_volume", "20%", "40%"}).code, 0);
    // The server keeps volumes as integers with 65536 for 100%, so 20% comes back as about 13107 /
    // 65536, close to 0.20 but not equal.
    EXPECT_NEAR(backend->volume(id, AudioSection::Output, 1), 0.20, 0.005);
    EXPECT_NEAR(backend->volume(id, AudioSection::Output, 2), 0.40, 0.005);
    // The master reads as the loudest channel: 0.40 for 20% and 40%, where a mean would give 0.30.
    EXPECT_NEAR(backend->volume(id, AudioSection::Output, kAudioMasterElement), 0.40, 0.005);
    EXPECT_TRUE(testsupport::waitUntil([&] { return saw(1, kAudioPropertyVolumeScalar) && saw(2, kAudioPropertyVolumeScalar); }));

    backend->setVolume(id, AudioSection::Output, 1, 0.75f);
    const QString both = pactl({"get-sink-volume", "glimtra_test_volume"}).out;
    EXPECT_TRUE(both.contains("75%") && both.contains("40%")) << both.toStdString();

    backend->setMute(id, AudioSection::Output, kAudioMasterElement, true);
    EXPECT_EQ(pactl({"get-sink-mute", "glimtra_test_volume"}).out, QStringLiteral("Mute: yes"));
    ASSERT_EQ(pactl({"set-sink-mute", "glimtra_test_volume", "0"}).code, 0);
    EXPECT_FALSE(backend->mute(id, AudioSection::Output, kAudioMasterElement));
    // Either of the two mute changes satisfies this. The notice is for element 0, because the sink
    // has one mute for all its channels.
    EXPECT_TRUE(testsupport::waitUntil([&] { return saw(0, kAudioPropertyMute); }));
    EXPECT_FALSE(backend->hasMuteControl(id, AudioSection::Output, 1));

    // The input section is the monitor source.
    backend->setVolume(id, AudioSection::Input, kAudioMasterElement, 0.3f);
    EXPECT_TRUE(pactl({"get-source-volume", "glimtra_test_volume.monitor"}).out.contains("30%"));
}

TEST_F(PulseDevices, SystemAudioDeviceInstallsPersistsAndUninstalls)
{
    QFile::remove(SystemAudioDriver::loginEntryPath());
    // A device left from before would make the checks after the install pass without it having
    // done anything.
    ASSERT_EQ(backend->deviceForUID(kSystemAudioDeviceUID), 0u);
    SystemAudioDriver driver(backend);
    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Install));
    ASSERT_TRUE(driver.waitForFinished(10000));
    ASSERT_TRUE(driver.lastRunSucceeded()) << driver.lastError().toStdString();

    AudioDeviceID id = backend->deviceForUID(kSystemAudioDeviceUID);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(backend->name(id), QStringLiteral("Soundflower (2ch)"));
    EXPECT_EQ(backend->streamChannels(id, AudioSection::Output), QList<uint32_t>{2});
    EXPECT_EQ(backend->streamChannels(id, AudioSection::Input), QList<uint32_t>{2});
    EXPECT_EQ(SystemAudioDriver::loginEntryVersion(), QVersionNumber(1, 5, 1));

    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Uninstall));
    ASSERT_TRUE(driver.waitForFinished(10000));
    EXPECT_TRUE(driver.lastRunSucceeded()) << driver.lastError().toStdString();
    EXPECT_EQ(backend->deviceForUID(kSystemAudioDeviceUID), 0u);
    EXPECT_FALSE(SystemAudioDriver::hasLoginEntry());
    // Asks the server itself, so that a backend that merely lost sight of the sink does not pass.
    EXPECT_FALSE(pactl({"list", "short", "sinks"}).out.contains(kSystemAudioSinkName));
}

// Tests the text of the login entry by running it: install, unload the module but keep the entry,
// run its Exec line, and look for the device. The driver loads its own module, so it is not in
// modules and TearDown() does not unload it; that is left to the uninstall at the end.
TEST_F(PulseDevices, TheLoginEntryBringsTheDeviceBack)
{
    QFile::remove(SystemAudioDriver::loginEntryPath());
    SystemAudioDriver driver(backend);
    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Install));
    ASSERT_TRUE(driver.waitForFinished(10000));
    QFile f(SystemAudioDriver::loginEntryPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString exec;
    for (const QString& l : QString::fromUtf8(f.readAll()).split('\n'))
        if (l.startsWith("Exec="))
            exec = l.mid(5);
    f.close();
    ASSERT_FALSE(exec.isEmpty());

    // Unload by hand (as at logout), then run the Exec line as a session would at login: the
    // entry's string escapes are undone first, then its quoting (sh follows the same rules).
    const Pactl modulesBefore = pactl({"list", "short", "modules"});
    // Each line of the short list starts with the module index, followed by a tab; the sink_name
    // argument tells which one is the driver's.
    for (const QString& l : modulesBefore.out.split('\n'))
        if (l.contains("sink_name=" + kSystemAudioSinkName))
            pactl({"unload-module", l.section('\t', 0, 0)});
    ASSERT_EQ(backend->deviceForUID(kSystemAudioDeviceUID), 0u);
    // As an example, a\\b%%c in the entry becomes a\b%c for the shell.
    exec.replace("\\\\", "\\").replace("%%", "%");
    QProcess sh;
    sh.start("/bin/sh", {"-c", exec});
    ASSERT_TRUE(sh.waitForFinished(10000));
    EXPECT_EQ(sh.exitCode(), 0);
    const AudioDeviceID id = backend->deviceForUID(kSystemAudioDeviceUID);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(backend->name(id), QStringLiteral("Soundflower (2ch)"));

    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Uninstall));
    ASSERT_TRUE(driver.waitForFinished(10000));
    EXPECT_EQ(backend->deviceForUID(kSystemAudioDeviceUID), 0u);
}
