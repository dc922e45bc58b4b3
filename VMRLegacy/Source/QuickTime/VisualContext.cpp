/*
 * Connects a movie to a visual context and, on each display-link refresh, collects its newest
 * image for other threads to poll. A refresh goes from the link through Handler to
 * displayLinkCallback and retrieveImageForTime, which applies a waiting time change, tasks the
 * movie and stores image, size and movie time together. lock_ guards the movie and its
 * registration, operationQueueLock_ the single pending time change, and imageFrameLock_ the stored
 * frame, so readers of the frame don't wait for movie work. A context delivers frames only after
 * associateWithMovie has registered its handler.
 */
#include "VisualContext.h"

#include "DisplayLink.h"
#include "Log.h"
#include "MovieDocument.h"
#include "QTMovie+TimeAdditions.h"
#include "ScreenDisplays.h"
#include "Threads.h"
#include "VMRException.h"

#include <exception>

namespace {

const QString kVisualContextException = QStringLiteral("VisualContext");

QString pointerText(const void* p) { return QStringLiteral("0x%1").arg(quintptr(p), 0, 16); }

} // namespace

// What the display link holds: cut off by the context's destructor, after which no refresh
// reaches the context.
class VisualContext::Handler : public DisplayLinkHandler {
public:
    // The description is copied here because the handler can outlive the context and must still be
    // able to answer it.
    explicit Handler(VisualContext* context) : context_(context), description_(context->description()) {}
    int displayLinkCallback(const VideoTimeStamp* now, const VideoTimeStamp* outputTime, uint64_t flagsIn,
                            uint64_t* flagsOut) override
    {
        // Held for the whole refresh, not just the pointer check, so detach() cannot return while
        // the context is still in use.
        std::lock_guard lock(mutex_);
        return context_ ? context_->displayLinkCallback(now, outputTime, flagsIn, flagsOut) : 0;
    }
    void detach()
    {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }
    QString description() const override { return description_; }

private:
    std::mutex mutex_;
    VisualContext* context_;
    const QString description_;
};

VisualContext::VisualContext(const QSizeF& size)
{
    sharedInit();
    // The conversion drops fractions before the check: 640.7 becomes 640, while 0.9 becomes 0 and
    // is rejected.
    const QSize pixels(int(size.width()), int(size.height()));
    if (pixels.width() <= 0 || pixels.height() <= 0)
        throw VMRException(kVisualContextException,
                           QStringLiteral("Attempted to init visual context with zero size in one or more dimension"));
    const int status = MovieVisualContext::createPixelBuffer(pixels, &visualContext_);
    if (status != 0 || !visualContext_)
        throw VMRException(kVisualContextException,
                           stringWithFormat("Unable to allocate a new visual context for QT pixel buffer error: %d", status));
}

VisualContext::VisualContext(void* glContext, void* glPixelFormat)
{
    if (!glContext || !glPixelFormat)
        throw VMRException(kVisualContextException, QStringLiteral("Cannot initialize with a nil context or format"));
    sharedInit();
    glContextObj_ = glContext;
    glPixelFormatObj_ = glPixelFormat;
    const int status = MovieVisualContext::createOpenGLTexture(glContext, glPixelFormat, &visualContext_);
    if (status != 0 || !visualContext_)
        throw VMRException(kVisualContextException,
                           stringWithFormat("Unable to allocate a new visual context for GL context:%@, format:%@ error: %d",
                                            pointerText(glContext), pointerText(glPixelFormat), status));
}

VisualContext::~VisualContext()
{
    // An exception leaving a destructor would end the process, so a failed deregistration is
    // swallowed and detach() does the cutting off.
    try {
        disassociateFromMovie();
    } catch (const std::exception&) {
        // The display link was switched off meanwhile; it calls nobody then.
    }
    // Must come before lock_ is taken: a refresh holds the handler's mutex and then waits for
    // lock_, so detaching with lock_ held could deadlock.
    handler_->detach(); // waits for a refresh in progress
    std::lock_guard lock(lock_);
    pendingOperation_ = nullptr;
    movie_.reset();
}

