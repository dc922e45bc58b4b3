#pragma once
// A disk that fills under a writer, for tests of what the movie keeps: while a NoFileGrows lives,
// no file of the process may grow past the size the given file has; a HeaderAtCheckpoint writes
// the movie's header when a checkpoint round has changed its media, as a recording does.

#include "MediaCheckpointer.h"
#include "VMRMovie.h"

#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <memory>
#include <sys/resource.h>

class NoFileGrows {
public:
    explicit NoFileGrows(const QString& file) : signal_(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit l = saved_;
        l.rlim_cur = rlim_t(QFileInfo(file).size());
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~NoFileGrows()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, signal_);
    }
    NoFileGrows(const NoFileGrows&) = delete;
    NoFileGrows& operator=(const NoFileGrows&) = delete;

private:
    void (*signal_)(int);
    rlimit saved_{};
};

struct HeaderAtCheckpoint : MediaCheckpointerDelegate {
    explicit HeaderAtCheckpoint(std::shared_ptr<VMRMovie> m) : movie(std::move(m)) {}
    void checkpointCompleted(bool changed) override
    {
        if (changed && movie->stopEditsAndUpdateStorage(true))
            ++headers;
    }
    std::shared_ptr<VMRMovie> movie;
    std::atomic<int> headers{0};
};
