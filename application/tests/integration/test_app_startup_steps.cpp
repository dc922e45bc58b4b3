// glimtra-hd's start as a user meets it: every start stores whether the grabber can correct
// colours (the recording sessions read it), a machine with no display to capture says so and
// ends when the alert is closed, and the computer-sound device that an update of it took away is
// offered for setting up again at the next start. Alerts and windows are read and answered
// through the accessibility bus.

#include "TestSupport.h"
#include "support/AtSpiClient.h"
#include "support/PulseTestSupport.h"

#include "SystemAudioDriver.h"
#include "UserDefaults.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

// Last: they bring Xlib, whose macros would clash with the headers above.
#include "support/ProgramFixture.h"
#include <X11/Xlib.h>

using testsupport::AtSpiNode;

namespace {

const QString kAutoReinstall = QStringLiteral("kSFPackageInstallerAutoReinstall");

class StartupSteps : public testsupport::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        if (!testsupport::AtSpiClient::available())
            GTEST_SKIP() << "needs the accessibility bus launcher";
        atspi = std::make_unique<testsupport::AtSpiClient>();
        ASSERT_TRUE(atspi->connected());
    }
    void addToEnvironment(QProcessEnvironment& env) override
    {
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    }
    QString settingsFile() const { return dir.filePath(QStringLiteral("config/com.velmarook.glimtra-hd.plist")); }
    // The settings as the program left them when it ended.
    std::unique_ptr<UserDefaults> storedSettings()
    {
        return std::make_unique<UserDefaults>(QStringLiteral("com.velmarook.glimtra-hd"), settingsFile());
    }
    void quit()
    {
        app.terminate();
        ASSERT_TRUE(app.waitForFinished(30000)) << "the program did not end when asked to";
    }
    // The program's object with this role and name, once it is there.
    std::optional<AtSpiNode> waitForObject(const QString& role, const QString& name)
    {
        std::optional<AtSpiNode> found;
        testsupport::waitUntil([&] {
            if (!root)
                root = atspi->application(app.processId());
            if (root)
                found = atspi->find(*root, [&](const AtSpiNode& n) { return atspi->roleName(n) == role && atspi->name(n) == name; });
            return found.has_value() || app.state() == QProcess::NotRunning;
        }, 30000);
        return found;
    }
    QString dump() { return root ? atspi->dump(*root) : QStringLiteral("(not on the accessibility bus)"); }

    std::unique_ptr<testsupport::AtSpiClient> atspi;
    std::optional<AtSpiNode> root;
};

// The modules of the session's sound server that hold the computer-sound device.
QStringList systemAudioModules()
{
    QStringList modules;
    for (const QString& line : pulsetest::pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}).out.split(u'\n'))
        if (line.contains(QStringLiteral("sink_name=") + kSystemAudioSinkName))
            modules.append(line.section(u'\t', 0, 0));
    return modules;
}

} // namespace

TEST_F(StartupSteps, EveryStartStoresWhetherTheGrabberCanCorrectColours)
{
    start({});
    ASSERT_FALSE(HasFatalFailure());
    quit();
    const QVariant stored = storedSettings()->objectForKey(QStringLiteral("vmr.can.do.colour.correction"));
    ASSERT_TRUE(stored.isValid()) << "the start never stored it";
    EXPECT_EQ(stored.typeId(), qMetaTypeId<bool>());
}

TEST_F(StartupSteps, WithNoDisplayToCaptureTheStartSaysSoAndEndsWhenTheAlertIsClosed)
{
    QProcessEnvironment env = testsupport::programEnvironment(dir);
    addToEnvironment(env);
    // OpenGL finds no driver: no display can be captured.
    env.insert(QStringLiteral("__EGL_VENDOR_LIBRARY_FILENAMES"), dir.filePath(QStringLiteral("no-such-driver.json")));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(GLIMTRA_HD), {});
    ASSERT_TRUE(app.waitForStarted());

    ASSERT_TRUE(waitForObject(QStringLiteral("label"), QStringLiteral("Unable to start"))) << dump().toStdString();
    const auto reason = atspi->find(*root, [&](const AtSpiNode& n) {
        return atspi->roleName(n) == QLatin1String("label")
               && atspi->name(n).contains(QLatin1String("The underlying error was: Unable to find an accelerated screen to capture from"));
    });
    EXPECT_TRUE(reason) << dump().toStdString();
    const auto close = waitForObject(QStringLiteral("push button"), QStringLiteral("Close"));
    ASSERT_TRUE(close) << dump().toStdString();
    ASSERT_TRUE(atspi->doAction(*close));
    ASSERT_TRUE(app.waitForFinished(30000)) << "the program did not end after the alert";
}

TEST_F(StartupSteps, TheComputerSoundDeviceAnUpdateTookAwayIsSetUpAgainAtTheNextStart)
{
    if (pulsetest::pactl({QStringLiteral("info")}).code != 0)
        GTEST_SKIP() << "needs a sound server (run under scripts/with-session)";
    pulsetest::ServerLock soundLock;
    auto unloadDevice = [] {
        for (const QString& module : systemAudioModules())
            pulsetest::pactl({QStringLiteral("unload-module"), module});
    };
    unloadDevice();
    const auto cleanUp = qScopeGuard(unloadDevice);
    // What the update's "Update" leaves: the old device gone, the setting that asks for it again.
    {
        auto settings = storedSettings();
        settings->setBool(kAutoReinstall, true);
        settings->synchronize();
    }
    start({});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(window(QStringLiteral("Install Soundflower"))) << "the start did not offer the device";
    const auto install = waitForObject(QStringLiteral("push button"), QStringLiteral("Install"));
    ASSERT_TRUE(install) << dump().toStdString();
    ASSERT_TRUE(atspi->doAction(*install));
    EXPECT_TRUE(testsupport::waitUntil([] { return !systemAudioModules().isEmpty(); }, 30000)) << "the device was not set up";
    quit();
    EXPECT_FALSE(storedSettings()->boolForKey(kAutoReinstall)) << "the next start would offer it again";
}
