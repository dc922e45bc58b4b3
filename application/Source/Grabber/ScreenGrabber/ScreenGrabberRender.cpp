// The screen grabber's per-frame OpenGL work: grab, paint, convert and read back.
#include "ScreenGrabber.h"

#include "ContextManager.h"
#include "DisplaysProvider.h"
#include "GLCalls.h"
#include "GLCapturedRawFrame.h"
#include "GLContext.h"
#include "LegacyOpenGLGraphics.h"
#include "Log.h"
#include "NSArray+RectAdditions.h"
#include "OpenGLTextureGrabber.h"
#include "PixelBuffer.h"
#include "TextureGrabber.h"
#include "TextureManager.h"
#include "VMRException.h"
#include "YpCbCr422Conversion.h"

#include <QRect>
#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr uint32_t kStoragePrivate = 0x85BD; // GL_STORAGE_PRIVATE_APPLE
constexpr uint32_t kStorageCached = 0x85BE;  // GL_STORAGE_CACHED_APPLE
constexpr uint32_t kStorageShared = 0x85BF;  // GL_STORAGE_SHARED_APPLE
// Pixels added on every side of each grabbed rectangle, so that the linear filtering of the
// paint step never reads a stale neighbour.
constexpr int kOvercapture = 2;

void check(const char* message) { LegacyOpenGLGraphics::raiseForGlError(message); }
} // namespace

QRect ScreenGrabber::texelsOf(const PictureChanges::Area& a, int width, int height)
{
    const int left = std::max(a.left, 0), top = std::max(a.top, 0);
    const int right = std::min(a.right, width), bottom = std::min(a.bottom, height);
    return right > left && bottom > top ? QRect(left, top, right - left, bottom - top) : QRect();
}

QString ScreenGrabber::stringFromRenderCoords(const RenderCoords& r)
{
    return stringWithFormat("src=((%d - %d),(%d - %d)) vert=((%d - %d),(%d - %d))", r.texLeft, r.texRight, r.texBottom,
                            r.texTop, r.vertLeft, r.vertRight, r.vertBottom, r.vertTop);
}

void ScreenGrabber::doStraightProjectionMatricesWithOutput(const IntSize& output, bool halved, bool flipped)
{
    const int w = halved ? (output.width + 1) / 2 : output.width;
    const int h = output.height;
    GLCalls::viewport(0, 0, w, h);
    GLCalls::orthographic(0, w, flipped ? h : 0, flipped ? 0 : h);
}

void ScreenGrabber::clearBandsUnderOverlays(const IntRect& C, const OutputToCapture& O, int targetRows)
{
    if (O.offset_x == 0 && O.offset_y == 0)
        return;
    // Output pixels, y up: the picture between the bands, and the whole output.
    const int px0 = O.offset_x, px1 = O.offset_x + C.size.width, py0 = O.offset_y, py1 = O.offset_y + C.size.height;
    const int ow = C.size.width + 2 * O.offset_x, oh = C.size.height + 2 * O.offset_y;
    auto clearPart = [&](int x0, int x1, int y0, int y1) {
        if (x1 > x0 && y1 > y0)
            GLCalls::clearRect(x0, targetRows - y1, x1 - x0, y1 - y0, 0, 0, 0, 0);
    };
    for (const ChangedCompositor& cc : changed_)
        for (const QRectF& area : {cc.previousPaintedAreaOnOutput, cc.thisPaintedAreaOnOutput}) {
            if (area.isEmpty())
                continue;
            const QRectF a = area.translated(O.offset_x - C.origin.x, O.offset_y - C.origin.y);
            const int x0 = std::max(0, int(std::floor(a.left()))), x1 = std::min(ow, int(std::ceil(a.right())));
            const int y0 = std::max(0, int(std::floor(a.top()))), y1 = std::min(oh, int(std::ceil(a.bottom())));
            clearPart(x0, std::min(x1, px0), y0, y1);
            clearPart(std::max(x0, px1), x1, y0, y1);
            const int mx0 = std::max(x0, px0), mx1 = std::min(x1, px1);
            clearPart(mx0, mx1, y0, std::min(y1, py0));
            clearPart(mx0, mx1, std::max(y0, py1), y1);
        }
}

void ScreenGrabber::drawFromRenderCoords(const RenderCoords& r)
{
    GLCalls::setFilter(GL_TEXTURE_RECTANGLE, GL_NEAREST, GL_NEAREST);
    GLCalls::color(1, 1, 1, 1);
    const float tex[8] = {float(r.texLeft), float(r.texBottom), float(r.texLeft), float(r.texTop),
                          float(r.texRight), float(r.texTop), float(r.texRight), float(r.texBottom)};
    const float vert[8] = {float(r.vertLeft), float(r.vertBottom), float(r.vertLeft), float(r.vertTop),
                           float(r.vertRight), float(r.vertTop), float(r.vertRight), float(r.vertBottom)};
    GLCalls::drawQuad(tex, vert);
}

