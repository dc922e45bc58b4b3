/*
 * Runs pactl as a child process and hands its exit code and text back to the tests. Loading a
 * sink, restoring the server and listing the sinks all go through the same blocking call, so each
 * returns only once pactl has ended or been killed. The lock is separate: it is held for as long
 * as its object lives, and the other helpers do not take it, so a test creates it before changing
 * the server.
 */
#include "support/PulseTestSupport.h"

#include <QProcess>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pulsetest {

Pactl pactl(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("pactl"), args);
    Pactl r;
    // A pactl that could not be started ends up here too, as does one still running after ten
    // seconds; both give code -1 and an empty out.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAll()).trimmed();
    return r;
}

Pactl loadStereoNullSink(const QString& name, const QString& properties)
{
    QStringList args = {QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + name,
                        QStringLiteral("rate=48000"), QStringLiteral("channels=2"),
                        QStringLiteral("channel_map=front-left,front-right")};
    if (!properties.isEmpty())
        args << QStringLiteral("sink_properties=") + properties;
    return pactl(args);
}

void restoreServer(const QString& defaultSink, const QString& defaultSource, const QStringList& modules)
{
    if (!defaultSink.isEmpty())
        pactl({QStringLiteral("set-default-sink"), defaultSink});
    if (!defaultSource.isEmpty())
        pactl({QStringLiteral("set-default-source"), defaultSource});
    for (const QString& m : modules)
        pactl({QStringLiteral("unload-module"), m});
}

ServerLock::ServerLock()
{
    const QString path = qEnvironmentVariable("XDG_RUNTIME_DIR", QStringLiteral("/tmp")) + "/glimtra-audio-tests.lock";
    fd_ = ::open(path.toLocal8Bit().constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // Blocks until the other holder closes its descriptor. O_CLOEXEC keeps pactl children from
    // inheriting the descriptor and with it the lock.
    if (fd_ >= 0)
        ::flock(fd_, LOCK_EX);
}

ServerLock::~ServerLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

QList<SinkLine> pactlSinks()
{
    QList<SinkLine> out;
    // From "Sample Specification: s16le 2ch 48000Hz" this captures 2 and 48000.
    static const QRegularExpression spec(QStringLiteral("Sample Spec\\w*: \\S+ (\\d+)ch (\\d+)Hz"));
    for (const QString& raw : pactl({"list", "sinks"}).out.split('\n')) {
        const QString l = raw.trimmed();
        if (l.startsWith("Sink #"))
            out.append(SinkLine{});
        else if (out.isEmpty())
            continue;
        else if (l.startsWith("Name: "))
            out.last().name = l.mid(6);
        else if (l.startsWith("Description: "))
            out.last().description = l.mid(13);
        else if (auto m = spec.match(l); m.hasMatch()) {
            out.last().channels = m.captured(1).toInt();
            out.last().rate = m.captured(2).toInt();
        }
    }
    return out;
}

} // namespace pulsetest
