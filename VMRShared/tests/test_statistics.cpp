/*
 * Exercises a store that gathers named values in a current row, closes that row with a time, and
 * writes the closed rows as CSV. The header puts time first and then the names in sorted order,
 * and a row's time is written as its distance in seconds from the first row. A successful save
 * takes the rows out but keeps the column names, while a failed one leaves the rows for a later
 * try. The tests compare exact bytes, read the file back through Python, and save while other
 * threads close rows.
 */
#include "Statistics.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace {

// The test framework builds a new fixture for each test, so every test starts with an empty store
// and a temporary folder of its own.
class StatisticsTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    // A file that cannot be opened reads as empty, so expected contents must be non-empty for a
    // comparison to prove that the file exists.
    static QByteArray contents(const QString& file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The rows as Python's csv module reads the file.
    static QList<QStringList> readWithPython(const QString& file)
    {
        // The empty newline argument keeps a CR LF inside a quoted field as it was written, and
        // strict turns malformed quoting into an error. JSON carries the fields back because it
        // escapes line breaks and non-ASCII text, which then pass through the pipe unchanged.
        QProcess python;
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import csv, json, sys\n"
                                     "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                     "    print(json.dumps(list(csv.reader(f, strict=True))))\n"),
                      file});
        // These are EXPECT checks because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(python.waitForFinished(30000));
        EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        QList<QStringList> rows;
        for (const QJsonValue& row : QJsonDocument::fromJson(python.readAllStandardOutput()).array()) {
            QStringList fields;
            for (const QJsonValue& field : row.toArray())
                fields.append(field.toString());
            rows.append(fields);
        }
        return rows;
    }

    // A fixed start makes the distances between rows exact, whatever the clock says during the
    // run.
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    QTemporaryDir dir;
    Statistics stats;
};

} // namespace

TEST_F(StatisticsTest, ReadingAnUnsetNameAddsItWithZero)
{
    // The read is not free of side effects: it puts the name in the current row, which is why the
    // closed row below has a "dropped" column.
    EXPECT_EQ(stats.valueFor(QStringLiteral("dropped")), 0.0);
    stats.addToStatistic(QStringLiteral("frames"), 2);
    stats.addToStatistic(QStringLiteral("frames"), 3);
    EXPECT_EQ(stats.snapshot().value(QStringLiteral("frames")).toDouble(), 5.0);
    stats.persistAt(t0);

    ASSERT_EQ(stats.numberOfRows(), 1);
    const QVariantMap row = stats.rowAtIndex(0);
    EXPECT_EQ(row.value(QStringLiteral("dropped")).toDouble(), 0.0);
    EXPECT_TRUE(row.contains(QStringLiteral("dropped")));
    EXPECT_EQ(row.value(QStringLiteral("frames")).toDouble(), 5.0);
    EXPECT_EQ(row.value(kStatsTimeColumn).toDateTime(), t0);
    EXPECT_TRUE(stats.rowAtIndex(1).isEmpty());
    EXPECT_TRUE(stats.rowAtIndex(-1).isEmpty());
    EXPECT_TRUE(stats.snapshot().isEmpty()) << "closing a row empties the current one";
    EXPECT_EQ(stats.columnNames(), (QStringList{QStringLiteral("dropped"), QStringLiteral("frames")}));
    EXPECT_EQ(stats.columnNamesIncludingTime().first(), QStringLiteral("time"));

    // Storing an invalid QVariant takes the name out of the current row again. Names used only in
    // the row closed above are not listed either.
    stats.setStatisticObject(QStringLiteral("x"), 1);
    stats.setStatisticObject(QStringLiteral("x"), QVariant());
    EXPECT_TRUE(stats.allStatisticKeys().isEmpty());
}

TEST_F(StatisticsTest, RowsOlderThanTheMaximumAgeExpire)
{
    stats.setMaximumDurationInSeconds(10);
    // One row is closed per second. A strict ten-second limit at the end would keep seconds 20 to
    // 30, which is 11 rows; the bounds below allow one row either way, so expiry need not cut at
    // an exact moment.
    for (int i = 0; i <= 30; ++i) {
        stats.setStatistic(QStringLiteral("i"), i);
        stats.persistAt(t0.addSecs(i));
    }
    EXPECT_GE(stats.numberOfRows(), 10);
    EXPECT_LE(stats.numberOfRows(), 12);
    EXPECT_GE(stats.rowAtIndex(0).value(QStringLiteral("i")).toInt(), 18);
    EXPECT_EQ(stats.rowAtIndex(stats.numberOfRows() - 1).value(QStringLiteral("i")).toInt(), 30);

    Statistics unlimited;
    for (int i = 0; i <= 30; ++i)
        unlimited.persistAt(t0.addSecs(i));
    EXPECT_EQ(unlimited.numberOfRows(), 31);
    // Without a maximum age no expiry check takes place, so its time is never set.
    EXPECT_FALSE(unlimited.lastExpiryCheck().isValid());
}

