/*
 * Imitates a job: progress ticks for the requested time, then the request's flags are tested in
 * the order error, exception, completion, and with none of the last two it waits for cancellation.
 */
#include "TestCaseImplementation.h"

#include <chrono>
#include <thread>

void TestCaseImplementation::updateProgress()
{
    if (const VMROperationPtr op = operation())
        op->setProgress(op->progress() + 0.01f);
}

void TestCaseImplementation::perform()
{
    const VMROperationPtr op = operation();
    const TestOpInfo info = op->testInfo();
    op->setProgress(0.01f);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // A negative time to live counts as 0; the first tick then lies past the end and the loop is
    // skipped.
    const auto end = start + std::chrono::seconds(std::max<long>(0, info.timeToLive));
    auto next = start + std::chrono::milliseconds(kTickMs);
    while (next <= end) {
        // Sleeping until fixed times keeps delays from adding up. One second gives ticks at 250,
        // 500, 750 and 1000 ms, ending at about 0.05.
        std::this_thread::sleep_until(next);
        updateProgress();
        next += std::chrono::milliseconds(kTickMs);
    }
    std::this_thread::sleep_until(end);
    if (info.shouldError)
        op->setError(VMRError{QStringLiteral("TestCaseImplementation"), -1, {}});
    if (info.shouldThrow)
        throw VMRException(QStringLiteral("TestCaseImplementationException"), QStringLiteral("TestCaseImplementation Exception"));
    if (info.shouldComplete)
        return;
    while (!jobCancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
}
