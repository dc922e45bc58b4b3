/*
 * Opens one movie on the main thread and lends it to the calling thread, then reverses that
 * hand-over when the opener is destroyed. open() sends openOnMain() to the main thread and waits,
 * so the movie and the detach flag are set before the calling thread attaches itself. The
 * destructor runs the same steps backwards: detach here, attach on main, then drop the opener's
 * reference. Two locks are involved: the QuickTime lock covers opening and releasing, while
 * propertyLock_ is held only briefly around movie_ and error_, and is taken second where both are
 * needed.
 */
#include "QTMovieCreator.h"

#include "Log.h"
#include "MovieDocument.h"
#include "Threads.h"

namespace {

QString threadDescription()
{
    return stringWithFormat("<Thread: %ld>{name = %@}", currentThreadId(),
                            isMainThread() ? QStringLiteral("main") : currentThreadName());
}

// Every movie the opener makes is freed through this, wherever its last reference goes.
void deallocMovie(MovieDocument* movie)
{
    VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "Deallocing on thread: %@", threadDescription());
    delete movie;
}

// Null gives an empty pointer without a deleter; a shared_ptr built from null with deallocMovie
// attached would still call it and log a free that never happened.
std::shared_ptr<MovieDocument> adopt(std::unique_ptr<MovieDocument> movie)
{
    if (!movie)
        return {};
    return std::shared_ptr<MovieDocument>(movie.release(), &deallocMovie);
}

// Runs fn on the main thread and waits for it; directly when already there.
void onMainThreadAndWait(const std::function<void()>& fn)
{
    if (isMainThread())
        fn();
    else
        performOnMainThread(fn, true);
}

} // namespace

QTLock& QTMovieCreator::globalLock() { return Device::generalQTLock(); }

QTMovieCreator::QTMovieCreator(const QString& movieFilename) : withName_(movieFilename) {}

// The raw pointer stays valid throughout because movie_ keeps its reference until
// deallocateMovieOnMainThread() runs. This thread must let go of the movie before the main thread
// attaches to it, and the wait keeps the captured `this` alive.
QTMovieCreator::~QTMovieCreator()
{
    // Raw pointers only: a reference held here would be the last one, freed on this thread.
    MovieDocument* m = nullptr;
    {
        std::lock_guard lock(propertyLock_);
        m = movie_.get();
    }
    if (m && attachedToOtherThread_ && !m->detachFromCurrentThread())
        vmr_consoleMessage(stringWithFormat("Could not detach movie %@ from the current thread", withName_));
    onMainThreadAndWait([this, m] {
        if (m && detachedFromMain_) {
            m->attachToCurrentThread();
            m->setIdling(false);
        }
        // The opener's reference goes on the main thread, under the lock.
        deallocateMovieOnMainThread();
    });
    setError(VMRError());
}

std::shared_ptr<MovieDocument> QTMovieCreator::open(bool detach)
{
    // Once a movie is open, `detach` has no effect: nothing is detached or attached again. After a
    // failed opening movie_ is still null, so another call tries again.
    if (std::shared_ptr<MovieDocument> existing = movie())
        return existing;

    onMainThreadAndWait([this, detach] { openOnMain(detach); });

    std::shared_ptr<MovieDocument> m = movie();
    if (m && detach) {
        if (detachedFromMain_) {
            attachedToOtherThread_ = m->attachToCurrentThread();
            if (!attachedToOtherThread_)
                throw VMRException(QStringLiteral("CannotOpenMovie"),
                                   stringWithFormat("Could not attach the movie %@ to this thread", withName_));
        } else {
            VMR_LOG_INFO(Legacy, "Didn't detach from main thread. Movie will still be idling on main.");
        }
    }
    return m;
}

std::shared_ptr<MovieDocument> QTMovieCreator::movie() const
{
    std::lock_guard lock(propertyLock_);
    return movie_;
}

VMRError QTMovieCreator::error() const
{
    std::lock_guard lock(propertyLock_);
    return error_;
}

void QTMovieCreator::setError(const VMRError& error)
{
    std::lock_guard lock(propertyLock_);
    error_ = error;
}

void QTMovieCreator::openOnMain(bool detach)
{
    VMRError openError;
    {
        std::lock_guard qtLock(globalLock());
        std::shared_ptr<MovieDocument> m;
        if (!withName_.isEmpty()) {
            const QVariantMap attributes{
                {MovieAttribute::FileName, withName_},
                {MovieAttribute::AskUnresolvedDataRefs, false},
                {MovieAttribute::OpenAsyncOK, false},
            };
            m = adopt(MovieDocument::openWithAttributes(attributes, &openError));
            if (!m && openError.isNull()) // a failure always comes with its reason
                openError = VMRError{kOSStatusErrorDomain, -2048, {{kErrorFilePathKey, withName_}}};
        } else {
            m = adopt(MovieDocument::empty());
        }
        // Detaching acts on the current thread, so it has to happen here on main, before open()
        // attaches the movie elsewhere.
        if (m && detach) {
            detachedFromMain_ = m->detachFromCurrentThread();
            if (detachedFromMain_)
                m->setIdling(false);
            else
                vmr_consoleMessage(stringWithFormat("Requested a detach from main, but was not able to do so for %@", withName_));
        }
        std::lock_guard lock(propertyLock_);
        movie_ = std::move(m);
    }
    // setError() locks propertyLock_ itself, and that mutex is not recursive, so it may be called
    // only after the block above has released it.
    if (!openError.isNull()) {
        setError(openError);
        vmr_consoleMessage(stringWithFormat("Cannot open movie %@ for read (immutable) %@.", withName_, openError));
    }
}

// The reference is moved out under propertyLock_ but dropped after that lock is released, so a
// movie's destruction never runs while movie() or error() would block. The QuickTime lock is still
// held at that point.
void QTMovieCreator::deallocateMovieOnMainThread()
{
    std::lock_guard qtLock(globalLock());
    std::shared_ptr<MovieDocument> m;
    {
        std::lock_guard lock(propertyLock_);
        m = std::move(movie_);
    }
    m.reset();
}