uint32_t ScreenGrabber::storageTypeForBuffer(PixelBuffer*)
{
    if (foundStorageType_)
        return storageType_;
    // Mesa keeps every texture in its own memory and takes no storage hints: the readback is
    // always a copy, never a direct transfer.
    if (LegacyOpenGLGraphics::isGma()) {
        storageType_ = LegacyOpenGLGraphics::isIntelX3100() ? kStorageCached : kStorageShared;
        canDMA_ = false;
    } else {
        canDMA_ = false;
        storageType_ = kStoragePrivate;
    }
    (void)kStorageCached;
    foundStorageType_ = true;
    return storageType_;
}

void ScreenGrabber::finishStage(double& into, uint64_t& since)
{
    if (options_.finishStages)
        GLContext::finish();
    const uint64_t now = timing_.now();
    into += double(now - since) / 1e6;
    since = now;
}

int ScreenGrabber::grabDisplays(const std::shared_ptr<GLCapturedRawFrame>& frame, const QList<QVariantMap>& displays,
                                FrameGeometry& g)
{
    grabbed_.clear();
    auto cm = contextManager();
    if (!cm)
        return 0;
    auto tm = cm->textureManager();
    int k = -1;
    int grabbed = 0;
    std::shared_ptr<Texture> T;
    const QRectF sRect = NSRectFromIntRect(g.S);
    // At one screen pixel per output pixel the paint would copy the grabbed texels unchanged:
    // they are read into the picture itself then (renderFrame), not into a capture texture first.
    auto* copier = dynamic_cast<OpenGLTextureGrabber*>(textureGrabber_.get());
    straightGrab_ = copier && g.O.coeff == 1.0f && textureGrabber_->texturesHaveOrientation() == kTextureRowsTopDown
        && !LegacyOpenGLGraphics::useRevFormatShaders();
    for (const QVariantMap& d : displays) {
        ++k;
        const QRectF D = DisplaysProvider::displayRectForDisplayMetadata(d);
        const IntRect Di = IntRectFromNSRect(D);
        if (!NSRectFromIntRect(Di).intersects(sRect) || k >= cm->numberOfContexts())
            continue;
        cm->lockContext(k);
        auto unlock = qScopeGuard([&] { cm->unlockContext(k); });
        if (cm->makeContextCurrent(k) != 0) {
            VMR_LOG_ERROR(Application, "Unable to make context %d active using contextManager", k);
            continue;
        }
        TextureGrabberParameters params;
        params.frame = frame;
        params.openGLContext = cm->getContext(k);
        params.coefficients = g.O;
        params.nsRawCaptureArea = g.R;
        params.contextIndex = k;
        params.overcapture = kOvercapture;
        params.inputCaptureRects = areas_;
        params.screenCaptureArea = g.S;
        params.nsScreenDisplayRect = D;
        params.screenDisplayRect = Di;
        params.displayRect = outputScaleRectFromScreenRect(D, g.O.coeff, yuvPath_);
        params.maxCaptureSize = maxCaptureSize_;
        params.textureManager = tm;
        if (straightGrab_) {
            grabbed_.append(copier->outputRects(&params));
            params.cleanUp();
            ++grabbed;
            continue;
        }
        // The X screen is read through shared memory, not through a front buffer of ours.
        GLCalls::enable(GL_TEXTURE_RECTANGLE);
        check("Error doing glEnable %ld");
        T = textureGrabber_->textureGrabberFrameStart(&params);
        if (T)
            T->bindToTextureRectangleExt();
        VMR_LOG_AREA_VERBOSE(Application, kLoggingDebug, "Grabbing into texture: %@", T);
        grabbed_.append(textureGrabber_->captureOutputRects(T, &params));
        GLCalls::flush();
        check("Error doing glFlush %ld");
        params.cleanUp();
        ++grabbed;
    }
    if (copier && !straightGrab_)
        copier->takeStageTimes(working_.grabMs, working_.uploadMs);
    captureTexture_ = T;
    if (tm)
        captureTextureSize_ = QSize(int(tm->maxTextureSize().width()), int(tm->maxTextureSize().height()));
    return grabbed;
}

