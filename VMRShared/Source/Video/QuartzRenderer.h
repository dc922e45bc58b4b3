#pragma once
// Renders a click-animation composition off screen and hands out single frames of its first
// second, as raw 32-bit pixels or as images. The mouse overlay makes one renderer per click
// kind, sets its "color" input, and asks for the frame of an animation's progress (0.0 to 1.0)
// on the capture thread.
//
// Compositions are GLSL 1.20 fragment shaders (files, or the built-in ones at ":/clicks/
// LeftClick.glsl" and ":/clicks/RightClick.glsl"). The renderer sets `uniform float patchTime`
// (seconds, 0 to 1) and `uniform vec2 patchSize` (pixels); every other uniform of type float or
// vec4 is an input of the composition, under its own name, with the value of its initialiser
// as the start value (vec4 inputs take colours). Output is premultiplied RGBA.
//
// Time is quantised to 61 steps (round(t x 60), t clamped to 0..1); frames may be cached per
// step. Frames: height rows of width x 4 bytes, bottom row first, bytes A R G B.
//
// Threads: frames may be asked from any thread; a render holds the renderer's context lock and
// then the cache lock, and the caller's current context is current again afterwards. Inputs and
// the cache may be changed from any thread.

#include "PixelBuffer.h"

#include <QByteArray>
#include <QColorSpace>
#include <QHash>
#include <QImage>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class GLContext;
class GLFramebuffer;
class GLProgram;
class GLTexture;

// One composition: its source, its inputs and their current values.
class ClickComposition {
public:
    // Null when the file cannot be read.
    static std::unique_ptr<ClickComposition> load(const QString& path);

    QStringList inputKeys() const;
    // Invalid for an unknown key.
    QVariant valueForInputKey(const QString& key) const;
    // False when the key is unknown or the value does not fit the input's type.
    bool setValueForInputKey(const QVariant& value, const QString& key);
    const QByteArray& source() const { return source_; }

    struct Input {
        QString name;
        bool isColour = false; // vec4, else float
        float value[4] = {0, 0, 0, 0};
    };
    QList<Input> inputs() const;

private:
    QByteArray source_;
    mutable std::mutex lock_;
    QList<Input> inputs_;
};

class QuartzRenderer {
public:
    // Null, after an error line, when a step fails ("Cannot create OpenGL context", "Cannot
    // create OpenGL pixel buffer", "Cannot create QCRenderer", "Couldn't allocate temporary
    // buffer for small image"). An empty path raises "QuartzRenderer".
    static std::unique_ptr<QuartzRenderer> initWithPatch(const QString& patchPath, int width, int height);
    ~QuartzRenderer();
    QuartzRenderer(const QuartzRenderer&) = delete;
    QuartzRenderer& operator=(const QuartzRenderer&) = delete;

    // The raw frame of the step, null when it could not be rendered.
    QByteArray dataForImageForTime(double t);
    // The frame as an upright image (premultiplied ARGB32, tagged with colorSpace()); null on failure.
    QImage bitmapImageForTime(double t);

    // round(t x 60) of t clamped to 0..1, halves away from zero; a clamped value logs a warning.
    static int quantize(double t);
    static QString quantizeDataAsString(double t);
    static QString quantizeCIImageAsString(double t);

    QStringList inputKeys() const;
    bool hasInputValue(const QString& key) const;
    QVariant valueForInputKey(const QString& key) const;
    // False for an unknown key, an equal value or one the composition refuses; a change empties
    // the frame cache.
    bool setValue(const QVariant& value, const QString& key);
    void killImageCache();

    ClickComposition* qcRenderer() const { return composition_.get(); }
    QImage clickImage() const { return clickImage_; }
    void setClickImage(const QImage& image) { clickImage_ = image; }
    std::shared_ptr<PixelBuffer> clickImageBuffer() const { return clickImageBuffer_; }
    const QColorSpace& colorSpace() const { return colorSpace_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const QString& patchFilename() const { return patchFilename_; }
    bool performImageCaching() const { return performImageCaching_.load(); }
    void setPerformImageCaching(bool on) { performImageCaching_ = on; }

    // Frames rendered so far (cache hits do not count).
    int renderCount() const { return renderCount_.load(); }
    int cachedEntryCount() const;

    // Debugging: writes clickImageBuffer as a TIFF into the "Glimtra" folder on the Desktop.
    void saveToDisk();
    static bool saveToDisk(const uint8_t* argbPixels, int width, int height);

private:
    QuartzRenderer() = default;
    bool setUp();

    std::unique_ptr<GLContext> openGLContext_;
    std::unique_ptr<GLTexture> texture_;
    std::unique_ptr<GLFramebuffer> pixelBuffer_;
    std::unique_ptr<GLProgram> program_;
    std::unique_ptr<ClickComposition> composition_;
    std::unique_ptr<uint8_t[], void (*)(void*)> scratch_{nullptr, nullptr};
    QColorSpace colorSpace_;
    int scratchBufferRowBytes_ = 0;
    QImage clickImage_;
    std::shared_ptr<PixelBuffer> clickImageBuffer_;
    std::atomic<bool> performImageCaching_{false};
    mutable std::mutex cacheLock_;
    QHash<QString, QByteArray> dataCache_;
    QHash<QString, QImage> imageCache_;
    int width_ = 0;
    int height_ = 0;
    QString patchFilename_;
    std::atomic<int> renderCount_{0};
};
