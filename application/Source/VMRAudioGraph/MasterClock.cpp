/*
 * Compares the frames each named clock has counted with the host time that has passed, turned into
 * frames at the clock's own rate. An update writes the sample time into the clock's record and
 * then has the distance computed, which stores the difference and time texts in that same record.
 * Building the table reads those stored results and passes the numbers on to the statistics.
 * Methods call one another while holding the mutex, so it has to stay recursive. Updates are
 * dropped until the queued reset has run or entries have been set directly.
 */
#include "MasterClock.h"

#include "HostTime.h"
#include "Log.h"
#include "StandardPaths.h"
#include "QTMovie+TimeAdditions.h"
#include "Threads.h"
#include "VMRException.h"

#include <QDir>

namespace {
const QString kMasterClock = QStringLiteral("MasterClock");

double hostClockFrequency()
{
    // A scale of 0 or less counts as not yet known. The tick count is thrown away; the call is
    // made so that the scale is read after the timer has been used.
    if (VMR_USECONDS_TIMESCALE <= 0)
        vmr_useconds();
    return VMR_USECONDS_TIMESCALE;
}

QString timeText(int64_t value, long scale)
{
    if (scale <= 0)
        return QStringLiteral("<n/a>");
    return QTMovieTimeAdditions::stringFromTime(QTTime{value, scale, 0});
}
} // namespace

MasterClock& MasterClock::defaultClock()
{
    // Never deleted, so its destructor doesn't run at exit and threads still updating then keep a
    // live object.
    static MasterClock* clock = new MasterClock; // lives for the whole process
    return *clock;
}

MasterClock::MasterClock()
{
    reset();
}

MasterClock::~MasterClock()
{
    std::lock_guard lock(mutex_);
    stats_.reset();
    entries_.clear();
}

void MasterClock::reset()
{
    // The queued lambda holds a bare this, so it also carries a weak pointer. A shared one would
    // keep alive_ going and defeat the test that skips _doreset once the clock is destroyed.
    std::weak_ptr<int> alive = alive_;
    performOnMainThread([this, alive] {
        if (alive.lock())
            _doreset();
    }, false);
}

void MasterClock::_doreset()
{
    std::lock_guard lock(mutex_);
    stats_ = std::make_shared<Statistics>();
    entries_.clear();
    hasEntries_ = true;
}

void MasterClock::updateClock(const QString& name, int64_t sampleTime, int32_t sampleRate)
{
    if (name.isEmpty())
        throw VMRException(kMasterClock, QStringLiteral("Cannot add clock data if no name is specified"));
    if (sampleRate <= 0)
        throw VMRException(kMasterClock, QStringLiteral("Sample rate is less than zero!"));
    std::lock_guard lock(mutex_);
    if (!hasEntries_)
        return;
    // Indexing creates an empty record for a new name. The missing first sample time then marks a
    // first update, which sets the starting points and rate and returns, as there is no span to
    // measure yet.
    QVariantMap& record = entries_[name];
    if (!record.contains(kFirstSampleTime)) {
        record.insert(kFirstSampleTime, qint64(sampleTime));
        record.insert(kFirstMasterTime, qint64(vmr_useconds()));
        record.insert(kSampleRate, qint64(sampleRate));
        return;
    }
    record.insert(kLastSampleTime, qint64(sampleTime));
    currentDistanceFromMasterClock(name, true);
}

int64_t MasterClock::currentDistanceFromMasterClock(const QString& name, bool storeNewElapsed)
{
    // Read before the lock, so time spent waiting here isn't counted as elapsed host time.
    const auto now = int64_t(vmr_useconds());
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end())
        return 0;
    QVariantMap& record = it.value();
    const int64_t first = record.value(kFirstSampleTime).toLongLong();
    const int64_t firstMaster = record.value(kFirstMasterTime).toLongLong();
    const int64_t last = record.value(kLastSampleTime).toLongLong();
    const int64_t rate = record.value(kSampleRate).toLongLong();

    const int64_t elapsedSamples = last - first;
    const int64_t elapsedMaster = now - firstMaster;
    // At 48000 Hz, 96480 frames counted in 2 s of host time give 96480 - 96000 = 480, so the clock
    // is ahead; a negative result means it lags.
    const QTTime master{elapsedMaster, long(hostClockFrequency()), 0};
    const int64_t masterInSamples = rate > 0 ? QTMovieTimeAdditions::valueInScale(master, long(rate)) : 0;
    const int64_t difference = elapsedSamples - masterInSamples;

    if (storeNewElapsed) {
        record.insert(kElapsedSampleTime, qint64(elapsedSamples));
        record.insert(kElapsedMasterTime, qint64(elapsedMaster));
        record.insert(kElapsedMasterTimeStr, timeText(masterInSamples, long(rate)));
        record.insert(kElapsedSampleTimeStr, timeText(elapsedSamples, long(rate)));
        record.insert(kLastDifferenceToMaster, qint64(difference));
    }
    // At 48000 Hz a span of 24000 frames is 0.5 s, over the 0.4 s limit, so both starting points
    // move to this moment and the offset gathered during start-up drops out of later distances.
    // The call that settles the clock still returns 0.
    if (!record.contains(kStablized)) {
        const float seconds = rate > 0 ? float(uint64_t(elapsedSamples)) / float(uint64_t(rate)) : 0.0f;
        if (seconds > 0.4f) {
            record.insert(kFirstSampleTime, qint64(last));
            record.insert(kFirstMasterTime, qint64(now));
            record.insert(kStablized, kStablized);
        }
        return 0;
    }
    return difference;
}