void ScreenGrabber::renderFrame(ScreenGrabberController* c, const std::shared_ptr<GLCapturedRawFrame>& frame, FrameGeometry& g)
{
    GLContext* context = GLContext::current();
    if (!context)
        throw VMRException(QStringLiteral("OpenGL"), QStringLiteral("No current context to render the frame in"));
    std::lock_guard contextLock(context->lock());
    uint64_t since = timing_.now();
    const bool rev = LegacyOpenGLGraphics::useRevFormatShaders();
    const std::shared_ptr<Texture> T = captureTexture_;
    const bool delta = !g.keyframe && previousFrame_;
    const bool sameSize = previousFrame_ && previousFrame_->pictureWidth() == frame->pictureWidth()
        && previousFrame_->pictureHeight() == frame->pictureHeight();
    const bool copyPrediction = delta && g.hm == 0 && g.vm == 0 && sameSize;
    // Without movement a 4:2:2 picture is its predecessor's with the changed rectangles converted
    // again: the predecessor is read back and handed on first, and this frame is painted in the
    // texture it leaves, which holds the prediction already. A keyframe needs no earlier picture
    // and is painted there too. One texture then serves both frames and nothing is copied.
    const bool inPlace = yuvPath_ && previousFrame_ && previousFrame_ != stillPrediction_ && !frame->texCreated()
        && (copyPrediction || !delta);
    // The predecessor's picture, noted before its readback gives its texture (and with it the
    // picture) up.
    const uint64_t previousPicture = previousFrame_ ? previousFrame_->picture() : 0;
    if (inPlace) {
        const std::shared_ptr<GLCapturedRawFrame> prev = previousFrame_;
        readBackAndHandOn(c, prev);
        finishStage(working_.readbackMs, since);
    }
    const uint32_t F = frameTexture(*frame);
    const uint64_t textureHeld = frame->picture(); // a lent texture still holds an older picture
    frame->setPicture(0);                           // until it is painted
    // Painted in place, the frame must hold its predecessor's picture; should it not, the whole
    // picture is converted from the RGB work texture, which holds all of it.
    const bool convertAll = inPlace && copyPrediction && textureHeld != previousPicture;
    if (convertAll)
        VMR_LOG_ERROR(Application, "Frame %d did not get its predecessor's texture; converting the whole picture", frame->frame_no());
    const uint32_t P = inPlace ? F : previousFrame_ ? frameTexture(*previousFrame_) : 0;
    const OutputToCapture& O = g.O;
    const IntRect& C = g.C;
    const IntRect& S = g.S;

    // RGB pass.
    GLCalls::bindFramebuffer(fbo_);
    check("Error binding framebuffer %ld");
    // Without movement the previous frame's RGB work texture already holds the prediction: the
    // frame paints straight into it, and the two work textures keep their roles. A frame painted
    // without a prediction (a keyframe) reads no earlier picture either, so it paints there too:
    // the second work texture is touched only by a prediction that moves, and a recording of a
    // fixed area never brings its pages in.
    keepWorkTextures_ = yuvPath_ && (copyPrediction || !delta);
    if (yuvPath_ && !keepWorkTextures_ && !rgbTex_) {
        rgbTex_ = makeWorkTexture();
        check("Error making the second RGB work texture %ld");
    }
    const uint32_t rgbWork = keepWorkTextures_ ? prevRgbTex_ : rgbTex_;
    const uint32_t rgbTarget = yuvPath_ ? rgbWork : F;
    GLCalls::attachTexture(GL_TEXTURE_RECTANGLE, rgbTarget);
    // The message names the texture: it is made only when there is an error to report.
    if (const GLenum error = GLContext::takeError())
        LegacyOpenGLGraphics::raiseForGlError(stringWithFormat("Can't bind texture %ld to FBO, Error glFramebufferTexture2DEXT %%ld",
                                                               long(rgbTarget)).toUtf8().constData(), error);
    GLCalls::drawBuffer(GL_COLOR_ATTACHMENT0);
    check("Error doing glDrawBuffer %ld");
    // A delta frame without movement is the previous frame plus the changed rectangles: the
    // previous picture is copied whole (a memory copy on software renderers) instead of being
    // drawn over a cleared target. The result is the same: outside its painted rectangles the
    // previous frame holds the clear colour too.
    const IntSize rgbSize = yuvPath_ ? outputSize_ : IntSize{int32_t(frame->bufferWidth()), int32_t(frame->bufferHeight())};
    if (copyPrediction) {
        if (!keepWorkTextures_) {
            GLCalls::copyImage(GL_TEXTURE_RECTANGLE, yuvPath_ ? prevRgbTex_ : P, 0, 0, rgbTarget, 0, 0, rgbSize.width,
                               rgbSize.height);
            check("Error copying the RGB prediction %ld");
        }
    } else {
        GLCalls::clear(0, 0, 0, 0);
        check("Error doing glClear on the fbo %ld");
    }
    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Bound texture %d to RGB FBO", rgbTarget);
    GLCalls::activeTexture(0);
    GLCalls::enable(GL_TEXTURE_RECTANGLE);

    if (delta) {
        doStraightProjectionMatricesWithOutput(outputSize_, false, false);
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, yuvPath_ ? prevRgbTex_ : P);
        check("Error doing glBindTexture for keyframe %ld");
        for (const PaintedRect& pr : previousFrame_->paintedRects()) {
            const RenderCoords r = renderCoordsForPredictionFrom(pr.rect(), -g.hm, -g.vm, C, O, false);
            if (!copyPrediction)
                drawFromRenderCoords(r);
            if (PaintedRect* mine = frame->paintedRectWithID(pr.identifier()))
                mine->setRenderCoords(r);
            VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "rendering RGB prediction - %@", stringFromRenderCoords(r));
        }
    }

    // The grabbed rectangles.
    const int orientation = textureGrabber_->texturesHaveOrientation();
    doStraightProjectionMatricesWithOutput(outputSize_, false, orientation != kTextureRowsUpright);
    GLCalls::color(1, 1, 1, 1);
    GLCalls::activeTexture(0);
    if (T)
        T->bindToTextureRectangleExt();
    check("Error doing glBindTexture %ld");
    if (rev) {
        GLCalls::useProgram(rgba2grabProgram_);
        check("Error using rgba 2 grab program %ld");
        GLCalls::uniform1i(GLCalls::uniformLocation(rgba2grabProgram_, "tex"), 0);
        check("Error binding parameter 'tex' for rgba2grab program %ld");
    }
    std::vector<QRectF>& E = frame->emptyDirtyRectsArray();
    const float cf = O.coeff;
    const float top = float(S.origin.y + S.size.height) - float(S.origin.y); // rows of the capture area
    GLCalls::setFilter(GL_TEXTURE_RECTANGLE, GL_LINEAR, GL_LINEAR);
    // At one screen pixel per output pixel the paint is a plain copy of texels (or, with no
    // capture texture, a read of the screen straight into the target).
    const bool copyGrabbed = straightGrab_ || (cf == 1.0f && orientation == kTextureRowsTopDown && !rev);
    // grabDisplays() chose the straight grab for this frame's texture grabber, an OpenGL one.
    auto* straight = straightGrab_ ? static_cast<OpenGLTextureGrabber*>(textureGrabber_.get()) : nullptr;
    if (straight)
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, rgbTarget);
    const uint64_t grabsStarted = timing_.now();
    const QSize captureTextureSize = captureTextureSize_;
    for (const IntRect& R : grabbed_) {
        const float s0 = cf * R.origin.x - S.origin.x, s1 = cf * (R.origin.x + R.size.width) - S.origin.x;
        float t0 = cf * R.origin.y - S.origin.y, t1 = cf * (R.origin.y + R.size.height) - S.origin.y;
        if (orientation == kTextureRowsTopDown) {
            // The capture texture's rows run from the top of the capture area.
            t0 = top - t0;
            t1 = top - t1;
        }
        if (R.size.width == 0 || R.size.height == 0)
            continue;
        const IntRect Rp = MakeIntRect(R.origin.x - C.origin.x, R.origin.y - C.origin.y, R.size.width, R.size.height);
        E.push_back(NSRectFromIntRect(Rp));
        const int x0 = O.offset_x + Rp.origin.x, x1 = x0 + R.size.width;
        const int y0 = O.offset_y + Rp.origin.y, y1 = y0 + R.size.height;
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Painting from capture - src=((%.1f-%.1f),(%.1f-%.1f)) dst=((%d-%d),(%d-%d))",
                             s0, s1, t0, t1, x0, x1, y0, y1);
        if (copyGrabbed && (T || straight)) {
            // One to one: the rectangle's texels are copied, rows counted from the top in both.
            QRect dst(x0, rgbSize.height - y1, R.size.width, R.size.height);
            QRect src(int(s0), int(t1), R.size.width, R.size.height);
            const QRect dstClipped = dst.intersected(QRect(0, 0, rgbSize.width, rgbSize.height));
            const QRect srcClipped = QRect(src.topLeft() + (dstClipped.topLeft() - dst.topLeft()), dstClipped.size())
                                         .intersected(QRect(QPoint(0, 0), captureTextureSize));
            if (!srcClipped.isEmpty()) {
                const QPoint at = dstClipped.topLeft() + (srcClipped.topLeft() - (src.topLeft() + (dstClipped.topLeft() - dst.topLeft())));
                if (straight) {
                    straight->grabStraightInto(srcClipped, S, at);
                } else {
                    GLCalls::copyImage(GL_TEXTURE_RECTANGLE, T->textureID(), srcClipped.x(), srcClipped.y(), rgbTarget, at.x(),
                                       at.y(), srcClipped.width(), srcClipped.height());
                    check("Error copying a grabbed rectangle %ld");
                }
            }
            continue;
        }
        const float tex[8] = {s0, t0, s0, t1, s1, t1, s1, t0};
        const float vert[8] = {float(x0), float(y0), float(x0), float(y1), float(x1), float(y1), float(x1), float(y0)};
        GLCalls::drawQuad(tex, vert);
        check("Error with glEnd (dirty rects) %ld");
    }
    // The screen reads of a straight grab count as grab and upload, not as painting.
    const uint64_t grabsTook = straight ? timing_.now() - grabsStarted : 0;
    if (straight)
        straight->takeStageTimes(working_.grabMs, working_.uploadMs);
    doStraightProjectionMatricesWithOutput(outputSize_, false, true);
    if (rev) {
        GLCalls::useProgram(0);
        check("Error cancelling colour flipping shader (after dirty rects)");
    }

    // Overlays.
    if (c->hasCompositingJobs() && !changed_.isEmpty()) {
        if (rev) {
            GLCalls::useProgram(grabBlendProgram_);
            check("Error using blend object");
            GLCalls::uniform1i(GLCalls::uniformLocation(grabBlendProgram_, "base"), 0);
            GLCalls::uniform1i(GLCalls::uniformLocation(grabBlendProgram_, "src"), 1);
        }
        GLCalls::activeTexture(0);
        check("Can't make GL_TEXTURE0 active (compositing)");
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, rgbTarget);
        check("Can't bind GL_TEXTURE_RECTANGLE_EXT (compositing)");
        clearBandsUnderOverlays(C, O, rgbSize.height);
        check("Error clearing the letterbox bands under the overlays %ld");
        try {
            c->renderCompositors(changed_);
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Application, "Error running compositors (render): %@", e.description());
        }
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Composited rects are");
        for (const ChangedCompositor& cc : changed_) {
            // Where it was too, when it moved: a band cleared there changed the frame as well.
            const QRectF areas[2] = {cc.thisPaintedAreaOnOutput, cc.previousPaintedAreaOnOutput};
            for (int k = 0; k < 2; ++k) {
                if (areas[k].isEmpty() || (k == 1 && areas[1] == areas[0]))
                    continue;
                const QRectF a = areas[k].translated(-C.origin.x, -C.origin.y);
                QList<QRectF> list(E.begin(), E.end());
                if (NSArrayRectAdditions::addOrCoalesceRect(list, a)) {
                    E.assign(list.begin(), list.end());
                    VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "...%@", QVariant(a));
                }
            }
        }
        if (rev) {
            GLCalls::activeTexture(0);
            check("Can't make GL_TEXTURE0 active (compositing cleanup)");
            GLCalls::useProgram(0);
            check("Can't cancel shader (compositing cleanup)");
        }
    }

    // The changed rectangles describe pixels of the frame: an overlay or a strip uncovered by a
    // moving capture area can reach past its edges, and only the part inside changed anything.
    // The frame takes in the letterbox bands, where output-plane overlays may paint.
    // (Whoever stores or encodes the frame reads exactly these rectangles from its buffer.)
    const QRectF inside(-O.offset_x, -O.offset_y, C.size.width + 2 * O.offset_x, C.size.height + 2 * O.offset_y);
    for (QRectF& D : E)
        D = D.intersected(inside);
    std::erase_if(E, [](const QRectF& D) { return D.isEmpty(); });

    // 4:2:2 pass, at half width.
    if (yuvPath_) {
        GLCalls::bindFramebuffer(yuvFbo_);
        GLCalls::attachTexture(GL_TEXTURE_RECTANGLE, F);
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Bound texture %d as the backing texture", F);
        GLCalls::drawBuffer(GL_COLOR_ATTACHMENT0);
        if (inPlace && copyPrediction) {
            // The texture holds the previous picture (or everything is converted below).
        } else if (copyPrediction) {
            // Only the areas in which the picture the texture holds differs from the previous one.
            const int w = frame->textureWidth();
            if (pictureChanges_.areasSince(previousPicture, textureHeld, readAreas_)
                && !PictureChanges::coverAll(readAreas_, w, frame->pictureHeight())) {
                for (const PictureChanges::Area& a : readAreas_) {
                    const QRect r = texelsOf(a, w, frame->pictureHeight());
                    if (!r.isEmpty())
                        GLCalls::copyImage(GL_TEXTURE_RECTANGLE, P, r.x(), r.y(), F, r.x(), r.y(), r.width(), r.height());
                }
            } else {
                GLCalls::copyImage(GL_TEXTURE_RECTANGLE, P, 0, 0, F, 0, 0, w, frame->bufferHeight());
            }
            check("Error copying the YUV prediction %ld");
        } else {
            if (rev)
                GLCalls::clear(0.5f, 0, 0.5f, 0);
            else
                GLCalls::clear(0, 0.5f, 0, 0.5f);
            check("Error doing glClear on the yuv fbo %ld");
        }
        if (delta) {
            doStraightProjectionMatricesWithOutput(outputSize_, true, false);
            GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, P);
            for (const PaintedRect& pr : previousFrame_->paintedRects()) {
                const RenderCoords r = renderCoordsForPredictionFrom(pr.rect(), -g.hm, -g.vm, C, O, true);
                if (!copyPrediction)
                    drawFromRenderCoords(r);
                if (PaintedRect* mine = frame->paintedRectWithID(pr.identifier()))
                    mine->setRenderCoords(r);
                VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "rendering YUV prediction - %@", stringFromRenderCoords(r));
            }
        }
        GLCalls::activeTexture(0);
        if (!convertOnProcessor_) {
            doStraightProjectionMatricesWithOutput(outputSize_, true, true);
            GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, rgbWork);
            GLCalls::setFilter(GL_TEXTURE_RECTANGLE, GL_NEAREST, GL_NEAREST);
            GLCalls::useProgram(rgb2yuvProgram_);
            GLCalls::uniform1i(GLCalls::uniformLocation(rgb2yuvProgram_, "tex"), 0);
            setCorrectionUniforms(c);
            check("Error setting up the YUV program %ld");
        }
        const int H = outputSize_.height;
        GLCalls::color(1, 1, 1, 1);
        changedAreas_.clear();
        const std::vector<QRectF> whole{QRectF(0, 0, C.size.width, C.size.height)};
        for (const QRectF& D : convertAll ? whole : E) {
            const int left = int(float(O.offset_x) + float(D.x()));
            const int right = int(float(D.x()) + float(D.width()) + float(O.offset_x));
            const int t0 = int(float(H) - (float(O.offset_y) + float(D.y())));
            const int t1 = int(float(H) - (float(O.offset_y) + float(D.y()) + float(D.height())));
            const int y0 = int(float(D.y()) + float(O.offset_y));
            const int y1 = int(float(D.y()) + float(D.height()) + float(O.offset_y));
            VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Painting from RGB to YUV - src=((%d-%d),(%d-%d)) dst=((%d-%d),(%d-%d))",
                                 left, right, t0, t1, left / 2, right / 2, y0, y1);
            if (convertOnProcessor_) {
                // The program's quad covers the texels whose centres lie inside it: rows H - y1
                // to H - y0 from the bottom, each from the same row of the RGB picture. Here each
                // texel is made of its own two pixels, and a rectangle with an odd edge takes in
                // the whole texel there.
                convertOnProcessor(F, left / 2, (right + 1) / 2, H - y1, H - y0);
            } else {
                // The same texels: each from its own two pixels (at an odd output width the last
                // texel's second pixel lies past the work texture, whose edge repeats there).
                const int l = left / 2, r = (right + 1) / 2;
                const float tex[8] = {float(2 * l), float(t0), float(2 * l), float(t1), float(2 * r), float(t1), float(2 * r), float(t0)};
                const float vert[8] = {float(l), float(y0), float(l), float(y1), float(r), float(y1), float(r), float(y0)};
                GLCalls::drawQuad(tex, vert);
            }
            // The texels drawn, rows counted from the top (the projection is flipped), a row and a
            // column more on every side for the rounding of fractional rectangles.
            changedAreas_.push_back(PictureChanges::Area{H - y1 - 1, H - y0 + 1, left / 2 - 1, (right + 1) / 2 + 1});
        }
        GLCalls::useProgram(0);
        check("Error with the YUV pass %ld");
        GLCalls::flush();
    }
    finishStage(working_.shaderMs, since);
    working_.shaderMs = std::max(0.0, working_.shaderMs - double(grabsTook) / 1e6);
    // Without movement a 4:2:2 picture is the previous one with the changed rectangles converted
    // again; any other picture is new throughout.
    const uint64_t base = yuvPath_ && copyPrediction ? previousPicture : 0;
    const uint64_t picture = PictureChanges::newPicture();
    if (base == 0)
        changedAreas_.clear();
    for (PictureChanges::Area& a : changedAreas_) {
        a.top = std::max(a.top, 0);
        a.bottom = std::min(a.bottom, frame->pictureHeight());
        a.left = std::max(a.left, 0);
    }
    pictureChanges_.noteAreas(picture, base, changedAreas_);
    frame->setPicture(picture);

    textureGrabber_->textureGrabberFrameComplete(T);
    GLCalls::bindFramebuffer(0);
    check("Can't bind GL_FRAMEBUFFER_EXT (pre DMA)");

    // Readback of the previous frame, then it goes on down the pipeline.
    if (previousFrame_ && previousFrame_ != stillPrediction_ && !inPlace) {
        std::shared_ptr<GLCapturedRawFrame> prev = previousFrame_;
        readBackAndHandOn(c, prev);
        finishStage(working_.readbackMs, since);
    }
    previousFrame_.reset();
}

