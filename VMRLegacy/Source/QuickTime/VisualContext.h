#pragma once
// Binds one movie to a visual context, so that the movie renders its frames into ARGB image
// buffers instead of a window, and pulls each new frame on the display-link thread. The user
// sets the movie's time, then polls lastFrameNumber() and takes currentFrame().
//
// Threads: the display link calls the context once per refresh on its own thread and tasks the
// movie there. Every use of the associated movie (the refresh, a time change applied at once,
// performWithMovie) runs under the context's own lock, so the movie is never used by two
// threads at once. Once the first refresh has taken the movie over (association with
// moveToThread), time changes are queued and only the latest is applied, at the next refresh.
// All methods are thread-safe.
//
// Ownership: the context owns its platform visual context and shares the movie; the display
// link holds only a small handler that the destructor cuts off, so the context may be destroyed
// on any thread (after which no refresh touches it).

#include "DisplayRefreshLink.h"
#include "MovieVisualContext.h"
#include "QTTimeAsDuration.h"

#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class MovieDocument;

// CoreVideo's generic error: a refresh without a visual context or a movie.
inline constexpr int kVisualContextNotReadyErr = -6660;

class VisualContext {
public:
    // A pixel-buffer context of that size (truncated to whole pixels). Raises "VisualContext":
    // "Attempted to init visual context with zero size in one or more dimension", or
    // "Unable to allocate a new visual context for QT pixel buffer error: %d".
    explicit VisualContext(const QSizeF& size);
    // An OpenGL-texture context. Raises "VisualContext": "Cannot initialize with a nil context or
    // format" for a null argument; the movie layer has no texture contexts, so otherwise
    // "Unable to allocate a new visual context for GL context:%@, format:%@ error: %d".
    VisualContext(void* glContext, void* glPixelFormat);
    ~VisualContext();
    VisualContext(const VisualContext&) = delete;
    VisualContext& operator=(const VisualContext&) = delete;

    // Binds the movie and registers with the process's display link. With moveToThread the
    // first refresh takes the movie over, and the association runs on the main thread (the
    // caller waits) when called elsewhere. The movie already associated: nothing happens.
    // Raises "VisualContext" for a null movie, "Prevented" when the display link is off.
    void associateWithMovie(const std::shared_ptr<MovieDocument>& movie, bool moveToThread = true);
    // Deregisters and clears the movie's visual context; the movie stays shared until the next
    // association or the destructor.
    void disassociateFromMovie();
    std::shared_ptr<MovieDocument> associatedWith() const;

    // Moves the movie to `time`: queued for the next refresh once the refresh has taken the movie
    // over (the latest request replaces a pending one), otherwise at once.
    void setMovieTime(const QTTime& time);
    // Drops a time change that has not been applied yet.
    void discardPendingOperations();
    // Runs fn with the associated movie (null when none) under the lock that refreshes hold.
    void performWithMovie(const std::function<void(MovieDocument*)>& fn);

    // The image copied at the last new frame (null before the first one or after a failed copy);
    // the caller's reference keeps it valid when a refresh replaces it.
    MovieVisualContext::Image currentFrame() const;
    // The movie time at which currentFrame() was copied (in the movie's time scale); -1 for none.
    int64_t currentFrameMovieTime() const;
    // New frames signalled since creation.
    unsigned lastFrameNumber() const;
    // The display size of currentFrame(); zero after a failed copy.
    QSizeF bufferSize() const;
    bool isOperatingOnAThread() const;
    // Always false: only pixel-buffer contexts exist here.
    bool bufferIsAnOpenGLTexture() const;

    // The OR of the OpenGL display masks of the active displays (all of them render through the
    // same GL driver); 0 without displays.
    static unsigned acceleratedDisplayMask();

    // The display link's call: retrieveImageForTime() with the output time.
    int displayLinkCallback(const VideoTimeStamp* now, const VideoTimeStamp* outputTime, uint64_t flagsIn,
                            uint64_t* flagsOut);
    // One refresh: takes the movie over when asked, applies the pending time change, tasks the
    // movie and copies a new image when there is one. 0, the copy's status, or
    // kVisualContextNotReadyErr without a movie.
    int retrieveImageForTime(const VideoTimeStamp* outputTime);

    QString description() const;

private:
    class Handler;

    void sharedInit();
    void doAssociation(const std::shared_ptr<MovieDocument>& movie, bool moveToThread);
    void setVisualContextToNilForMovie();
    void queueOperation(std::function<void()> operation);
    void executeOperationQueueItem();
    void applyMovieTime(const QTTime& time);

    // Held by every refresh and every use of the movie.
    mutable std::recursive_mutex lock_;
    std::unique_ptr<MovieVisualContext> visualContext_;
    MovieVisualContext::Image imageRef_;
    void* glContextObj_ = nullptr;
    void* glPixelFormatObj_ = nullptr;
    QSizeF bufferSize_;
    int64_t imageMovieTime_ = -1;
    unsigned lastFrameNumber_ = 0;
    bool isOperatingOnAThread_ = true;
    bool requiresThreadAttachment_ = false;
    std::shared_ptr<MovieDocument> movie_;
    std::shared_ptr<Handler> handler_;
    bool registered_ = false;

    std::function<void()> pendingOperation_;
    mutable std::recursive_mutex operationQueueLock_;
    mutable std::recursive_mutex imageFrameLock_;
};
