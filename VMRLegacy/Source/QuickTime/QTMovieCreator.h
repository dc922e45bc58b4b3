#pragma once
// Opens a movie file (or makes an empty movie) on the main thread under the process-wide
// QuickTime lock and hands it to the calling thread; when the opener goes, the movie is handed
// back and freed on the main thread under the lock, whichever thread lets the opener go.
//
// Threads: open() and the destructor from any thread. Away from the main thread they wait for
// the main thread's event loop, so it must be running and must not be waiting for the caller;
// never call them from a secondary thread that holds the QuickTime lock (the main thread would
// wait for the lock while the caller waits for the main thread). movie() and error() are safe
// from any thread.
//
// Ownership: the opener owns the movie; callers that keep a reference past the opener's life
// decide on which thread the movie is finally freed (the free logs "Deallocing on thread").

#include "Device.h"
#include "VMRException.h"

#include <QString>

#include <memory>
#include <mutex>

class MovieDocument;

class QTMovieCreator {
public:
    // The process-wide recursive QuickTime lock (the same one as Device::generalQTLock()).
    static QTLock& globalLock();

    // A path to open, or an empty path for a new empty movie. Opens nothing yet.
    explicit QTMovieCreator(const QString& movieFilename = QString());
    ~QTMovieCreator();
    QTMovieCreator(const QTMovieCreator&) = delete;
    QTMovieCreator& operator=(const QTMovieCreator&) = delete;

    // Opens the movie on the main thread (waiting for it) the first time; later calls answer the
    // movie already opened. With detach the movie is handed to the calling thread; a movie that
    // was detached from the main thread but cannot be attached here raises "CannotOpenMovie".
    // A file that cannot be opened answers null with error() set, and raises nothing.
    std::shared_ptr<MovieDocument> open(bool detach);

    std::shared_ptr<MovieDocument> movie() const;
    // Why the opening failed; a null error otherwise.
    VMRError error() const;
    void setError(const VMRError& error);
    QString movieFilename() const { return withName_; }
    bool detachedFromMain() const { return detachedFromMain_; }
    bool attachedToOtherThread() const { return attachedToOtherThread_; }

private:
    // Both run on the main thread.
    void openOnMain(bool detach);
    void deallocateMovieOnMainThread();

    mutable std::mutex propertyLock_; // movie_ and error_ are read from other threads
    std::shared_ptr<MovieDocument> movie_;
    VMRError error_;
    QString withName_;
    bool detachedFromMain_ = false;
    bool attachedToOtherThread_ = false;
};