void ScreenGrabber::convertOnProcessor(uint32_t target, int left, int right, int bottom, int top)
{
    left = std::max(left, 0);
    right = std::min(right, (outputSize_.width + 1) / 2);
    bottom = std::max(bottom, 0);
    top = std::min(top, outputSize_.height);
    if (left >= right || bottom >= top)
        return;
    const int texels = right - left;
    // Bands of rows small enough to stay in the cache between the read, the conversion and the
    // upload.
    constexpr size_t kBandBytes = 256 * 1024;
    const int band = int(std::max<size_t>(1, kBandBytes / (size_t(texels) * 8)));
    const size_t rows = size_t(std::min(band, top - bottom));
    rgbRows_.resize(rows * size_t(texels) * 8);
    yuvRows_.resize(rows * size_t(texels) * 4);
    const int packRow = GLCalls::pixelStoreValue(GL_PACK_ROW_LENGTH), packAlign = GLCalls::pixelStoreValue(GL_PACK_ALIGNMENT);
    const int unpackRow = GLCalls::pixelStoreValue(GL_UNPACK_ROW_LENGTH), unpackAlign = GLCalls::pixelStoreValue(GL_UNPACK_ALIGNMENT);
    // At an odd output width the last texel's second pixel lies past the work texture: it repeats
    // the picture's last column (as the codec's padding column does).
    const int pixels = std::min(2 * texels, outputSize_.width - 2 * left);
    GLCalls::pixelStore(GL_PACK_ROW_LENGTH, 2 * texels);
    GLCalls::pixelStore(GL_PACK_ALIGNMENT, 4);
    GLCalls::pixelStore(GL_UNPACK_ROW_LENGTH, 0);
    GLCalls::pixelStore(GL_UNPACK_ALIGNMENT, 4);
    GLCalls::bindFramebuffer(fbo_);
    GLCalls::readBuffer(GL_COLOR_ATTACHMENT0);
    GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, target);
    // The work texture holds bytes B, G, R, A; the frame's texels are written as they are read
    // back into its '2vuy' buffer.
    const GLenum frameType = GLenum(LegacyOpenGLGraphics::pixelFormatType());
    for (int y = bottom; y < top; y += band) {
        const int n = std::min(band, top - y);
        GLCalls::readPixels(2 * left, y, pixels, n, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, rgbRows_.data());
        if (pixels < 2 * texels)
            for (int row = 0; row < n; ++row) {
                uint8_t* last = rgbRows_.data() + (size_t(row) * size_t(texels) * 2 + size_t(pixels)) * 4;
                std::memcpy(last, last - 4, 4);
            }
        YpCbCr422Conversion::bgraTo2vuy(rgbRows_.data(), ptrdiff_t(texels) * 8, yuvRows_.data(), ptrdiff_t(texels) * 4,
                                        texels, n);
        GLCalls::texSubImage2D(GL_TEXTURE_RECTANGLE, left, y, texels, n, GL_BGRA, frameType, yuvRows_.data());
    }
    GLCalls::pixelStore(GL_PACK_ROW_LENGTH, packRow);
    GLCalls::pixelStore(GL_PACK_ALIGNMENT, packAlign);
    GLCalls::pixelStore(GL_UNPACK_ROW_LENGTH, unpackRow);
    GLCalls::pixelStore(GL_UNPACK_ALIGNMENT, unpackAlign);
    GLCalls::bindFramebuffer(yuvFbo_);
    check("Error converting to 4:2:2 on the processor %ld");
}

