/*
 * Converts decoded frames to one fixed-size ARGB image and holds the newest for a reader that may
 * be on another thread. receiveFrame does the slow conversion under receiveMutex_ alone and takes
 * mutex_ just to swap the result in, so isNewImageAvailable and copyImage do not wait for a
 * conversion. Replaced images are recycled as conversion targets when no reader still shares them.
 */
#include "MovieVisualContext.h"

#include "MovieTypes.h"

int MovieVisualContext::createPixelBuffer(const QSize& size, std::unique_ptr<MovieVisualContext>* context)
{
    if (!context)
        return MovieErr::paramErr;
    // Cleared before the size check, so a rejected size leaves the caller with a null context and
    // not an old one.
    context->reset();
    if (size.width() <= 0 || size.height() <= 0)
        return MovieErr::paramErr;
    context->reset(new MovieVisualContext(size));
    return MovieErr::noErr;
}

int MovieVisualContext::createOpenGLTexture(void*, void*, std::unique_ptr<MovieVisualContext>* context)
{
    if (context)
        context->reset();
    return MovieErr::invalidMovie;
}

bool MovieVisualContext::isNewImageAvailable() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return fresh_;
}

int MovieVisualContext::copyImage(Image* image)
{
    std::lock_guard<std::mutex> l(mutex_);
    if (!latest_)
        return MovieErr::invalidTime;
    if (image)
        *image = latest_;
    // Cleared even when image is null. latest_ stays, so a second call returns the same picture
    // with noErr.
    fresh_ = false;
    return MovieErr::noErr;
}

void MovieVisualContext::receiveFrame(const ImageBuffer& frame)
{
    if (frame.isNull() || frame.width() <= 0 || frame.height() <= 0)
        return;
    std::lock_guard<std::mutex> receiving(receiveMutex_);
    const QSize source(frame.width(), frame.height());
    if (!converter_ || converterFormat_ != frame.format() || converterSize_ != source) {
        converter_ = std::make_unique<PixelConverter>(frame.format(), frame.width(), frame.height(),
                                                      codec::PixelFormat::ARGB, size_.width(), size_.height());
        converterFormat_ = frame.format();
        converterSize_ = source;
    }
    std::shared_ptr<ImageBuffer> image = std::move(spare_);
    if (!image)
        image = std::make_shared<ImageBuffer>(codec::PixelFormat::ARGB, size_.width(), size_.height());
    converter_->convert(frame, *image);

    Image previous;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Once moved out of latest_, the old image can gain no new readers through copyImage, so a
        // use count of 1 below means that it can be overwritten.
        previous = std::move(latest_);
        latest_ = image;
        fresh_ = true;
    }
    // The image before is reused for the next frame once nobody holds it.
    if (previous && previous.use_count() == 1)
        spare_ = std::const_pointer_cast<ImageBuffer>(previous);
}