float MasterClock::errorPerSecond(const QString& name)
{
    if (name.isEmpty())
        throw VMRException(kMasterClock, QStringLiteral("Cannot add clock data if no name is specified"));
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->contains(kStablized))
        return 0;
    const int64_t rate = it->value(kSampleRate).toLongLong();
    if (rate <= 0)
        return 0;
    const float seconds = float(it->value(kElapsedSampleTime).toLongLong()) / float(rate);
    // A short span would turn a small offset into a large rate. With 960000 frames at 48000 Hz the
    // span is 20 s, and a distance of 480 frames gives 24 frames per second.
    if (!(seconds > 10.0f))
        return 0;
    return float(currentDistanceFromMasterClock(name, false)) / seconds;
}

QVariantList MasterClock::asTable()
{
    QVariantList result;
    std::shared_ptr<Statistics> table;
    {
        // Held over the whole loop, so each storeStats call and the later persist() use the same
        // table even if another thread calls setStats.
        std::lock_guard lock(mutex_);
        const QStringList clockNames = entries_.keys();
        for (const QString& name : clockNames) {
            if (!result.isEmpty())
                result.append(QVariantMap());
            const QVariantMap record = entries_.value(name);
            QVariantList rows;
            addValueTo(rows, QString(), name);
            addValueTo(rows, record.value(kElapsedSampleTimeStr), QStringLiteral("Elapsed Time"));
            addValueTo(rows, record.value(kElapsedMasterTimeStr), QStringLiteral("Elapsed Master Time"));
            // With no row name, the statistic goes under the clock's name alone. After a single
            // update the value is still missing, and storeStats passes it over.
            addValueTo(rows, record.value(kLastDifferenceToMaster), QString());
            storeStats(name, rows);
            result.append(rows);
        }
        table = stats_;
    }
    // Runs after the mutex is released, so clock updates don't wait for it.
    if (table)
        table->persist();
    return result;
}

QStringList MasterClock::names()
{
    std::lock_guard lock(mutex_);
    return entries_.keys();
}

QString MasterClock::statisticNameFor(const QString& clockName, const QString& key)
{
    return key.isEmpty() ? clockName : stringWithFormat("%@ %@", clockName, key);
}

void MasterClock::storeStats(const QString& clockName, const QVariantList& rows)
{
    std::shared_ptr<Statistics> table;
    {
        std::lock_guard lock(mutex_);
        table = stats_;
    }
    if (!table)
        return;
    for (const QVariant& r : rows) {
        const QVariantMap row = r.toMap();
        const QVariant value = row.value(kTableValueKey);
        const int type = value.typeId();
        const bool number = type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt
                            || type == QMetaType::ULongLong || type == QMetaType::Double || type == QMetaType::Float;
        // Texts and missing values are skipped, which leaves the difference as the one number
        // among the rows asTable builds.
        if (number)
            table->setStatistic(statisticNameFor(clockName, row.value(kTableNameKey).toString()), value.toDouble());
    }
}

void MasterClock::addValueTo(QVariantList& rows, const QVariant& value, const QString& name)
{
    QVariantMap row;
    row.insert(kTableNameKey, name);
    row.insert(kTableValueKey, value); // an invalid QVariant is the null marker
    rows.append(row);
}

bool MasterClock::saveStats(const QString& name)
{
    std::lock_guard lock(mutex_);
    if (!stats_)
        return false;
    const QString desktop = StandardPaths::makeDesktopDirectory();
    return !desktop.isEmpty() && stats_->saveToFile(stringWithFormat("%@/%@-stats.csv", desktop, name));
}

QVariantMap MasterClock::snapshots(QVariantMap& record)
{
    if (!record.contains(kSnapshots)) {
        record.insert(kSnapshots, QVariantMap());
        VMR_LOG_VERBOSE(Application, "Created snapshots");
    }
    // Hands back a copy, so a change reaches the record only when the map is inserted again, as
    // storeSampleFor does.
    return record.value(kSnapshots).toMap();
}

void MasterClock::storeSampleFor(long second, QVariantMap& record, const QTTime& time, const QVariant& object)
{
    // Integer division gives whole seconds: at a scale of 48000, a value of 287999 gives 5 and is
    // rejected for second 5, while 288000 gives 6 and passes. Testing the scale first rules out
    // dividing by 0.
    if (time.timeScale <= 0 || time.timeValue / time.timeScale <= second)
        return;
    QVariantMap shots = snapshots(record);
    const QString key = stringWithFormat("%ld", second);
    if (shots.contains(key))
        return;
    shots.insert(key, object);
    record.insert(kSnapshots, shots);
    VMR_LOG_VERBOSE(Application, "Created snapshot at %ld", second);
}

QVariantMap MasterClock::entries()
{
    std::lock_guard lock(mutex_);
    QVariantMap out;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

void MasterClock::setEntries(const QVariantMap& entries)
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        entries_.insert(it.key(), it.value().toMap());
    // Lets updates in even before a reset has run; a reset still queued will clear these entries
    // when it runs.
    hasEntries_ = true;
}

std::shared_ptr<Statistics> MasterClock::stats()
{
    std::lock_guard lock(mutex_);
    return stats_;
}

void MasterClock::setStats(std::shared_ptr<Statistics> stats)
{
    std::lock_guard lock(mutex_);
    stats_ = std::move(stats);
}

void MasterClock::setStatistic(const QString& name, double value)
{
    // stats() copies the pointer and releases the clock's mutex before the value is set.
    if (const std::shared_ptr<Statistics> table = stats())
        table->setStatistic(name, value);
}
