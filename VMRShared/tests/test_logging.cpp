/*
 * Exercises logging from end to end: level tables, stored settings, the lines that reach standard
 * error and the system log, and the order of queued lines. Settings, levels and outputs are shared
 * by the whole process, so the fixture rebuilds the outputs before each of its tests, and tests
 * that change outputs restore them. Some lines are written by a separate logging thread, so a test
 * has to flush the package before it looks at the result. The last test starts a second process,
 * because set-up by the first line can only be seen in a fresh one.
 */
#include "Logging.h"
#include "LogPackage.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Collects what the process writes to standard error while it lives.
class StderrCapture {
public:
    // Replaces descriptor 2 itself, so anything the process writes there is caught, whichever
    // stream or thread it comes from. Flushing first sends earlier output to the real target, and
    // dup() keeps a way back to it.
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture as well as reading it: standard error is back in place afterwards, and
    // later lines are not caught. The flush has to come first, or queued lines would be written
    // after the descriptor was put back.
    QString text()
    {
        LogPackage::shared().flush();
        restore();
        std::rewind(file_);
        QByteArray all;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            all.append(buf, qsizetype(n));
        return QString::fromUtf8(all);
    }

private:
    // Can be called twice, by text() and again by the destructor; after the first time saved_ is
    // -1 and nothing happens.
    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// What the system-log output receives, without the system's log daemon.
struct SystemLogLines {
    // The sink may run on the logging thread while a test reads the list on its own.
    std::mutex lock;
    QStringList lines;
};

// Lives as long as the process, so the sink set by the fixture can use it without capturing
// anything and stays valid between tests.
SystemLogLines& systemLog()
{
    static SystemLogLines s;
    return s;
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Logging::initialize();
        // Set before the outputs are rebuilt two steps below, so the rebuilt ones can find it.
        SystemLogOutput::setDefaultSink([](int, const QByteArray& line) {
            std::lock_guard g(systemLog().lock);
            systemLog().lines << QString::fromUtf8(line);
        });
        Logging::setupLoggersFromScratch();
    }
    void TearDown() override
    {
        // Without the flush, lines still queued could land after the clear and show up in the next
        // test.
        LogPackage::shared().flush();
        std::lock_guard g(systemLog().lock);
        systemLog().lines.clear();
    }
    QStringList systemLines()
    {
        // Flush before taking the lock. The sink needs the same lock to store a line, so flushing
        // while holding it would never finish.
        LogPackage::shared().flush();
        std::lock_guard g(systemLog().lock);
        return systemLog().lines;
    }
};

TEST_F(LoggingTest, LevelTables)
{
    // Each level holds the bits of the levels below it: level p is 2^p - 1, so Info, level 3, is
    // 7.
    const int bits[] = {0, 1, 3, 7, 15};
    const char* words[] = {"None", "Errors", "Warnings", "Info", "Verbose"};
    for (int p = 0; p < 5; ++p) {
        EXPECT_EQ(Logging::logLevelForPreferencesLevel(p), bits[p]);
        EXPECT_EQ(Logging::preferencesLevelForLogLevel(bits[p]), p);
        EXPECT_EQ(Logging::descriptionForLoggingLevel(bits[p]), words[p]);
        EXPECT_EQ(Logging::descriptionForPreferencesLoggingLevel(p), words[p]);
    }
    for (int outside : {5, -1})
        EXPECT_EQ(Logging::logLevelForPreferencesLevel(outside), 0);
    // A mask that is not one of the five is treated as None: 2, for instance, has the warning bit
    // without the error bit.
    for (int outside : {2, 8, 16, -1})
        EXPECT_EQ(Logging::preferencesLevelForLogLevel(outside), 0);
    EXPECT_EQ(Logging::descriptionForLoggingLevel(2), "Unknown");
    EXPECT_EQ(Logging::descriptionForPreferencesLoggingLevel(5), "Unknown");
    EXPECT_EQ(Logging::integerToBinary(5), "00000000000000000000000000000101");
    // The text is always 32 digits long; in two's complement -1 has all of them set.
    EXPECT_EQ(Logging::integerToBinary(-1), QString(32, '1'));
    EXPECT_EQ(Logging::appLogLevelDefaultsMapping().size(), 13);
}

