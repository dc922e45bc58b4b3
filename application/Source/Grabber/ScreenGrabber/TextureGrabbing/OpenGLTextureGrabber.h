#pragma once
// The texture grabber of the X screen: each requested rectangle (grown by the overcapture
// margin) is read from the X server through a shared-memory segment and uploaded straight from
// that segment into the capture texture with glTexSubImage2D. Only the rectangles asked for are
// read. The capture texture holds the screen capture area with its top row first
// (kTextureRowsTopDown): the X server's order, so no row has to be turned around on the way.
//
// The segment is made once, as wide as the largest grab and kBandBytes high: a rectangle is read
// in bands of as many of its rows as the segment holds at its width (a narrower one in taller
// bands), one request each, so the segment costs a few megabytes whatever the screen's size, and
// each band is still in the cache when it is uploaded.
//
// When the screen grabber paints one screen pixel per output pixel it needs no capture texture:
// outputRects() answers the rectangles a grab would give without reading anything, and
// grabStraightInto() later reads each one into the picture's own texture (see ScreenGrabber).
//
// Threads: the capture thread (see TextureGrabber.h); the shared-memory grabber is made on the
// first grab and belongs to that thread.

#include "TextureGrabber.h"

class ScreenShmGrabber;

// One copy from the screen into the capture texture, all in y-up screen pixels: the region
// (sourceX, sourceY, width, height) of the display goes to (destX, destY) of the capture area.
struct TextureGrabCopy {
    int sourceX = 0, sourceY = 0; // relative to the display's rectangle
    int destX = 0, destY = 0;     // relative to the screen capture area
    int width = 0, height = 0;
    IntRect outputRect;           // the part of the request on this display, output coordinates
    bool valid = false;           // false: the rectangle is skipped
};

class OpenGLTextureGrabber : public TextureGrabber {
public:
    OpenGLTextureGrabber();
    ~OpenGLTextureGrabber() override;

    int texturesHaveOrientation() override { return kTextureRowsTopDown; }
    void cleanUpTextureGrabber() override;
    void stoptextureGrabber() override {}
    bool startTextureGrabber(QString*, const QRectF&) override { return true; }
    void setCaptureRate(double) override {}
    void textureGrabberFrameComplete(const std::shared_ptr<Texture>&) override {}
    QList<IntRect> captureOutputRects(const std::shared_ptr<Texture>& texture, TextureGrabberParameters* params) override;
    std::shared_ptr<Texture> textureGrabberFrameStart(TextureGrabberParameters* params) override;
    QString description() const override;

    std::shared_ptr<Texture> captureTexture() const;
    // Milliseconds spent reading the screen and uploading since the last call; resets them.
    void takeStageTimes(double& grabMs, double& uploadMs);

    // The geometry of one requested rectangle r (output coordinates); pure, for tests.
    static TextureGrabCopy copyForRect(const QRectF& r, const TextureGrabberParameters& params);

    // The size of the shared-memory segment's band of rows.
    static constexpr int kBandBytes = 2 << 20;
    // Rows of a band for grabs up to width pixels wide (at least one).
    static int bandRows(int width);

    // What captureOutputRects() answers, with nothing read and no capture texture made.
    QList<IntRect> outputRects(TextureGrabberParameters* params);
    // Reads the screen pixels that the capture texture would hold at texels (rows counted from
    // the top of screenCaptureArea, screen pixels) and uploads them into the texture bound to
    // GL_TEXTURE_RECTANGLE, texels' top-left at `at`. Parts off the screen are left as they were.
    void grabStraightInto(const QRect& texels, const IntRect& screenCaptureArea, const QPoint& at);

private:
    // The segment, made on the first grab for grabs up to maximum (screen pixels).
    void makeShm(const QSize& maximum);
    // Reads the X rectangle (top-left coordinates), band by band, into the texture bound to
    // GL_TEXTURE_RECTANGLE with the rectangle's top-left at `at`.
    void grabAndUpload(const QRect& xRect, const QPoint& at);

    mutable std::mutex lock_;
    std::shared_ptr<Texture> captureTexture_;
    std::unique_ptr<ScreenShmGrabber> shm_;
    QSize largestGrab_; // what the segment serves, in bands
    int mainDisplayHeight_ = 0;
    double grabMs_ = 0, uploadMs_ = 0;
};