TEST_F(StatisticsTest, MaximumValueSkipsTimeTextAndNegatives)
{
    stats.setStatistic(QStringLiteral("fps"), 24);
    stats.setStatistic(QStringLiteral("lag"), -3);
    // Text is skipped even when it looks like a number, so this 99 must not become the maximum.
    stats.setStatisticObject(QStringLiteral("note"), QStringLiteral("99"));
    stats.persistAt(t0);
    stats.setStatistic(QStringLiteral("fps"), 30.5);
    stats.setStatistic(QStringLiteral("lag"), -1);
    stats.persistAt(t0.addSecs(1));
    // The largest value sits in the middle row, so looking at just the first or last row would
    // fail.
    stats.setStatistic(QStringLiteral("fps"), 29);
    stats.persistAt(t0.addSecs(2));

    EXPECT_EQ(stats.maximumValueFor(QStringLiteral("fps")), 30.5);
    // The result does not go below 0: with -3 and -1 stored it is 0, the same answer as for an
    // unknown name.
    EXPECT_EQ(stats.maximumValueFor(QStringLiteral("lag")), 0.0);
    EXPECT_EQ(stats.maximumValueFor(QStringLiteral("note")), 0.0);
    EXPECT_EQ(stats.maximumValueFor(QStringLiteral("time")), 0.0);
    EXPECT_EQ(stats.maximumValueFor(QStringLiteral("unknown")), 0.0);
}

TEST_F(StatisticsTest, CsvBytes)
{
    ASSERT_TRUE(stats.saveToFile(path(QStringLiteral("empty.csv"))));
    // With no rows and no names the file still gets its header line.
    EXPECT_EQ(contents(path(QStringLiteral("empty.csv"))), QByteArray("\"time\"\r\n"));

    stats.setStatistic(QStringLiteral("fps"), 30);
    stats.setStatisticObject(QStringLiteral("label"), QStringLiteral("say \"hi\", then go"));
    stats.persistAt(t0);
    // This row has no label. The file shows 0 in its place, in quotes, while the numbers in the
    // fps column stand without them.
    stats.setStatistic(QStringLiteral("fps"), 29.97);
    stats.persistAt(t0.addMSecs(1500));
    ASSERT_TRUE(stats.saveToFile(path(QStringLiteral("two.csv"))));
    EXPECT_EQ(contents(path(QStringLiteral("two.csv"))),
              QByteArray("\"time\",\"fps\",\"label\"\r\n"
                         "0,30,\"say \"\"hi\"\", then go\"\r\n"
                         "1.5,29.97,\"0\"\r\n"));
}

