/*
 * Log lines reach a set of outputs either through a queue drained by one background thread or
 * directly on the caller's thread when logged synchronously. Queuing a line raises queuedCount_
 * and writing it raises writtenCount_, so flushing means waiting until the second count reaches
 * the first as it stood at the call. mutex_ guards the queue and counters, outputsMutex_ the
 * output list, and neither is held while the other is taken.
 */
#include "LogPackage.h"

#include "Threads.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

void LogOutput::log(const LogMessage& message)
{
    write(formatter_ ? formatter_->formatLogMessage(message) : message.text, message.flag);
}

void StandardErrorOutput::write(const QString& line, int)
{
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    // write() may accept only part of the buffer, so the loop advances by what was taken until the
    // newline is out too.
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report a failing standard error
        }
        p += n;
        left -= n;
    }
}

namespace {

int priorityForFlag(int flag)
{
    // The flag is matched as a whole value, not as bits: 2 gives LOG_WARNING, but 3 falls through
    // to LOG_DEBUG.
    switch (flag) {
    case 1:
        return LOG_ERR;
    case 2:
        return LOG_WARNING;
    case 4:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

void openSystemLogOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // openlog keeps the pointer, and lines are still written while the process's statics
        // are destroyed at exit: the name is never freed.
        auto* ident = new QByteArray(QCoreApplication::applicationName().toUtf8());
        if (ident->isEmpty())
            *ident = "glimtra";
        openlog(ident->constData(), LOG_PID, LOG_USER);
    });
}

} // namespace

namespace {
std::mutex defaultSinkMutex;
SystemLogOutput::Sink defaultSink;
} // namespace

// Affects only outputs constructed later without their own sink, because the constructor copies
// the default.
void SystemLogOutput::setDefaultSink(Sink sink)
{
    std::lock_guard lock(defaultSinkMutex);
    defaultSink = std::move(sink);
}

SystemLogOutput::SystemLogOutput(Sink sink) : sink_(std::move(sink))
{
    if (!sink_) {
        std::lock_guard lock(defaultSinkMutex);
        sink_ = defaultSink;
    }
    if (!sink_) {
        sink_ = [](int priority, const QByteArray& line) {
            openSystemLogOnce();
            // The fixed "%s" format keeps percent signs in the line from being read as
            // conversions.
            syslog(priority, "%s", line.constData());
        };
    }
}

void SystemLogOutput::write(const QString& line, int flag)
{
    sink_(priorityForFlag(flag), line.toUtf8());
}

LogPackage& LogPackage::shared()
{
    static LogPackage package;
    return package;
}

LogPackage::LogPackage()
{
    thread_ = std::thread([this] {
        setCurrentThreadName(QStringLiteral("vmr-logging"));
        run();
    });
}

LogPackage::~LogPackage()
{
    {
        // Set under mutex_ so that run() cannot test its wait condition, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void LogPackage::addOutput(std::shared_ptr<LogOutput> output)
{
    std::lock_guard lock(outputsMutex_);
    outputs_.push_back(std::move(output));
}

void LogPackage::removeAllOutputs()
{
    // Lines queued so far still go to the outputs about to be removed.
    flush();
    replaceOutputs({});
}

void LogPackage::replaceOutputs(std::vector<std::shared_ptr<LogOutput>> outputs)
{
    std::vector<std::shared_ptr<LogOutput>> old;
    {
        std::lock_guard lock(outputsMutex_);
        old = std::exchange(outputs_, std::move(outputs));
    }
    // The old outputs go outside the lock.
}

void LogPackage::writeToOutputs(const LogMessage& m)
{
    // Held for the whole write, so lines from different threads reach the outputs one at a time.
    // An output must not log synchronously or change the output list from here, since that takes
    // this mutex again.
    std::lock_guard lock(outputsMutex_);
    for (const auto& o : outputs_)
        o->log(m);
}

void LogPackage::log(bool synchronous, LogMessage message)
{
    // Stamped here, not when the logging thread gets to it: a busy queue must not move lines.
    if (message.time == 0)
        message.time = logTimeNow();
    if (synchronous) {
        // Keep the order: what was queued before this line is written first. Lines that other
        // threads queue meanwhile are not waited for.
        flush();
        writeToOutputs(message);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
        ++queuedCount_;
    }
    wake_.notify_one();
}

void LogPackage::flush()
{
    // Only the logging thread advances writtenCount_, so waiting here on that thread would never
    // end.
    if (std::this_thread::get_id() == thread_.get_id())
        return;
    uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        // With 5 lines queued and 3 written, this waits for a count of 5; a sixth line queued
        // meanwhile does not prolong it.
        sequence = queuedCount_;
    }
    waitForLine(sequence);
}

void LogPackage::waitForLine(uint64_t sequence)
{
    std::unique_lock lock(mutex_);
    ++waiters_;
    written_.wait(lock, [&] { return writtenCount_ >= sequence; });
    --waiters_;
}

void LogPackage::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        while (!queue_.empty()) {
            LogMessage m = std::move(queue_.front());
            queue_.pop_front();
            // Released so callers can keep queuing during a slow write; the count rises only after
            // the outputs return.
            lock.unlock();
            writeToOutputs(m);
            lock.lock();
            ++writtenCount_;
            // Each line releases whoever waits for it, however long the queue stays busy.
            if (waiters_ > 0)
                written_.notify_all();
        }
        // Checked once the queue is empty, so lines queued before shutdown are written before the
        // destructor's join returns.
        if (stopping_)
            return;
    }
}

qint64 logTimeNow()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

QString formatLogTime(qint64 microseconds)
{
    const time_t seconds = time_t(microseconds / 1000000);
    tm local {};
    localtime_r(&seconds, &local);
    char text[40];
    // Milliseconds are the remainder within the second: 1234567890 microseconds is second 1234 and
    // prints .567.
    const int n = snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                           int(microseconds / 1000 % 1000));
    return QString::fromLatin1(text, std::max(0, std::min(n, int(sizeof text) - 1)));
}

// Writes on the caller's thread, bypassing the LogPackage queue and its outputs.
void writeConsoleMessage(const QString& message)
{
    StandardErrorOutput err;
    err.log(LogMessage{message, {}, {}, 0, 0, 4, 0});
    SystemLogOutput sys;
    sys.log(LogMessage{message, {}, {}, 0, 0, 4, 0});
}
