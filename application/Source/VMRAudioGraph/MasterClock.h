#pragma once
// The shared recorder of the audio engine's sample clocks: for every named clock (a device's input
// callback, a render pull, a track writer) it keeps the first and last sample times and the host
// time at the start, and tells how far the clock has drifted from the host clock since it
// settled (0.4 s of samples after its first update, to ride out device start-up jitter). On
// request it turns the records into display rows and one time-series value per clock in a
// Statistics table, which the sound-statistics window charts.
//
// Clock records are maps with the keys kSampleRate ... below. Callers update only while audio
// statistics are collected (VMRAudioLogging): updates allocate numbers and texts under the lock.
//
// Threads: updateClock and the distance from audio I/O threads and track writers; asTable, reset
// and the getters from the main thread. One recursive lock guards entries and records; the
// statistics table has its own.

#include "Statistics.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <mutex>

inline const QString kSampleRate = QStringLiteral("kSampleRate");
inline const QString kFirstSampleTime = QStringLiteral("kFirstSampleTime");
inline const QString kFirstMasterTime = QStringLiteral("kFirstMasterTime");
inline const QString kLastSampleTime = QStringLiteral("kLastSampleTime");
inline const QString kElapsedSampleTime = QStringLiteral("kElapsedSampleTime");
inline const QString kElapsedMasterTime = QStringLiteral("kElapsedMasterTime");
inline const QString kElapsedSampleTimeStr = QStringLiteral("kElapsedSampleTimeStr");
inline const QString kElapsedMasterTimeStr = QStringLiteral("kElapsedMasterTimeStr");
inline const QString kLastDifferenceToMaster = QStringLiteral("kLastDifferenceToMaster");
inline const QString kStablized = QStringLiteral("stablized");
inline const QString kSnapshots = QStringLiteral("snapshots");
inline const QString kTableNameKey = QStringLiteral("tableNameKey");
inline const QString kTableValueKey = QStringLiteral("tableValueKey");

struct QTTime;

class MasterClock {
public:
    // The shared clock; made on the first call.
    static MasterClock& defaultClock();

    MasterClock(); // calls reset()
    ~MasterClock();

    // Forgets every clock and starts a new statistics table, on the main thread without waiting.
    void reset();
    // The reset itself (main thread).
    void _doreset();

    // Raises "MasterClock" for an empty name or a rate of 0 or less. Dropped before the first
    // reset has run.
    void updateClock(const QString& name, int64_t sampleTime, int32_t sampleRate);
    // Sample frames the clock is ahead of the host clock since it settled (0 until then).
    int64_t currentDistanceFromMasterClock(const QString& name, bool storeNewElapsed);
    // The drift per second of a settled clock with more than 10 s of samples; 0 otherwise.
    float errorPerSecond(const QString& name);

    // Four rows per clock (name, elapsed time, elapsed master time, difference), an empty map
    // between clocks; closes one statistics row.
    QVariantList asTable();
    QStringList names();
    static QString statisticNameFor(const QString& clockName, const QString& key);
    void storeStats(const QString& clockName, const QVariantList& rows);
    static void addValueTo(QVariantList& rows, const QVariant& value, const QString& name);
    // "<name>-stats.csv" in the Desktop folder.
    bool saveStats(const QString& name);

    // Snapshots kept in a record (created on first use).
    QVariantMap snapshots(QVariantMap& record);
    void storeSampleFor(long second, QVariantMap& record, const QTTime& time, const QVariant& object);

    QVariantMap entries();
    void setEntries(const QVariantMap& entries);
    // The current table; null until the first reset has run.
    std::shared_ptr<Statistics> stats();
    void setStats(std::shared_ptr<Statistics> stats);
    // Sets a value in the current table's open row, from any thread; dropped while there is no
    // table (before the first reset has run).
    void setStatistic(const QString& name, double value);

private:
    std::recursive_mutex mutex_;
    bool hasEntries_ = false; // false until the first reset has run
    QMap<QString, QVariantMap> entries_;
    std::shared_ptr<Statistics> stats_;
    // Lets a reset still queued to the main thread see that this clock is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
