#pragma once
// Base of the worker's jobs: an operation of a job queue that runs one request and reports
// through the request's message, which is also the record that the client polls. Whatever
// happens inside perform(), the message ends up completed, with the failure in its error.
//
// Threads: main() runs on a job-queue thread; the message is shared with the dispatcher.

#include "OperationQueue.h"
#include "VMROperationBase.h"

#include <QString>

class OperationImplementationBase : public Operation {
public:
    OperationImplementationBase() = default;

    VMROperationPtr operation() const;
    void setOperation(VMROperationPtr operation);
    // "\"name\" - id:uniqueID"
    QString description() const;

    // True when the queue or the client has cancelled the job.
    bool jobCancelled() const;
    // A converter's progress report: stores the fraction in the message; false (stop) once the
    // job is cancelled.
    bool reportConverterProgress(double fraction);

protected:
    void main() override;
    // The work of a job class; the base raises "ImplementMe".
    virtual void perform();
    // Runs fn on the main thread and waits; an exception fn raises is raised here.
    static void performOnMainThreadAndWait(const std::function<void()>& fn);

private:
    mutable std::mutex lock_;
    VMROperationPtr operation_;
};
using JobPtr = std::shared_ptr<OperationImplementationBase>;
