/*
 * Runs a subclass's main() once on a thread of its own and reports start, progress and end to a
 * delegate on the main thread. start() launches _start(), which turns standard exceptions into a
 * failed result and sends the finished event if main() has not. mutex_ guards the delegate and the
 * result fields. cancel() merely raises a flag, so main() has to poll it to stop early.
 */
#include "OperationWithFlag.h"

#include "Log.h"
#include "VMRException.h"

#include <QCoreApplication>
#include <QThread>

OperationWithFlag::OperationWithFlag(OperationWithFlagDelegate* delegate) : delegate_(delegate) {}

OperationWithFlag::~OperationWithFlag()
{
    // The delegate is cleared before the wait, so an event still under way finds nobody to call. A
    // subclass whose main() uses its own members has to wait in its own destructor, as those
    // members are gone by now.
    cancel();
    clearDelegate();
    waitUntilFinished();
}

void OperationWithFlag::deliver(void (OperationWithFlagDelegate::*call)(OperationWithFlag*))
{
    {
        // Released before the hand-over, because the lambda takes the same mutex on the main
        // thread while this thread may be waiting for it.
        std::lock_guard lock(mutex_);
        if (!delegate_)
            return;
    }
    // The delegate is looked up again on the main thread: it may have been cleared meanwhile.
    performOnMainThread(
        [this, call] {
            OperationWithFlagDelegate* d;
            {
                std::lock_guard lock(mutex_);
                d = delegate_;
            }
            // Called without the lock, since a delegate may ask for progress() or errorText(),
            // which take it themselves.
            if (d)
                (d->*call)(this);
        },
        true);
}

void OperationWithFlag::fireStartedEvent()
{
    {
        std::lock_guard lock(mutex_);
        finished_ = false;
    }
    deliver(&OperationWithFlagDelegate::operationStarted);
}

void OperationWithFlag::fireProgressEvent() { deliver(&OperationWithFlagDelegate::operationProgress); }

void OperationWithFlag::fireFinishedEvent()
{
    {
        // The final state is stored before delivery, so the delegate already reads progress 1.0
        // and finished inside operationFinished.
        std::lock_guard lock(mutex_);
        progress_ = 1.0;
        finished_ = true;
        finishedEventSent_ = true;
    }
    deliver(&OperationWithFlagDelegate::operationFinished);
}

void OperationWithFlag::setProgress(double progress)
{
    std::lock_guard lock(mutex_);
    progress_ = progress;
}

double OperationWithFlag::progress() const
{
    std::lock_guard lock(mutex_);
    return progress_;
}

void OperationWithFlag::setErrorText(const QString& text)
{
    std::lock_guard lock(mutex_);
    errorText_ = text;
    // Setting a text also marks the operation failed, even when the text is empty.
    operationSucceeded_ = false;
}

QString OperationWithFlag::errorText() const
{
    std::lock_guard lock(mutex_);
    return errorText_;
}

bool OperationWithFlag::finishedOrCancelled() const
{
    std::lock_guard lock(mutex_);
    return finished_ || cancelled_;
}

bool OperationWithFlag::isCancelled() const { return cancelled_; }

QString OperationWithFlag::description() const { return QStringLiteral("OperationWithFlag"); }

void OperationWithFlag::setOperationSucceeded(bool succeeded)
{
    std::lock_guard lock(mutex_);
    operationSucceeded_ = succeeded;
}

bool OperationWithFlag::operationSucceeded() const
{
    std::lock_guard lock(mutex_);
    return operationSucceeded_;
}

void OperationWithFlag::start()
{
    if (started_.exchange(true))
        return; // an operation runs once
    // Set before the thread exists; otherwise waitUntilFinished() right after start() could skip
    // its loop and block in join() without serving events.
    running_ = true;
    thread_ = NamedThread(description(), [this] { _start(); });
}

void OperationWithFlag::_start()
{
    try {
        main();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "%@ ended by exception %@: %@", description(), e.name(), e.reason());
        setOperationSucceeded(false);
    } catch (const std::exception& e) {
        VMR_LOG_ERROR(Application, "%@ ended by exception: %s", description(), e.what());
        setOperationSucceeded(false);
    }
    bool sent;
    {
        std::lock_guard lock(mutex_);
        sent = finishedEventSent_;
    }
    if (!sent)
        fireFinishedEvent();
    // Comes after the finished event, so a waiting main thread keeps processing events until that
    // one is delivered.
    running_ = false;
}

void OperationWithFlag::cancel() { cancelled_ = true; }

void OperationWithFlag::clearDelegate()
{
    std::lock_guard lock(mutex_);
    delegate_ = nullptr;
}

void OperationWithFlag::waitUntilFinished()
{
    // The thread may be blocked handing an event to the main thread; serve it.
    while (running_) {
        if (isMainThread() && QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        else
            QThread::msleep(5);
    }
    if (thread_.joinable())
        thread_.join();
}
