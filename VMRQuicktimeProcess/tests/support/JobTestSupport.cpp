/*
 * Runs one job on a queue local to the call while the caller waits for it, and hands out the log
 * lines captured since they were last taken.
 */
#include "support/JobTestSupport.h"

#include "LoggingGlobals.h"
#include "TestSupport.h"
#include "support/LegacyMovieSupport.h"

namespace workertest {

bool runJob(const JobPtr& job, const VMROperationPtr& message, int timeoutMs)
{
    OperationQueue queue(QStringLiteral("Test Job Queue"));
    job->setOperation(message);
    queue.addOperation(job);
    const bool done = testsupport::waitUntil([&] { return job->isFinished(); }, timeoutMs);
    // The queue dies with this call, so a late job is cancelled through both its message and
    // itself and gets up to 30 s more to end; the answer stays false even then.
    if (!done) {
        message->setCancelled(true);
        job->cancel();
        testsupport::waitUntil([&] { return job->isFinished(); }, 30000);
    }
    return done;
}

QStringList takeWorkerLogLines()
{
    static const bool levels = [] {
        legacytest::clearCapturedLogLines(); // the first call switches capturing on
        qtClientLogLevel = LOG_FLAG_ERROR | LOG_FLAG_WARN | LOG_FLAG_INFO | LOG_FLAG_VERBOSE;
        return true;
    }();
    (void)levels;
    const QStringList lines = legacytest::capturedLogLines();
    legacytest::clearCapturedLogLines();
    return lines;
}

int countLines(const QStringList& lines, const QString& text)
{
    int n = 0;
    for (const QString& line : lines)
        n += line.contains(text) ? 1 : 0;
    return n;
}

} // namespace workertest
