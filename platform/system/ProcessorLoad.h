#pragma once
// How busy the machine's processors are, from /proc: the time counters of the "cpu" line of
// /proc/stat (all processors together) and the 1-minute load average of /proc/loadavg. A busy
// share is the difference of two readings, so a caller reads once per interval it measures.
//
// Every call reads /proc afresh; all functions are thread-safe.

#include <QByteArray>

#include <optional>

// Clock ticks since boot, summed over all processors.
struct ProcessorTimes {
    quint64 user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// Whole percentages of one interval; user + system + idle is 100 give or take rounding.
struct ProcessorUsage {
    long user = 0, system = 0, idle = 0;
};

class ProcessorLoad {
public:
    // None when /proc/stat cannot be read or has no "cpu" line.
    static std::optional<ProcessorTimes> readTimes();
    static std::optional<ProcessorTimes> parseTimes(const QByteArray& procStat);
    // The shares of the interval between two readings: nice time counts as user time, interrupt
    // and stolen time as system time, waiting for input as idle. None when no time passed or a
    // counter went back (the readings are not of one boot).
    static std::optional<ProcessorUsage> usageBetween(const ProcessorTimes& earlier, const ProcessorTimes& later);
    // Processes running or waiting to run, averaged over the last minute; none when unreadable.
    static std::optional<double> loadAverage();
    static std::optional<double> parseLoadAverage(const QByteArray& procLoadavg);
};
