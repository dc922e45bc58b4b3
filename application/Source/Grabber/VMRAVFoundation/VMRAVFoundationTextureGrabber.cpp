/*
 * Passes the display, crop rectangle and rate on to a capture session and pulls its frames into
 * one reused texture. startTextureGrabber() chooses the display and starts the session. Each grab
 * then obtains the texture from textureGrabberFrameStart() and hands it to captureOutputRects(),
 * which updates the session first and takes its sample second. Both give up unless the parameters
 * carry a session frame. A new rate is just stored in an atomic and reaches the session at the
 * next grab.
 */
#include "VMRAVFoundationTextureGrabber.h"

#include "DisplaysProvider.h"
#include "GLCalls.h"
#include "GLCapturedRawFrame.h"
#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "NSScreen+FrameUnion.h"
#include "ScreenDisplays.h"
#include "TextureManager.h"
#include "VMRAVFoundationCapturedFrame.h"
#include "VMRAVFoundationLoader.h"

#include <cmath>

VMRAVFoundationTextureGrabber::VMRAVFoundationTextureGrabber(std::shared_ptr<VMRAVFoundation> session, DisplaysProvider* provider)
    : session_(std::move(session)), provider_(provider ? provider : DisplaysProvider::defaultProvider())
{
    // The display is set first because it fills the rectangle that the next line copies as the
    // initial capture area.
    setDisplayToCapture(ScreenDisplays::mainDisplayID());
    setCaptureArea(screenBeingCaptured());
    if (!session_) {
        VMRError error;
        session_ = VMRAVFoundationLoader::createVMRAVFoundationInstance(&error);
        if (!session_)
            throw VMRException(QStringLiteral("VMRAVFoundationTextureGrabber"),
                               stringWithFormat("Unable to initialize the AVFoundation session. %@", error.description()));
    }
    session_->setRateChangeThreshold(2.0);
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Allocating new grabber %@", description());
}

VMRAVFoundationTextureGrabber::~VMRAVFoundationTextureGrabber()
{
    if (session_)
        session_->cleanUp();
    session_.reset();
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Deallocating grabber %@", description());
}

QString VMRAVFoundationTextureGrabber::description() const
{
    return stringWithFormat("<VMRAVFoundationTextureGrabber: %p>", static_cast<const void*>(this));
}

void VMRAVFoundationTextureGrabber::setDisplayToCapture(uint32_t displayID)
{
    displayToCapture_.store(displayID);
    // The lookup happens before the lock is taken, so lock_ is held just for the assignment.
    const QRectF frame = DisplaysProvider::displayRectForDisplayMetadata(DisplaysProvider::detailFor(displayID));
    {
        std::lock_guard guard(lock_);
        screenBeingCaptured_ = frame;
    }
    if (session_)
        VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Display set to %ld - screen %@", long(displayID), QVariant(frame));
}

QRectF VMRAVFoundationTextureGrabber::screenBeingCaptured() const
{
    std::lock_guard guard(lock_);
    return screenBeingCaptured_;
}

QRectF VMRAVFoundationTextureGrabber::captureArea() const
{
    std::lock_guard guard(lock_);
    return captureArea_;
}

void VMRAVFoundationTextureGrabber::setCaptureArea(const QRectF& area)
{
    std::lock_guard guard(lock_);
    captureArea_ = area;
}

QRectF VMRAVFoundationTextureGrabber::relativeCaptureArea(const QRectF& captureArea, const QRectF& screen, bool screenIsMain)
{
    // Moves the area into the screen's own coordinates: with a screen at (1920, 0), an area at
    // (2020, 100) lands at (100, 100).
    QRectF r = captureArea.translated(-screen.topLeft());
    r = NSScreenFrameUnion::constrainRect(r, QRectF(QPointF(0, 0), screen.size()));
    // The whole of a secondary display loses half a pixel at the top and the bottom.
    if (captureArea == screen && !screenIsMain)
        r.adjust(0, 0.5, 0, -0.5);
    return r;
}

QRectF VMRAVFoundationTextureGrabber::relativeCaptureArea() const
{
    return relativeCaptureArea(captureArea(), screenBeingCaptured(), displayToCapture() == ScreenDisplays::mainDisplayID());
}

QRectF VMRAVFoundationTextureGrabber::sessionAreaForGrab(const TextureGrabberParameters& p)
{
    const IntRect& s = p.screenCaptureArea;
    const IntRect& d = p.screenDisplayRect;
    // A plain difference of origins: an area of 640 x 480 at (2000, 50) on a display at (1920, 0)
    // gives (80, 50, 640, 480). Unlike relativeCaptureArea(), nothing is constrained or trimmed
    // here.
    return QRectF(s.origin.x - d.origin.x, s.origin.y - d.origin.y, s.size.width, s.size.height);
}