TEST_F(LoggingTest, AreaBitsAreRemovedOnlyWhenAllAreSet)
{
    additionalApplicationLogLevel = 0;
    Logging::enableApplicationContext(1);
    // Bits 1 and 2 are asked to go but only bit 1 is set, so the call changes nothing. Clearing
    // whatever matches would have left 0.
    Logging::disableApplicationContext(3);
    EXPECT_EQ(additionalApplicationLogLevel, 1);
    Logging::disableApplicationContext(1);
    EXPECT_EQ(additionalApplicationLogLevel, 0);
    Logging::enableApplicationContext(kLoggingAudio | kLoggingDebug);
    Logging::disableApplicationContext(kLoggingDebug);
    EXPECT_EQ(additionalApplicationLogLevel, kLoggingAudio);
}

TEST_F(LoggingTest, NoStoredSwitchMeansNoLines)
{
    // Nothing stored "vmrLoggingEnabled" in this fresh test home, so set-up switched logging off.
    EXPECT_FALSE(UserDefaults::standard().objectForKey(kVMRLoggingEnabled).isValid());
    // Holds only while no earlier test in the same test home has stored the switch.
    EXPECT_FALSE(Logging::loggingEnabled());
    StderrCapture capture;
    VMR_LOG_ERROR(Shared, "should not appear %d", 1);
    VMR_LOG_WARN(Shared, "should not appear %d", 2);
    EXPECT_FALSE(capture.text().contains("should not appear"));
    EXPECT_TRUE(systemLines().isEmpty());
}

TEST_F(LoggingTest, LineLayoutOnStandardErrorAndSystemLog)
{
    // Storing the value is enough to switch logging on; the assertion right after it shows that no
    // further call is needed.
    UserDefaults::standard().setBool(kVMRLoggingEnabled, true);
    ASSERT_TRUE(Logging::loggingEnabled());
    Logging::setSharedLoggingLevel(15);
    {
        StderrCapture capture;
        // Covers a Qt string through %@, a number and an escaped percent sign. Error lines are
        // written on the calling thread, which is why the pattern below expects [Main].
        VMR_LOG_ERROR(Shared, "disk %@ is full (%d%%)", QStringLiteral("/dev/sda1"), 100);
        VMR_LOG_VERBOSE(Shared, "queued %d", 7);
        const QString err = capture.text();
        const QRegularExpression errorLine(
            QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Main\] disk /dev/sda1 is full \(100%\)$)"),
            QRegularExpression::MultilineOption);
        EXPECT_TRUE(errorLine.match(err).hasMatch()) << err.toStdString();
        // Queued lines are formatted on the logging thread.
        const QRegularExpression queuedLine(
            QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Thread \d+\] queued 7$)"),
            QRegularExpression::MultilineOption);
        EXPECT_TRUE(queuedLine.match(err).hasMatch()) << err.toStdString();
    }
    const QStringList sys = systemLines();
    // The system log gets the same text without the date, as the comparison is with the complete
    // line.
    EXPECT_TRUE(sys.contains("[Main] disk /dev/sda1 is full (100%)")) << sys.join('\n').toStdString();

    Logging::setEnableClassAndMethodLogging(true);
    {
        StderrCapture capture;
        VMR_LOG_ERROR(Shared, "with method");
        // The class part comes from the name of this source file, and TestBody is the function
        // that the GoogleTest macro generates around the test.
        EXPECT_TRUE(capture.text().contains("[Main] [test_logging TestBody] with method"));
    }
    EXPECT_TRUE(systemLines().contains("[Main] [test_logging TestBody] with method"));
    Logging::setEnableClassAndMethodLogging(false);

    // A module whose level lacks the flag writes nothing; area lines also need the area bit.
    Logging::setLegacyLoggingLevel(1);
    additionalApplicationLogLevel = 0;
    {
        StderrCapture capture;
        VMR_LOG_WARN(Legacy, "legacy warning");
        VMR_LOG_AREA_ERROR(Shared, kLoggingAudio, "audio area");
        Logging::enableApplicationContext(kLoggingAudio);
        VMR_LOG_AREA_ERROR(Shared, kLoggingAudio, "audio area on");
        const QString err = capture.text();
        EXPECT_FALSE(err.contains("legacy warning"));
        // The line break in the search text matters: without it the later "audio area on" would
        // match too.
        EXPECT_FALSE(err.contains("audio area\n"));
        EXPECT_TRUE(err.contains("audio area on"));
    }
}

