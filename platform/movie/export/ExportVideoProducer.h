#pragma once
// The export's pictures read, decoded and converted on a thread of their own, a few frames ahead
// of the encoder, so that decoding the next frame overlaps encoding this one. The frames are the
// same, in the same order, as ExportVideoSource hands them out on the calling thread.
//
// The frames live in a fixed ring of converted pictures: nothing is allocated per frame, and the
// reading waits while the encoder has not yet taken the frames ahead. What the reading throws
// reaches the caller of next() at the frame where it happened. The destructor stops the reading
// and joins the thread (also when the export is cancelled or fails).
//
// next() from one thread (the exporting one).

#include "ExportVideoSource.h"
#include "Threads.h"

#include <condition_variable>
#include <exception>
#include <mutex>

class ExportVideoProducer {
public:
    // As ExportVideoSource's.
    ExportVideoProducer(ExportVideoSource::Pull pull, int32_t timeScale, codec::PixelFormat format, QSize size,
                        double maxFrameRate);
    ~ExportVideoProducer();
    ExportVideoProducer(const ExportVideoProducer&) = delete;
    ExportVideoProducer& operator=(const ExportVideoProducer&) = delete;

    // As ExportVideoSource::next: the image is valid until the next call.
    bool next(ExportVideoSource::Frame* frame);

private:
    // Frames converted ahead of the one the encoder has; the source holds two more (the frame
    // whose end is not known yet and the one being converted).
    static constexpr int kFramesAhead = 3;
    static constexpr int kRing = kFramesAhead + 2;

    void produce();

    ExportVideoSource source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    ExportVideoSource::Frame ring_[kRing];
    int64_t produced_ = 0; // frames handed out by the source
    int64_t released_ = 0; // frames the encoder is done with
    int64_t taken_ = 0;    // frames given to the caller
    bool finished_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    NamedThread thread_; // last: joined before the rest goes
};
