/*
 * Turns an image's placement into a clipped quad in frame pixels and draws its texture there.
 * calculateOutputArea maps the placement, clips it against the frame or the letterboxed picture,
 * and carries the same cuts over to the texture; paint uses those results, so it has to come after
 * it. The compared fields are kept apart from the computed edges, which lets a copy of an earlier
 * state show whether the overlay changed.
 */
#include "CIState.h"

#include "CompositedImage.h"
#include "GLCalls.h"
#include "GLContext.h"
#include "LegacyOpenGLGraphics.h"

namespace {
// Cuts towards zero, so 10.9 gives 10 and -0.5 gives 0.
int32_t trunc32(float v) { return int32_t(v); }
} // namespace

std::shared_ptr<CIState> CIState::stateWithWidth(int width, int height)
{
    auto s = std::make_shared<CIState>();
    s->placement_ = QRectF(0, 0, width, height);
    s->needsUpload_ = true;
    return s;
}

CIState::CIState(const CIState& other)
    : needsUpload_(other.needsUpload_),
      placement_(other.placement()),
      zOrder_(other.zOrder_),
      borderWidth_(other.borderWidth_),
      borderRed_(other.borderRed_),
      borderBlue_(other.borderBlue_),
      borderGreen_(other.borderGreen_),
      alpha_(other.alpha_),
      overLetterbox_(other.overLetterbox_)
{
}

QRectF CIState::placement() const
{
    std::lock_guard guard(placementLock_);
    return placement_;
}

void CIState::setPlacement(const QRectF& placement)
{
    std::lock_guard guard(placementLock_);
    placement_ = placement;
}

// The upload flag takes part, so new pixels count as a change even when the image has not moved.
// Each placement is copied under its own lock, one after the other, so two states compared both
// ways round cannot deadlock.
bool CIState::isEqual(const CIState* other) const
{
    if (!other)
        return false;
    if (other == this)
        return true;
    const QRectF a = placement(), b = other->placement();
    return a.x() == b.x() && a.y() == b.y() && a.width() == b.width() && a.height() == b.height()
        && needsUpload_ == other->needsUpload_ && zOrder_ == other->zOrder_ && alpha_ == other->alpha_
        && borderRed_ == other->borderRed_ && borderGreen_ == other->borderGreen_ && borderBlue_ == other->borderBlue_
        && borderWidth_ == other->borderWidth_ && overLetterbox_ == other->overLetterbox_;
}

// Each clip is the number of pixels by which an edge passes the frame less its margins. With ow
// 1920 and mx 100, a right edge at 1850 is 30 past 1820 and gives 30; an edge inside gives 0.
void CIState::calculateVertexClip(int mx, int my, int ow, int oh)
{
    vertClipLeft_ = left_ < mx ? mx - left_ : 0;
    vertClipRight_ = right_ > ow - mx ? right_ - (ow - mx) : 0;
    vertClipBottom_ = bottom_ < my ? my - bottom_ : 0;
    vertClipTop_ = top_ > oh - my ? top_ - (oh - my) : 0;
}