void VisualContext::sharedInit()
{
    imageRef_.reset();
    lastFrameNumber_ = 0;
    isOperatingOnAThread_ = true;
    bufferSize_ = QSizeF();
    movie_.reset();
    visualContext_.reset();
    // Shared because the display link is given the handler too. Building it reads description(),
    // which uses only the object's address and so works during construction.
    handler_ = std::make_shared<Handler>(this);
}

QString VisualContext::description() const { return QStringLiteral("<VisualContext: %1>").arg(pointerText(this)); }

void VisualContext::associateWithMovie(const std::shared_ptr<MovieDocument>& movie, bool moveToThread)
{
    if (!movie)
        throw VMRException(kVisualContextException, QStringLiteral("Cannot associate a VisualContext with a nil movie"));
    if (moveToThread && !isMainThread()) {
        // Carries an exception from the main thread back to the caller, where it is raised again.
        // Capturing locals by reference relies on the caller waiting until the block has run.
        std::exception_ptr failure;
        performOnMainThread(
            [&] {
                try {
                    doAssociation(movie, moveToThread);
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            true);
        if (failure)
            std::rethrow_exception(failure);
    } else {
        doAssociation(movie, moveToThread);
    }
}

void VisualContext::doAssociation(const std::shared_ptr<MovieDocument>& movie, bool moveToThread)
{
    std::lock_guard lock(lock_);
    // Registration is tested as well as the movie, because movie_ stays set after a disassociation
    // and the same movie must then be bindable again.
    if (movie == movie_ && registered_)
        return;
    disassociateFromMovie();
    movie_ = movie;
    if (movie_->setVisualContext(nullptr) != 0)
        vmr_consoleMessage(QStringLiteral("Unable to disassociate the context from the movie"));
    // A refusal by the movie is only logged; registration still goes ahead.
    if (const int status = movie_->setVisualContext(visualContext_.get()); status != 0)
        vmr_consoleMessage(stringWithFormat("Unable to associate the new context (%ld) from the movie", long(status)));
    DisplayLink* link = DisplayLink::defaultInstance();
    link->registerForCallback(handler_);
    // Set only once registration has succeeded. If registering raises, refreshes keep answering
    // kVisualContextNotReadyErr.
    registered_ = true;
    VMR_LOG_INFO(Legacy, "Associated %@ with link %@", description(), QStringLiteral("<DisplayLink: %1>").arg(pointerText(link)));
    requiresThreadAttachment_ = moveToThread;
    // Until the first refresh has attached the movie, time changes are applied directly on the
    // calling thread.
    isOperatingOnAThread_ = false;
}

void VisualContext::disassociateFromMovie()
{
    std::exception_ptr failure;
    {
        std::lock_guard lock(lock_);
        if (registered_) {
            // Cleared before the call, so refreshes are refused even if deregistering raises. The
            // exception is kept until the movie has let go of the visual context.
            registered_ = false;
            try {
                DisplayLink::defaultInstance()->deregisterForCallback(handler_.get());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        setVisualContextToNilForMovie();
    }
    if (failure)
        std::rethrow_exception(failure);
}

void VisualContext::setVisualContextToNilForMovie()
{
    std::lock_guard lock(lock_);
    // Clears the movie's context only if it is still this one, so a context set by someone else in
    // the meantime is left alone.
    if (movie_ && movie_->visualContext() == visualContext_.get())
        movie_->setVisualContext(nullptr);
}

std::shared_ptr<MovieDocument> VisualContext::associatedWith() const
{
    std::lock_guard lock(lock_);
    return movie_;
}

void VisualContext::setMovieTime(const QTTime& time)
{
    std::lock_guard lock(lock_);
    // The flag starts out true, so a time set before any association is queued as well.
    if (isOperatingOnAThread_)
        queueOperation([this, time] { applyMovieTime(time); });
    else
        applyMovieTime(time);
}

void VisualContext::applyMovieTime(const QTTime& time)
{
    std::lock_guard lock(lock_);
    if (movie_)
        movie_->setCurrentTime(QTMovieTimeAdditions::valueInScale(time, movie_->timeScale()));
}

void VisualContext::queueOperation(std::function<void()> operation)
{
    std::lock_guard lock(operationQueueLock_);
    // One slot, not a list: if times 5 and then 7 are set between two refreshes, only 7 is
    // applied.
    pendingOperation_ = std::move(operation);
}

void VisualContext::discardPendingOperations() { queueOperation(nullptr); }

void VisualContext::executeOperationQueueItem()
{
    std::function<void()> operation;
    {
        std::lock_guard lock(operationQueueLock_);
        // Taking the operation out empties the slot, so it runs once. It is called after the queue
        // lock is released, so discardPendingOperations() need not wait for the movie.
        operation = std::exchange(pendingOperation_, nullptr);
    }
    if (operation)
        operation();
}

void VisualContext::performWithMovie(const std::function<void(MovieDocument*)>& fn)
{
    std::lock_guard lock(lock_);
    // The pointer is lent for the call only. Refreshes wait until fn returns, so a slow fn delays
    // frames; fn may call this object's methods because the lock is recursive.
    fn(movie_.get());
}

MovieVisualContext::Image VisualContext::currentFrame() const
{
    std::lock_guard lock(imageFrameLock_);
    return imageRef_;
}

int64_t VisualContext::currentFrameMovieTime() const
{
    std::lock_guard lock(imageFrameLock_);
    return imageMovieTime_;
}

unsigned VisualContext::lastFrameNumber() const
{
    std::lock_guard lock(imageFrameLock_);
    return lastFrameNumber_;
}

QSizeF VisualContext::bufferSize() const
{
    std::lock_guard lock(imageFrameLock_);
    return bufferSize_;
}

bool VisualContext::isOperatingOnAThread() const
{
    std::lock_guard lock(lock_);
    return isOperatingOnAThread_;
}

bool VisualContext::bufferIsAnOpenGLTexture() const { return false; }

unsigned VisualContext::acceleratedDisplayMask()
{
    unsigned mask = 0;
    for (const DisplayDescription& display : ScreenDisplays::activeDisplays())
        mask |= display.glDisplayMask;
    return mask;
}

int VisualContext::displayLinkCallback(const VideoTimeStamp*, const VideoTimeStamp* outputTime, uint64_t, uint64_t*)
{
    std::lock_guard lock(lock_);
    return retrieveImageForTime(outputTime);
}

int VisualContext::retrieveImageForTime(const VideoTimeStamp* outputTime)
{
    std::lock_guard lock(lock_);
    if (!visualContext_ || !movie_ || !registered_)
        return kVisualContextNotReadyErr;

    // Done here because attachment must happen on the thread that renders. It is tried once per
    // association: after a VMRException the flag is still cleared, and time changes go on being
    // applied at once by their callers.
    if (requiresThreadAttachment_) {
        try {
            MovieDocument::enterOnThread();
            movie_->attachToCurrentThread();
            movie_->setIdling(false);
            isOperatingOnAThread_ = true;
            VMR_LOG_INFO(Legacy, "Movie %@ will be rendered on the VC thread %@", movie_->description(), currentThreadName());
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Legacy, "Unable to attach movie to the current thread: %@", e.description());
            isOperatingOnAThread_ = false;
        }
        requiresThreadAttachment_ = false;
    }

    // Runs before the movie is tasked, so that this refresh already works at the new time.
    if (isOperatingOnAThread_)
        executeOperationQueueItem();
    // Movies do not idle on the main thread here, so the link tasks the movie in every refresh;
    // time changes applied at once on the user's thread show at the next one.
    movie_->task();

    int status = 0;
    if (visualContext_->isNewImageAvailable()) {
        // Image, size, time and number change under one lock, but each getter locks separately, so
        // two getter calls may see different refreshes.
        std::lock_guard imageLock(imageFrameLock_);
        imageRef_.reset();
        status = visualContext_->copyImage(&imageRef_);
        // A zero status without an image also takes the failure branch, though the method then
        // still returns 0.
        if (status == 0 && imageRef_) {
            bufferSize_ = QSizeF(imageRef_->width(), imageRef_->height());
            imageMovieTime_ = movie_->currentTime();
        } else {
            imageRef_.reset();
            bufferSize_ = QSizeF();
            imageMovieTime_ = -1;
            vmr_consoleMessage(stringWithFormat("Error getting frame at time %lld, error: %d",
                                                (long long)(outputTime ? outputTime->hostTime : 0), status));
        }
        // Counts failed copies too, so a poller that sees a new number must still expect a null
        // frame.
        ++lastFrameNumber_;
    }
    visualContext_->task();
    return status;
}