bool VMRAVFoundationTextureGrabber::startTextureGrabber(QString* error, const QRectF& probable)
{
    // Display and area must both be set before the session starts, since relativeCaptureArea()
    // below is computed from the two.
    setDisplayToCapture(provider_->displayIDForNSRect(probable));
    setCaptureArea(probable);
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Starting to use grabber %@ on display %@ with capture area %@", description(),
                      QVariant(screenBeingCaptured()), QVariant(probable));
    VMRError e;
    const float fps = captureFps();
    // A negative rate becomes 0 because converting it to an unsigned type is undefined. The
    // fraction is lost here, 29.97 starting as 29, but adjustCaptureRate() later passes the
    // unrounded value.
    const bool ok = session_->startUsing(displayToCapture(), fps < 0 ? 0ul : (unsigned long)fps, relativeCaptureArea(), &e);
    if (!ok && error)
        *error = e.localizedDescription();
    return ok;
}

void VMRAVFoundationTextureGrabber::stoptextureGrabber()
{
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Stopping grabber %@", description());
    session_->stop();
}

void VMRAVFoundationTextureGrabber::cleanUpTextureGrabber()
{
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Cleaning up grabber %@", description());
    // Clearing the pointer as well makes the next textureGrabberFrameStart() allocate a new
    // texture instead of returning the deleted one.
    if (captureTexture_) {
        captureTexture_->deleteTexture();
        captureTexture_.reset();
    }
    session_->cleanUp();
}

int64_t VMRAVFoundationTextureGrabber::tickTime(int64_t now) const
{
    const int64_t t = session_ ? session_->announcedFrameTime() : 0;
    // Zero or a time still ahead is not used: at now = 1000, an announced 990 gives 990, while
    // 1010 or 0 gives 1000.
    return t > 0 && t <= now ? t : now;
}

void VMRAVFoundationTextureGrabber::setCaptureRate(double fps)
{
    captureFps_.store(float(fps));
}

void VMRAVFoundationTextureGrabber::adjustCaptureRate()
{
    // Called from each grab that has a session frame, so a rate set on another thread is applied
    // on the capture thread.
    session_->setCaptureRate(captureFps());
}

std::shared_ptr<GLCapturedRawFrame> VMRAVFoundationTextureGrabber::frameFromParameters(TextureGrabberParameters* params) const
{
    // The frame's class decides; null parameters or a null frame also fail the cast and give null.
    if (!params || !std::dynamic_pointer_cast<VMRAVFoundationCapturedFrame>(params->frame))
        return nullptr;
    return params->frame;
}

std::shared_ptr<Texture> VMRAVFoundationTextureGrabber::textureGrabberFrameStart(TextureGrabberParameters* params)
{
    if (!frameFromParameters(params))
        return nullptr;
    // Allocated at the first grab rather than in the constructor, because the name is created on
    // whichever context is current. If the manager returns null, the next grab tries again.
    if (!captureTexture_ && params->textureManager) {
        VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Creating capture texture for grabber %@", description());
        captureTexture_ = params->textureManager->allocateNewTexture();
        // No storage: each frame of the session becomes the texture's storage when it is bound.
        if (captureTexture_)
            captureTexture_->bindToTextureRectangleExt();
    }
    return captureTexture_;
}

QList<IntRect> VMRAVFoundationTextureGrabber::captureOutputRects(const std::shared_ptr<Texture>& texture, TextureGrabberParameters* params)
{
    QList<IntRect> result;
    const auto frame = frameFromParameters(params);
    if (!frame) {
        VMR_LOG_ERROR(Application, "System provided us an incorrect buffer type. We expect type: %@",
                      QStringLiteral("VMRAVFoundationCapturedFrame"));
        return result;
    }
    setCaptureArea(params->nsRawCaptureArea);
    const QRectF area = sessionAreaForGrab(*params);
    // The session is told of the area only when it differs from the one it already has.
    if (area != session_->captureArea()) {
        session_->setCaptureArea(area);
        VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Moving capture area to %@", QVariant(area));
    }
    adjustCaptureRate();
    // Area and rate have gone out by now, even if no sample is waiting. Without one the result is
    // empty and the texture is left untouched. A sample that arrives with a null texture is
    // consumed and dropped.
    std::shared_ptr<VMRSampleBuffer> sample = session_->consumeBuffer();
    if (!sample || !texture)
        return result;
    VMR_LOG_AREA_INFO(Application, kLoggingVMRAVFoundation, "Received VMRSampleBuffer %@", sample->description());
    // The whole capture area counts as changed, however little of it did. An empty area adds no
    // rectangle, but the texture is still updated below.
    if (!IntIsEmptyRect(frame->capture_area()))
        result.append(frame->capture_area());
    // The parameters below act on the bound texture, so binding comes first. Rectangle textures
    // have neither repeat wrapping nor mipmaps, hence edge clamping and plain linear filters.
    texture->bindToTextureRectangleExt();
    GLCalls::texParameter(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    GLCalls::texParameter(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLCalls::setFilter(GL_TEXTURE_RECTANGLE, GL_LINEAR, GL_LINEAR);
    // Checked before the sample is attached, so that an error from the parameter calls is not
    // blamed on the update.
    LegacyOpenGLGraphics::raiseForGlError("Error setting the capture texture's parameters %ld");
    sample->updateTextureFromSampleBuffer(texture->textureID());
    return result;
}
