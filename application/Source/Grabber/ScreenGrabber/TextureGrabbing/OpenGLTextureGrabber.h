#pragma once
// The texture grabber of the X screen: each requested rectangle (grown by the overcapture
// margin) is read from the X server through a shared-memory segment that is made once, at the
// largest grab size, and uploaded straight from that segment into the capture texture with
// glTexSubImage2D. Only the rectangles asked for are read. The capture texture holds the
// screen capture area with its top row first (kTextureRowsTopDown): the X server's order, so no
// row has to be turned around on the way.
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

private:
    mutable std::mutex lock_;
    std::shared_ptr<Texture> captureTexture_;
    std::unique_ptr<ScreenShmGrabber> shm_;
    int mainDisplayHeight_ = 0;
    double grabMs_ = 0, uploadMs_ = 0;
};
