/*
 * Turns the text of two /proc files into numbers, with reading kept apart from parsing so that the
 * parsers also work on given text. A caller takes two ProcessorTimes some time apart and passes
 * them, older first, to usageBetween for percentages. Input that cannot be used gives an empty
 * optional rather than zeros.
 */
#include "ProcessorLoad.h"

#include <QFile>
#include <QList>

#include <cmath>

namespace {

QByteArray readProcFile(const char* path)
{
    // /proc files report a size of 0, so they are read to the end rather than by size.
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

std::optional<ProcessorTimes> ProcessorLoad::readTimes() { return parseTimes(readProcFile("/proc/stat")); }

std::optional<ProcessorTimes> ProcessorLoad::parseTimes(const QByteArray& procStat)
{
    for (const QByteArray& line : procStat.split('\n')) {
        // simplified() folds the two spaces after "cpu" into one, which would otherwise make an
        // empty field.
        const QList<QByteArray> fields = line.simplified().split(' ');
        // "cpu" alone is the sum over all processors; "cpu0", "cpu1", ... follow it.
        if (fields.value(0) != "cpu")
            continue;
        // user nice system idle are there since the first kernels; the rest came later.
        if (fields.size() < 5)
            return std::nullopt;
        quint64 v[8] = {};
        // Counters the line lacks stay 0: "cpu 10 0 5 85" fills the first four. Fields after the
        // eighth counter are ignored.
        for (int i = 0; i < 8 && i + 1 < fields.size(); ++i) {
            bool ok = false;
            v[i] = fields[i + 1].toULongLong(&ok);
            if (!ok)
                return std::nullopt;
        }
        return ProcessorTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    }
    return std::nullopt;
}

std::optional<ProcessorUsage> ProcessorLoad::usageBetween(const ProcessorTimes& a, const ProcessorTimes& b)
{
    const quint64 before[] = {a.user, a.nice, a.system, a.idle, a.iowait, a.irq, a.softirq, a.steal};
    const quint64 after[] = {b.user, b.nice, b.system, b.idle, b.iowait, b.irq, b.softirq, b.steal};
    // The counters are unsigned, so a smaller later value would wrap to a huge difference; this
    // check must precede the subtractions.
    for (int i = 0; i < 8; ++i)
        if (after[i] < before[i])
            return std::nullopt;
    const double user = double((b.user - a.user) + (b.nice - a.nice));
    const double system = double((b.system - a.system) + (b.irq - a.irq) + (b.softirq - a.softirq) + (b.steal - a.steal));
    const double idle = double((b.idle - a.idle) + (b.iowait - a.iowait));
    const double total = user + system + idle;
    // Two equal readings would otherwise divide by zero.
    if (total <= 0)
        return std::nullopt;
    // Each share is rounded by itself, so three equal thirds give 33, 33 and 33.
    return ProcessorUsage{std::lround(100 * user / total), std::lround(100 * system / total), std::lround(100 * idle / total)};
}

std::optional<double> ProcessorLoad::loadAverage() { return parseLoadAverage(readProcFile("/proc/loadavg")); }

std::optional<double> ProcessorLoad::parseLoadAverage(const QByteArray& procLoadavg)
{
    bool ok = false;
    // Empty text has an empty first field, which fails to convert and so gives no value.
    const double value = procLoadavg.simplified().split(' ').value(0).toDouble(&ok);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}
