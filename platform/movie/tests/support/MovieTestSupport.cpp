#include "support/MovieTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace movietest {

ProcessResult run(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    ProcessResult r;
    if (!p.waitForStarted(10000)) {
        r.err = "cannot start " + program.toUtf8();
        return r;
    }
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QJsonObject probe(const QString& path, QString* error)
{
    const ProcessResult r = run(QStringLiteral("ffprobe"),
                                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"),
                                 QStringLiteral("-show_format"), QStringLiteral("-count_frames"), QStringLiteral("-of"),
                                 QStringLiteral("json"), path});
    if (error)
        *error = QString::fromUtf8(r.err);
    if (r.exitCode != 0 || !r.err.trimmed().isEmpty())
        return {};
    return QJsonDocument::fromJson(r.out).object();
}

QJsonObject stream(const QJsonObject& probe, int index)
{
    for (const QJsonValue& v : probe.value(QStringLiteral("streams")).toArray())
        if (v.toObject().value(QStringLiteral("index")).toInt() == index)
            return v.toObject();
    return {};
}

bool decodesCleanly(const QString& path, QString* error, const QStringList& extra)
{
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-xerror"), QStringLiteral("-i"), path};
    args += extra;
    args += {QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
    const ProcessResult r = run(QStringLiteral("ffmpeg"), args);
    *error = QString::fromUtf8(r.err);
    return r.exitCode == 0 && r.err.trimmed().isEmpty();
}

QByteArray uyvyFrame(int width, int height, int64_t n)
{
    QByteArray f(width * height * 2, char(n & 0xFF));
    for (int b = 0; b < 8; ++b)
        f[b] = char(uint64_t(n) >> (56 - 8 * b));
    return f;
}

QByteArray pcmFrames(int frames, int channels, int bytesPerSample, int seed)
{
    QByteArray d(frames * channels * bytesPerSample, Qt::Uninitialized);
    for (qsizetype i = 0; i < d.size(); ++i)
        d[i] = char((i * 7 + seed * 13) & 0xFF);
    return d;
}

} // namespace movietest
