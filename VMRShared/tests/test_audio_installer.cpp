// The driver installer against scripted devices and stand-in set-up commands: the version rule,
// the window's steps and texts, and the install, uninstall and failure flows with the window
// driven through its button and its alerts answered as scripted.
#include "test_audio_support.h"

#include "NotificationCenter.h"
#include "SFDriverInstall.h"
#include "SoundflowerPackageInstaller.h"
#include "SystemAudioDriver.h"
#include "UserDefaults.h"
#include "VMRException.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace {
// Opening for writing truncates the file, so each call replaces the entry of the one before. The
// file is closed when f goes out of scope, in time for the installer to read it. A failed ASSERT
// leaves this helper only and not the test that called it.
void writeLoginEntry(const QString& versionLine)
{
    QDir().mkpath(QFileInfo(SystemAudioDriver::loginEntryPath()).absolutePath());
    QFile f(SystemAudioDriver::loginEntryPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("[Desktop Entry]\nType=Application\nExec=true\n" + versionLine + "\n").toUtf8());
}
} // namespace

// Besides the scripted devices these tests touch a login entry on disk, a user default, a static
// URL opener and the shared notification center. The fixture clears what earlier tests may have
// left there before each test and again after it.
class DriverInstaller : public VirtualAudioTest {
protected:
    void SetUp() override
    {
        VirtualAudioTest::SetUp();
        // The login entry decides what needsUpgrade() and hasLoginEntry() answer, so one left by
        // another test would change the results.
        QFile::remove(SystemAudioDriver::loginEntryPath());
        UserDefaults::standard().removeObjectForKey(kSFPackageInstallerAutoReinstall);
    }
    void TearDown() override
    {
        // The callbacks hold references to the test's local variables, which are gone by now. A
        // later post must not reach them.
        for (auto t : tokens)
            NotificationCenter::defaultCenter().removeObserver(t);
        QFile::remove(SystemAudioDriver::loginEntryPath());
        // The opener is static and may refer to a local list of the test that set it.
        SFDriverInstall::setUrlOpener(nullptr);
        VirtualAudioTest::TearDown();
    }
    void observe(const QString& name, NotificationCenter::Callback cb)
    {
        tokens.push_back(NotificationCenter::defaultCenter().addObserver(name, nullptr, std::move(cb)));
    }
    // The device's UID is what makes the driver count as installed, so adding and removing it
    // stands for a finished set-up or removal.
    AudioDeviceID addSoundflower() { return backend->addDevice(spec(kSystemAudioDeviceUID, {2}, {2})); }
    static QStringList stepImages(const SFDriverInstall& c)
    {
        return {c.imageNameForStep(1), c.imageNameForStep(2), c.imageNameForStep(3)};
    }
    std::vector<NotificationCenter::Token> tokens;
};

TEST_F(DriverInstaller, UpgradeIsNeededOnlyForAnOlderWholeVersion)
{
    SoundflowerPackageInstaller installer;
    EXPECT_FALSE(installer.needsUpgrade()); // nothing installed
    // Versions are compared with 1.5.1 number by number from the left: in 1.4.9 the 4 against 5
    // decides and the 9 no longer matters, while 1.6 is newer although it has only two numbers. An
    // equal version needs no upgrade.
    const std::pair<const char*, bool> table[] = {
        {"X-Glimtra-Driver-Version=1.5.0", true},
        {"X-Glimtra-Driver-Version=1.4.9", true},
        {"X-Glimtra-Driver-Version=0.9", true},
        {"", true}, // an entry that does not say
        {"X-Glimtra-Driver-Version=1.5.1", false},
        {"X-Glimtra-Driver-Version=1.6", false},
        {"X-Glimtra-Driver-Version=2.0.0", false},
        {"X-Glimtra-Driver-Version=2.4.0", false},
    };
    for (const auto& [line, needs] : table) {
        // Names the row in a failure message, which would otherwise show only the loop's line.
        SCOPED_TRACE(line);
        writeLoginEntry(QString::fromLatin1(line));
        EXPECT_EQ(installer.needsUpgrade(), needs);
    }
    EXPECT_EQ(SoundflowerPackageInstaller::appropriateInstallerForThisOS(), QStringLiteral("1.5.1"));
}

