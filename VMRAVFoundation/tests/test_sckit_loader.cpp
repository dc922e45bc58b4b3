// Loading the capture plug-in: the missing, broken and real plug-in, and the choice of path.
#include "UserDefaults.h"
#include "VMRAVFoundationLoader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QScopeGuard>

#include <gtest/gtest.h>

// The loader remembers its first attempt, so the outcome of that attempt decides every later call
// on the same object. The test runs one FrameworkLoad against an empty temporary folder, then
// makes the plug-in available and asks again.
TEST(SckitLoader, AMissingPlugInIsReportedOnceAndNotRetried)
{
    QTemporaryDir dir;
    VMRAVFoundationLoader::FrameworkLoad load(dir.path());
    VMRError error;
    EXPECT_FALSE(load.createVMRAVFoundationInstance(&error));
    EXPECT_EQ(error.domain, "kVMRAVFoundationDomain(Loader)");
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.localizedDescription(), "No bundle with path " + QDir(dir.path()).filePath("VMRAVFoundation.so"));
    // Attempted but not loaded is the state that blocks a second try.
    EXPECT_TRUE(load.attempted());
    EXPECT_FALSE(load.loaded());

    // Put the plug-in in place: the failed load stays failed, the error is left untouched.
    QFile::copy(QStringLiteral(GLIMTRA_PRIVATE_FRAMEWORKS_DIR "/VMRAVFoundation.so"), QDir(dir.path()).filePath("VMRAVFoundation.so"));
    // The values are arbitrary but not empty, so a later call that wrote to the error, or cleared
    // it, would break the comparison below.
    VMRError second{QStringLiteral("untouched"), 42, {}};
    EXPECT_FALSE(load.createVMRAVFoundationInstance(&second));
    EXPECT_EQ(second, (VMRError{QStringLiteral("untouched"), 42, {}}));
    // Calculators come from the same load as sessions, so the earlier failure blocks them too.
    EXPECT_FALSE(load.frameDifferenceCalculator(&second));
}

TEST(SckitLoader, AFileThatIsNoPlugInDoesNotLoad)
{
    QTemporaryDir dir;
    QFile f(QDir(dir.path()).filePath("VMRAVFoundation.so"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a shared object");
    // Closing flushes the buffered text to disk, so the loader meets a file with content rather
    // than an empty one.
    f.close();
    VMRAVFoundationLoader::FrameworkLoad load(dir.path());
    VMRError error;
    EXPECT_FALSE(load.createVMRAVFoundationInstance(&error));
    // A missing file gives code 3 as well, so only the message tells the two failures apart.
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.localizedDescription(), "Unable to load the VMRAVFramework from " + f.fileName()
                                                + ". The bundle instantiated, but it didn't load.");

    // A null folder path fails before any file is looked for. The error object still holds the
    // previous message, so the match below shows that it was overwritten.
    VMRAVFoundationLoader::FrameworkLoad none{QString()};
    EXPECT_FALSE(none.createVMRAVFoundationInstance(&error));
    EXPECT_EQ(error.localizedDescription(), "Can't get the privateFrameworksPath");
}

TEST(SckitLoader, TheBuiltPlugInGivesSessionsAndCalculators)
{
    VMRAVFoundationLoader::FrameworkLoad load(QStringLiteral(GLIMTRA_PRIVATE_FRAMEWORKS_DIR));
    VMRError error;
    auto session = load.createVMRAVFoundationInstance(&error);
    // A fatal check, because the lines below dereference the session; the loader's error text is
    // printed if it fails.
    ASSERT_TRUE(session) << qPrintable(error.description());
    EXPECT_TRUE(error.isNull());
    EXPECT_FALSE(session->running());
    auto another = load.createVMRAVFoundationInstance(&error);
    // The load is shared between calls but its products are not: each call must hand out a
    // distinct session.
    EXPECT_NE(session, another) << "a new session each time";
    auto calculator = load.frameDifferenceCalculator(&error);
    ASSERT_TRUE(calculator);
    // Only the start of the text is compared, which leaves the block size free to change.
    EXPECT_TRUE(calculator->description().startsWith("[simple: block size: "));
    // The process's own load, beside the executable, finds the same folder.
    EXPECT_EQ(QDir(VMRAVFoundationLoader::privateFrameworksPath()).canonicalPath(),
              QDir(QStringLiteral(GLIMTRA_PRIVATE_FRAMEWORKS_DIR)).canonicalPath());
}

TEST(SckitLoader, TheSessionIsChosenOnWaylandOrWhenTheUserAsksForIt)
{
    // Copies are taken before the first change, and the guard puts them back on every way out of
    // the test, so later tests in this process don't inherit the last row's environment.
    const QByteArray sessionType = qgetenv("XDG_SESSION_TYPE"), waylandDisplay = qgetenv("WAYLAND_DISPLAY");
    auto restore = qScopeGuard([&] {
        qputenv("XDG_SESSION_TYPE", sessionType);
        qputenv("WAYLAND_DISPLAY", waylandDisplay);
        UserDefaults::standard().removeObjectForKey(VMRAVFoundationLoader::kUseScreenCaptureSession);
    });
    // One row holds the two environment values, the user's preference and the choice expected from
    // them.
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        bool userAsks;
        bool chosen;
    };
    const Case cases[] = {
        {"x11", "", false, false}, // registered NO: the damage-driven grabber stays
        {"x11", "", true, true},
        {"wayland", "", false, true}, // the only way to the screen there
        {"", "wayland-0", false, true},
    };
    UserDefaults& d = UserDefaults::standard();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sessionType) + "/" + c.waylandDisplay + (c.userAsks ? " asked" : ""));
        qputenv("XDG_SESSION_TYPE", c.sessionType);
        qputenv("WAYLAND_DISPLAY", c.waylandDisplay);
        // Clearing the key in each round keeps the second row's true from leaking into the Wayland
        // rows, which must be chosen without it.
        d.removeObjectForKey(VMRAVFoundationLoader::kUseScreenCaptureSession);
        if (c.userAsks)
            d.setBool(VMRAVFoundationLoader::kUseScreenCaptureSession, true);
        EXPECT_EQ(VMRAVFoundationLoader::availableOnThisOS(), c.chosen);
        EXPECT_EQ(VMRAVFoundationLoader::availableOnThisOS(Version(10, 7)), c.chosen);
        EXPECT_FALSE(VMRAVFoundationLoader::availableOnThisOS(Version(10, 6))) << "never before 10.7";
        // The notice depends on the environment alone. The second row (x11, asked) is chosen yet
        // has no notice, while the fourth has one through its display name, although its session
        // type is empty.
        EXPECT_EQ(VMRAVFoundationLoader::inputNoticeOnThisSession().isEmpty(), std::string(c.sessionType) != "wayland" && !*c.waylandDisplay);
    }
}
