#pragma once
// The picture of one overlay as the capture pipeline blends it into every frame: a 'BGRA'
// pixel buffer of the overlay's size (bytes B G R A, premultiplied: QPainter's ARGB32 layout on
// this little-endian platform and a plain GL_BGRA upload), the placement and looks of the frame
// being built and of the frame drawn last (CIState), the painted areas, and the OpenGL
// rectangle texture the pixels are uploaded to.
//
// The overlay draws either through the bitmap context (a QImage over the buffer's memory, made
// once; rows run from the top of the picture, so a painter draws upright) or by copying a
// pixel buffer of its own in, with an optional rounded border. Rows are addressed by the
// buffer's own bytes per row everywhere (drawing, copying, upload).
//
// Threads: the pixels are guarded by the image lock (drawing, copying in, uploading); the
// states and areas are used by the capture thread, where the overlays draw from their per-frame
// call. renderOutput needs the frame's OpenGL context current.

#include "CIState.h"
#include "IntegerRectangles.h"
#include "ScreenGrabberTypes.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CompositionManagement;
class Compositor;
class PixelBuffer;

class CompositedImage {
public:
    static constexpr uint32_t kNoTexture = 0xFFFFFFFF;

    // Raises "CompositorInitError" for a zero side or when no pixel buffer can be made. With a
    // registry, movieOutputSize() is its rounded output size.
    CompositedImage(int width, int height, int32_t zOrder, bool onOutput, CompositionManagement* controller = nullptr);
    ~CompositedImage();
    CompositedImage(const CompositedImage&) = delete;
    CompositedImage& operator=(const CompositedImage&) = delete;

    // Takes the image lock (held until freeBitmapContext), clears the pixels and answers the
    // drawing surface over them.
    QImage& getBitmapContext();
    // Marks the pixels for upload and releases the lock.
    void freeBitmapContext();
    bool bitmapContextOpen() const { return contextOpen_.load(); }
    // Copies a 'BGRA' buffer of the same size in, framed by the current state's border.
    // Raises "CompositedImageUploadIncompatibility" (nothing copied) for another size or format.
    void uploadPixelBuffer(PixelBuffer* source);
    void clearImage();

    void setAbsolutePlacement(const QRectF& placement, float alpha);
    void setOriginOnly(const QPointF& origin, float alpha);
    // Fractions of the output size (output plane only).
    void setRelativePlacement(const QRectF& fractions, float alpha);
    void setBorderWidth(int width, float red, float green, float blue);
    void setAlpha(float alpha) { current()->setAlpha(alpha); }
    float alpha() const { return current()->alpha(); }
    int32_t z() const { return current()->zOrder(); }

    // The per-frame preparation: the compositor draws and places, then the change flag and the
    // output area are worked out. Null (and nothing changed) while the bitmap context is open.
    CompositedImage* prepareRender(const IntRect& captureArea, const OutputToCapture& coeffs, Compositor& compositor);
    // Uploads the pixels when needed and paints the image into the current frame.
    void renderOutput();
    // Records the frame: previous area and state.
    void overwritePreviousState();
    // Ascending by z-order; null sorts first.
    int compareByZOrder(const CompositedImage* other) const;

    bool dontPaint() const;
    bool thisPaintedOverLetterbox() const { return current()->overLetterbox(); }
    bool changed() const { return changed_.load(); }
    void setChanged(bool changed) { changed_.store(changed); }
    bool output() const { return output_; }
    int width() const { return width_; }
    int height() const { return height_; }
    QSizeF movieOutputSize() const { return outputSize_; }
    QString name() const;
    void setName(const QString& name);
    std::shared_ptr<CIState> current() const;
    std::shared_ptr<CIState> previous() const;
    QRectF thisPaintedAreaOnOutput() const;
    void setThisPaintedAreaOnOutput(const QRectF& area);
    QRectF previousPaintedAreaOnOutput() const;
    uint32_t textureName() const { return tex_.load(); }
    // Forgets the texture without any OpenGL call; the caller has queued the name for deletion.
    void throwAwayTexture() { tex_.store(kNoTexture); }
    // A texture made elsewhere (of this size) that the pixels are to be uploaded to.
    void adoptTexture(uint32_t name)
    {
        tex_.store(name);
        textureSized_ = false;
    }
    PixelBuffer& pixelBuffer() { return *image_; }

    // One mirrored row: a transparent pixels, b pixels of the colour, n pixels copied from the
    // source row from pixel a + b, b pixels of the colour, a transparent pixels. The colour is
    // four bytes in memory order.
    static void symmetricAlphaBorderCopy(const uint8_t* from, uint8_t* to, int alphaWidth, int borderWidth, int copyWidth,
                                         const uint8_t colour[4]);
    // The left edge moved onto the letterbox margin's parity (4:2:2 pixel pairs).
    static int lbxCorrectedLeft(int left, int letterbox);

private:
    int width_;
    int height_;
    std::shared_ptr<PixelBuffer> image_;
    uint8_t* pixels_ = nullptr; // locked for the image's life
    qsizetype bytesPerRow_ = 0;
    QImage context_;            // over pixels_, made once
    bool output_;
    std::atomic<uint32_t> tex_{kNoTexture};
    bool textureSized_ = false; // the texture's storage was specified at this size
    std::mutex imageLock_;
    std::atomic<bool> contextOpen_{false};
    QSizeF outputSize_;
    mutable std::mutex fieldsLock_; // states, areas, name
    std::shared_ptr<CIState> current_;
    std::shared_ptr<CIState> previous_;
    QRectF previousPaintedAreaOnOutput_;
    QRectF thisPaintedAreaOnOutput_;
    QString name_;
    std::atomic<bool> changed_{false};
};
