#pragma once
// A diagnostic recorder of per-callback timing of a pump: one entry per input and per output
// callback (time stamp, frames, queue length), written out as "CAR-dump.csv" in the Desktop
// folder.
// Not locked, and it allocates: for one writer at a time, and only while diagnosing.

#include "AudioTypes.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

class VMRAudioLogger {
public:
    static VMRAudioLogger& logger();

    void appendInputTime(const AudioTimeStamp* timeStamp, uint32_t frames, int queueLength);
    void appendOutputTime(const AudioTimeStamp* timeStamp, uint32_t frames, int queueLength);
    static QVariantMap itemFor(const AudioTimeStamp* timeStamp, uint32_t frames, int queueLength);
    int numberOfEntries() const;
    // Writes the file (replacing an earlier one) and empties both lists; answers the path, empty
    // when it cannot be written.
    QString dumpToFile();
    // One side of a line: queue length, sample time, host time, rate scalar, frames; ",,,," for
    // no entry.
    static QString printRow(const QVariantMap& entry);

private:
    QVariantList inputs_;
    QVariantList outputs_;
};
