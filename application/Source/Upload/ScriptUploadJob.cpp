/*
 * Runs an upload script as a child process and turns its output into job state. The constructor
 * starts the process and opens a log file before it starts the reader thread, so readLoop() finds
 * both ready. That loop copies the output to the log file, passes it to ScriptOutputReader::feed()
 * and hands the resulting events to apply(), which updates progress, link or failure. The link,
 * the error and the reader are shared under lock_; progress and the going and stop flags are
 * atomics. A final report, a cancel or destruction leads to the script being stopped.
 */
#include "ScriptUploadJob.h"

#include "Format.h"
#include "Log.h"
#include "StandardPaths.h"
#include "UploadJobFactory.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <optional>
#include <algorithm>
#include <charconv>
#include <climits>
#include <string_view>
#include <vector>

namespace {

const QString kProgress = QStringLiteral("Progress: ");
const QString kError = QStringLiteral("Error (");
const QString kResult = QStringLiteral("URL: ");

uint unitOf(QChar c) { return c.unicode(); }
uint unitOf(char c) { return quint8(c); }
qsizetype slashIn(QStringView t) { return t.indexOf(u'/'); }
qsizetype slashIn(std::string_view t) { const size_t at = t.find('/'); return at == std::string_view::npos ? -1 : qsizetype(at); }
QStringView part(QStringView t, qsizetype from, qsizetype length = -1) { return t.mid(from, length); }
std::string_view part(std::string_view t, qsizetype from, qsizetype length = -1)
{
    return t.substr(size_t(from), length < 0 ? std::string_view::npos : size_t(length));
}

// Where the number at the start of text (after blanks) lies: [+-]?(\d+(\.\d*)?|\.\d+), or
// [+-]?\d+ without the fraction; start == end when there is none. Read without a regular
// expression, on text or on the bytes of an ASCII line: a chatty script sends millions of these.
template <typename View>
std::pair<qsizetype, qsizetype> numberSpan(View text, bool fraction)
{
    const qsizetype n = qsizetype(text.size());
    // Gives 0 past the end, which is neither digit, sign nor point, so the scans below stop there
    // without bounds checks of their own.
    auto at = [&](qsizetype k) { return k < n ? unitOf(text[k]) : 0u; };
    auto digit = [&](qsizetype k) { return at(k) >= '0' && at(k) <= '9'; };
    qsizetype i = 0;
    while (i < n && QChar::isSpace(at(i)))
        ++i;
    const qsizetype start = i;
    if (at(i) == '+' || at(i) == '-')
        ++i;
    const qsizetype digits = i;
    while (digit(i))
        ++i;
    bool any = i > digits;
    if (fraction && at(i) == '.') {
        qsizetype j = i + 1;
        while (digit(j))
            ++j;
        // The point needs a digit on at least one side: "5." and ".5" are both spans of two
        // characters, while a lone "." leaves the span empty.
        if (any || j > i + 1) {
            any = true;
            i = j;
        }
    }
    return {start, any ? i : start};
}

// Text without a number and a value too large for a double both count as 0.
double leadingNumber(QStringView text)
{
    const auto [start, end] = numberSpan(text, true);
    const double v = start == end ? 0 : text.mid(start, end - start).toDouble();
    return std::isfinite(v) ? v : 0;
}

double leadingNumber(std::string_view text)
{
    auto [start, end] = numberSpan(text, true);
    const bool negative = start < end && text[size_t(start)] == '-';
    // std::from_chars takes no plus sign, so the sign is stepped over here and a minus is put back
    // on the result.
    if (start < end && (text[size_t(start)] == '-' || text[size_t(start)] == '+'))
        ++start;
    double v = 0;
    if (start == end || std::from_chars(text.data() + start, text.data() + end, v).ec != std::errc())
        return 0;
    return std::isfinite(v) ? (negative ? -v : v) : 0;
}

// A progress report's value ("so_far/total_bytes").
template <typename View>
ScriptOutputReader::Event progressOf(View value)
{
    using E = ScriptOutputReader::Event;
    const qsizetype slash = slashIn(value);
    if (slash < 0)
        return {E::ProtocolError, 0, 0, QStringLiteral("The progress report needs to take the form 'Progress: so_far/total_bytes'")};
    // "50/200" gives 0.25; "300/200" is held to 1 and "-5/200" to 0. A side without a number reads
    // as 0.
    const double soFar = leadingNumber(part(value, 0, slash));
    const double total = leadingNumber(part(value, slash + 1));
    // A total of 0 (or less) says nothing about the progress.
    return {E::Progress, total > 0 ? std::clamp(soFar / total, 0.0, 1.0) : 0.0, 0, QString()};
}

int leadingInteger(QStringView text)
{
    const auto [start, end] = numberSpan(text, false);
    if (start == end)
        return 0;
    const QStringView number = text.mid(start, end - start);
    bool ok = false;
    const qlonglong v = number.toLongLong(&ok);
    // The span holds just a sign and digits, so a failed conversion means overflow, and the sign
    // picks the limit.
    if (!ok) // more digits than fit
        return number.contains(QLatin1Char('-')) ? INT_MIN : INT_MAX;
    return int(std::clamp<qlonglong>(v, INT_MIN, INT_MAX));
}

bool isWebLink(const QString& link)
{
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace

ScriptOutputReader::Event ScriptOutputReader::parseLine(QStringView line, bool* isReport)
{
    using E = Event;
    *isReport = true;
    if (const qsizetype at = line.indexOf(kProgress); at >= 0)
        return progressOf(line.mid(at + kProgress.size()));
    if (const qsizetype at = line.indexOf(kError); at >= 0) {
        const QStringView value = line.mid(at + kError.size());
        const qsizetype close = value.indexOf(QLatin1Char(')'));
        if (close < 0)
            return {E::ProtocolError, 0, 0, QStringLiteral("An error report needs to take the form 'Error (n): Human readable text'")};
        // "Error (12): Bad password" gives the number 12 and the text "Bad password". The colon
        // may be missing, and an empty text gets a stock message.
        QStringView message = value.mid(close + 1);
        if (message.startsWith(QLatin1Char(':')))
            message = message.mid(1);
        message = message.trimmed();
        return {E::Error, 0, leadingInteger(value.left(close)),
                message.isEmpty() ? QStringLiteral("---No message provided") : message.toString()};
    }
    if (line.startsWith(kResult)) {
        const QString link = line.mid(kResult.size()).trimmed().toString();
        if (!isWebLink(link))
            return {E::ProtocolError, 0, 0, stringWithFormat("The script's result is not a web address: %@", link)};
        return {E::Result, 0, 0, link};
    }
    *isReport = false;
    return {E::ProtocolError, 0, 0, QString()};
}

namespace {

bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trimmedAscii(std::string_view t)
{
    while (!t.empty() && isAsciiSpace(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && isAsciiSpace(t.back()))
        t.remove_suffix(1);
    return t;
}

bool isAscii(std::string_view t)
{
    return std::all_of(t.begin(), t.end(), [](char c) { return quint8(c) < 0x80; });
}

} // namespace

QList<ScriptOutputReader::Event> ScriptOutputReader::feed(const QByteArray& bytes)
{
    QList<Event> events;
    // The log tail is filled before the finished_ check, so what the script prints after its final
    // report still shows in log().
    tail_.append(bytes);
    // Trimmed in steps, so that each byte is moved a bounded number of times.
    if (tail_.size() > 2 * kKeptLogBytes)
        tail_.remove(0, tail_.size() - kKeptLogBytes);
    if (finished_)
        return events;
    // Lines are cut on their bytes: a line end is never part of a character, so a character
    // split across reads is whole by the time its line is read.
    std::string_view incoming(bytes.constData(), size_t(bytes.size()));
    if (overlong_) {
        // The rest of a line whose start was kept is dropped up to its end.
        const size_t end = incoming.find('\n');
        if (end == std::string_view::npos)
            return events;
        // The newline itself stays in incoming: it closes the shortened line held in pending_,
        // which would otherwise run into the line after it.
        incoming.remove_prefix(end);
        overlong_ = false;
    }
    pending_.append(incoming.data(), qsizetype(incoming.size()));
    // This view points into pending_'s buffer, so pending_ must not change until the loop is over;
    // both ways out of the loop trim it afterwards.
    const std::string_view all(pending_.constData(), size_t(pending_.size()));
    size_t start = 0;
    for (;;) {
        // Starts where the last search stopped, so a long unfinished line arriving in many pieces
        // is not searched from its beginning each time.
        const size_t end = all.find('\n', std::max(start, size_t(scanned_)));
        if (end == std::string_view::npos) {
            scanned_ = pending_.size();
            break;
        }
        const std::string_view raw = all.substr(start, end - start);
        start = end + 1;
        Event e;
        bool report = false;
        // Plain progress lines, nearly all of a chatty script's output, are read from their
        // bytes; everything else as text.
        if (const std::string_view line = trimmedAscii(raw); line.empty()) {
            continue;
        } else if (const size_t at = line.find("Progress: "); at != std::string_view::npos && isAscii(line)) {
            // The size of kProgress counts UTF-16 units, which equals the marker's length in bytes
            // because the marker is ASCII.
            e = progressOf(line.substr(at + kProgress.size()));
            report = true;
        } else {
            const QString text = QString::fromUtf8(line.data(), qsizetype(line.size())).trimmed();
            if (text.isEmpty())
                continue;
            e = parseLine(text, &report);
        }
        // Ordinary chatter leaves no event, so two progress reports with such a line between them
        // still merge into one.
        if (!report)
            continue;
        // Of progress reports in a row only the last one says anything.
        if (e.kind == Event::Progress && !events.isEmpty() && events.last().kind == Event::Progress)
            events.last() = e;
        else
            events.append(e);
        // An error, a result or a protocol error ends the examination for good, including the
        // lines left in this batch.
        if (e.kind != Event::Progress) {
            finished_ = true;
            break;
        }
    }
    if (finished_) {
        pending_.clear();
        scanned_ = 0;
        return events;
    }
    pending_.remove(0, qsizetype(start));
    // Rebased to the shortened buffer: for "ab\ncde" start is 3 and scanned_ is 6, so "cde" stays
    // with scanned_ at 3.
    scanned_ = std::max<qsizetype>(0, scanned_ - qsizetype(start));
    // Caps what an endless line can hold in memory. The kept start counts as searched, and
    // overlong_ makes later calls drop the rest up to the line end.
    if (pending_.size() > kMaxLineBytes) {
        pending_.truncate(kMaxLineBytes);
        scanned_ = pending_.size();
        overlong_ = true;
    }
    return events;
}

QString ScriptOutputReader::log() const
{
    // tail_ may have grown to twice the limit between trims, so the limit is applied again here.
    qsizetype from = std::max<qsizetype>(0, tail_.size() - kKeptLogBytes);
    // Not from the middle of a character.
    while (from < tail_.size() && from > 0 && (quint8(tail_[from]) & 0xC0) == 0x80)
        ++from;
    // A character whose last bytes have not come yet is left out, as a reader that goes on
    // would hold it back.
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(QByteArrayView(tail_.constData() + from, tail_.size() - from));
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
    // Only the flag goes among the arguments, which other processes may be able to list; the
    // constructor hands the password itself to process_.start() separately.
    if (!d.password.isEmpty())
        args.append(QStringLiteral("--password-stdin"));
    if (d.youtube_devkey)
        add("-z", developerKey);
    add("-t", d.title);
    add("-c", d.category);
    add("-d", d.description);
    for (const QString& k : d.keywords)
        add("-k", k);
    // Ends the options, so that a path beginning with a dash is not read as one.
    args.append(QStringLiteral("--"));
    args.append(d.path);
    return args;
}

QStringList ScriptUploadJob::environmentFor(const QString& script)
{
    const QString folder = QFileInfo(script).absolutePath();
    const QString old = qEnvironmentVariable("PYTHONPATH");
    // With "/a" set and the script in "/b" the value becomes "/a:/b", so modules in the caller's
    // folders are found first. An empty old value adds no stray colon.
    return PipedProcess::environmentWith(QStringLiteral("PYTHONPATH"), old.isEmpty() ? folder : stringWithFormat("%@:%@", old, folder));
}

ScriptUploadJob::ScriptUploadJob(const QString& script, const QString& iconPath, const UploadJobDescription& description,
                                 const QString& developerKey)
    : iconPath_(iconPath)
{
    // The newline lets the script read the password as one complete line.
    const QByteArray secret = description.password.toUtf8() + '\n';
    QString error;
    if (!process_.start(script, argumentsFor(description, developerKey), environmentFor(script),
                        description.password.isEmpty() ? nullptr : &secret, &error)) {
        VMR_LOG_ERROR(Application, "Starting %@ failed: %@", script, error);
        // Thrown before the reader thread is started; the destructor does not run for a
        // constructor that throws.
        throw UploadJobCreationException(QStringLiteral("UploadTaskLaunchFailed"), QStringLiteral("[task launch] failed"));
    }
    openLogFile(description.path);
    // Must be set before the thread starts, since readLoop() terminates the script as soon as it
    // finds going_ false.
    going_.store(true);
    readerThread_ = NamedThread(QStringLiteral("Upload script"), [this] { readLoop(); });
}

QString ScriptUploadJob::scriptLogFolder()
{
    return StandardPaths::cachesDirectory() + QStringLiteral("/Upload Logs");
}

// Each failure here costs only the log file: the function returns with it closed, and the upload
// goes on.
void ScriptUploadJob::openLogFile(const QString& movie)
{
    const QString folder = scriptLogFolder();
    if (!QDir().mkpath(folder)) {
        VMR_LOG_ERROR(Application, "Unable to create the folder %@ for the upload script's output", folder);
        return;
    }
    const QString base = stringWithFormat("%@/%@ %@", folder, QFileInfo(movie).completeBaseName(),
                                          QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss.zzz")));
    QString path = base + QStringLiteral(".log");
    // Two jobs for one movie in the same millisecond get different names, the second ending in "
    // 2.log".
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = stringWithFormat("%@ %d.log", base, n);
    // NewOnly makes the open fail if a file of that name has appeared since the check, rather than
    // overwrite it.
    logFile_.setFileName(path);
    // The output may carry what the user typed for the service: the user's alone.
    if (!logFile_.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || !logFile_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        VMR_LOG_ERROR(Application, "Unable to keep the upload script's output in %@: %@", path, logFile_.errorString());
        logFile_.close();
        return;
    }
    logPath_ = path;
    VMR_LOG_INFO(Application, "The upload script's output is kept in %@", path);
}

ScriptUploadJob::~ScriptUploadJob()
{
    // The order matters: the flag makes the loop ignore further reports, the kill skips the grace
    // period, and the join keeps the members alive until the thread has stopped using them.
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

// Takes the same lock as the feed() call in readLoop(), because the reader has no locking of its
// own.
QString ScriptUploadJob::scriptLog() const
{
    std::lock_guard lock(lock_);
    return reader_.log();
}

void ScriptUploadJob::cancel()
{
    // The reader thread waits for the script; the caller does not.
    stopRequested_.store(true);
    // Pollers see the job as ended at once, though the script may still be running. No error is
    // recorded for a cancel; readLoop() starts the grace period and kills the script if needed.
    going_.store(false);
    process_.terminate();
}

// Takes lock_, which is not recursive, so callers must not hold it. The error is stored before
// going_ is cleared, so whoever sees the job ended can read why.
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
        // A broken protocol has no number from the script, so -1 stands in for it.
        fail(-1, e.text);
        return;
    case E::Result: {
        std::lock_guard lock(lock_);
        url_ = e.text;
    }
        // Cleared after url_ is stored and the lock released, so a poller that sees the job ended
        // finds the link.
        going_.store(false);
        return;
    }
}

// Runs on the reader thread until the script has exited and its waiting output is read. Each wait
// is at most 100 ms, so that a cancel and the end of the grace period are noticed even while the
// script is silent.
void ScriptUploadJob::readLoop()
{
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> terminatedAt;
    // Large reads: a chatty script's output is taken in few calls.
    std::vector<char> buffer(64 * 1024);
    bool outputOpen = true;
    for (;;) {
        // Entered once: terminatedAt then stays set and marks the start of the grace period, also
        // when cancel() has already sent its own terminate.
        if ((!going_.load() || stopRequested_.load()) && !terminatedAt) {
            process_.terminate();
            terminatedAt = clock::now();
        }
        if (terminatedAt && clock::now() - *terminatedAt > std::chrono::milliseconds(kTerminateGraceMs))
            process_.kill();
        // Ended, and nothing more to read (a program the script started may still hold the pipe).
        if (process_.waitForExit(0) && (!outputOpen || !process_.waitForOutput(0)))
            break;
        // The script has closed its output but still runs. Waiting for its exit here avoids a busy
        // loop while the grace check above keeps its turn.
        if (!outputOpen) {
            process_.waitForExit(100);
            continue;
        }
        if (!process_.waitForOutput(100))
            continue;
        const qsizetype n = process_.readOutput(buffer.data(), qsizetype(buffer.size()));
        // End of output or a read error: nothing more is read, and the loop goes on only to await
        // the exit.
        if (n <= 0) {
            outputOpen = false;
            continue;
        }
        // Borrows the buffer without copying, so bytes is valid only until the next readOutput()
        // overwrites it.
        const QByteArray bytes = QByteArray::fromRawData(buffer.data(), n);
        // A failed write closes the file, so the error is logged once and later passes skip it.
        if (logFile_.isOpen() && logFile_.write(bytes) != n) {
            VMR_LOG_ERROR(Application, "Unable to write the upload script's output to %@: %@", logPath_, logFile_.errorString());
            logFile_.close();
        }
        QList<ScriptOutputReader::Event> events;
        {
            std::lock_guard lock(lock_);
            events = reader_.feed(bytes);
        }
        // The lock is released by now, as apply() takes it itself. After a stop request the output
        // is still read and logged, but its events no longer change the job.
        if (!stopRequested_.load())
            for (const auto& e : events)
                apply(e);
    }
    logFile_.close();
    // An exit without any final report is a failure even with status 0, because no link was given.
    if (going_.load() && !stopRequested_.load())
        fail(process_.exitStatus(),
             stringWithFormat("The upload script ended without a result (exit status %ld)", long(process_.exitStatus())));
    going_.store(false);
}
