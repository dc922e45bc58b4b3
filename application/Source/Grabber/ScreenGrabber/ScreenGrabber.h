#pragma once
// The first stage of the capture pipeline. A capture timer ticks on its own thread; at each
// tick the grabber decides on the grid of the desired rate whether a frame is due
// (CaptureTiming), takes a frame from the pipeline's idle pile, grabs the screen areas that
// changed since the last frame (the whole capture area for a keyframe) into the capture
// texture, paints the frame (the previous frame moved by the capture area's movement, then the
// grabbed rectangles, then the overlays), converts it to 4:2:2 Y'CbCr on the GPU when the
// pipeline records YUV, and reads the previous frame back into its pixel buffer before handing
// it on, so that the readback of one frame overlaps the grab of the next.
//
// Threads: the capture thread does all OpenGL work inside the callback lock; the rate thread
// touches only the controller and the texture grabber; screen-update reports come on the
// update monitor's thread; pause(), askForKeyframe(), queueTextureForDeletion() and the
// queries may come from any thread. Lock order within a frame: stop lock -> callback lock ->
// the controller's capture-guide lock -> one context lock at a time.

#include "CapturePhase.h"
#include "CaptureTiming.h"
#include "IntegerRectangles.h"
#include "PictureChanges.h"
#include "PipelineStages.h"
#include "ScreenGrabberController.h"
#include "ScreenGrabberTypes.h"
#include "ScreenUpdateRectangles.h"
#include "VMRTimer.h"

#include <QList>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class ContextManager;
class DisplaysProvider;
class GLCapturedRawFrame;
class PixelBuffer;
class ScreenUpdateMonitor;
class Texture;
class TextureGrabber;
class TextureManager;
class VMRAVFoundationTextureGrabber;

// Milliseconds of the last frame's stages, for diagnostics and the bench.
struct GrabberStageTimes {
    double grabMs = 0;     // reading the screen (XShm)
    double uploadMs = 0;   // into the capture texture
    double shaderMs = 0;   // painting and conversion
    double readbackMs = 0; // of the previous frame
};

class ScreenGrabber : public VMRTimerDelegate, public PipelineGrabber {
public:
    struct Options {
        CaptureTiming::HostClock clock = nullptr;  // the host clock (vmr_useconds)
        DisplaysProvider* provider = nullptr;       // the default provider
        std::shared_ptr<TextureGrabber> textureGrabber; // by default as the loader decides
        bool screenUpdates = true;                  // listen for the server's damage reports
        bool finishStages = false;                  // wait for the GPU after each stage (bench)
        // Where 4:2:2 frames are converted from the RGB picture: by the 4:2:2 program, or on the
        // processor from the RGB rows read back, which gives the same code values several times
        // cheaper where the renderer is the processor itself. Automatic: on the processor under
        // a software renderer, unless GLIMTRA_YUV_CONVERSION says "program" or "processor".
        // Colour correction and BT.709 always take the correcting program.
        enum class Conversion { Automatic, Program, Processor };
        Conversion yuvConversion = Conversion::Automatic;
    };

    // Null when the OpenGL state cannot be set up; "Grabber" exceptions (no provider, no
    // active display) pass through.
    static std::unique_ptr<ScreenGrabber> initWithController(ScreenGrabberController* controller, Options options);
    static std::unique_ptr<ScreenGrabber> initWithController(ScreenGrabberController* controller)
    {
        return initWithController(controller, Options());
    }
    // The grabber of a capture pipeline: it reaches the pipeline through a
    // ScreenGrabberController of its own. Null when the OpenGL set-up fails.
    static std::unique_ptr<ScreenGrabber> initWithPipeline(CapturePipelineController& pipeline, Options options);
    ~ScreenGrabber() override;
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // --- lifecycle (the controller) ---
    // Raises "ScreenGrabber" with "Cannot start the capture engine: %@" when the texture
    // grabber refuses.
    void start() override;
    bool pause() override;
    void stop() override;
    void cleanUp() override;
    void stopAndCleanup();

    void vmrTimerCallback(VMRTimer* timer) override;
    int maybeCaptureFrameForTime(int64_t t);
    int64_t isTimeToCaptureAnother(int64_t t);
    // After a tick of the simple timer: its interval up to the next tick, just past a grid
    // point (CaptureTiming::secondsToNextTick).
    void aimNextTick(VMRTimer* timer, int64_t tickStart);
    // The rate the capture grid runs at.
    double gridRate(ScreenGrabberController* c) const;
    // After a tick: moves the capture grid when the screen keeps being drawn to close to the
    // moments it is read (CapturePhase).
    void keepReadsOutOfTheWayOfDrawing();
    int lockedCaptureFrameWithTime(int64_t t);
    int captureFrameWithTime(int64_t t);

