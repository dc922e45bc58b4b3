// The audio layer without a sound server: the notification thread, the scripted backend's
// identity rules, the PulseAudio backend's behaviour when no server answers, and the virtual
// device's set-up runs with stand-in commands.
#include "AudioNotifier.h"
#include "PulseAudioBackend.h"
#include "SystemAudioDriver.h"
#include "Threads.h"
#include "VirtualAudioBackend.h"

#include "TestSupport.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

// Each listener writes to its own vector, so the order is checked among the system notifications
// alone, not between them and the device one posted in their midst.
TEST(AudioNotifier, DeliversInOrderOnItsOwnNamedThread)
{
    AudioNotifier n;
    std::vector<AudioPropertyCode> seen;
    QString thread;
    bool onCaller = true;
    const auto callerId = std::this_thread::get_id();
    n.addSystemListener([&](AudioPropertyCode c) {
        seen.push_back(c);
        thread = currentThreadName();
        onCaller = std::this_thread::get_id() == callerId;
    });
    std::vector<std::pair<uint32_t, AudioPropertyCode>> deviceSeen;
    n.addDeviceListener(7, [&](AudioDeviceID, uint32_t element, bool, AudioPropertyCode c) { deviceSeen.push_back({element, c}); });
    // Registered for device 8 while the only device notification is for 7, so a single call here
    // means that the device filter failed.
    n.addDeviceListener(8, [&](AudioDeviceID, uint32_t, bool, AudioPropertyCode) { ADD_FAILURE() << "other device told"; });
    n.postSystem(kAudioPropertyDevices);
    n.postDevice(7, 2, true, kAudioPropertyVolumeScalar);
    n.postSystem(kAudioPropertyDefaultOutputDevice);
    // Waits for the three posts to be delivered. The vectors, the name and the flag are written on
    // the other thread without a lock, so they may be read only after this.
    n.flush();
    EXPECT_EQ(seen, (std::vector<AudioPropertyCode>{kAudioPropertyDevices, kAudioPropertyDefaultOutputDevice}));
    EXPECT_EQ(deviceSeen, (std::vector<std::pair<uint32_t, AudioPropertyCode>>{{2, kAudioPropertyVolumeScalar}}));
    EXPECT_EQ(thread, QStringLiteral("Audio notifications"));
    EXPECT_FALSE(onCaller);
}

