/*
 * Gathers named values in stats_ until persist() closes them into a time-stamped row, then serves
 * the rows to readers or exports them as CSV. statsMutex_ guards the open values, headings and
 * expiry settings, rowsMutex_ the closed rows; where both are held, statsMutex_ is taken first.
 * Headings outlive the rows that brought them and go only with reset(). A successful export
 * removes the rows it wrote.
 */
#include "Statistics.h"
#include "VariantUtils.h"

#include "Format.h"
#include "Log.h"
#include "NSFileManager+NameForTempFile.h"
#include "StandardPaths.h"
#include "Trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>


namespace {


QString numberText(double d)
{
    // The shortest digits that read back as the same double, such as 0.1 rather than
    // 0.10000000000000001, with a point as decimal sign whatever the locale.
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

QString numberText(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Float:
    case QMetaType::Double:
        return numberText(v.toDouble());
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    // Unsigned types go through toULongLong(), because a value above the signed 64-bit range would
    // come out negative in the default branch.
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QString::number(v.toULongLong());
    default:
        return QString::number(v.toLongLong());
    }
}

// A CSV field in double quotes, embedded quotes doubled, so that commas, quotes and line ends in
// a text cannot break the table.
QString quoted(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

} // namespace

Statistics::Statistics() {}

void Statistics::setStatistic(const QString& name, double value)
{
    std::lock_guard lock(statsMutex_);
    stats_.insert(name, value);
}

void Statistics::addToStatistic(const QString& name, double value)
{
    std::lock_guard lock(statsMutex_);
    auto it = stats_.find(name);
    // A first addition stores the value itself. An existing text that is no number counts as 0 and
    // gives way to a number.
    if (it == stats_.end())
        stats_.insert(name, value);
    else
        *it = it->toDouble() + value;
}

void Statistics::setStatisticObject(const QString& name, const QVariant& object)
{
    std::lock_guard lock(statsMutex_);
    if (object.isValid())
        stats_.insert(name, object);
    else
        stats_.remove(name);
}

void Statistics::persist()
{
    persistAt(QDateTime::currentDateTimeUtc());
}

void Statistics::expireRows(const QDateTime& now)
{
    if (maximumDurationInSeconds_ <= 0)
        return;
    // Checks at most once a second. The distance is taken without its sign, so a clock set back by
    // more than a second leads to a new check instead of blocking it.
    if (lastExpiryCheck_.isValid() && std::llabs(lastExpiryCheck_.msecsTo(now)) <= 1000)
        return;
    const qint64 maximumMs = maximumDurationInSeconds_ * 1000;
    {
        std::lock_guard lock(rowsMutex_);
        while (!rows_.empty()) {
            const QDateTime time = rows_.front().values.value(kStatsTimeColumn).toDateTime();
            // Rows are appended as they close, so the search ends at the first one within the
            // limit. With a limit of 60 s, a row 60,000 ms away stays and one 60,001 ms away goes.
            if (std::llabs(time.msecsTo(now)) <= maximumMs)
                break;
            rows_.pop_front();
        }
    }
    lastExpiryCheck_ = now;
}

void Statistics::persistAt(const QDateTime& now)
{
    std::lock_guard lock(statsMutex_);
    expireRows(now);
    QVariantMap row = stats_;
    row.insert(kStatsTimeColumn, now);
    {
        std::lock_guard rowsLock(rowsMutex_);
        rows_.push_back(Row{nextSerial_++, std::move(row)});
    }
    // Walks stats_ because row has been moved from. New names join in key order, and known ones
    // keep the column they got first.
    for (auto it = stats_.cbegin(); it != stats_.cend(); ++it) {
        if (it.key() == kStatsTimeColumn || headings_.contains(it.key()))
            continue;
        headings_.insert(it.key());
        headingOrder_.append(it.key());
    }
    stats_.clear();
}

void Statistics::reset()
{
    std::lock_guard lock(statsMutex_);
    stats_.clear();
    {
        std::lock_guard rowsLock(rowsMutex_);
        rows_.clear();
    }
    // The serial counter is not set back, so rows closed after a reset stay above the serials of
    // an export under way and survive its clean-up.
    headings_.clear();
    headingOrder_.clear();
}

QVariant Statistics::contentForKey(const QString& name)
{
    std::lock_guard lock(statsMutex_);
    auto it = stats_.find(name);
    // Asking for an unknown name creates it with 0.0, so it also appears in the next row and gets
    // a column.
    if (it == stats_.end())
        it = stats_.insert(name, 0.0);
    return *it;
}

QVariantMap Statistics::snapshot() const
{
    std::lock_guard lock(statsMutex_);
    return stats_;
}

QStringList Statistics::allStatisticKeys() const
{
    std::lock_guard lock(statsMutex_);
    return stats_.keys();
}

QStringList Statistics::columnNames() const
{
    std::lock_guard lock(statsMutex_);
    return headingOrder_;
}

QStringList Statistics::columnNamesIncludingTime() const
{
    return QStringList{kStatsTimeColumn} + columnNames();
}

int Statistics::numberOfRows() const
{
    std::lock_guard lock(rowsMutex_);
    return int(rows_.size());
}

QVariantMap Statistics::rowAtIndex(int index) const
{
    std::lock_guard lock(rowsMutex_);
    if (index < 0 || size_t(index) >= rows_.size())
        return {};
    return rows_[size_t(index)].values;
}

QList<QVariantMap> Statistics::rows() const
{
    std::lock_guard lock(rowsMutex_);
    QList<QVariantMap> all;
    all.reserve(qsizetype(rows_.size()));
    for (const Row& row : rows_)
        all.append(row.values);
    return all;
}

double Statistics::maximumValueFor(const QString& name) const
{
    if (!columnNamesIncludingTime().contains(name))
        return 0.0;
    std::lock_guard lock(rowsMutex_);
    // Starting at 0 means that a column holding only negative numbers answers 0.0.
    double maximum = 0.0;
    for (const Row& row : rows_) {
        const QVariant v = row.values.value(name);
        if (variantIsNumber(v))
            maximum = std::max(maximum, v.toDouble());
    }
    return maximum;
}

int64_t Statistics::maximumDurationInSeconds() const
{
    std::lock_guard lock(statsMutex_);
    return maximumDurationInSeconds_;
}

void Statistics::setMaximumDurationInSeconds(int64_t seconds)
{
    std::lock_guard lock(statsMutex_);
    maximumDurationInSeconds_ = seconds;
}

QDateTime Statistics::lastExpiryCheck() const
{
    std::lock_guard lock(statsMutex_);
    return lastExpiryCheck_;
}

void Statistics::setLastExpiryCheck(const QDateTime& when)
{
    std::lock_guard lock(statsMutex_);
    lastExpiryCheck_ = when;
}

bool Statistics::saveToFile(const QString& path)
{
    return writeFile(NSFileManagerNameForTempFile::expandTilde(path), true);
}

bool Statistics::writeFile(const QString& target, bool trashEarlierFile)
{
    // Fetched before rowsMutex_ is taken: columnNames() locks statsMutex_, and doing that under
    // the rows lock would reverse the order in persistAt() and could deadlock.
    const QStringList columns = columnNamesIncludingTime();

    QString text;
    QStringList header;
    for (const QString& column : columns)
        header.append(quoted(column));
    text += header.join(QLatin1Char(',')) + QStringLiteral("\r\n");

    uint64_t lastWritten = 0;
    {
        std::lock_guard lock(rowsMutex_);
        const QDateTime first =
            rows_.empty() ? QDateTime() : rows_.front().values.value(kStatsTimeColumn).toDateTime();
        QStringList fields;
        for (const Row& row : rows_) {
            fields.clear();
            for (const QString& column : columns) {
                const auto it = row.values.constFind(column);
                if (it == row.values.cend()) {
                    fields.append(quoted(QStringLiteral("0")));
                } else if (column == kStatsTimeColumn) {
                    // Times are written as seconds from the first row in the export: 1500 ms after
                    // it becomes 1.5, and the first row itself 0.
                    fields.append(numberText(std::fabs(double(first.msecsTo(it->toDateTime())) / 1000.0)));
                } else if (variantIsNumber(*it)) {
                    fields.append(numberText(*it));
                } else if (it->typeId() == QMetaType::QString) {
                    fields.append(quoted(it->toString()));
                } else {
                    fields.append(quoted(describeVariant(*it)));
                }
            }
            text += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
            lastWritten = row.serial;
        }
    }

    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly)) {
        VMR_LOG_ERROR(Shared, "Unable to write statistics to %@: %@", target, file.errorString());
        return false;
    }
    file.write(text.toUtf8());
    // QSaveFile keeps the new text in a temporary file until commit(), so the earlier file is
    // still at the target and can be moved away first.
    if (trashEarlierFile && QFileInfo::exists(target)) {
        QString why;
        if (!Trash::moveToTrash(target, &why))
            VMR_LOG_WARN(Shared, "Unable to move %@ to the Trash (%@), replacing it", target, why);
    }
    if (!file.commit()) {
        VMR_LOG_ERROR(Shared, "Unable to write statistics to %@: %@", target, file.errorString());
        return false;
    }

    // Rows closed while the file was written stay for the next save.
    std::lock_guard lock(rowsMutex_);
    // Serials rise from front to back: with 7 written last, rows 6 and 7 go and row 8 stays. The
    // error returns above skip this, leaving the rows for another try.
    while (!rows_.empty() && rows_.front().serial <= lastWritten)
        rows_.pop_front();
    return true;
}

QString Statistics::saveToFileOnDesktopHavingName(const QString& name)
{
    const QString desktop = StandardPaths::desktopDirectory();
    QDir().mkpath(desktop);
    // The name comes reserved as an empty file, which the export replaces rather than trashes.
    const QString path = NSFileManagerNameForTempFile::fileOnFilePrefixSuffix(desktop, name, QStringLiteral(".csv"));
    if (path.isEmpty() || !writeFile(path, false)) {
        // After a failure the reserved name is given up again, but only if the file is still
        // empty.
        if (!path.isEmpty() && QFileInfo(path).size() == 0)
            QFile::remove(path);
        return {};
    }
    VMR_LOG_INFO(Shared, "Statistics saved to %@", path);
    return path;
}