    // --- queries ---
    float elapsedPauseTime() const override { return timing_.elapsedPauseTime(); }
    int64_t pausedTicksLeftOut() const override { return timing_.elapsedPausedTicks(); }
    int64_t timestampOfNow() const override { return timing_.timestampAt(int64_t(timing_.now())); }
    double screenRefreshRate() const override { return cvFrameRate_; }
    int32_t frame_number() const override { return frameNumber_.load(); }
    uint64_t contextCreationTime() const override { return contextCreationTime_.load(); }
    ScreenGrabberController* controller();
    IntSize maxCaptureSize() const { return maxCaptureSize_; }
    IntSize outputSize() const { return outputSize_; }
    QRectF maximumTextureSizeRect() const override;
    QSizeF constrainToMaxCaptureSize(const QSizeF& size) const override;
    QRectF captureBounds() const override;
    uint32_t rendererID() const override;
    std::shared_ptr<TextureManager> textureManager() const;
    std::shared_ptr<ContextManager> contextManager() const;
    uint32_t selectedRenderer();
    bool preventFramesFromBeingCaptured() const { return preventFramesFromBeingCaptured_.load(); }
    bool finishedCaptureCall() const { return finishedCaptureCall_.load(); }
    void setFinishedCaptureCall(bool b) { finishedCaptureCall_.store(b); }
    const CaptureTiming& timing() const { return timing_; }
    GrabberStageTimes lastStageTimes() const;
    bool aquireCallbackLockNicely();

    static int roundedResolutionForOS(int width);
    static int shouldRoundUpTextureWidths();

    // --- screen-update rectangles, keyframes and movement ---
    void addDirtyRects(const QList<QRect>& serverRects);
    // The reports that do not lie wholly inside the preview of this capture.
    QList<QRect> outsideOwnPreview(ScreenGrabberController* c, const QList<QRect>& serverRects);
    void askForKeyframe() override { updates_.askForKeyframe(); }
    bool keyframeNextFrame() const { return updates_.keyframeNextFrame(); }
    void setAlwaysCaptureKeyframe(bool b) override { alwaysCaptureKeyframe_.store(b); }
    bool alwaysCaptureKeyframe() const { return alwaysCaptureKeyframe_.load(); }
    void setCheckForCaptureGuideInUpdates(bool b) override { updates_.setCheckForCaptureGuideInUpdates(b); }
    bool checkForCaptureGuideInUpdates() const { return updates_.checkForCaptureGuideInUpdates(); }
    ScreenUpdateRectangles& updateRectangles() { return updates_; }
    // Whether the screen is magnified by the desktop (never on X11).
    static bool screenZoomEnabled() { return false; }

    static OutputToCapture translationCoeffsFrom(const IntSize& output, const QRectF& capture, bool yuvAliased);
    static IntRect outputScaleRectFromScreenRect(const QRectF& rect, float coeff, bool yuvAliased);
    static IntRect screenScaleRectFromOutputRect(const IntRect& rect, float coeff);
    static RenderCoords renderCoordsForPredictionFrom(const QRectF& rect, int xOffset, int yOffset, const IntRect& clippedTo,
                                                      const OutputToCapture& letterboxed, bool halved);
    static RenderCoords renderCoordsForPredictionFrom(const QRectF& rect, const IntRect& capture_area, int horiz_movement,
                                                      int vert_movement, int output_width, int output_height, int offset_x,
                                                      int offset_y, bool halved);

    // --- OpenGL state, shader programs and colour correction ---
    bool setupOpenGLContexts();
    bool reloadOpenGLContexts();
    void cleanupOpenGLContexts();
    void respondToScreenChange() { reloadContexts_.store(true); }
    void getColourCorrectionData();
    void cleanupColourCorrectionData();
    bool colorCorrectionDataLoadedOK() const;
    static bool systemCapableOfRunningColourCorrection();
    static bool systemCapableOfRunningColourCorrection(bool bigEndian, int maximumALUInstructions);
    // Any thread; the name with all bits set is ignored.
    void queueTextureForDeletion(uint32_t name) override;
    void deleteTextures();
    void deleteTexture(uint32_t name);
    int texturesQueuedForDeletion() const;
    // Raise "No Uniform" for a name the YUV program lacks.
    void setUniform1i(const char* name, int value);
    void setUniform3fvMatrix(const char* name, const float* matrix, bool transpose);
    bool yuvPath() const { return yuvPath_; }
    bool usesCorrectingProgram() const { return correctingProgram_; }
    bool convertsOnProcessor() const { return convertOnProcessor_; }