TEST_F(DriverInstaller, WindowTextsStepsAndUnknownSteps)
{
    SFDriverInstall c;
    c.uninstall(); // not installed: stays closed
    EXPECT_FALSE(c.window()->isVisible());
    c.install();
    ASSERT_TRUE(c.window()->isVisible());
    EXPECT_EQ(c.window()->windowTitle(), QStringLiteral("Install Soundflower"));
    EXPECT_EQ(c.installButton()->text(), QStringLiteral("Install"));
    EXPECT_TRUE(c.installButton()->isEnabled());
    EXPECT_EQ(c.instructions()->text(),
              QStringLiteral("We need to install a driver to capture system audio. Click the install button to continue or close this window to cancel."));
    EXPECT_EQ(stepImages(c), (QStringList{"status-unknown", "status-unknown", "status-unknown"}));
    EXPECT_FALSE(c.imageField(2)->isEnabled());
    // Leaves the steps in three different states: step 1 completed, step 2 started but not
    // finished and step 3 untouched.
    c.started(2);
    c.completed(1, true);
    EXPECT_TRUE(c.imageField(2)->isEnabled());
    EXPECT_FALSE(c.shoudBeFailed(1));
    EXPECT_TRUE(c.shoudBeFailed(2));
    // Every step that was not completed turns to failed, so step 3 fails as well although it never
    // started, and step 1 keeps its success.
    c.failTasks();
    EXPECT_EQ(stepImages(c), (QStringList{"status-available", "status-failed", "status-failed"}));
    // The steps run from 1 to 3, so these are the nearest values outside on either side.
    for (int bad : {0, 4}) {
        try {
            c.imageField(bad);
            // Unlike FAIL() this does not return, so the second value is still tried.
            ADD_FAILURE() << bad;
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("Huh?"));
            EXPECT_EQ(e.reason(), QStringLiteral("Index %1 is not a known image").arg(bad));
        }
    }
    c.closeInstallerWindow();

    addSoundflower();
    c.install(); // installed: stays closed
    EXPECT_FALSE(c.window()->isVisible());
    // The same window now serves the other direction, and its title, button and text must all
    // follow.
    c.uninstall();
    EXPECT_EQ(c.window()->windowTitle(), QStringLiteral("Uninstall Soundflower"));
    EXPECT_EQ(c.installButton()->text(), QStringLiteral("Uninstall"));
    EXPECT_TRUE(c.instructions()->text().startsWith("The driver will be removed from your system"));
}

TEST_F(DriverInstaller, InstallAndUninstallThroughTheWindow)
{
    backend->setSystemAudioDeviceCommands(true, {{"/bin/true", {}}});
    backend->setSystemAudioDeviceCommands(false, {{"/bin/true", {}}});
    // Set beforehand to show that a finished install clears it, so that the next start does not
    // install again.
    UserDefaults::standard().setBool(kSFPackageInstallerAutoReinstall, true);
    SFDriverInstall c;
    std::vector<bool> begun;
    AudioDeviceID device = 0;
    // The stand-in commands do nothing; the device comes and goes as the set-up starts.
    observe(kSFDriverInstallerDriverBegun, [&](const Notification& n) {
        EXPECT_EQ(n.sender, &c);
        const bool mode = n.userInfo.value("installMode").toBool();
        begun.push_back(mode);
        if (mode)
            device = addSoundflower();
        else
            backend->removeDevice(device);
    });
    int over = 0;
    observe(kSFDriverInstallerInstallOver, [&](const Notification&) { ++over; });
    std::vector<bool> installedSeen;
    c.addObserver("isInstalled", [&](const Observable::Change& ch) { installedSeen.push_back(ch.newValue.toBool()); });

    c.install();
    // Goes through the real button. The button must be disabled while the set-up runs, so that a
    // second click cannot start another one.
    c.installButton()->click();
    EXPECT_FALSE(c.installButton()->isEnabled());
    EXPECT_TRUE(c.isPolling());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !c.isPolling(); }, 10000));
    EXPECT_TRUE(c.lastInstallSuccessfull());
    EXPECT_FALSE(c.window()->isVisible());
    EXPECT_EQ(stepImages(c), (QStringList{"status-available", "status-available", "status-available"}));
    // The observer hears of one change and not of one for each poll.
    EXPECT_EQ(installedSeen, std::vector<bool>{true});
    EXPECT_TRUE(SystemAudioDriver::hasLoginEntry());
    EXPECT_FALSE(UserDefaults::standard().boolForKey(kSFPackageInstallerAutoReinstall));
    EXPECT_EQ(alerts.count(), 0u);

    c.reinstall(); // flags the next start, then uninstalls
    EXPECT_TRUE(c.installer()->shouldInstallDriverAutomatcially());
    ASSERT_TRUE(c.window()->isVisible());
    // Starts the work directly, as the button would. The window is in uninstall mode here, so this
    // removes the driver.
    c.installSoundflower();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !c.isPolling(); }, 10000));
    EXPECT_TRUE(c.lastInstallSuccessfull());
    EXPECT_FALSE(SystemAudioDriver::hasLoginEntry());
    EXPECT_FALSE(c.isInstalled());
    // The flag set by reinstall() has to survive the uninstall, because it is what tells the next
    // start to install again.
    EXPECT_TRUE(c.shouldInstallDriverAsPartOfReinstall());
    EXPECT_EQ(begun, (std::vector<bool>{true, false}));
    // This notice belongs to an install that could not start, so neither of the two successful
    // runs may post it.
    EXPECT_EQ(over, 0);
    // The uninstall ends once: no poll goes on after it to end it again.
    testsupport::waitUntil([] { return false; }, 1500);
    EXPECT_FALSE(c.isPolling());
    EXPECT_EQ(installedSeen, (std::vector<bool>{true, false}));
    EXPECT_EQ(alerts.count(), 0u);
}

