/*
 * Runs an ExportVideoSource on its own thread, so frames are prepared while the encoder works on
 * earlier ones. Both sides share a ring guarded by mutex_: produced_ counts frames put in, taken_
 * frames handed out, and released_ those the consumer has finished with.
 */
#include "ExportVideoProducer.h"

ExportVideoProducer::ExportVideoProducer(ExportVideoSource::Pull pull, int32_t timeScale, codec::PixelFormat format,
                                         QSize size, double maxFrameRate)
    : source_(std::move(pull), timeScale, format, size, maxFrameRate, kRing)
{
    // Started in the constructor body, when source_ and the other members that produce() uses are
    // already initialized.
    thread_ = NamedThread(QStringLiteral("ExportVideo"), [this] { produce(); });
}

ExportVideoProducer::~ExportVideoProducer()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        stop_ = true;
    }
    // Wakes a producer waiting for room. One inside source_.next finishes that call before the
    // join returns.
    changed_.notify_all();
    thread_.join();
}

void ExportVideoProducer::produce()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> l(mutex_);
            // The next call converts into the buffer of the frame handed out kRing - 1 calls
            // before it: the encoder must be done with that one.
            changed_.wait(l, [this] { return stop_ || produced_ - released_ <= kRing - 2; });
            if (stop_)
                return;
        }
        ExportVideoSource::Frame f;
        bool got = false;
        std::exception_ptr error;
        try {
            // Called without the lock, so the consumer can take ready frames during the
            // conversion.
            got = source_.next(&f);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (got) {
                ring_[produced_ % kRing] = f;
                ++produced_;
            } else {
                finished_ = true;
                error_ = error;
            }
        }
        changed_.notify_all();
        if (!got)
            return;
    }
}

bool ExportVideoProducer::next(ExportVideoSource::Frame* frame)
{
    std::unique_lock<std::mutex> l(mutex_);
    // Asking for another frame gives back the previous one, whose buffer may then be overwritten.
    released_ = taken_;
    changed_.notify_all();
    changed_.wait(l, [this] { return produced_ > taken_ || finished_; });
    if (produced_ > taken_) {
        *frame = ring_[taken_ % kRing];
        ++taken_;
        return true;
    }
    // Reached only after all finished frames are handed out; error_ is kept, so later calls throw
    // again.
    if (error_)
        std::rethrow_exception(error_);
    return false;
}