    // --- frame grab, painting and readback ---
    uint32_t storageTypeForBuffer(PixelBuffer* buffer);
    // Textures made for frames so far (a frame that finds no spare texture to borrow makes one).
    int frameTexturesMade() const { return frameTexturesMade_.load(); }
    bool canDMA() const override { return canDMA_; }
    static QString stringFromRenderCoords(const RenderCoords& coords);
    // The texels of a frame texture of that size that an area of a picture takes in (clipped).
    static QRect texelsOf(const PictureChanges::Area& area, int width, int height);
    static void doStraightProjectionMatricesWithOutput(const IntSize& output, bool halved, bool flipped);
    static void drawFromRenderCoords(const RenderCoords& coords);
    // Clears the parts of the letterbox bands that this frame's overlays painted or paint, in
    // the bound target of targetRows rows: the bands hold no picture that a grab would restore.
    void clearBandsUnderOverlays(const IntRect& captureArea, const OutputToCapture& mapping, int targetRows);

    QString description() const;
    // The capture session's texture grabber, when frames come from the session.
    VMRAVFoundationTextureGrabber* sessionGrabber() const;

private:
    ScreenGrabber(ScreenGrabberController* controller, Options options);
    static std::unique_ptr<ScreenGrabber> make(ScreenGrabberController* controller,
                                               std::unique_ptr<ScreenGrabberController> owned, Options options);
    // The geometry, keyframe decision and areas of one frame (step 8 of a frame).
    struct FrameGeometry {
        QRectF R;          // the capture rectangle, y-up screen coordinates
        OutputToCapture O; // output mapping
        IntRect C;         // capture rectangle in output scale
        IntRect S;         // in screen scale, grown by 2
        int hm = 0, vm = 0;
        bool keyframe = true;
    };
    void workOutFrame(ScreenGrabberController* controller, GLCapturedRawFrame& frame, const QRectF& R,
                      const QList<QVariantMap>& displays, FrameGeometry& g);
    void workOutWhichCompositorsToDraw(ScreenGrabberController* controller, FrameGeometry& g,
                                       std::vector<PaintedRect>& paintedRects);
    // Grab every display that meets the area; answers the displays grabbed.
    int grabDisplays(const std::shared_ptr<GLCapturedRawFrame>& frame, const QList<QVariantMap>& displays, FrameGeometry& g);
    void renderFrame(ScreenGrabberController* controller, const std::shared_ptr<GLCapturedRawFrame>& frame, FrameGeometry& g);
    void handOnPreviousFrameWithoutReadback();
    void readBackAndHandOn(ScreenGrabberController* controller, const std::shared_ptr<GLCapturedRawFrame>& frame);
    bool handOnPreviousFrameAtStillTick(ScreenGrabberController* controller);
    bool repeatStillFrame(ScreenGrabberController* controller, const std::shared_ptr<GLCapturedRawFrame>& frame);
    static bool sameShape(const std::shared_ptr<GLCapturedRawFrame>& a, const std::shared_ptr<GLCapturedRawFrame>& b);
    void copyPicture(const std::shared_ptr<GLCapturedRawFrame>& from, const std::shared_ptr<GLCapturedRawFrame>& to);
    // A frame's texture, borrowed from the spares when the frame has none (else made), and
    // taken back into the spares once the frame is read back.
    uint32_t frameTexture(GLCapturedRawFrame& frame);
    void takeBackTexture(GLCapturedRawFrame& frame);
    void dropSpareTextures();
    void setCorrectionUniforms(ScreenGrabberController* controller);
    bool chooseProcessorConversion(uint32_t renderer) const;
    // Converts the texels [left, right) of rows [bottom, top) (counted from the bottom, as
    // OpenGL counts them) of the RGB work texture attached to fbo_ into those of target.
    void convertOnProcessor(uint32_t target, int left, int right, int bottom, int top);
    void finishStage(double& into, uint64_t& since);

    Options options_;
    std::unique_ptr<ScreenGrabberController> ownedController_; // the pipeline's adapter
    DisplaysProvider* provider_ = nullptr;

