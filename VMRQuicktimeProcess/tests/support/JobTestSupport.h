#pragma once
// Running the worker's jobs and dispatcher in the test process: a job on a queue of its own
// while the main thread's event loop runs (jobs hand movie work to the main thread), and the
// worker's log lines.

#include "OperationImplementationBase.h"

#include <QStringList>

namespace workertest {

// Runs the job with the message to its end (or the time), spinning the main thread meanwhile.
// False when it did not complete in time.
bool runJob(const JobPtr& job, const VMROperationPtr& message, int timeoutMs = 120000);
// The worker-client module's lines written since the last call (every level on).
QStringList takeWorkerLogLines();
int countLines(const QStringList& lines, const QString& text);

} // namespace workertest