// The callback's sleep keeps the first call running while the main thread removes the listener,
// with a second notification already queued behind it.
TEST(AudioNotifier, RemovalWaitsForARunningCallAndStopsLaterOnes)
{
    AudioNotifier n;
    std::atomic<bool> inside{false}, finished{false};
    std::atomic<int> calls{0};
    const auto token = n.addSystemListener([&](AudioPropertyCode) {
        ++calls;
        inside = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    n.postSystem(kAudioPropertyDevices);
    n.postSystem(kAudioPropertyDevices);
    // Without this wait the removal could come before the first call, and then finished would stay
    // false and calls 0.
    while (!inside)
        std::this_thread::yield();
    n.removeListener(token);
    EXPECT_TRUE(finished); // the running call was waited for
    // Gives the second notification its chance to be delivered; calls staying at 1 shows that it
    // no longer reached the removed listener.
    n.flush();
    EXPECT_EQ(calls, 1);
}

TEST(AudioNotifier, ListenerMayRemoveItselfAndThrowWithoutStoppingOthers)
{
    AudioNotifier n;
    AudioBackend::ListenerToken self = 0;
    int selfCalls = 0, otherCalls = 0;
    // The lambda reads self by reference, which works because nothing is posted until the token
    // has been assigned. A removal from inside the listener's own call must not wait for that call
    // to end, or the notification thread would wait for itself.
    self = n.addSystemListener([&](AudioPropertyCode) {
        ++selfCalls;
        n.removeListener(self);
        throw std::runtime_error("listener failure");
    });
    n.addSystemListener([&](AudioPropertyCode) { ++otherCalls; });
    n.postSystem(kAudioPropertyDevices);
    n.postSystem(kAudioPropertyDevices);
    n.flush();
    // Of two posts the first listener sees only the first, having removed itself before it threw;
    // the second listener sees both, so the exception ended neither the round nor the thread.
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(otherCalls, 2);
}

TEST(VirtualAudioBackend, IdsNameOneAppearanceAndDeadOnesFailClearly)
{
    VirtualAudioBackend b;
    VirtualAudioBackend::DeviceSpec spec;
    spec.uid = "mic:1";
    spec.name = "Mic";
    spec.inputStreams = {1};
    const AudioDeviceID first = b.addDevice(spec);
    EXPECT_EQ(b.deviceForUID("mic:1"), first);
    b.removeDevice(first);
    // An id that once named a device answers false here, while one that was never given out, such
    // as 9999 below, throws.
    EXPECT_FALSE(b.isAlive(first));
    try {
        b.name(first);
        FAIL() << "a gone device answered";
    } catch (const AudioHardwareError& e) {
        EXPECT_EQ(e.status(), kAudioBadDeviceError);
    }
    // The same uid comes back under a new id, so an id kept from before the removal cannot come to
    // mean the device that returned.
    const AudioDeviceID again = b.addDevice(spec);
    EXPECT_NE(again, first);
    EXPECT_EQ(b.deviceForUID("mic:1"), again);
    EXPECT_THROW(b.isAlive(9999), AudioHardwareError);
}

TEST(PulseAudioBackend, WithoutAServerTheListIsEmptyAndCallsFailFast)
{
    const QByteArray old = qgetenv("PULSE_SERVER");
    // Set before the backend is constructed, so that it looks for its server at a socket path that
    // does not exist. The inner scope destroys the backend before the variable is put back.
    qputenv("PULSE_SERVER", "unix:/nonexistent/glimtra-no-server");
    {
        PulseAudioBackend b;
        EXPECT_FALSE(b.isConnected());
        EXPECT_TRUE(b.deviceList().isEmpty());
        EXPECT_EQ(b.defaultDevice(AudioDefaultDevice::Output), 0u);
        EXPECT_EQ(b.deviceForUID(kSystemAudioDeviceUID), 0u);
        EXPECT_THROW(b.name(1), AudioHardwareError);
    }
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing, so the environment is restored exactly in both cases.
    if (old.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", old);
}

TEST(AudioCodes, PrintAsFourCharactersOrNumbers)
{
    EXPECT_EQ(audioCodeToString(kAudioPropertyDevices), QStringLiteral("dev#"));
    EXPECT_EQ(audioCodeToString(uint32_t(kAudioUnknownPropertyError)), QStringLiteral("who?"));
    // The bytes of 5 are 0, 0, 0 and 5, none of them printable, so the number itself is written.
    EXPECT_EQ(audioCodeToString(5), QStringLiteral("5"));
    EXPECT_EQ(audioChannelLayoutSize(2), 52u);
}

// --- the virtual device's set-up, with stand-in commands

class SystemAudioDriverTest : public ::testing::Test {
protected:
    // The login entry is a file outside the fixture, so one left by a run that was aborted before
    // TearDown would otherwise make the hasLoginEntry checks wrong.
    void SetUp() override
    {
        backend = std::make_shared<VirtualAudioBackend>();
        QFile::remove(SystemAudioDriver::loginEntryPath());
    }
    void TearDown() override { QFile::remove(SystemAudioDriver::loginEntryPath()); }
    // A missing entry reads as an empty string, which fails the content checks instead of crashing
    // them.
    static QString readEntry()
    {
        QFile f(SystemAudioDriver::loginEntryPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    std::shared_ptr<VirtualAudioBackend> backend;
};

TEST_F(SystemAudioDriverTest, InstallWritesALoginEntryWithTheQuotedCommandAndVersion)
{
    // /bin/true succeeds whatever its arguments are, so these can be chosen for the quoting alone:
    // spaces, double quotes and a percent sign.
    backend->setSystemAudioDeviceCommands(
        true, {{"/bin/true", {"load-module", "sink_properties=\"device.description='A (2ch)' x=y:0\"", "100%"}}});
    SystemAudioDriver driver(backend);
    // The spy is connected before the start, so the end of a very short command cannot be missed.
    QSignalSpy done(&driver, &SystemAudioDriver::finished);
    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Install));
    EXPECT_TRUE(driver.isRunning());
    ASSERT_TRUE(done.wait(5000));
    EXPECT_TRUE(done.first().first().toBool());
    EXPECT_TRUE(driver.lastRunSucceeded());
    const QString entry = readEntry();
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\nType=Application\nName=Soundflower (2ch)\n")) << entry.toStdString();
    // A double quote inside an argument is first escaped as \" for the Exec line, and its
    // backslash is then doubled as in any desktop entry string, so the file holds two backslashes
    // before the quote. The percent sign is doubled because a single one would begin a field code.
    // load-module needs no quotes and gets none.
    EXPECT_TRUE(entry.contains(
        "\nExec=/bin/true load-module \"sink_properties=\\\\\"device.description='A (2ch)' x=y:0\\\\\"\" 100%%\n"))
        << entry.toStdString();
    EXPECT_EQ(SystemAudioDriver::loginEntryVersion(), QVersionNumber(1, 5, 1));
}

TEST_F(SystemAudioDriverTest, FailingOrMissingCommandsLeaveNoEntry)
{
    SystemAudioDriver driver(backend);
    QString error;
    EXPECT_FALSE(driver.start(SystemAudioDriver::Action::Install, &error)); // no tools
    EXPECT_FALSE(error.isEmpty());

    // The shell prints a line and then fails: the text must arrive in lastError without its
    // newline, and the exit code must keep the entry from being written.
    backend->setSystemAudioDeviceCommands(true, {{"/bin/sh", {"-c", "echo no such module; exit 1"}}});
    QSignalSpy done(&driver, &SystemAudioDriver::finished);
    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Install));
    ASSERT_TRUE(done.wait(5000));
    EXPECT_FALSE(done.first().first().toBool());
    EXPECT_EQ(driver.lastError(), QStringLiteral("no such module"));
    EXPECT_FALSE(SystemAudioDriver::hasLoginEntry());

    // A program that cannot be started is reported by start itself, not by a later finished
    // signal, and leaves the driver idle.
    backend->setSystemAudioDeviceCommands(true, {{"/nonexistent/pactl", {}}});
    EXPECT_FALSE(driver.start(SystemAudioDriver::Action::Install, &error));
    EXPECT_FALSE(driver.isRunning());
}

TEST_F(SystemAudioDriverTest, UninstallRunsEveryCommandThenRemovesTheEntry)
{
    backend->setSystemAudioDeviceCommands(true, {{"/bin/true", {}}});
    SystemAudioDriver driver(backend);
    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Install));
    ASSERT_TRUE(driver.waitForFinished(5000));
    ASSERT_TRUE(SystemAudioDriver::hasLoginEntry());

    QTemporaryDir dir;
    const QString marks = dir.filePath("marks");
    // Both commands append to one file, so its content "1\n2\n" shows that each ran once and in
    // this order. The commands are replaced on a driver that already exists, which must therefore
    // ask the backend again at every start.
    backend->setSystemAudioDeviceCommands(false, {{"/bin/sh", {"-c", "echo 1 >> " + marks}}, {"/bin/sh", {"-c", "echo 2 >> " + marks}}});
    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Uninstall));
    ASSERT_TRUE(driver.waitForFinished(5000));
    EXPECT_TRUE(driver.lastRunSucceeded());
    QFile f(marks);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("1\n2\n"));
    EXPECT_FALSE(SystemAudioDriver::hasLoginEntry());

    // Nothing loaded: the entry alone goes, and the run still reports its end.
    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Install));
    ASSERT_TRUE(driver.waitForFinished(5000));
    // An empty command list makes an install fail to start, but an uninstall still has the entry
    // to remove and so must succeed.
    backend->setSystemAudioDeviceCommands(false, {});
    QSignalSpy done(&driver, &SystemAudioDriver::finished);
    EXPECT_TRUE(driver.start(SystemAudioDriver::Action::Uninstall));
    // wait counts only signals that come while it runs, so finished has to be emitted after start
    // has returned, even with no command to run.
    ASSERT_TRUE(done.wait(5000));
    EXPECT_FALSE(SystemAudioDriver::hasLoginEntry());
}

TEST_F(SystemAudioDriverTest, TerminateSignalsOnlyOurChildAndTheRunFails)
{
    // The sleep far outlasts the five seconds waited below, so only terminate can end the run in
    // time.
    backend->setSystemAudioDeviceCommands(true, {{"/bin/sleep", {"30"}}});
    SystemAudioDriver driver(backend);
    ASSERT_TRUE(driver.start(SystemAudioDriver::Action::Install));
    const qint64 pid = driver.processId();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(driver.start(SystemAudioDriver::Action::Install)); // one run at a time
    driver.terminate();
    ASSERT_TRUE(driver.waitForFinished(5000));
    EXPECT_FALSE(driver.lastRunSucceeded());
    // The process id goes back to 0 once the run is over, so a caller cannot mistake an old number
    // for a running child.
    EXPECT_EQ(driver.processId(), 0);
    EXPECT_FALSE(SystemAudioDriver::hasLoginEntry());
}