    // Lifecycle and timing.
    std::recursive_timed_mutex controllerLock_;
    ScreenGrabberController* controller_ = nullptr; // guarded by controllerLock_
    std::recursive_mutex callbackLock_;
    std::mutex stopCaptureSpinlock_;
    std::atomic<bool> preventFramesFromBeingCaptured_{false};
    std::atomic<bool> finishedCaptureCall_{false};
    std::unique_ptr<VMRTimer> captureTimer_;
    std::unique_ptr<VMRTimer> captureRateUpdateTimer_;
    std::mutex timerLock_;
    std::shared_ptr<TextureGrabber> textureGrabber_;
    double cvFrameRate_ = 60.0;
    CaptureTiming timing_;
    CapturePhase phase_;           // keeps the reads out of the way of a steady drawing
    std::atomic<int64_t> quantum_{0}; // the grid's quantum in host ticks, for the phase
    std::atomic<int32_t> frameNumber_{0};
    std::shared_ptr<GLCapturedRawFrame> previousFrame_; // capture thread, under callbackLock_
    // The grabber's own copy of the last picture once that frame has gone on at a tick that
    // found nothing changed: the next delta frame's prediction. Never handed on; same lock.
    std::shared_ptr<GLCapturedRawFrame> stillPrediction_;
    std::atomic<bool> lastFrameWaitsForTick_{false}; // previousFrame_ not handed on yet
    std::atomic<bool> printNextCaptureArea_{false};
    std::atomic<bool> reloadContexts_{false};
    IntSize outputSize_;
    IntSize maxCaptureSize_;
    IntRect mainDisplayRect_;
    bool cleanedUp_ = false;
    bool stopped_ = true;
    uint64_t displayObserver_ = 0;

    // Update rectangles.
    ScreenUpdateRectangles updates_;
    std::unique_ptr<ScreenUpdateMonitor> updateMonitor_;
    std::mutex updateMonitorLock_; // the pointer: made by start(), dropped by stop(), used after each capture
    void sendScreenUpdate();
    std::atomic<bool> alwaysCaptureKeyframe_{false};
    QRectF previousRawCapture_;
    IntRect previousCapture_;

    // OpenGL state (capture thread, under callbackLock_).
    std::shared_ptr<ContextManager> contextManager_;
    mutable std::mutex contextManagerLock_; // the pointer itself
    std::atomic<uint64_t> contextCreationTime_{0};
    bool yuvPath_ = false;
    uint32_t fbo_ = 0, yuvFbo_ = 0;
    uint32_t rgbTex_ = 0, prevRgbTex_ = 0;
    // A work texture of the output's size, as the capture texture lays its bytes out.
    uint32_t makeWorkTexture() const;
    bool keepWorkTextures_ = false; // this frame painted into prevRgbTex_: no swap
    uint32_t rgba2grabProgram_ = 0, grabBlendProgram_ = 0, rgb2yuvProgram_ = 0;
    bool correctingProgram_ = false;
    bool convertOnProcessor_ = false; // no 4:2:2 program then (see Options::yuvConversion)
    std::vector<uint8_t> rgbRows_, yuvRows_; // its scratch: a band of rows at a time
    bool systemCanDoCorrection_ = false;
    float displayGamma_ = 0;
    std::unique_ptr<float[]> displayMatrix_, rec709Matrix_, chromaticAdaptationMatrix_;
    mutable std::mutex deletionLock_;
    std::vector<uint32_t> texturesToBeDeleted_;
    // Frames' textures taken back at their readback (capture thread, under callbackLock_): a
    // frame needs its texture only from its painting until it is read back, so two or three
    // textures serve however many frames wait in the queues.
    struct SpareTexture {
        uint32_t name;
        uint64_t created;
        int width, height;
        uint64_t picture; // what it still holds
    };
    static constexpr size_t kSpareFrameTextures = 2;
    std::vector<SpareTexture> spareTextures_;
    std::atomic<int> frameTexturesMade_{0};

    // Readback.
    // What changed in each picture painted, so that a frame's buffer, which may still hold an
    // older picture of the pool's round, is read back only where it differs.
    PictureChanges pictureChanges_;
    std::vector<PictureChanges::Area> changedAreas_, readAreas_; // scratch
    bool canDMA_ = false;
    bool foundStorageType_ = false;
    uint32_t storageType_ = 0;

    // Per-frame scratch, reused so that a frame allocates nothing once warm.
    QList<QRectF> areas_;
    QList<QRectF> repaint_;
    QList<QRectF> quartzInOutput_;
    QList<ChangedCompositor> changed_;
    QList<IntRect> grabbed_;
    FrameGeometry geometry_;
    std::shared_ptr<Texture> captureTexture_; // of the last grabbed display
    QSize captureTextureSize_;                 // the capture texture's storage
    // This frame's rectangles go from the screen straight into the RGB target when it is
    // painted (one screen pixel per output pixel): no capture texture is made or filled.
    bool straightGrab_ = false;
    mutable std::mutex stageLock_;
    GrabberStageTimes stageTimes_;
    GrabberStageTimes working_;
};