TEST_F(StatisticsTest, PythonReadsTheHeaderAndValuesBack)
{
    // One field holds a comma, quotes, a line break and non-ASCII letters, so it survives only if
    // quoting, quote doubling and UTF-8 all work. The column name "rate, fps" tests the same for
    // the header.
    const QString tricky = QStringLiteral("a,b \"quoted\"\r\nnext line \u00e9\u263a");
    stats.setStatistic(QStringLiteral("frames"), 12);
    stats.setStatistic(QStringLiteral("rate, fps"), 0.1);
    stats.setStatisticObject(QStringLiteral("text"), tricky);
    stats.setStatisticObject(QStringLiteral("flag"), true);
    stats.persistAt(t0);
    stats.setStatistic(QStringLiteral("frames"), -4.25);
    stats.persistAt(t0.addMSecs(250));
    stats.setStatisticObject(QStringLiteral("text"), QStringLiteral("\"\""));
    // The row lies two seconds before the first one and is written as 2, not -2. It stays last
    // because rows keep the order in which they were closed.
    stats.persistAt(t0.addSecs(-2)); // a clock step back still counts as a distance

    const QString file = path(QStringLiteral("stats.csv"));
    ASSERT_TRUE(stats.saveToFile(file));
    const QList<QStringList> rows = readWithPython(file);
    const QList<QStringList> expected{
        {QStringLiteral("time"), QStringLiteral("flag"), QStringLiteral("frames"), QStringLiteral("rate, fps"),
         QStringLiteral("text")},
        {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("12"), QStringLiteral("0.1"), tricky},
        {QStringLiteral("0.25"), QStringLiteral("0"), QStringLiteral("-4.25"), QStringLiteral("0"), QStringLiteral("0")},
        {QStringLiteral("2"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("\"\"")},
    };
    // The sizes must match before the loop indexes both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], expected[i]) << "row " << i;
}

TEST_F(StatisticsTest, SavingEmptiesTheRowsAndTrashesTheEarlierFile)
{
    stats.setStatistic(QStringLiteral("fps"), 30);
    stats.persistAt(t0);
    const QString file = path(QStringLiteral("again.csv"));
    ASSERT_TRUE(stats.saveToFile(file));
    EXPECT_EQ(stats.numberOfRows(), 0);
    EXPECT_EQ(stats.columnNames(), QStringList{QStringLiteral("fps")});

    // The store has no rows now, so this writes a header alone, and the file from the first save
    // must turn up in the trash with its row intact.
    ASSERT_TRUE(stats.saveToFile(file));
    EXPECT_EQ(contents(file), QByteArray("\"time\",\"fps\"\r\n"));
    const QString trashed = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files/again.csv");
    EXPECT_EQ(contents(trashed), QByteArray("\"time\",\"fps\"\r\n0,30\r\n"));

    // Unlike a save, a reset forgets the column names as well.
    stats.reset();
    EXPECT_TRUE(stats.columnNames().isEmpty());
}

TEST_F(StatisticsTest, FailedWriteKeepsTheRows)
{
    stats.setStatistic(QStringLiteral("fps"), 30);
    stats.persistAt(t0);
    // Saving does not create the missing folder, so the write fails.
    EXPECT_FALSE(stats.saveToFile(path(QStringLiteral("missing-folder/stats.csv"))));
    EXPECT_EQ(stats.numberOfRows(), 1);

    const QString file = path(QStringLiteral("later.csv"));
    // The row kept after the failure is written now and only then removed.
    ASSERT_TRUE(stats.saveToFile(file));
    EXPECT_EQ(contents(file), QByteArray("\"time\",\"fps\"\r\n0,30\r\n"));
    EXPECT_EQ(stats.numberOfRows(), 0);
}

TEST_F(StatisticsTest, RowsClosedDuringSavesAreWrittenExactlyOnce)
{
    constexpr int kPerProducer = 3000;
    std::atomic<int> running{2};
    // Both threads share one current row, so a row may carry the other thread's id or no id at
    // all. Each persist still closes one row, which is why the test counts rows and not values.
    auto produce = [&](int id) {
        for (int i = 0; i < kPerProducer; ++i) {
            stats.setStatistic(QStringLiteral("producer"), id);
            stats.persist();
        }
        --running;
    };
    std::thread a(produce, 1), b(produce, 2);
    int saves = 0;
    // Saves run against the producers as fast as they can, each to a new file, so a row lost or
    // written twice between two saves changes the total.
    while (running.load() > 0)
        ASSERT_TRUE(stats.saveToFile(path(QStringLiteral("part%1.csv").arg(saves++))));
    a.join();
    b.join();
    // Rows closed after the last save in the loop are still in the store; this save collects them
    // once both threads have ended.
    ASSERT_TRUE(stats.saveToFile(path(QStringLiteral("part%1.csv").arg(saves++))));

    int dataLines = 0;
    // Each file has one header line to subtract, and numeric fields contain no line breaks, so
    // counting CR LF counts rows.
    for (int i = 0; i < saves; ++i)
        dataLines += int(contents(path(QStringLiteral("part%1.csv").arg(i))).count("\r\n")) - 1;
    EXPECT_EQ(dataLines, 2 * kPerProducer);
    EXPECT_EQ(stats.numberOfRows(), 0);
}

TEST_F(StatisticsTest, DesktopSavePicksAFreeName)
{
    const QString desktop = qEnvironmentVariable("XDG_DESKTOP_DIR");
    ASSERT_FALSE(desktop.isEmpty());
    // Files left by an earlier run would shift the numbering expected below.
    for (const QString& old : QDir(desktop).entryList({QStringLiteral("Capture Stats*.csv")}))
        QFile::remove(QDir(desktop).filePath(old));
    // No value was set, yet the row counts: it appears in the first file as a lone time of 0.
    stats.persistAt(t0);
    const QString first = stats.saveToFileOnDesktopHavingName(QStringLiteral("Capture Stats"));
    // The first save emptied the store, so this one writes only a header. The name is taken, and
    // numbering goes on at 2.
    const QString second = stats.saveToFileOnDesktopHavingName(QStringLiteral("Capture Stats"));
    const QString third = stats.saveToFileOnDesktopHavingName(QStringLiteral("Capture Stats"));
    EXPECT_EQ(first, QDir(desktop).filePath(QStringLiteral("Capture Stats.csv")));
    EXPECT_EQ(second, QDir(desktop).filePath(QStringLiteral("Capture Stats2.csv")));
    EXPECT_EQ(third, QDir(desktop).filePath(QStringLiteral("Capture Stats3.csv")));
    EXPECT_EQ(contents(first), QByteArray("\"time\"\r\n0\r\n"));
    EXPECT_EQ(contents(second), QByteArray("\"time\"\r\n"));
    // The reserved names are written over, not trashed.
    const QDir trash(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files"));
    EXPECT_TRUE(trash.entryList({QStringLiteral("Capture Stats*")}).isEmpty());
}
