#pragma once
// Draws one of the preset's watermarks (a logo) onto the output picture at the place, size,
// opacity and border the user gave it in the live preview. The picture is built again only
// when the border changes; opacity and position apply at the next frame without a redraw.
//
// Threads: driven on the capture thread; the entity is changed on the main thread through the
// preset, and a deleted entity is noticed at the next frame.

#include "BaseCompositor.h"
#include "CVPixelBufferCompositor.h"

#include <QVariantMap>

#include <memory>

class PixelBuffer;
class Watermark;

class WatermarkCompositor : public BaseCompositor {
public:
    // The overlay's size is the image's, within the preset's video size, its width rounded up
    // to a multiple of 16; zero (no picture) when the file is missing or cannot be read.
    explicit WatermarkCompositor(Watermark* watermark);
    ~WatermarkCompositor() override;

    void preRenderCallbackFrom(CompositedImage& image) override;
    // Whether the options that need a new picture differ from those last drawn.
    bool propertiesChanged(const QVariantMap& options) const;
    // A 'BGRA' buffer of the image's size with the picture scaled to it; null when it cannot be made.
    std::shared_ptr<PixelBuffer> fastImageFromCGImage(const QImage& picture, const CompositedImage& image) const;

    Watermark* watermark() const { return watermark_; }
    void setWatermark(Watermark* w) { watermark_ = w; }
    QVariantMap lastProperties() const { return lastProperties_; }
    void setLastProperties(const QVariantMap& p) { lastProperties_ = p; }
    int pictureBuildCount() const { return builds_; }

    static QSizeF overlaySizeFor(const QSizeF& videoSize, const QSizeF& imageSize);

private:
    Watermark* watermark_ = nullptr; // owned by its object context, which outlives the session
    QString url_;
    QVariantMap lastProperties_;
    int builds_ = 0;
    // Draws the picture into its buffer; used on the capture thread only.
    mutable CVPixelBufferCompositor compositor_;
};