void CIState::calculateOutputArea(const IntRect& A, bool output, const OutputToCapture& coeffs, int iw, int ih,
                                  CompositedImage* ci)
{
    const QRectF P = placement();
    const float px = float(P.x()), py = float(P.y()), pw = float(P.width()), ph = float(P.height());
    const float c = coeffs.coeff;
    const int lx = coeffs.offset_x, ly = coeffs.offset_y;
    int w;
    if (output) {
        left_ = trunc32(px);
        bottom_ = trunc32(py);
        w = trunc32(pw);
        top_ = trunc32(float(bottom_) + ph);
    } else {
        // Placements on this plane are scaled down by the coefficient, shifted by the letterbox
        // offset and made relative to the capture area. With c 2, lx 8 and origin 0, x 100 gives
        // left 58. Width and height are cut apart from the position, so moving the image does not
        // change its size.
        w = trunc32(pw / c);
        left_ = trunc32(px / c + float(lx)) - A.origin.x;
        bottom_ = trunc32(py / c + float(ly)) - A.origin.y;
        top_ = trunc32(ph / c) + bottom_;
    }
    if (coeffs.yuv) {
        left_ = CompositedImage::lbxCorrectedLeft(left_, lx);
        // In 4:2:2 two neighbouring pixels share their colour samples, so the quad covers whole
        // pairs: a width of 51 becomes 50.
        w &= ~1;
    }
    right_ = left_ + w;
    // The frame's height with both letterbox bands, which paint() needs to turn rows upside down.
    tor_ = A.size.height + 2 * ly;
    const int ow = A.size.width + 2 * lx, oh = A.size.height + 2 * ly;
    calculateVertexClip(lx, ly, ow, oh);
    // Taken from the clip against the letterbox, before an output-plane image has its clips worked
    // out again for the whole frame.
    overLetterbox_ = vertClipLeft_ != 0 || vertClipRight_ != 0 || vertClipBottom_ != 0 || vertClipTop_ != 0;
    // Capture-plane images never paint into the letterbox bands; output-plane images may.
    if (output)
        calculateVertexClip(0, 0, ow, oh);
    const float sx = float(right_ - left_), sy = float(top_ - bottom_);
    // The cut share of the quad is applied to the texture, so clipping does not squeeze the
    // picture: 50 of 200 quad pixels cut from a 400 wide image gives 100 texels.
    texClipLeft_ = trunc32(float(vertClipLeft_) / sx * float(iw));
    texClipRight_ = trunc32(float(iw) * (float(vertClipRight_) / sx));
    texClipBottom_ = trunc32(float(vertClipBottom_) / sy * float(ih));
    texClipTop_ = trunc32(float(ih) * (float(vertClipTop_) / sy));
    // A cut as large as the image leaves nothing of it to show.
    dontPaint_ = texClipLeft_ >= iw || texClipRight_ >= iw || texClipTop_ >= ih || texClipBottom_ >= ih;
    const int x0 = left_ + vertClipLeft_, y0 = bottom_ + vertClipBottom_;
    paintedArea_ = QRectF(x0 + A.origin.x - lx, y0 + A.origin.y - ly, (right_ - vertClipRight_) - x0,
                          (top_ - vertClipTop_) - y0);
    if (ci)
        ci->setThisPaintedAreaOnOutput(paintedArea_);
}

void CIState::paint(int iw, int ih, uint32_t texture) const
{
    // Written as a negation so that a NaN opacity is skipped as well as zero.
    if (!(alpha_ > 0) || dontPaint_)
        return;
    const float x0 = float(left_ + vertClipLeft_), x1 = float(right_ - vertClipRight_);
    const float y0 = float(bottom_ + vertClipBottom_), y1 = float(top_ - vertClipTop_);
    const float vert[8] = {x0, y0, x0, y1, x1, y1, x1, y0};
    const float s0 = float(texClipLeft_), s1 = float(iw - texClipRight_);
    // Row 0 of the image is its top, while y grows upwards in the frame: the bottom edge takes the
    // last row and the top edge row 0. Rectangle textures are addressed in texels, not from 0 to
    // 1.
    const float tb = float(ih - texClipBottom_), tt = float(texClipTop_);
    const float tex[8] = {s0, tb, s0, tt, s1, tt, s1, tb};
    GLCalls::bindTexture(GL_TEXTURE_RECTANGLE, texture);
    LegacyOpenGLGraphics::raiseForGlError("Error binding the overlay texture %ld");
    if (!LegacyOpenGLGraphics::useRevFormatShaders()) {
        // The overlay's pixels are premultiplied (as the painter draws them): the colour scales
        // all four components, and the destination keeps what the overlay's alpha leaves.
        GLCalls::blend(true, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        GLCalls::color(alpha_, alpha_, alpha_, alpha_);
        GLCalls::drawQuad(tex, vert);
        GLCalls::blend(false);
        LegacyOpenGLGraphics::raiseForGlError("Error drawing the overlay %ld");
        return;
    }
    GLContext::finish();
    GLCalls::color(1, 1, 1, alpha_);
    const float t = float(tor_);
    // The blend program gets a second set of coordinates, the quad's own place in the frame with
    // rows counted from the top: with tor_ 1080, y 100 becomes 980.
    const float frame[8] = {x0, t - y0, x0, t - y1, x1, t - y1, x1, t - y0};
    GLCalls::drawQuad(frame, tex, vert);
    GLContext::finish();
    LegacyOpenGLGraphics::raiseForGlError("Error drawing the overlay through the blend program %ld");
}
