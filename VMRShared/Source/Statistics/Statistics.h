#pragma once
// A thread-safe table of named time-series values. Producers set or accumulate values in the
// current row from their own threads and close it with persist(); each closed row is stamped with
// the time under "time" and appended. Rows older than the maximum age are dropped; the table can
// be written to a CSV file (quoted header, "time" first, CRLF line ends, UTF-8).
//
// Two locks: the current-row lock (current row and column names), then the rows lock.

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <deque>
#include <mutex>

inline const QString kStatsTimeColumn = QStringLiteral("time");

class Statistics {
public:
    Statistics();

    // Writing, any thread.
    void setStatistic(const QString& name, double value);
    // A missing value counts as 0.
    void addToStatistic(const QString& name, double value);
    // Any value; an invalid QVariant removes the name from the current row.
    void setStatisticObject(const QString& name, const QVariant& object);
    // Closes the current row, stamped with now (or the given time).
    void persist();
    void persistAt(const QDateTime& now);
    // Empties the current row, the rows and the column names.
    void reset();

    // Reading. A name that is missing from the current row is stored there as 0 first.
    QVariant contentForKey(const QString& name);
    QVariant valueForKey(const QString& name) { return contentForKey(name); }
    double valueFor(const QString& name) { return contentForKey(name).toDouble(); }
    QVariantMap snapshot() const;
    QStringList allStatisticKeys() const;
    // Every name any closed row had, "time" excluded, in the order they first appeared.
    QStringList columnNames() const;
    QStringList columnNamesIncludingTime() const;
    int numberOfRows() const;
    // One closed row, oldest first, with "time"; empty for an index outside the rows.
    QVariantMap rowAtIndex(int index) const;
    // Every closed row, oldest first, with "time", as one state of the table: rows that other
    // threads close or expire meanwhile do not change it.
    QList<QVariantMap> rows() const;
    // The largest number of the column over the closed rows, from 0.0.
    double maximumValueFor(const QString& name) const;

    // Maximum age of a row in seconds; 0 keeps every row.
    int64_t maximumDurationInSeconds() const;
    void setMaximumDurationInSeconds(int64_t seconds);
    QDateTime lastExpiryCheck() const;
    void setLastExpiryCheck(const QDateTime& when);

    // Writes the table as CSV (a leading "~" is the home folder); an earlier file there goes to
    // the Trash. The rows that were written are removed only once the file is in place; answers
    // whether it is.
    bool saveToFile(const QString& path);
    // Saves to "<name>.csv" in the Desktop folder, or "<name>2.csv" and so on when taken.
    // Answers the path written, empty when saving failed.
    QString saveToFileOnDesktopHavingName(const QString& name);

private:
    struct Row {
        uint64_t serial; // tells the rows written to a file from those closed meanwhile
        QVariantMap values;
    };
    void expireRows(const QDateTime& now); // holds the current-row lock
    bool writeFile(const QString& target, bool trashEarlierFile);

    mutable std::mutex statsMutex_; // the current-row lock
    QVariantMap stats_;
    QStringList headingOrder_;
    QSet<QString> headings_;
    QDateTime lastExpiryCheck_;
    int64_t maximumDurationInSeconds_ = 0;

    mutable std::mutex rowsMutex_; // the rows lock
    std::deque<Row> rows_;
    uint64_t nextSerial_ = 1;
};