void ScreenGrabber::readBackAndHandOn(ScreenGrabberController* c, const std::shared_ptr<GLCapturedRawFrame>& prev)
{
    const uint32_t texture = frameTexture(*prev);
    // The buffer may still hold a picture a few frames old (the pool hands its frames round):
    // only the areas changed since are read, or all of it when that picture is not known.
    const uint64_t held = prev->bufferPicture();
    const int texelsWide = int(prev->textureWidth());
    const bool onlyChanged = pictureChanges_.areasSince(prev->picture(), held, readAreas_)
        && !PictureChanges::coverAll(readAreas_, texelsWide, prev->pictureHeight()); // a whole picture is read at once
    prev->setBufferPicture(0); // until the readback is done
    GLCalls::pixelStore(GL_PACK_ROW_LENGTH, int(prev->rowLength()));
    GLCalls::pixelStore(GL_PACK_ALIGNMENT, 4);
    if (!onlyChanged) {
        GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, texture);
        check("Can't bind GL_TEXTURE_RECTANGLE_EXT (DMA)");
        GLCalls::getTexImage(GL_TEXTURE_RECTANGLE, GL_BGRA, LegacyOpenGLGraphics::pixelFormatType(), prev->rawDataPtr());
        check("Can't glGetTexImage (DMA)");
    } else if (!readAreas_.empty()) {
        GLCalls::bindFramebuffer(yuvFbo_);
        GLCalls::attachTexture(GL_TEXTURE_RECTANGLE, texture);
        GLCalls::readBuffer(GL_COLOR_ATTACHMENT0);
        check("Can't attach the frame to read back (DMA)");
        uint8_t* base = prev->rawDataPtr();
        const long bytesPerRow = prev->bufferBytesPerRow();
        // Rows of the buffer are rowLength() texels apart (the pack row length), so an area's
        // first texel lies its column's 4 bytes into its first row.
        for (const PictureChanges::Area& a : readAreas_) {
            const QRect r = texelsOf(a, texelsWide, prev->pictureHeight());
            if (!r.isEmpty())
                GLCalls::readPixels(r.x(), r.y(), r.width(), r.height(), GL_BGRA, LegacyOpenGLGraphics::pixelFormatType(),
                                    base + ptrdiff_t(r.y()) * bytesPerRow + ptrdiff_t(r.x()) * 4);
        }
        GLCalls::attachTexture(GL_TEXTURE_RECTANGLE, 0);
        GLCalls::bindFramebuffer(0);
        check("Can't glReadPixels (DMA)");
    }
    GLCalls::pixelStore(GL_PACK_ROW_LENGTH, 0);
    prev->setBufferPicture(prev->picture());
    if (onlyChanged)
        VMR_LOG_AREA_VERBOSE(Application, kLoggingCapture, "Read back %d areas since picture %lld", int(readAreas_.size()),
                             (long long)held);
    prev->log();
    GLCalls::flush();
    // From here on only its pixel buffer is read; its texture serves the next frame painted.
    takeBackTexture(*prev);
    c->doWhateverWithGrabbedFrame(prev);
}

