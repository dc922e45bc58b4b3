#pragma once
// The video layer of the live preview: it shows the latest preview pixel buffer ('BGRA', the
// pipeline's 'ARGB' or 4:2:2 '2vuy'), stretched over its bounds. The picture is drawn by OpenGL
// into a framebuffer of the layer's size (a rectangle texture on a quad, 4:2:2 converted by a
// fragment program) and read back once per drawing, so that the layer tree paints it like any
// other contents. Where no OpenGL context can be made, and under a software renderer (which would
// run the 4:2:2 program fragment by fragment, and upload and read back the whole picture for
// it), the same picture is converted on the CPU.
//
// The buffer handed in stays locked for as long as the layer holds it. Main thread.

#include "Layer.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>

class GLContext;
class GLFramebuffer;
class GLProgram;
class GLTexture;
class PixelBuffer;

class OpenGLPreviewLayer : public Layer {
public:
    // How the picture is drawn: OpenGL, or the CPU when the renderer is software (Automatic; the
    // environment variable GLIMTRA_PREVIEW_DRAWING=opengl|processor decides then, for benches).
    enum class Drawing { Automatic, OpenGL, Processor };

    OpenGLPreviewLayer();
    ~OpenGLPreviewLayer() override;

    // Unlocks and lets go of the current buffer, keeps and locks the new one (none: black at the
    // next drawing) and marks the layer for drawing.
    void setPixelBuffer(std::shared_ptr<PixelBuffer> buffer);
    const std::shared_ptr<PixelBuffer>& pixelBuffer() const { return buffer_; }
    void setYuv(bool yuv);
    bool yuv() const { return yuv_; }

    // Draws the held buffer now at the layer's current size, if it is marked; the view calls
    // it while the frame is in hand. Painting draws what this made.
    void display();
    void drawInContext(QPainter& painter) override;

    // The OpenGL drawing into the current context's bound framebuffer, size W x H. False when
    // nothing could be drawn (the reason logged).
    bool drawInCGLContext(const QSize& size);
    // Deletes the texture, the quad and the framebuffer, with the layer's context current.
    void releaseCGLContext();
    void cleanupDisplayList();

    // What the last drawing made (y-up rows: the first row is the picture's bottom).
    const QImage& drawnImage() const { return drawn_; }
    uint32_t texture() const { return texture_; }
    bool hasDisplayList() const { return displayList_; }
    // How often the quad was rebuilt (a new buffer size or layer size).
    int displayListBuilds() const { return displayListBuilds_; }
    // Chosen before the first drawing.
    void setDrawing(Drawing drawing) { drawing_ = drawing; }
    // Whether drawing goes through OpenGL (false on the CPU by choice, or once making a context
    // failed).
    bool usesOpenGL() const;

    // The CPU form of the drawing: a locked buffer's pixels into an image of its size (y-down,
    // reused when the size matches). False without a base address.
    static bool convertBuffer(const PixelBuffer& buffer, bool yuv, QImage& into);
    // Whether the buffer's pixels are 4:2:2 texels: marked so, or of the '2vuy' format.
    static bool holds422(const PixelBuffer& buffer, bool yuv);

private:
    bool ensureContext();
    void drawWithCPU();
    void buildDisplayList(int w, int h, const QSize& size);

    std::shared_ptr<PixelBuffer> buffer_;
    bool yuv_ = false;
    bool needsDisplay_ = false;
    uint32_t texture_ = 0;
    QSize textureSize_; // of the texture's storage (texels)
    int lastWidth_ = 0, lastHeight_ = 0;
    QSizeF lastFrame_;
    bool displayList_ = false;
    int displayListBuilds_ = 0;
    float quadVertices_[8] = {};
    float quadTexCoords_[8] = {};

    std::unique_ptr<GLContext> context_;
    std::unique_ptr<GLTexture> target_;
    std::unique_ptr<GLFramebuffer> framebuffer_;
    std::unique_ptr<GLProgram> yuvProgram_;
    bool glFailed_ = false;
    Drawing drawing_ = Drawing::Automatic;
    QImage drawn_;    // reused between drawings
    bool drawnUpright_ = false; // CPU pictures are y-down
};