TEST_F(LoggingTest, LevelSettersWriteDefaultsOnlyOnChange)
{
    UserDefaults& d = UserDefaults::standard();
    Logging::setApplicationLoggingLevel(15);
    // The defaults store the preferences level, 4, and not the mask 15; a readable word is stored
    // next to it.
    EXPECT_EQ(d.integerForKey(kVMRApplicationLoggingLevel), 4);
    EXPECT_EQ(d.stringForKey("applicationLoggingLevelText"), "Verbose");
    int writes = 0;
    // Added after the first change, so only the calls below are counted.
    const auto id = d.addObserver(kVMRApplicationLoggingLevel, [&](const Observable::Change&) { ++writes; });
    Logging::setApplicationLoggingLevel(15); // equal to the current level: nothing written
    EXPECT_EQ(writes, 0);
    Logging::setApplicationLoggingLevel(1);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(d.integerForKey(kVMRApplicationLoggingLevel), 1);
    EXPECT_EQ(d.stringForKey("applicationLoggingLevelText"), "Errors");
    // The callback refers to a local variable, so it must be gone before the test returns.
    d.removeObserver(id);
}

TEST_F(LoggingTest, ReceivedSettingsAreAppliedWithoutBroadcast)
{
    UserDefaults& d = UserDefaults::standard();
    // A broadcast still pending from the set-up would make the later check of propagationPending()
    // fail.
    testsupport::spin(400); // let the start-up broadcast go
    Notification n;
    n.name = kLoggingOptionsChanged;
    // Levels travel as preferences levels, so 4 becomes the mask 15 on arrival. An area bit
    // travels under its own name with a boolean. The application level is left out on purpose.
    n.userInfo = {{kVMRSharedLoggingLevel, 4}, {kVMRLegacyLoggingLevel, 1}, {"kLoggingDebug", true},
                  {kVMRLoggingEnabled, QStringLiteral("YES")}};
    const bool enabledBefore = Logging::loggingEnabled();
    Logging::defaultLogger()->updateLoggingPreferencesBecauseOfNotification(n);
    EXPECT_EQ(sharedLogLevel, 15);
    EXPECT_EQ(legacyLogLevel, 1);
    EXPECT_EQ(applicationLogLevel, 0); // a missing key gives level 0
    EXPECT_TRUE(additionalApplicationLogLevel & kLoggingDebug);
    EXPECT_EQ(d.integerForKey(kVMRSharedLoggingLevel), 4);
    EXPECT_EQ(Logging::loggingEnabled(), enabledBefore); // a text switch is ignored
    // Applying received settings also writes them to the defaults, and that write must not count
    // as a local change; otherwise each receiver would send the same settings out again.
    EXPECT_FALSE(Logging::defaultLogger()->propagationPending());

    // A number switch is applied.
    n.userInfo[kVMRLoggingEnabled] = !enabledBefore;
    Logging::defaultLogger()->updateLoggingPreferencesBecauseOfNotification(n);
    EXPECT_EQ(Logging::loggingEnabled(), !enabledBefore);

    // Area bits that only came from a received notification go with a rebuild of the outputs.
    Logging::setEnableClassAndMethodLogging(false);
    EXPECT_FALSE(additionalApplicationLogLevel & kLoggingDebug);

    // A local change schedules a broadcast.
    d.setInteger(kVMRLegacyLoggingLevel, 3);
    // Here the default is written directly, without any setter of Logging, and the change is still
    // noticed and scheduled for sending.
    EXPECT_TRUE(Logging::defaultLogger()->propagationPending());
}

