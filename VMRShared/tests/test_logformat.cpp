/*
 * Checks how log lines are laid out and how typed values are read from a dictionary. The formatter
 * tests call ThreadLogger directly, on the main thread and on short-lived ones, because the thread
 * tag depends on the caller. One test goes through the shared LogPackage with a formatter that
 * blocks, to show that a line's time is taken when it is logged. That test swaps the outputs of
 * the whole process and has to put them back.
 */
#include "Logging.h"
#include "NSDictionary+VMRAdditions.h"
#include "ThreadLogger.h"
#include "TestSupport.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Leaves the time out; a test that depends on it sets the field afterwards.
LogMessage message(const QString& text)
{
    return LogMessage{text, QStringLiteral("Logging"), QStringLiteral("removeObservers"), 12, 15, 8, 1};
}

// Each call uses a fresh thread, and join() makes the result complete before it is read.
QString formatOnNewThread(ThreadLogger& f, const LogMessage& m)
{
    QString line;
    std::thread([&] { line = f.formatLogMessage(m); }).join();
    return line;
}

TEST(ThreadLoggerTest, LineLayouts)
{
    ThreadLogger plain;
    EXPECT_EQ(plain.formatLogMessage(message("hello")), "[Main] hello");

    ThreadLogger method;
    method.setIncludeClassAndMethod(true);
    EXPECT_EQ(method.formatLogMessage(message("Removing logging change observers")),
              "[Main] [Logging removeObservers] Removing logging change observers");

    ThreadLogger dated;
    dated.setIncludeDate(true);
    dated.setIncludeClassAndMethod(true);
    // The pattern is anchored at both ends, so stray text around the line fails as well.
    const QRegularExpression full(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Main\] \[Logging removeObservers\] x$)"));
    EXPECT_TRUE(full.match(dated.formatLogMessage(message("x"))).hasMatch()) << dated.formatLogMessage(message("x")).toStdString();
}

TEST(ThreadLoggerTest, SecondaryThreadsAreNumberedInOrderAndKeepTheirNames)
{
    ThreadLogger f;
    const QRegularExpression name(QStringLiteral(R"(^\[Thread (\d+)\] m$)"));
    std::vector<int> numbers;
    for (int i = 0; i < 3; ++i) {
        auto m = name.match(formatOnNewThread(f, message("m")));
        ASSERT_TRUE(m.hasMatch());
        numbers.push_back(m.captured(1).toInt());
    }
    // Each new thread gets the next number (kernel thread ids may be reused, which keeps a name).
    EXPECT_LE(numbers[0], numbers[1]);
    // Equal numbers are allowed here for the case of a reused thread id; a falling number is not.
    EXPECT_LE(numbers[1], numbers[2]);

    // One thread keeps its name across lines and formatters.
    QString first, second;
    std::thread([&] {
        first = f.formatLogMessage(message("m"));
        ThreadLogger other;
        // A second formatter on the same thread must find the same name, so names belong to the
        // thread and not to the formatter.
        second = other.formatLogMessage(message("m"));
    }).join();
    EXPECT_EQ(first, second);
    EXPECT_NE(first, "[Main] m");
}

// A queued line shows the time it was logged at, in local time, not when the logging thread came
// to it; the formatter needs none of Qt's locale data, which is gone while the last lines of an
// exiting process are written.
TEST(ThreadLoggerTest, ADatedLineShowsWhenItWasLogged)
{
    ThreadLogger dated;
    dated.setIncludeDate(true);
    tm local {};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    // A negative value lets mktime work out whether daylight saving applies.
    local.tm_isdst = -1;
    LogMessage m = message("x");
    // The time is in microseconds. The 89999 extra ones are 89.999 ms and print as .089: cut, not
    // rounded, and padded to three digits.
    m.time = qint64(mktime(&local)) * 1000000 + 89999;
    EXPECT_EQ(dated.formatLogMessage(m), "2026-03-04 05:06:07.089 [Main] x");

    // The logging package stamps each line as it is logged, while its thread is still busy.
    struct Stamps : LogFormatter {
        QString formatLogMessage(const LogMessage& line) override
        {
            std::unique_lock g(lock);
            times.push_back(line.time);
            changed.notify_all();
            // Holds the logging thread inside its first line. The wait gives up the lock, so the
            // test can look at the recorded times meanwhile. Once go is set, later lines pass
            // straight through.
            changed.wait(g, [&] { return go; });
            return line.text;
        }
        std::mutex lock;
        std::condition_variable changed;
        std::vector<qint64> times;
        bool go = false;
    };
    struct Sink : LogOutput {
        void write(const QString&, int) override {}
    };
    auto stamps = std::make_shared<Stamps>();
    auto sink = std::make_shared<Sink>();
    sink->setFormatter(stamps);
    LogPackage& package = LogPackage::shared();
    package.flush();
    package.replaceOutputs({sink});
    package.log(false, message("first"));
    {
        std::unique_lock g(stamps->lock);
        // Only when the first line has arrived is the logging thread surely stuck, so that the
        // second line has to wait in the queue.
        stamps->changed.wait(g, [&] { return stamps->times.size() == 1; }); // the thread is held here
    }
    const qint64 before = logTimeNow();
    package.log(false, message("second"));
    // Both readings are taken before the thread is let go. A stamp made at formatting time would
    // therefore be later than this one.
    const qint64 after = logTimeNow();
    {
        std::lock_guard g(stamps->lock);
        // Set under the lock, so the waiting thread cannot miss the change between its check and
        // its sleep.
        stamps->go = true;
    }
    stamps->changed.notify_all();
    package.flush();
    package.replaceOutputs({});
    // Gives the process its regular outputs back for the tests that follow.
    Logging::setupLoggersFromScratch();
    ASSERT_EQ(stamps->times.size(), 2u);
    EXPECT_GE(stamps->times[1], before);
    EXPECT_LE(stamps->times[1], after);
}

TEST(DictionaryAccessors, IntegerAndBoolValues)
{
    using namespace NSDictionaryVMRAdditions;
    // Mixes real numbers, texts and types that have no number value, since stored settings can
    // arrive in any of these forms.
    const QVariantMap d{
        {"int", 3}, {"neg", -7}, {"big", qint64(0x100000005LL)}, {"double", 2.9}, {"bool", true},
        {"str", QStringLiteral("12abc")}, {"strneg", QStringLiteral("  -4")}, {"yes", QStringLiteral("YES")},
        {"no", QStringLiteral("NO")}, {"true", QStringLiteral("true")}, {"zero", QStringLiteral("0")},
        {"list", QVariantList{1}}, {"data", QByteArray("1")},
    };
    struct Case {
        const char* key;
        int integer;
        bool boolean;
    };
    // The two readings follow different rules. 0x100000005 keeps its low 32 bits, 5; 2.9 is cut to
    // 2; "12abc" gives its leading 12. "YES" and "true" are 0 as integers and yet true. A list,
    // raw bytes or a missing key give 0 and false.
    const Case cases[] = {
        {"int", 3, true},     {"neg", -7, true},     {"big", 5, true},    {"double", 2, true},
        {"bool", 1, true},    {"str", 12, true},     {"strneg", -4, true}, {"yes", 0, true},
        {"no", 0, false},     {"true", 0, true},     {"zero", 0, false},  {"list", 0, false},
        {"data", 0, false},   {"missing", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(integerValueForKey(d, c.key), c.integer) << c.key;
        EXPECT_EQ(boolValueForKey(d, c.key), c.boolean) << c.key;
    }
}

} // namespace
