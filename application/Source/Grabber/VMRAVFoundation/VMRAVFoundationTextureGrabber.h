#pragma once
// The texture grabber of the screen-capture session: it keeps the session's display, crop
// rectangle and frame rate in step with the pipeline and, at each grab, gives the newest
// frame of the session to the capture texture, from which the screen grabber paints as usual.
//
// The session's frames hold the screen's rows top-down, and the crop rectangle it is given is
// the area the screen grabber paints from (the capture rectangle grown by its overcapture
// margin), so that the texture's first texel is that area's top-left pixel.
//
// Threads: grabbing on the capture thread (see TextureGrabber.h); setCaptureRate() from the
// rate thread; the session delivers on its own thread.

#include "TextureGrabber.h"
#include "VMRAVFoundationProtocols.h"

#include <atomic>

class DisplaysProvider;

class VMRAVFoundationTextureGrabber : public TextureGrabber {
public:
    // With no session given, one is made through the loader; raises
    // "VMRAVFoundationTextureGrabber" with "Unable to initialize the AVFoundation session. %@"
    // when that fails.
    explicit VMRAVFoundationTextureGrabber(std::shared_ptr<VMRAVFoundation> session = nullptr,
                                           DisplaysProvider* provider = nullptr);
    ~VMRAVFoundationTextureGrabber() override;

    int texturesHaveOrientation() override { return kTextureRowsTopDown; }
    // The parameters' frame when it is a session frame, else null.
    std::shared_ptr<GLCapturedRawFrame> frameFromParameters(TextureGrabberParameters* params) const;
    std::shared_ptr<Texture> textureGrabberFrameStart(TextureGrabberParameters* params) override;
    QList<IntRect> captureOutputRects(const std::shared_ptr<Texture>& texture, TextureGrabberParameters* params) override;
    void textureGrabberFrameComplete(const std::shared_ptr<Texture>&) override {}
    void setCaptureRate(double framesPerSecond) override;
    void adjustCaptureRate();
    bool startTextureGrabber(QString* error, const QRectF& probableCaptureArea) override;
    void stoptextureGrabber() override;
    void cleanUpTextureGrabber() override;
    QString description() const override;

    void setDisplayToCapture(uint32_t displayID);
    uint32_t displayToCapture() const { return displayToCapture_.load(); }
    QRectF screenBeingCaptured() const;
    QRectF captureArea() const;
    void setCaptureArea(const QRectF& area);
    float captureFps() const { return captureFps_.load(); }
    // The capture area relative to the captured screen.
    QRectF relativeCaptureArea() const;
    static QRectF relativeCaptureArea(const QRectF& captureArea, const QRectF& screenFrame, bool screenIsMain);
    // The area the session is asked for at a grab: the screen capture area relative to the
    // display, y-up, pixels.
    static QRectF sessionAreaForGrab(const TextureGrabberParameters& params);
    VMRAVFoundation* session() const { return session_.get(); }
    // The time of the capture tick that the session's announcement of a frame makes at host
    // time now: the time the frame stands for on the session's grid when the session gives one
    // that has come (a frame whose announcement waited keeps its own movie slot), else now.
    int64_t tickTime(int64_t now) const;

private:
    std::shared_ptr<VMRAVFoundation> session_;
    DisplaysProvider* provider_;
    std::shared_ptr<Texture> captureTexture_; // capture thread
    std::atomic<uint32_t> displayToCapture_{0};
    mutable std::mutex lock_; // the rectangles below
    QRectF screenBeingCaptured_;
    QRectF captureArea_;
    std::atomic<float> captureFps_{25.0f};
};
