/*
 * Makes test movies with ffmpeg, exchanges HTTP messages and drives a worker program as a child
 * process. A Worker starts its child in the constructor, but port_ and token_ are filled in by
 * waitForRecord from the service record the child publishes, so that call has to succeed before
 * get, post, send or the calls built on them. send turns a message into a POST body and the answer
 * back into a message; keepAlive and waitForJob go through it. Movies stay on disk and are shared
 * by name between tests.
 */
#include "support/WorkerTestSupport.h"

#include "HttpRequest.h"
#include "LocalServiceRecord.h"
#include "StandardPaths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>


#include <mutex>

#include <csignal>

namespace workertest {

// The lock keeps two threads from making the same file at once. A file already there is returned
// without a look at the arguments, so a movie with new arguments needs a new name.
QString testMovie(const QString& name, const QStringList& ffmpegArgs)
{
    static std::mutex lock;
    std::lock_guard g(lock);
    const QString folder = StandardPaths::moviesDirectory() + QStringLiteral("/worker-test-movies");
    QDir().mkpath(folder);
    const QString path = folder + u'/' + name;
    if (QFile::exists(path))
        return path;
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-y"} + ffmpegArgs + QStringList{path});
    // A half-written file must go, or the next call would find it by name and return it as a good
    // movie.
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        QFile::remove(path);
        return QString();
    }
    return path;
}

QString movie720p()
{
    return testMovie(QStringLiteral("720p.mov"), {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=10", "-t", "10",
                                                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10"});
}

QString movie480()
{
    return testMovie(QStringLiteral("480.mov"), {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=10", "-t", "2", "-c:v",
                                                 "libx264", "-pix_fmt", "yuv420p"});
}

QString movieWithSound()
{
    return testMovie(QStringLiteral("sound.mov"),
                     {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-f", "lavfi", "-i", "sine=f=440:r=48000", "-t",
                      "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-ac", "1"});
}

QString movieWithAACSound()
{
    return testMovie(QStringLiteral("aac-sound.mov"),
                     {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-f", "lavfi", "-i", "sine=f=440:r=44100", "-t",
                      "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"});
}

QString movieWithDaysOfSilence()
{
    // -itsoffset shifts only the input after it, here the tone: 864000 s / 86400 s a day = 10
    // days.
    return testMovie(QStringLiteral("days-of-silence.mov"),
                     {"-f", "lavfi", "-t", "2", "-i", "testsrc2=size=320x180:rate=10", "-itsoffset", "864000", "-f", "lavfi",
                      "-t", "2", "-i", "sine=f=440:r=44100", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-pix_fmt",
                      "yuv420p", "-c:a", "aac", "-ac", "2"});
}

QStringList partialFilesIn(const QString& folder)
{
    // The names begin with a dot, so without QDir::Hidden the list would miss them.
    return QDir(folder).entryList({QStringLiteral(".*.partial-*")}, QDir::Files | QDir::Hidden | QDir::System);
}

QString freshFolder(const QString& name)
{
    const QString folder = StandardPaths::moviesDirectory() + QStringLiteral("/worker-test-out/") + name;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    return folder;
}

HttpResult http(const QString& url, const QByteArray& body, const QList<QByteArray>& headers)
{
    HttpResult r;
    HttpRequest request{QUrl(url)};
    for (const QByteArray& h : headers)
        request.addHeader(h);
    request.setTimeoutMs(60000);
    if (!body.isNull())
        request.setBody(body);
    const HttpReply reply = request.perform();
    if (reply.completed())
        r.status = reply.status;
    else
        r.error = reply.error;
    r.body = reply.body;
    return r;
}

int freePortBase()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Bases lie 100 apart from 20000 to 59900, and the five ports from the base on must all be
        // free, such as 20300 to 20304. Each probe closes at the end of its pass, which leaves the
        // port open for the worker.
        const int base = 20000 + int(QRandomGenerator::global()->bounded(400)) * 100;
        bool free = true;
        for (int p = base; p < base + 5 && free; ++p) {
            QTcpServer probe;
            free = probe.listen(QHostAddress::LocalHost, quint16(p));
        }
        if (free)
            return base;
    }
    return 30000;
}

Worker::Worker(int firstPort, const QString& runtimeDir, const QStringList& extraArgs, const QMap<QString, QString>& environment)
{
    if (runtimeDir.isEmpty()) {
        ownRuntime_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/worker-run-XXXXXX"));
        QFile::setPermissions(ownRuntime_->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        runtimeDir_ = ownRuntime_->path();
    } else {
        runtimeDir_ = runtimeDir;
    }
    // The caller's variables go in last and so replace inherited ones and even XDG_RUNTIME_DIR;
    // waitForRecord looks in runtimeDir_ whatever they say.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir_);
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QStringLiteral(VMR_WORKER_PROGRAM),
                   QStringList{"-vmrLoggingEnabled", "YES", "-quicktimeLoggingLevel", "3", "-VMRQuicktimeProcessFirstPort",
                               QString::number(firstPort)}
                       + extraArgs);
    process_.waitForStarted(10000);
}

