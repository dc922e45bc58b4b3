#pragma once
// A place a movie renders its frames into instead of a window: the pixel-buffer context keeps the
// latest frame as a 32-bit ARGB image of a fixed size (bytes A, R, G, B per pixel). The movie
// (MovieDocument::task) hands it a new frame when the frame at its current time changes; its user
// asks whether a new image is there and copies it out.
//
// Thread-safe: the movie's task() and the user's calls may run on different threads.
//
// OpenGL-texture contexts are not available in this layer: createOpenGLTexture answers
// MovieErr::paramErr-style failure through its status.

#include "PixelConverter.h"

#include <QSize>
#include <memory>
#include <mutex>

class MovieVisualContext {
public:
    using Image = std::shared_ptr<const ImageBuffer>;

    // A pixel-buffer context of that size; status 0, or paramErr (-50) for a size that is not positive.
    static int createPixelBuffer(const QSize& size, std::unique_ptr<MovieVisualContext>* context);
    // Not available here: answers -2010 (invalidMovie-style "not supported") and no context.
    static int createOpenGLTexture(void* glContext, void* pixelFormat, std::unique_ptr<MovieVisualContext>* context);

    QSize size() const { return size_; }

    // Whether an image newer than the last copied one is there.
    bool isNewImageAvailable() const;
    // The newest image (and it stops being new); status 0, or -2015 when there is none yet.
    int copyImage(Image* image);
    // Gives the context time to do housekeeping; nothing to do here.
    void task() {}

    // Called by the movie: scales and converts the decoded frame to the context's size and ARGB.
    void receiveFrame(const ImageBuffer& frame);

private:
    explicit MovieVisualContext(const QSize& size) : size_(size) {}
    QSize size_;
    mutable std::mutex mutex_;
    Image latest_;
    bool fresh_ = false;

    // receiveFrame's own state: the converter of the last frame's format and size, and an image
    // nobody holds any more to convert the next frame into.
    std::mutex receiveMutex_;
    std::unique_ptr<PixelConverter> converter_;
    codec::PixelFormat converterFormat_ = codec::PixelFormat::ARGB;
    QSize converterSize_;
    std::shared_ptr<ImageBuffer> spare_;
};