uint32_t ScreenGrabber::frameTexture(GLCapturedRawFrame& frame)
{
    if (!frame.texCreated()) {
        // Spares of another shape are left from before the capture size changed.
        std::erase_if(spareTextures_, [&](const SpareTexture& t) {
            if (t.width == frame.textureWidth() && t.height == frame.pictureHeight())
                return false;
            queueTextureForDeletion(t.name);
            return true;
        });
        if (!spareTextures_.empty()) {
            const SpareTexture t = spareTextures_.back();
            spareTextures_.pop_back();
            frame.adoptTexture(t.name, t.created, t.picture);
        } else {
            frameTexturesMade_.fetch_add(1);
        }
    }
    return frame.backingTextureWithStorage(storageTypeForBuffer(frame.buffer().get()));
}

void ScreenGrabber::takeBackTexture(GLCapturedRawFrame& frame)
{
    const SpareTexture t{frame.texName(), frame.textureCreationTime(), frame.textureWidth(), frame.pictureHeight(), frame.picture()};
    if (frame.releaseTexture() == GLCapturedRawFrame::kNoTexture)
        return;
    // The newest picture is kept (the next frame borrows from the back): a frame painted in
    // place gets the texture of the frame just read back.
    spareTextures_.push_back(t);
    if (spareTextures_.size() > kSpareFrameTextures) {
        queueTextureForDeletion(spareTextures_.front().name);
        spareTextures_.erase(spareTextures_.begin());
    }
}

