#include "ScriptUploadJob.h"

#include "Format.h"
#include "Log.h"
#include "UploadJobFactory.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <optional>
#include <climits>
#include <utility>

namespace {

const QString kProgress = QStringLiteral("Progress: ");
const QString kError = QStringLiteral("Error (");
const QString kResult = QStringLiteral("URL: ");

double leadingNumber(const QString& text)
{
    static const QRegularExpression number(QStringLiteral("^\\s*[+-]?(\\d+(\\.\\d*)?|\\.\\d+)"));
    const auto m = number.match(text);
    if (!m.hasMatch())
        return 0;
    const double v = m.captured(0).trimmed().toDouble();
    return std::isfinite(v) ? v : 0;
}

int leadingInteger(const QString& text)
{
    static const QRegularExpression number(QStringLiteral("^\\s*[+-]?\\d+"));
    const auto m = number.match(text);
    if (!m.hasMatch())
        return 0;
    bool ok = false;
    const qlonglong v = m.captured(0).trimmed().toLongLong(&ok);
    if (!ok) // more digits than fit
        return m.captured(0).contains(QLatin1Char('-')) ? INT_MIN : INT_MAX;
    return int(std::clamp<qlonglong>(v, INT_MIN, INT_MAX));
}

bool isWebLink(const QString& link)
{
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace

ScriptOutputReader::Event ScriptOutputReader::parseLine(const QString& line, bool* isReport)
{
    using E = Event;
    *isReport = true;
    if (const qsizetype at = line.indexOf(kProgress); at >= 0) {
        const QString value = line.mid(at + kProgress.size());
        const qsizetype slash = value.indexOf(QLatin1Char('/'));
        if (slash < 0)
            return {E::ProtocolError, 0, 0, QStringLiteral("The progress report needs to take the form 'Progress: so_far/total_bytes'")};
        const double soFar = leadingNumber(value.left(slash));
        const double total = leadingNumber(value.mid(slash + 1));
        // A total of 0 (or less) says nothing about the progress.
        const double fraction = total > 0 ? std::clamp(soFar / total, 0.0, 1.0) : 0.0;
        return {E::Progress, fraction, 0, QString()};
    }
    if (const qsizetype at = line.indexOf(kError); at >= 0) {
        const QString value = line.mid(at + kError.size());
        const qsizetype close = value.indexOf(QLatin1Char(')'));
        if (close < 0)
            return {E::ProtocolError, 0, 0, QStringLiteral("An error report needs to take the form 'Error (n): Human readable text'")};
        QString message = value.mid(close + 1);
        if (message.startsWith(QLatin1Char(':')))
            message.remove(0, 1);
        message = message.trimmed();
        if (message.isEmpty())
            message = QStringLiteral("---No message provided");
        return {E::Error, 0, leadingInteger(value.left(close)), message};
    }
    if (line.startsWith(kResult)) {
        const QString link = line.mid(kResult.size()).trimmed();
        if (!isWebLink(link))
            return {E::ProtocolError, 0, 0, stringWithFormat("The script's result is not a web address: %@", link)};
        return {E::Result, 0, 0, link};
    }
    *isReport = false;
    return {E::ProtocolError, 0, 0, QString()};
}

QList<ScriptOutputReader::Event> ScriptOutputReader::feed(const QByteArray& bytes)
{
    QList<Event> events;
    const QString text = decoder_.decode(bytes);
    log_ += text;
    if (finished_)
        return events;
    pending_ += text;
    qsizetype start = 0;
    for (;;) {
        // What was held back has no line end: only the new text is searched, so that a long
        // line costs no more than its length.
        const qsizetype end = pending_.indexOf(QLatin1Char('\n'), std::max(start, scanned_));
        if (end < 0)
            break;
        const QString line = pending_.mid(start, end - start).trimmed();
        start = end + 1;
        if (std::exchange(overlong_, false))
            continue; // the end of a line too long to be a report
        if (line.isEmpty())
            continue;
        bool report = false;
        const Event e = parseLine(line, &report);
        if (!report)
            continue;
        events.append(e);
        if (e.kind != Event::Progress) {
            finished_ = true;
            break;
        }
    }
    pending_ = finished_ ? QString() : pending_.mid(start);
    if (pending_.size() > kMaxLineLength) {
        pending_.clear();
        overlong_ = true;
    }
    scanned_ = pending_.size();
    return events;
}

// ---- the job ----

QStringList ScriptUploadJob::argumentsFor(const UploadJobDescription& d, const QString& developerKey)
{
    // An empty value gives no option at all: a bare "-t" would take the next argument as its value.
    QStringList args;
    auto add = [&](const char* option, const QString& value) {
        if (!value.isEmpty())
            args.append(QLatin1String(option) + value);
    };
    add("-u", d.username);
    if (!d.password.isEmpty())
        args.append(QStringLiteral("--password-stdin"));
    if (d.youtube_devkey)
        add("-z", developerKey);
    add("-t", d.title);
    add("-c", d.category);
    add("-d", d.description);
    for (const QString& k : d.keywords)
        add("-k", k);
    args.append(QStringLiteral("--"));
    args.append(d.path);
    return args;
}

QStringList ScriptUploadJob::environmentFor(const QString& script)
{
    const QString folder = QFileInfo(script).absolutePath();
    const QString old = qEnvironmentVariable("PYTHONPATH");
    return PipedProcess::environmentWith(QStringLiteral("PYTHONPATH"), old.isEmpty() ? folder : stringWithFormat("%@:%@", old, folder));
}

ScriptUploadJob::ScriptUploadJob(const QString& script, const QString& iconPath, const UploadJobDescription& description,
                                 const QString& developerKey)
    : iconPath_(iconPath)
{
    const QByteArray secret = description.password.toUtf8() + '\n';
    QString error;
    if (!process_.start(script, argumentsFor(description, developerKey), environmentFor(script),
                        description.password.isEmpty() ? nullptr : &secret, &error)) {
        VMR_LOG_ERROR(Application, "Starting %@ failed: %@", script, error);
        throw UploadJobCreationException(QStringLiteral("UploadTaskLaunchFailed"), QStringLiteral("[task launch] failed"));
    }
    going_.store(true);
    readerThread_ = NamedThread(QStringLiteral("Upload script"), [this] { readLoop(); });
}

ScriptUploadJob::~ScriptUploadJob()
{
    stopRequested_.store(true);
    process_.kill();
    readerThread_.join();
}

QString ScriptUploadJob::url() const
{
    std::lock_guard lock(lock_);
    return url_;
}

int ScriptUploadJob::errNo() const
{
    std::lock_guard lock(lock_);
    return errNo_;
}

QString ScriptUploadJob::failMessage() const
{
    std::lock_guard lock(lock_);
    return failMessage_;
}

QString ScriptUploadJob::scriptLog() const
{
    std::lock_guard lock(lock_);
    return log_;
}

void ScriptUploadJob::cancel()
{
    // The reader thread waits for the script; the caller does not.
    stopRequested_.store(true);
    going_.store(false);
    process_.terminate();
}

void ScriptUploadJob::fail(int errNo, const QString& message)
{
    {
        std::lock_guard lock(lock_);
        errNo_ = errNo;
        failMessage_ = message;
    }
    going_.store(false);
}

void ScriptUploadJob::apply(const ScriptOutputReader::Event& e)
{
    using E = ScriptOutputReader::Event;
    switch (e.kind) {
    case E::Progress:
        progress_.store(float(e.progress));
        return;
    case E::Error:
        fail(e.errNo, e.text);
        return;
    case E::ProtocolError:
        VMR_LOG_ERROR(Application, "The upload script broke its protocol: %@", e.text);
        fail(-1, e.text);
        return;
    case E::Result: {
        std::lock_guard lock(lock_);
        url_ = e.text;
    }
        going_.store(false);
        return;
    }
}

void ScriptUploadJob::readLoop()
{
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> terminatedAt;
    char buffer[4096];
    bool outputOpen = true;
    for (;;) {
        if ((!going_.load() || stopRequested_.load()) && !terminatedAt) {
            process_.terminate();
            terminatedAt = clock::now();
        }
        if (terminatedAt && clock::now() - *terminatedAt > std::chrono::milliseconds(kTerminateGraceMs))
            process_.kill();
        // Ended, and nothing more to read (a program the script started may still hold the pipe).
        if (process_.waitForExit(0) && (!outputOpen || !process_.waitForOutput(0)))
            break;
        if (!outputOpen) {
            process_.waitForExit(100);
            continue;
        }
        if (!process_.waitForOutput(100))
            continue;
        const qsizetype n = process_.readOutput(buffer, sizeof buffer);
        if (n <= 0) {
            outputOpen = false;
            continue;
        }
        const auto events = reader_.feed(QByteArray(buffer, n));
        {
            std::lock_guard lock(lock_);
            log_ = reader_.log();
        }
        if (!stopRequested_.load())
            for (const auto& e : events)
                apply(e);
    }
    if (going_.load() && !stopRequested_.load())
        fail(process_.exitStatus(),
             stringWithFormat("The upload script ended without a result (exit status %ld)", long(process_.exitStatus())));
    going_.store(false);
}
