#pragma once
// Helpers of the tests that run against the test session's sound server: pactl, the lock that
// makes those tests take turns, and the sinks as pactl lists them.

#include <QList>
#include <QString>
#include <QStringList>

namespace pulsetest {

struct Pactl {
    int code = -1; // -1 when pactl did not finish
    QString out;   // standard output and error, trimmed
};
Pactl pactl(const QStringList& args);
// Loads a null sink of 48 kHz stereo (front left, front right) with the sink properties given
// ("key=value", none when empty); out is the module's index.
Pactl loadStereoNullSink(const QString& name, const QString& properties = QString());
// Puts the server back as a test found it: the default sink and source it had (an empty name is
// left alone), and the modules the test loaded unloaded.
void restoreServer(const QString& defaultSink, const QString& defaultSource, const QStringList& modules);

// Audio tests of every binary change the one sound server of the session: they take turns.
class ServerLock {
public:
    ServerLock();
    ~ServerLock();
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;

private:
    int fd_ = -1;
};

struct SinkLine {
    QString name;
    QString description;
    int channels = 0;
    int rate = 0;
};
// Every sink as "pactl list sinks" describes it.
QList<SinkLine> pactlSinks();

} // namespace pulsetest
