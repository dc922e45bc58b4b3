#include "Logging.h"
#include "LogPackage.h"
#include "NotificationCenter.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {

// Collects what the process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { restore(); }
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
    std::mutex lock;
    QStringList lines;
};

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
        SystemLogOutput::setDefaultSink([](int, const QByteArray& line) {
            std::lock_guard g(systemLog().lock);
            systemLog().lines << QString::fromUtf8(line);
        });
        Logging::setupLoggersFromScratch();
    }
    void TearDown() override
    {
        LogPackage::shared().flush();
        std::lock_guard g(systemLog().lock);
        systemLog().lines.clear();
    }
    QStringList systemLines()
    {
        LogPackage::shared().flush();
        std::lock_guard g(systemLog().lock);
        return systemLog().lines;
    }
};

TEST_F(LoggingTest, LevelTables)
{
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
    for (int outside : {2, 8, 16, -1})
        EXPECT_EQ(Logging::preferencesLevelForLogLevel(outside), 0);
    EXPECT_EQ(Logging::descriptionForLoggingLevel(2), "Unknown");
    EXPECT_EQ(Logging::descriptionForPreferencesLoggingLevel(5), "Unknown");
    EXPECT_EQ(Logging::integerToBinary(5), "00000000000000000000000000000101");
    EXPECT_EQ(Logging::integerToBinary(-1), QString(32, '1'));
    EXPECT_EQ(Logging::appLogLevelDefaultsMapping().size(), 13);
}

TEST_F(LoggingTest, AreaBitsAreRemovedOnlyWhenAllAreSet)
{
    additionalApplicationLogLevel = 0;
    Logging::enableApplicationContext(1);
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
    EXPECT_FALSE(Logging::loggingEnabled());
    StderrCapture capture;
    VMR_LOG_ERROR(Shared, "should not appear %d", 1);
    VMR_LOG_WARN(Shared, "should not appear %d", 2);
    EXPECT_FALSE(capture.text().contains("should not appear"));
    EXPECT_TRUE(systemLines().isEmpty());
}

TEST_F(LoggingTest, LineLayoutOnStandardErrorAndSystemLog)
{
    UserDefaults::standard().setBool(kVMRLoggingEnabled, true);
    ASSERT_TRUE(Logging::loggingEnabled());
    Logging::setSharedLoggingLevel(15);
    {
        StderrCapture capture;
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
    EXPECT_TRUE(sys.contains("[Main] disk /dev/sda1 is full (100%)")) << sys.join('\n').toStdString();

    Logging::setEnableClassAndMethodLogging(true);
    {
        StderrCapture capture;
        VMR_LOG_ERROR(Shared, "with method");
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
        EXPECT_FALSE(err.contains("audio area\n"));
        EXPECT_TRUE(err.contains("audio area on"));
    }
}

TEST_F(LoggingTest, LevelSettersWriteDefaultsOnlyOnChange)
{
    UserDefaults& d = UserDefaults::standard();
    Logging::setApplicationLoggingLevel(15);
    EXPECT_EQ(d.integerForKey(kVMRApplicationLoggingLevel), 4);
    EXPECT_EQ(d.stringForKey("applicationLoggingLevelText"), "Verbose");
    int writes = 0;
    const auto id = d.addObserver(kVMRApplicationLoggingLevel, [&](const Observable::Change&) { ++writes; });
    Logging::setApplicationLoggingLevel(15); // equal to the current level: nothing written
    EXPECT_EQ(writes, 0);
    Logging::setApplicationLoggingLevel(1);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(d.integerForKey(kVMRApplicationLoggingLevel), 1);
    EXPECT_EQ(d.stringForKey("applicationLoggingLevelText"), "Errors");
    d.removeObserver(id);
}

TEST_F(LoggingTest, ReceivedSettingsAreAppliedWithoutBroadcast)
{
    UserDefaults& d = UserDefaults::standard();
    testsupport::spin(400); // let the start-up broadcast go
    Notification n;
    n.name = kLoggingOptionsChanged;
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
    EXPECT_TRUE(Logging::defaultLogger()->propagationPending());
}

} // namespace