// An error line waits for the lines queued before it, not for those that other threads keep
// queueing: a thread that logs steadily cannot hold a capture thread that logs an error.
TEST(LogPackageOrder, AnErrorLineWaitsOnlyForTheLinesQueuedBeforeIt)
{
    // Makes every write slow so that a backlog builds up behind the logging thread. The lines are
    // kept in the order of writing, which the checks at the end rely on.
    struct Recorder : LogOutput {
        void write(const QString& line, int) override
        {
            // Sleeps before taking the lock, so a test that reads the lines is not held up by it.
            if (slow.load())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::lock_guard g(lock);
            lines << line;
        }
        std::atomic<bool> slow{true};
        std::mutex lock;
        QStringList lines;
    };
    auto recorder = std::make_shared<Recorder>();
    LogPackage& package = LogPackage::shared();
    package.flush();
    package.replaceOutputs({recorder});

    // Raised only after log() has returned, so it never counts a line that is not yet in the
    // queue.
    std::atomic<int> queued{0};
    std::atomic<bool> errorReturned{false};
    std::thread flood([&] {
        // Goes on until the error line is through. The upper limit ends the test even if the error
        // waits for everything: 200000 lines of 100 microseconds are about 20 seconds.
        for (int i = 0; i < 200000 && !errorReturned.load(); ++i) {
            package.log(false, LogMessage{QStringLiteral("flood %1").arg(i), {}, {}, 0, 7, LOG_FLAG_VERBOSE, 1});
            queued = i + 1;
        }
    });
    // Makes sure that there is a backlog before the error is logged.
    while (queued.load() < 50)
        std::this_thread::yield();
    // These lines were surely queued before the error. More may slip in ahead of it, so the number
    // is a lower bound.
    const int queuedBefore = queued.load();
    package.log(true, LogMessage{QStringLiteral("error"), {}, {}, 0, 7, LOG_FLAG_ERROR, 1});
    errorReturned = true;
    int writtenWhenReturned = 0;
    {
        std::lock_guard g(recorder->lock);
        // The error line itself is taken off, leaving the flood lines written by then.
        writtenWhenReturned = int(recorder->lines.size()) - 1;
    }
    const int queuedWhenReturned = queued.load();
    // Lets the rest of the backlog drain quickly.
    recorder->slow = false;
    flood.join();
    package.flush();
    package.replaceOutputs({});
    Logging::setupLoggersFromScratch();

    // Had the error waited for an empty queue, as many lines would have been written as were
    // queued. A smaller number shows that later ones were left behind.
    EXPECT_LT(writtenWhenReturned, queuedWhenReturned) << "the error line waited for lines queued after it";
    const qsizetype error = recorder->lines.indexOf(QStringLiteral("error"));
    // The position in the list equals the number of lines written ahead of it, so at least the
    // backlog seen beforehand must come first.
    ASSERT_GE(error, queuedBefore);
    for (int i = 0; i < queuedBefore; ++i)
        ASSERT_LT(recorder->lines.indexOf(QStringLiteral("flood %1").arg(i)), error) << i;
    EXPECT_EQ(recorder->lines.size(), queued.load() + 1) << "every line is written";
}

// A process that makes no application object is set up by its first line: its lines follow the
// stored switch and levels, not the initial ones.
TEST(LoggingWithoutApplication, TheFirstLineSetsTheProcessUp)
{
    struct Case {
        const char* name;
        QByteArray plist; // empty: nothing stored
        QStringList present, absent;
        bool silent = false; // nothing at all on the terminal
    };
    // Switches logging on and sets one level. Legacy level 1 lets errors through but no warnings,
    // so the legacy warning must be absent while the shared lines appear.
    const QByteArray enabled = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>vmrLoggingEnabled</key><true/><key>legacyLoggingLevel</key><integer>1</integer>"
                               "</dict></plist>\n";
    const Case cases[] = {
        {"nothing stored: logging is off", {}, {}, {"Logging now", "peer error", "peer warning", "peer legacy"}, true},
        {"on, legacy errors only", enabled, {"Logging now: Enabled", "peer error 1", "peer warning 2"}, {"peer legacy warning"}},
    };
    // A new process for each case, because a process is set up once, by its first line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir config;
        if (!c.plist.isEmpty()) {
            QFile f(config.filePath(QStringLiteral("com.velmarook.glimtra.plist")));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.plist);
        }
        QProcess peer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the settings store of the child at a temporary directory, so it sees the file
        // written above or nothing at all, and the settings of the user running the test play no
        // part.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        peer.setProcessEnvironment(env);
        peer.start(testsupport::binDir() + QStringLiteral("/logging_peer"), {QStringLiteral("--no-application")});
        ASSERT_TRUE(peer.waitForFinished(20000));
        EXPECT_EQ(peer.exitCode(), 0);
        // The same answer is expected in both cases: set-up takes place even when the stored state
        // leaves logging off.
        EXPECT_EQ(peer.readAllStandardOutput(), "set up yes\n");
        const QString err = QString::fromUtf8(peer.readAllStandardError());
        for (const QString& p : c.present)
            EXPECT_TRUE(err.contains(p)) << p.toStdString() << " in:\n" << err.toStdString();
        for (const QString& a : c.absent)
            EXPECT_FALSE(err.contains(a)) << a.toStdString() << " in:\n" << err.toStdString();
        // The search for absent texts finds only the lines it knows of; this demands that standard
        // error stay empty altogether.
        if (c.silent)
            EXPECT_EQ(err, QString());
    }
}

} // namespace