TEST_F(DriverInstaller, ADeviceThatNeverAppearsEndsInTheFailureAlert)
{
    // The command runs and fails, and no device ever appears. Unlike missing commands this does
    // start the set-up, so the polling has to end it.
    backend->setSystemAudioDeviceCommands(true, {{"/bin/sh", {"-c", "exit 3"}}});
    SFDriverInstall::setHelpSiteAddress(QUrl("https://help.example/"));
    QList<QUrl> opened;
    SFDriverInstall::setUrlOpener([&](const QUrl& u) { opened.append(u); });
    // The first value is the index of the button, so 1 presses the second one, which opens the
    // help page.
    alerts.responses = {{1, false}}; // "How to reinstall"
    SFDriverInstall c;
    c.install();
    c.installSoundflower();
    ASSERT_TRUE(testsupport::waitUntil([&] { return alerts.count() == 1; }, 10000));
    const AlertRequest r = alerts.requests[0];
    EXPECT_EQ(r.messageText, QStringLiteral("Didn't install Soundflower"));
    EXPECT_EQ(r.buttons, (QStringList{"OK", "How to reinstall"}));
    EXPECT_EQ(r.informativeText,
              QStringLiteral("There was a problem installing Soundflower.  Please try to reinstall the driver. If you are unable to do so, please request support using the Help menu."));
    EXPECT_FALSE(c.lastInstallSuccessfull());
    EXPECT_FALSE(c.isPolling());
    EXPECT_FALSE(c.window()->isVisible());
    // The first two steps still end as done; it is the last one that fails when the device does
    // not come.
    EXPECT_EQ(stepImages(c), (QStringList{"status-available", "status-available", "status-failed"}));
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://help.example/glimtra_hd_common_issues/troubleshooting_audio/reinstalling_soundflower/")});
    EXPECT_FALSE(SystemAudioDriver::hasLoginEntry());
    // The address is static and not covered by TearDown(), so the test clears it itself.
    SFDriverInstall::setHelpSiteAddress({});
}

TEST_F(DriverInstaller, AnInstallThatCannotStartPostsInstallOver)
{
    SFDriverInstall c; // no set-up commands: the tools are missing
    int over = 0;
    observe(kSFDriverInstallerInstallOver, [&](const Notification& n) {
        EXPECT_EQ(n.sender, &c);
        ++over;
    });
    c.install();
    c.installSoundflower();
    // Checked without waiting: the notice is posted before installSoundflower() returns, and no
    // polling is started.
    EXPECT_EQ(over, 1);
    EXPECT_FALSE(c.isPolling());
    EXPECT_FALSE(c.window()->isVisible());
    EXPECT_EQ(c.imageNameForStep(3), QStringLiteral("status-failed"));
}

TEST_F(DriverInstaller, ASecondInstallWaitsForOurRunningChildOrGivesUp)
{
    // The child has to outlive the whole exchange below, so it sleeps far longer than the test
    // needs.
    backend->setSystemAudioDeviceCommands(true, {{"/bin/sleep", {"30"}}});
    SoundflowerPackageInstaller installer;
    struct Feedback : SoundflowerPackageInstaller_Feedback {
        void installerStarted(SoundflowerPackageInstaller*) override { ++started; }
        // Adds 1 only when success is false, so the counter ignores installs that worked.
        void installerCompleted(SoundflowerPackageInstaller*, bool success) override { failed += !success; }
        int started = 0, failed = 0;
    } feedback;
    installer.setDelegate(&feedback);
    installer.install();
    EXPECT_EQ(feedback.started, 1);
    EXPECT_GT(installer.pid(), 0);
    // Try Again looks once more and finds the child still running, which brings up the second
    // alert. OK then gives up, and the delegate is told of one failure.
    alerts.responses = {{1, false}, {0, false}}; // "Try Again", then "OK"
    installer.install();
    EXPECT_EQ(alerts.count(), 2u);
    EXPECT_EQ(alerts.requests[0].messageText, QStringLiteral("Please complete existing installers first"));
    EXPECT_EQ(alerts.requests[0].buttons, (QStringList{"OK", "Try Again"}));
    EXPECT_EQ(feedback.failed, 1);
    installer.terminateInstaller(); // our own child only
    // Ending a process takes a moment, so the test waits for the child to be gone before it asks
    // whether an installer is running.
    EXPECT_TRUE(installer.driver().waitForFinished(5000));
    EXPECT_FALSE(installer.isInstallerRunning());
    // feedback is declared after the installer and so is destroyed before it. Clearing the
    // delegate keeps the installer from calling an object that no longer exists.
    installer.setDelegate(nullptr);
}