// The child is killed before the members go, so a runtime folder of the Worker's own is not
// removed under a running child.
Worker::~Worker()
{
    if (running()) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

bool Worker::waitForRecord(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && running()) {
        const QDir records(runtimeDir_ + QStringLiteral("/glimtra-services"));
        for (const QString& file : records.entryList({QStringLiteral("*.service")}, QDir::Files)) {
            ServiceRecord r;
            // A folder chosen by the caller may hold records of other workers, so only one with
            // the child's own pid counts.
            if (LocalServiceRecord::read(records.filePath(file), &r) && r.pid == pid()) {
                port_ = r.port;
                token_ = r.txt.value(QStringLiteral("token")).toString().toLatin1();
                recordPath_ = r.path;
                serviceName_ = r.name;
                return true;
            }
        }
        QThread::msleep(50);
    }
    return false;
}

HttpResult Worker::get(const QString& path, bool withToken)
{
    QList<QByteArray> headers;
    if (withToken)
        headers << kVMRQuicktimeProcessTokenHeader + ": " + token_;
    return http(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path), QByteArray(), headers);
}

HttpResult Worker::post(const QByteArray& body, bool withToken)
{
    QList<QByteArray> headers;
    if (withToken)
        headers << kVMRQuicktimeProcessTokenHeader + ": " + token_;
    // http() sends a GET for a null body, so null becomes an empty, non-null array to keep this a
    // POST.
    return http(QStringLiteral("http://127.0.0.1:%1/").arg(port_), body.isNull() ? QByteArray("") : body, headers);
}

VMROperationPtr Worker::send(const VMROperationBase& message, long* status)
{
    const HttpResult r = post(message.convertToData());
    if (status)
        *status = r.status;
    // Only a 200 answer is parsed as a message; with another status, or 0 for no answer, the
    // caller gets null and can tell the cases apart by *status.
    return r.status == 200 ? VMROperationBase::operationFromData(r.body) : nullptr;
}

bool Worker::keepAlive()
{
    const VMROperationPtr reply = send(*VMROperationBase::registerWithServerOperation());
    return reply && reply->error().isNull();
}

VMROperationPtr Worker::waitForJob(const QString& uniqueID, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    VMROperationPtr reply;
    // Asks at least once, even with a timeout of 0. An error in the reply ends the wait as
    // completion does, while a null reply is tried again, so the result can be null or unfinished
    // when the time runs out.
    do {
        reply = send(*VMROperationBase::progressAndCompletionOperation(uniqueID));
        if (reply && (reply->completed() || !reply->error().isNull()))
            return reply;
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return reply;
}

bool Worker::waitForExit(int timeoutMs)
{
    // waitForFinished returns false for a process that has already ended, so that case is answered
    // first.
    if (!running())
        return true;
    return process_.waitForFinished(timeoutMs);
}

QStringList Worker::logLines()
{
    // Lines that are written by now reach the pipe within moments; take all that come.
    if (running())
        while (process_.waitForReadyRead(300))
            stderr_ += process_.readAllStandardError();
    // stderr_ is never cleared: each call returns the log from the child's start, and countLines
    // counts over all of it.
    stderr_ += process_.readAllStandardError();
    return QString::fromUtf8(stderr_).split(u'\n', Qt::SkipEmptyParts);
}

int Worker::countLines(const QString& text)
{
    int n = 0;
    for (const QString& line : logLines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

void endWorkersOf(const QString& runtime)
{
    const QDir records(runtime + QStringLiteral("/glimtra-services"));
    QList<qint64> pids;
    for (const QString& file : records.entryList({QStringLiteral("*.service")}, QDir::Files)) {
        ServiceRecord r;
        // kill treats 0 and negative numbers as process groups, so only a positive pid may reach
        // it. A record whose process is gone fails the kill and is not waited for.
        if (LocalServiceRecord::read(records.filePath(file), &r) && r.pid > 0 && ::kill(r.pid, SIGKILL) == 0)
            pids.append(r.pid);
    }
    QDeadlineTimer deadline(30000);
    for (qint64 pid : pids)
        while (QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)) && !deadline.hasExpired()) {
            // A worker we started ourselves stays a zombie until reaped.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            // The state follows the command name in brackets, as in "123 (worker) Z 1".
            if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z "))
                break;
            QThread::msleep(20);
        }
}

} // namespace workertest