void ScreenGrabber::dropSpareTextures()
{
    for (const SpareTexture& t : spareTextures_)
        queueTextureForDeletion(t.name);
    spareTextures_.clear();
}

bool ScreenGrabber::sameShape(const std::shared_ptr<GLCapturedRawFrame>& a, const std::shared_ptr<GLCapturedRawFrame>& b)
{
    return a && b && a->yuv() == b->yuv() && a->pictureWidth() == b->pictureWidth() && a->pictureHeight() == b->pictureHeight();
}

// The picture of one frame's texture into another's of the same shape, with what was painted.
void ScreenGrabber::copyPicture(const std::shared_ptr<GLCapturedRawFrame>& from, const std::shared_ptr<GLCapturedRawFrame>& to)
{
    const uint32_t source = frameTexture(*from);
    const uint32_t target = frameTexture(*to);
    GLCalls::copyImage(GL_TEXTURE_RECTANGLE, source, 0, 0, target, 0, 0, from->textureWidth(), from->pictureHeight());
    check("Error copying the still picture %ld");
    to->setPicture(from->picture());
    to->emptyPaintedRectsArray() = from->paintedRects();
}

bool ScreenGrabber::handOnPreviousFrameAtStillTick(ScreenGrabberController* c)
{
    // A frame is read back while the next one is made, so that the two overlap; when the screen
    // stands still there is no next one, and the last picture would wait for the next change
    // (and be dropped as late after a second). It goes on now, and a copy of its texture stays
    // behind as what the next delta frame is predicted from.
    if (!previousFrame_ || previousFrame_ == stillPrediction_)
        return false;
    GLContext* context = GLContext::current();
    if (!context)
        return false;
    std::lock_guard contextLock(context->lock());
    const std::shared_ptr<GLCapturedRawFrame> prev = previousFrame_;
    // The copy is only drawn from: it needs no pixel buffer.
    if (!sameShape(stillPrediction_, prev))
        stillPrediction_ = GLCapturedRawFrame::textureOnly(QSizeF(prev->pictureWidth(), prev->pictureHeight()), prev->yuv());
    copyPicture(prev, stillPrediction_);
    readBackAndHandOn(c, prev);
    previousFrame_ = stillPrediction_;
    lastFrameWaitsForTick_.store(false);
    return true;
}

bool ScreenGrabber::repeatStillFrame(ScreenGrabberController* c, const std::shared_ptr<GLCapturedRawFrame>& frame)
{
    // The last picture again, in the frame of this tick (its times are set already): a still
    // screen gives no frames, and the encoder gives nothing back for the few it holds, so a
    // recording that waits for its first frames to be written would wait until the screen
    // changes.
    if (!frame || !stillPrediction_ || previousFrame_ != stillPrediction_)
        return false;
    if (!sameShape(frame, stillPrediction_))
        return false;
    GLContext* context = GLContext::current();
    if (!context)
        return false;
    std::lock_guard contextLock(context->lock());
    copyPicture(stillPrediction_, frame);
    readBackAndHandOn(c, frame);
    frameNumber_.fetch_add(1);
    return true;
}
