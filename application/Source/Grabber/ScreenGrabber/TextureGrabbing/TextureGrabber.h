#pragma once
// A texture grabber turns the screen into the capture texture, from which the screen grabber
// paints, converts and reads back the frame; TextureGrabberParameters is the block the screen
// grabber fills for every display and grab.
//
// Threads: everything runs on the capture thread while the screen grabber holds the display's
// context lock and has the context current; the grabbers themselves have no lock.

#include "IntegerRectangles.h"
#include "ScreenGrabberTypes.h"

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <memory>
#include <mutex>

class GLCapturedRawFrame;
class GLContext;
class Texture;
class TextureManager;

// How the capture texture's rows lie (texturesHaveOrientation()).
enum : int {
    kTextureRowsAsRead = 0,  // y-up rows, as the screen grabber's own coordinates
    kTextureRowsUpright = 1, // drawn with a straight projection
    kTextureRowsTopDown = 2, // row 0 is the top of the screen capture area (X order)
};

class TextureGrabberParameters {
public:
    TextureGrabberParameters() = default;
    ~TextureGrabberParameters() { cleanUp(); }
    TextureGrabberParameters(const TextureGrabberParameters&) = delete;
    TextureGrabberParameters& operator=(const TextureGrabberParameters&) = delete;

    std::shared_ptr<TextureManager> textureManager;
    std::shared_ptr<GLCapturedRawFrame> frame;
    GLContext* openGLContext = nullptr; // not owned
    OutputToCapture coefficients;
    int32_t contextIndex = 0;
    int32_t overcapture = 0;
    QRectF nsRawCaptureArea;
    IntSize maxCaptureSize;
    QList<QRectF> inputCaptureRects; // output coordinates
    IntRect screenCaptureArea;       // screen pixels; the capture texture's origin
    QRectF nsScreenDisplayRect;
    IntRect screenDisplayRect;       // screen pixels
    IntRect displayRect;             // output coordinates

    // Drops the texture manager, the frame, the rectangles and the context.
    void cleanUp();
};

class TextureGrabber {
public:
    virtual ~TextureGrabber() = default;
    virtual int texturesHaveOrientation() = 0;
    virtual void cleanUpTextureGrabber() = 0;
    virtual void stoptextureGrabber() = 0;
    // False with *error set makes the screen grabber refuse to start.
    virtual bool startTextureGrabber(QString* error, const QRectF& probableCaptureArea) = 0;
    virtual void setCaptureRate(double framesPerSecond) = 0;
    virtual void textureGrabberFrameComplete(const std::shared_ptr<Texture>& texture) = 0;
    // The rectangles, in output coordinates, that now hold new pixels.
    virtual QList<IntRect> captureOutputRects(const std::shared_ptr<Texture>& texture, TextureGrabberParameters* params) = 0;
    virtual std::shared_ptr<Texture> textureGrabberFrameStart(TextureGrabberParameters* params) = 0;
    virtual QString description() const = 0;
};
