#pragma once
// Still images of one movie file at given times, scaled to a target height (the worker's
// thumbnails). Two ways of getting a frame: the movie's own frame-image call (useQTKit), or a
// visual context bound to the movie whose frames arrive on the display-link thread; on that
// path the movie is stepped only when the time falls into another frame than the one shown, and
// asking again inside that frame answers the same image without decoding.
//
// Failures answer a null image: no movie, a movie without duration, a frame that does not arrive
// within timeout() or arrives without an image; each is logged. A null image never stands for
// a frame.
//
// Threads: one thread at a time uses an object; imageAtTime() blocks it while the frame is
// rendered (up to timeout()). Create and destroy it on a thread that may wait for the main
// thread (see QTMovieCreator).

#include "QTTimeAsDuration.h"

#include <QImage>
#include <QSizeF>
#include <QUrl>

#include <memory>

class MovieDocument;
class QTMovieCreator;
class VisualContext;

class SingleFrame {
public:
    // Opens the file (handed to the calling thread with detachFromMainThread). A movie that
    // cannot be opened leaves an object whose images are all null. The visual-context path
    // raises "NoVisualContext" ("Could not create visual context") when it cannot make one,
    // for instance for a movie without video.
    SingleFrame(const QUrl& url, float targetHeight, bool detachFromMainThread = true, bool useQTKit = true);
    ~SingleFrame();
    SingleFrame(const SingleFrame&) = delete;
    SingleFrame& operator=(const SingleFrame&) = delete;

    // The frame shown at `seconds` (clamped to the movie), of size(); null on failure (logged).
    QImage imageAtTime(double seconds);
    // Seconds clamped to 0..duration, in the movie's time scale, truncated toward zero.
    QTTime timeFromSeconds(double seconds) const;

    // Width floor(height x aspect), height the target height.
    QSizeF size() const;
    std::shared_ptr<MovieDocument> movie() const;
    QTMovieCreator* movieCreator() const { return movieCreator_.get(); }
    // How long the visual-context path waits for a frame; 8 s unless set.
    float timeout() const { return timeout_; }
    void setTimeout(float seconds) { timeout_ = seconds; }
    // The last image produced; null until one was, and after a failure.
    QImage lastImage() const { return lastImage_; }
    void setLastImage(const QImage& image);

private:
    QImage imageThroughVisualContext(const QTTime& time, double seconds);

    std::unique_ptr<QTMovieCreator> movieCreator_;
    double duration_ = 0;
    std::unique_ptr<VisualContext> vc_;
    QImage lastImage_;
    bool useQTKit_ = true;
    float height_ = 0;
    float ar_ = 0;
    float timeout_ = 8.0f;
};
