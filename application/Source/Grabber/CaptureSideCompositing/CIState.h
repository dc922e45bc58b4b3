#pragma once
// Placement and looks of one composited image for one frame, and the output rectangle and
// clipping derived from them. Two states per image (the one being built and a copy of the one
// drawn last) are compared to tell whether the overlay changed; the state also paints the
// image's texture as one quad into the frame.
//
// Threads: the capture thread (the overlays set their placement from their per-frame call);
// the placement is guarded so that a placement set from another thread is read whole.

#include "IntegerRectangles.h"
#include "ScreenGrabberTypes.h"

#include <QRectF>

#include <cstdint>
#include <memory>
#include <mutex>

class CompositedImage;

class CIState {
public:
    // Everything 0, placement empty.
    CIState() = default;
    // Placement (0, 0, width, height), needs upload, everything else 0.
    static std::shared_ptr<CIState> stateWithWidth(int width, int height);
    // Copies the compared fields of the other state (the computed ones stay 0).
    explicit CIState(const CIState& other);
    CIState& operator=(const CIState&) = delete;
    std::shared_ptr<CIState> copy() const { return std::make_shared<CIState>(*this); }
    // Placement, upload flag, z-order, opacity, border and letterbox flag all equal.
    bool isEqual(const CIState* other) const;

    bool needsUpload() const { return needsUpload_; }
    void setNeedsUpload(bool b) { needsUpload_ = b; }
    QRectF placement() const;
    void setPlacement(const QRectF& placement);
    int32_t zOrder() const { return zOrder_; }
    void setZOrder(int32_t z) { zOrder_ = z; }
    int32_t borderWidth() const { return borderWidth_; }
    void setBorderWidth(int32_t width) { borderWidth_ = width; }
    float borderRed() const { return borderRed_; }
    float borderGreen() const { return borderGreen_; }
    float borderBlue() const { return borderBlue_; }
    void setBorderColour(float red, float green, float blue)
    {
        borderRed_ = red;
        borderGreen_ = green;
        borderBlue_ = blue;
    }
    float alpha() const { return alpha_; }
    void setAlpha(float alpha) { alpha_ = alpha; }
    bool overLetterbox() const { return overLetterbox_; }
    void setOverLetterbox(bool b) { overLetterbox_ = b; }
    bool dontPaint() const { return dontPaint_; }

    // Computed by calculateOutputArea.
    int32_t tor() const { return tor_; }
    int32_t left() const { return left_; }
    int32_t right() const { return right_; }
    int32_t bottom() const { return bottom_; }
    int32_t top() const { return top_; }
    int32_t vertClipLeft() const { return vertClipLeft_; }
    int32_t vertClipRight() const { return vertClipRight_; }
    int32_t vertClipBottom() const { return vertClipBottom_; }
    int32_t vertClipTop() const { return vertClipTop_; }
    int32_t texClipLeft() const { return texClipLeft_; }
    int32_t texClipRight() const { return texClipRight_; }
    int32_t texClipBottom() const { return texClipBottom_; }
    int32_t texClipTop() const { return texClipTop_; }

    // The edges, clips and paint flags for this frame from the capture area (output pixels),
    // the plane and the mapping; sets the image's painted area (when an image is given).
    void calculateOutputArea(const IntRect& captureArea, bool output, const OutputToCapture& coeffs, int width, int height,
                             CompositedImage* ci);
    void calculateVertexClip(int lbx, int lby, int outWidth, int outHeight);
    // The painted area of the last calculateOutputArea, in the capture area's coordinates.
    QRectF paintedArea() const { return paintedArea_; }
    // Draws the texture as one quad into the current framebuffer (current OpenGL context).
    void paint(int width, int height, uint32_t texture) const;

private:
    bool needsUpload_ = false;
    mutable std::mutex placementLock_;
    QRectF placement_;
    int32_t zOrder_ = 0;
    int32_t borderWidth_ = 0;
    float borderRed_ = 0, borderBlue_ = 0, borderGreen_ = 0;
    float alpha_ = 0;
    bool dontPaint_ = false;
    bool overLetterbox_ = false;
    int32_t tor_ = 0;
    int32_t left_ = 0, right_ = 0, bottom_ = 0, top_ = 0;
    int32_t vertClipLeft_ = 0, vertClipRight_ = 0, vertClipBottom_ = 0, vertClipTop_ = 0;
    int32_t texClipLeft_ = 0, texClipRight_ = 0, texClipBottom_ = 0, texClipTop_ = 0;
    QRectF paintedArea_;
};
