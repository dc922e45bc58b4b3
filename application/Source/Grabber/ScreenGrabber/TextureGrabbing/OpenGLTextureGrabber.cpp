#include "OpenGLTextureGrabber.h"

#include "GLCalls.h"
#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "ScreenDisplays.h"
#include "ScreenShmGrabber.h"
#include "TextureManager.h"
#include "HostTime.h"

#include <algorithm>

OpenGLTextureGrabber::OpenGLTextureGrabber() = default;

OpenGLTextureGrabber::~OpenGLTextureGrabber()
{
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Deallocating the texture grabber %@", description());
    cleanUpTextureGrabber();
}

QString OpenGLTextureGrabber::description() const
{
    return stringWithFormat("<OpenGLTextureGrabber: %p>", static_cast<const void*>(this));
}

std::shared_ptr<Texture> OpenGLTextureGrabber::captureTexture() const
{
    std::lock_guard guard(lock_);
    return captureTexture_;
}

void OpenGLTextureGrabber::cleanUpTextureGrabber()
{
    std::shared_ptr<Texture> t;
    {
        std::lock_guard guard(lock_);
        t.swap(captureTexture_);
    }
    if (t)
        t->deleteTexture();
    // The screen reader knows the screen's size and the main display's height as they were when
    // it was made: after a change of the displays the next grab makes it again for the new ones.
    shm_.reset();
}

