/*
 * Collects callback timings in two lists and writes them side by side as comma-separated text. The
 * append methods turn a time stamp into a map with itemFor(); dumpToFile() joins the lists by
 * index, formats both halves of a line with printRow() and empties the lists. Entries are paired
 * by position and not by time, so the third input stands beside the third output.
 */
#include "VMRAudioLogger.h"

#include "Format.h"
#include "Log.h"
#include "StandardPaths.h"

#include <QDir>
#include <QFile>

VMRAudioLogger& VMRAudioLogger::logger()
{
    static VMRAudioLogger shared;
    return shared;
}

QVariantMap VMRAudioLogger::itemFor(const AudioTimeStamp* ts, uint32_t frames, int queueLength)
{
    // A null time stamp gives zero times but keeps the frame count and queue length.
    QVariantMap m;
    m.insert(QStringLiteral("sampleTime"), ts ? ts->sampleTime : 0.0);
    m.insert(QStringLiteral("hostTime"), qulonglong(ts ? ts->hostTime : 0));
    m.insert(QStringLiteral("rateScalar"), ts ? ts->rateScalar : 0.0);
    m.insert(QStringLiteral("frames"), uint(frames));
    m.insert(QStringLiteral("queueLength"), queueLength);
    return m;
}

void VMRAudioLogger::appendInputTime(const AudioTimeStamp* ts, uint32_t frames, int queueLength)
{
    inputs_.append(itemFor(ts, frames, queueLength));
}

void VMRAudioLogger::appendOutputTime(const AudioTimeStamp* ts, uint32_t frames, int queueLength)
{
    outputs_.append(itemFor(ts, frames, queueLength));
}

int VMRAudioLogger::numberOfEntries() const
{
    // The longer list sets the number of lines: 3 inputs and 5 outputs give 5 lines, the last two
    // with an empty input half.
    return int(std::max(inputs_.size(), outputs_.size()));
}

QString VMRAudioLogger::printRow(const QVariantMap& e)
{
    // Four commas make five empty fields, as many as a filled half has, so the output columns stay
    // in place.
    if (e.isEmpty())
        return QStringLiteral(",,,,");
    return stringWithFormat("%@,%@,%@,%@,%@", e.value(QStringLiteral("queueLength")).toString(),
                            e.value(QStringLiteral("sampleTime")).toString(), e.value(QStringLiteral("hostTime")).toString(),
                            e.value(QStringLiteral("rateScalar")).toString(), e.value(QStringLiteral("frames")).toString());
}

QString VMRAudioLogger::dumpToFile()
{
    const QString desktop = StandardPaths::makeDesktopDirectory();
    if (desktop.isEmpty())
        return {};
    const QString path = desktop + QStringLiteral("/CAR-dump.csv");
    QFile::remove(path);
    QFile file(path);
    // Returning here keeps the collected entries, so a later dump can still write them.
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QByteArray text = "Src QueueLength,Source TS,Source Host,Source Rate Scalar,Source Frames,Dest QueueLength,Dest TS,Dest Host,Dest Rate Scalar,Dest Frames\n";
    const int n = numberOfEntries();
    for (int i = 0; i < n; ++i) {
        const QVariantMap in = i < inputs_.size() ? inputs_[i].toMap() : QVariantMap();
        const QVariantMap out = i < outputs_.size() ? outputs_[i].toMap() : QVariantMap();
        text += (printRow(in) + QLatin1Char(',') + printRow(out) + QLatin1Char('\n')).toUtf8();
    }
    file.write(text);
    file.close();
    inputs_.clear();
    outputs_.clear();
    VMR_LOG_AREA_VERBOSE(Application, kLoggingAudio, "Dumped to %@ - and cleared the log of %ld entries", path, long(n));
    return path;
}
