#pragma once
// Helpers of the worker tests: test movies made with ffmpeg in the user's movies folder, HTTP
// exchanges (HttpRequest), and the worker program started as a child process on loopback in
// a private runtime folder of its own.

#include "VMROperationBase.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace workertest {

// A movie made once per run by ffmpeg (lavfi sources) in the movies folder; empty on failure.
QString testMovie(const QString& name, const QStringList& ffmpegArgs);
// 10 s of testsrc2 at 1280x720, 10 frames a second, H.264.
QString movie720p();
// 2 s of testsrc2 at 640x480 without sound.
QString movie480();
// 2 s at 320x180 with a mono tone.
QString movieWithSound();
// The same with two-channel 44.1 kHz AAC sound, as recordings have.
QString movieWithAACSound();

// 2 s of pictures and a sound track that begins after ten days of silence (an empty edit): a
// sound movie whose encode takes many minutes, made in moments.
QString movieWithDaysOfSilence();
// The hidden partial files (".NAME.partial-…") that writers leave in a folder.
QStringList partialFilesIn(const QString& folder);

// An empty folder of that name in the movies folder (removed first when it exists).
QString freshFolder(const QString& name);

struct HttpResult {
    long status = 0; // 0 when no answer came
    QByteArray body;
    QString error;
};
// One exchange; a POST when body is not null.
HttpResult http(const QString& url, const QByteArray& body = QByteArray(), const QList<QByteArray>& headers = {});

// A worker program running as a child process.
class Worker {
public:
    // extraArgs go after the test's own (-vmrLoggingEnabled YES -quicktimeLoggingLevel 3
    // -VMRQuicktimeProcessFirstPort <firstPort>). runtimeDir empty: a new private one.
    // environment: variables set for the worker over the test's own (another program's folders).
    explicit Worker(int firstPort, const QString& runtimeDir = QString(), const QStringList& extraArgs = {},
                    const QMap<QString, QString>& environment = {});
    ~Worker(); // kills the child when it still runs

    // Waits until the service record appears; false when the worker ends or the time is up.
    bool waitForRecord(int timeoutMs = 10000);
    int port() const { return port_; }
    QByteArray token() const { return token_; }
    QString recordPath() const { return recordPath_; }
    QString serviceName() const { return serviceName_; }
    QString runtimeDir() const { return runtimeDir_; }
    qint64 pid() const { return process_.processId(); }

    // Sends the message with the token; the reply message, null when none came (*status holds
    // the HTTP status).
    VMROperationPtr send(const VMROperationBase& message, long* status = nullptr);
    HttpResult get(const QString& path, bool withToken = true);
    HttpResult post(const QByteArray& body, bool withToken = true);
    // Registers the test process as a client, so that the worker does not end while a test runs.
    bool keepAlive();
    // Polls the job until it is completed or the time is up; the last poll's reply.
    VMROperationPtr waitForJob(const QString& uniqueID, int timeoutMs);

    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Waits for the child to end; false when it still runs after the time.
    bool waitForExit(int timeoutMs);
    int exitCode() const { return process_.exitCode(); }
    // Standard error so far, line by line.
    QStringList logLines();
    int countLines(const QString& text);

private:
    QProcess process_;
    std::unique_ptr<QTemporaryDir> ownRuntime_;
    QString runtimeDir_;
    QString recordPath_;
    QString serviceName_;
    QByteArray token_;
    QByteArray stderr_;
    int port_ = 0;
};

// A first port for a test's workers: a free stretch of ports picked at random, so that tests
// running at once do not meet.
int freePortBase();

// Ends (SIGKILL) the workers that published in the runtime folder, and waits until they are gone:
// a worker a finished test left behind would otherwise serve the next test of its session, or
// make the next test's own worker end itself as the second of two.
void endWorkersOf(const QString& runtime);

} // namespace workertest