std::shared_ptr<Texture> OpenGLTextureGrabber::textureGrabberFrameStart(TextureGrabberParameters* params)
{
    std::lock_guard guard(lock_);
    if (captureTexture_ || !params || !params->textureManager)
        return captureTexture_;
    const QSizeF m = params->textureManager->maxTextureSize();
    captureTexture_ = params->textureManager->allocateNewTexture();
    if (!captureTexture_)
        return nullptr;
    captureTexture_->bindToTextureRectangleExt();
    // The storage takes the layout of the uploads (the X server's B, G, R, A bytes), so that
    // each upload is a plain copy rather than a per-pixel reorder.
    GLCalls::texImage2D(GL_TEXTURE_RECTANGLE, GL_RGBA, int(m.width()), int(m.height()), GL_BGRA,
                        GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
    LegacyOpenGLGraphics::raiseForGlError("Unable to create a on-GPU texture, %ld");
    VMR_LOG_AREA_INFO(Application, kLoggingCapture, "captureTex=%@. Width: %2.2f, Height: %2.2f", captureTexture_,
                      m.width(), m.height());
    return captureTexture_;
}

TextureGrabCopy OpenGLTextureGrabber::copyForRect(const QRectF& rf, const TextureGrabberParameters& p)
{
    TextureGrabCopy copy;
    const IntRect r = IntRectFromNSRect(rf);
    const float c = p.coefficients.coeff;
    const IntRect s = MakeIntRect(int32_t(r.origin.x * c), int32_t(r.origin.y * c), int32_t(r.size.width * c + 1),
                                  int32_t(r.size.height * c + 1));
    IntRect t = IntersectionIntRect(s, p.screenDisplayRect);
    if (IntIsEmptyRect(t))
        return copy;
    const IntRect u = IntersectionIntRect(p.displayRect, r);
    if (IntIsEmptyRect(u))
        return copy;
    copy.outputRect = u;
    GrowIntRect(&t, p.overcapture);
    int dx = t.origin.x - p.screenCaptureArea.origin.x;
    int dy = t.origin.y - p.screenCaptureArea.origin.y;
    int sx = t.origin.x - p.screenDisplayRect.origin.x;
    int sy = t.origin.y - p.screenDisplayRect.origin.y;
    int width = t.size.width;
    int height = t.size.height;
    if (sx < 0) {
        dx -= sx;
        width += sx;
        sx = 0;
    }
    if (sy < 0) {
        dy -= sy;
        height += sy;
        sy = 0;
    }
    width = std::min(width, int(p.nsScreenDisplayRect.width() - sx));
    height = std::min(height, int(p.nsScreenDisplayRect.height() - sy));
    width = std::min(width, p.maxCaptureSize.width - dx);
    height = std::min(height, p.maxCaptureSize.height - dy);
    copy.sourceX = sx;
    copy.sourceY = sy;
    copy.destX = dx;
    copy.destY = dy;
    copy.width = width;
    copy.height = height;
    copy.valid = true;
    return copy;
}

int OpenGLTextureGrabber::bandRows(int width)
{
    return std::max(1, kBandBytes / (std::max(1, width) * 4));
}

void OpenGLTextureGrabber::makeShm(const QSize& maximum)
{
    if (shm_)
        return;
    largestGrab_ = maximum;
    shm_ = std::make_unique<ScreenShmGrabber>(QSize(maximum.width(), std::min(maximum.height(), bandRows(maximum.width()))));
    mainDisplayHeight_ = ScreenDisplays::mainDisplayBounds().height();
}

void OpenGLTextureGrabber::grabAndUpload(const QRect& xRect, const QPoint& at)
{
    // As many rows as the segment holds at this width: a changed area narrower than the screen
    // comes in one request, so the server draws nothing into it between the bands of one read.
    const int rows = shm_->rowsAtWidth(xRect.width());
    for (int y = 0; y < xRect.height(); y += rows) {
        const QRect band(xRect.x(), xRect.y() + y, xRect.width(), std::min(rows, xRect.height() - y));
        const uint64_t t0 = vmr_useconds();
        const GrabbedPixels px = shm_->grab(band);
        const uint64_t t1 = vmr_useconds();
        grabMs_ += double(t1 - t0) / 1e6;
        if (!px.data || px.rect.isEmpty())
            continue;
        const QPoint to = at + (px.rect.topLeft() - xRect.topLeft());
        GLCalls::pixelStore(GL_UNPACK_ROW_LENGTH, px.bytesPerRow / 4);
        GLCalls::texSubImage2D(GL_TEXTURE_RECTANGLE, to.x(), to.y(), px.rect.width(), px.rect.height(), GL_BGRA,
                               GL_UNSIGNED_INT_8_8_8_8_REV, px.data);
        GLCalls::pixelStore(GL_UNPACK_ROW_LENGTH, 0);
        uploadMs_ += double(vmr_useconds() - t1) / 1e6;
        LegacyOpenGLGraphics::raiseForGlError("Error doing glTexSubImage2D %ld");
    }
}

QList<IntRect> OpenGLTextureGrabber::outputRects(TextureGrabberParameters* params)
{
    QList<IntRect> result;
    if (!params)
        return result;
    const QSizeF m = params->textureManager ? params->textureManager->maxTextureSize() : QSizeF();
    makeShm(QSize(int(m.width()), int(m.height())));
    for (const QRectF& r : params->inputCaptureRects) {
        const TextureGrabCopy c = copyForRect(r, *params);
        if (c.valid)
            result.append(c.outputRect);
    }
    return result;
}

void OpenGLTextureGrabber::grabStraightInto(const QRect& texels, const IntRect& area, const QPoint& at)
{
    if (!shm_ || texels.isEmpty())
        return;
    // Texel (u, v) of the capture texture is the screen pixel (area.x + u) of the row v below the
    // capture area's top (y-up), the same mapping captureOutputRects() uploads by.
    const int areaTop = area.origin.y + area.size.height;
    const QRect xRect(area.origin.x + texels.x(), mainDisplayHeight_ - areaTop + texels.y(), texels.width(), texels.height());
    grabAndUpload(xRect, at);
}

QList<IntRect> OpenGLTextureGrabber::captureOutputRects(const std::shared_ptr<Texture>& texture,
                                                        TextureGrabberParameters* params)
{
    QList<IntRect> result;
    if (!params) {
        VMR_LOG_ERROR(Application, "No parameters specified - cannot capture");
        return result;
    }
    // Sized once for the largest grab, then reused for every rectangle of every frame.
    const QSizeF m = params->textureManager ? params->textureManager->maxTextureSize() : QSizeF();
    makeShm(QSize(int(m.width()), int(m.height())));
    const IntRect& area = params->screenCaptureArea;
    const int areaTop = area.origin.y + area.size.height; // y-up
    const QSize texSize = largestGrab_;
    (void)texture;
    for (const QRectF& r : params->inputCaptureRects) {
        const TextureGrabCopy c = copyForRect(r, *params);
        if (!c.valid)
            continue;
        result.append(c.outputRect);
        if (c.width <= 0 || c.height <= 0)
            continue;
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "grabbing from %d:%d,%d into capture texture at %d,%d size %d,%d",
                             params->contextIndex, c.sourceX, c.sourceY, c.destX, c.destY, c.width, c.height);
        // From y-up screen pixels to the X server's top-left coordinates, and to texture rows
        // counted from the top of the capture area.
        const int globalX = params->screenDisplayRect.origin.x + c.sourceX;
        const int globalYUp = params->screenDisplayRect.origin.y + c.sourceY;
        const QRect xRect(globalX, mainDisplayHeight_ - globalYUp - c.height, c.width, c.height);
        const int topRow = areaTop - (globalYUp + c.height);
        QRect dest(c.destX, topRow, c.width, c.height);
        // Never outside the texture, whatever the areas say.
        QRect clippedDest = dest.intersected(QRect(QPoint(0, 0), texSize));
        if (clippedDest.isEmpty())
            continue;
        const QRect source = QRect(xRect.topLeft() + (clippedDest.topLeft() - dest.topLeft()), clippedDest.size());
        grabAndUpload(source, clippedDest.topLeft());
    }
    return result;
}

void OpenGLTextureGrabber::takeStageTimes(double& grabMs, double& uploadMs)
{
    grabMs = grabMs_;
    uploadMs = uploadMs_;
    grabMs_ = uploadMs_ = 0;
}
