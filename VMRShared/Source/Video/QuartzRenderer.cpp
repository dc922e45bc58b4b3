/*
 * Draws a GLSL composition off screen for one of 61 time steps and reads the pixels back.
 * ClickComposition finds the shader's inputs by text search and keeps their values under its own
 * lock; QuartzRenderer compiles the source and copies those values into the program at each
 * render. An image request goes through the raw frame, which it flips and swaps. Both kinds of
 * frame are cached by step when caching is on, and changing an input through the renderer empties
 * the caches. Setup comes first, since rendering relies on the context, program and scratch memory
 * it makes.
 */
#include "QuartzRenderer.h"

#include "GLContext.h"
#include "GLFramebuffer.h"
#include "GLProgram.h"
#include "GLTexture.h"
#include "Log.h"
#include "NSFileManager+NameForTempFile.h"
#include "OpenGLGraphics.h"
#include "StandardPaths.h"
#include "VMRColorSpaces.h"
#include "VMRException.h"

#include <QColor>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <QtEndian>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// One step is 1/60 s, and both ends count: steps 0 to 60 are 61 frames. quantize() multiplies by
// this number and the renderer divides by it, so step 15 is drawn at 0.25 s.
constexpr int kStepsPerSecond = 60;

void useColour(ClickComposition::Input& input, const QColor& c)
{
    input.value[0] = float(c.redF());
    input.value[1] = float(c.greenF());
    input.value[2] = float(c.blueF());
    input.value[3] = float(c.alphaF());
}

} // namespace

// ---------------------------------------------------------------- composition

std::unique_ptr<ClickComposition> ClickComposition::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    auto composition = std::make_unique<ClickComposition>();
    composition->source_ = file.readAll();
    // Group 1 is the type, group 2 the name, group 3 the optional initialiser: "uniform vec4 color
    // = vec4(1.0, 0.5, 0.0, 1.0);" gives "vec4", "color" and the text up to the semicolon. A vec2
    // such as patchSize does not match at all.
    static const QRegularExpression uniform(
        QStringLiteral(R"(uniform\s+(float|vec4)\s+(\w+)\s*(?:=\s*([^;]+))?;)"));
    const QString text = QString::fromUtf8(composition->source_);
    for (auto it = uniform.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(2);
        // patchTime belongs to the renderer. Inputs are set after it at each render, so as an
        // input its start value would overwrite the time.
        if (name == QLatin1String("patchTime") || name == QLatin1String("patchSize"))
            continue;
        Input input;
        input.name = name;
        input.isColour = m.captured(1) == QLatin1String("vec4");
        // The initialiser's numbers, "vec4(1.0, 0.5, 0.0, 1.0)" or "0.25".
        static const QRegularExpression number(QStringLiteral(R"([-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)"));
        QString init = m.captured(3);
        // Without this the 4 of "vec4" would be read as the first number and shift the components
        // by one.
        init.remove(QStringLiteral("vec4"));
        int i = 0;
        for (auto n = number.globalMatch(init); n.hasNext() && i < 4;)
            input.value[i++] = n.next().captured(0).toFloat();
        // One number fills all four components, as the GLSL constructor does: vec4(0.5) becomes
        // 0.5, 0.5, 0.5, 0.5. With no initialiser i is 0 and the input starts at zeros.
        if (input.isColour && i == 1)
            input.value[1] = input.value[2] = input.value[3] = input.value[0];
        composition->inputs_.append(input);
    }
    return composition;
}

QStringList ClickComposition::inputKeys() const
{
    std::lock_guard lock(lock_);
    QStringList keys;
    for (const Input& i : inputs_)
        keys.append(i.name);
    return keys;
}

QList<ClickComposition::Input> ClickComposition::inputs() const
{
    std::lock_guard lock(lock_);
    // The copy lets a render go through the inputs without holding this lock while it talks to
    // OpenGL.
    return inputs_;
}

QVariant ClickComposition::valueForInputKey(const QString& key) const
{
    std::lock_guard lock(lock_);
    for (const Input& i : inputs_) {
        if (i.name != key)
            continue;
        if (i.isColour)
            return QColor::fromRgbF(i.value[0], i.value[1], i.value[2], i.value[3]);
        return double(i.value[0]);
    }
    return {};
}

bool ClickComposition::setValueForInputKey(const QVariant& value, const QString& key)
{
    std::lock_guard lock(lock_);
    for (Input& i : inputs_) {
        if (i.name != key)
            continue;
        if (i.isColour) {
            QColor c;
            if (value.metaType().id() == QMetaType::QColor)
                c = value.value<QColor>();
            else if (value.metaType().id() == QMetaType::QString)
                c = QColor::fromString(value.toString());
            if (!c.isValid())
                return false;
            useColour(i, c);
            return true;
        }
        bool ok = false;
        const double d = value.toDouble(&ok);
        // Text is refused even where it reads as a number: the string "0.5" converts, yet a float
        // input does not take it.
        if (!ok || value.metaType().id() == QMetaType::QString)
            return false;
        i.value[0] = float(d);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- renderer

std::unique_ptr<QuartzRenderer> QuartzRenderer::initWithPatch(const QString& patchPath, int width, int height)
{
    if (patchPath.isEmpty())
        throw VMRException(QStringLiteral("QuartzRenderer"),
                           QStringLiteral("Cannot instantiate a quartz renderer with a nil patch name"));
    std::unique_ptr<QuartzRenderer> r(new QuartzRenderer());
    r->patchFilename_ = patchPath;
    VMR_LOG_VERBOSE(Shared, "Loading patch %@", patchPath);
    r->width_ = width;
    r->height_ = height;
    if (!r->setUp())
        return nullptr;
    return r;
}

bool QuartzRenderer::setUp()
{
    try {
        openGLContext_ = GLContext::create();
    } catch (const VMRException&) {
        VMR_LOG_ERROR(Shared, "Cannot create OpenGL context");
        return false;
    }
    GLScopedCurrent current(*openGLContext_);
    try {
        texture_ = std::make_unique<GLTexture>(GLTexture::Rectangle, QSize(width_, height_), GL_RGBA8);
        pixelBuffer_ = std::make_unique<GLFramebuffer>(*texture_);
        GLFramebuffer::bindDefault();
    } catch (const VMRException&) {
        VMR_LOG_ERROR(Shared, "Cannot create OpenGL pixel buffer");
        return false;
    }
    composition_ = ClickComposition::load(patchFilename_);
    if (composition_) {
        try {
            program_ = std::make_unique<GLProgram>(GLProgram::fromFragmentSource(composition_->source()));
        } catch (const VMRException& e) {
            VMR_LOG_ERROR(Shared, "Composition %@ does not build: %@", patchFilename_, e.reason());
            composition_.reset();
        }
    }
    if (!composition_) {
        VMR_LOG_ERROR(Shared, "Cannot create QCRenderer");
        return false;
    }

    scratchBufferRowBytes_ = width_ * 4;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t bytes = size_t(scratchBufferRowBytes_) * size_t(height_);
    // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded
    // up to whole pages: 100 x 100 pixels are 40000 bytes, which 4096-byte pages turn into 40960.
    void* block = std::aligned_alloc(size_t(page), (bytes + size_t(page) - 1) / size_t(page) * size_t(page));
    if (!block)
        return false;
    scratch_ = std::unique_ptr<uint8_t[], void (*)(void*)>(static_cast<uint8_t*>(block), std::free);

    int status = 0;
    clickImageBuffer_ = PixelBuffer::create(width_, height_, kPixelFormat32ARGB, PixelBuffer::kDefaultBytesPerRowAlignment, &status);
    if (!clickImageBuffer_) {
        VMR_LOG_ERROR(Shared, "Couldn't allocate temporary buffer for small image");
        return false;
    }
    colorSpace_ = VMRColorSpaces::currentColorSpace();
    return true;
}

// Also runs on a half-built renderer when setUp() fails, so the context may be null here and the
// GL members may be empty.
QuartzRenderer::~QuartzRenderer()
{
    {
        std::lock_guard lock(cacheLock_);
        dataCache_.clear();
        imageCache_.clear();
    }
    VMRColorSpaces::releaseColorSpace(colorSpace_);
    clickImage_ = QImage();
    clickImageBuffer_.reset();
    if (openGLContext_) {
        // GL objects go with their own context current, then the caller's is back.
        GLScopedCurrent current(*openGLContext_);
        // The framebuffer was built on the texture and goes before it; the context goes last,
        // after everything that lives in it.
        program_.reset();
        pixelBuffer_.reset();
        texture_.reset();
    }
    openGLContext_.reset();
}

int QuartzRenderer::quantize(double t)
{
    if (t < 0.0) {
        VMR_LOG_WARN(Shared, "Time restricted from %2.2f to 0.0", t);
        t = 0.0;
    } else if (t > 1.0) {
        VMR_LOG_WARN(Shared, "Time restricted from %2.2f to 1.0", t);
        t = 1.0;
    }
    // 0.25 gives 15, and 0.125 gives 7.5, which rounds to 8. Nearby times share a step and with it
    // a cached frame: 0.5 and 0.505 (30.3) are both step 30.
    return int(std::round(t * kStepsPerSecond));
}

QString QuartzRenderer::quantizeDataAsString(double t) { return stringWithFormat("%ld", long(quantize(t))); }

QString QuartzRenderer::quantizeCIImageAsString(double t) { return stringWithFormat("ciimage_%ld", long(quantize(t))); }

// Looks in the cache, renders on a miss and returns the bytes. A failure returns a null array
// before the insert, so it is not cached and the next request for the step renders again.
QByteArray QuartzRenderer::dataForImageForTime(double t)
{
    const int step = quantize(t);
    const QString key = stringWithFormat("%ld", long(step));
    const bool caching = performImageCaching_.load();
    if (caching) {
        // This lock ends with the block, before the context lock is taken. Holding it across would
        // reverse the order of context first, cache second, and two threads could wait on each
        // other.
        std::lock_guard lock(cacheLock_);
        const auto it = dataCache_.constFind(key);
        if (it != dataCache_.constEnd())
            return *it;
    }

    std::lock_guard contextLock(openGLContext_->lock());
    GLScopedCurrent current(*openGLContext_);
    // Held for the whole render, so killImageCache() waits until the frame is in the cache and
    // then removes it with the rest.
    std::lock_guard lock(cacheLock_);
    if (caching) {
        const auto it = dataCache_.constFind(key);
        if (it != dataCache_.constEnd())
            return *it; // rendered by another thread meanwhile
    }

    const size_t bytes = size_t(scratchBufferRowBytes_) * size_t(height_);
    memset(scratch_.get(), 0, bytes);
    // The step's own time is drawn, not t, so the frame is the same whichever t within the step
    // asked first.
    const double renderTime = double(step) / kStepsPerSecond;
    try {
        GLContext::takeError();
        pixelBuffer_->bind();
        GLContext::clear(0, 0, 0, 0);
        program_->use();
        program_->setUniform("patchTime", float(renderTime));
        if (program_->uniformLocation("patchSize") >= 0)
            program_->setUniform("patchSize", float(width_), float(height_));
        for (const ClickComposition::Input& input : composition_->inputs()) {
            if (program_->uniformLocation(input.name.toUtf8().constData()) < 0)
                continue; // declared but unused: the compiler dropped it
            if (input.isColour)
                program_->setUniform(input.name.toUtf8().constData(), input.value[0], input.value[1], input.value[2],
                                     input.value[3]);
            else
                program_->setUniform(input.name.toUtf8().constData(), input.value[0]);
        }
        GLContext::drawQuad(QRectF(-1, -1, 2, 2), QRectF(0, 0, width_, height_));
        GLProgram::useNone();
        ++renderCount_;
    } catch (const VMRException&) {
        VMR_LOG_ERROR(Shared, "Could not render frame for time %2.2f", renderTime);
        GLFramebuffer::bindDefault();
        return {};
    }
    const GLenum error = GLContext::takeError();
    if (error) {
        VMR_LOG_ERROR(Shared, "OpenGL error %2.2f while getting pixels for renderTime, %ld", renderTime, long(error));
        GLFramebuffer::bindDefault();
        return {};
    }
    try {
        GLFramebuffer::readPixels(QRect(0, 0, width_, height_), scratch_.get(), scratchBufferRowBytes_, GL_BGRA,
                                  OpenGLGraphics::pixelFormatType());
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Shared, "OpenGL error %2.2f while getting pixels for renderTime, %ld", renderTime,
                      e.userInfo().value(QStringLiteral("glError")).toLongLong());
        GLFramebuffer::bindDefault();
        return {};
    }
    GLFramebuffer::bindDefault();
    // Turns each pixel's four bytes round, so that B G R A becomes A R G B, the order callers are
    // promised.
    if (OpenGLGraphics::requiresColorCorrection()) {
        auto* px = reinterpret_cast<uint32_t*>(scratch_.get());
        for (size_t i = 0; i < bytes / 4; ++i)
            px[i] = qbswap(px[i]);
    }
    // A deep copy, because the next render clears and refills scratch_.
    QByteArray data(reinterpret_cast<const char*>(scratch_.get()), qsizetype(bytes));
    if (caching)
        dataCache_.insert(key, data);
    return data;
}

QImage QuartzRenderer::bitmapImageForTime(double t)
{
    const QString key = quantizeCIImageAsString(t);
    const bool caching = performImageCaching_.load();
    if (caching) {
        std::lock_guard lock(cacheLock_);
        const auto it = imageCache_.constFind(key);
        if (it != imageCache_.constEnd())
            return *it;
    }
    // Called without cacheLock_, which it takes itself; one thread must not lock a std::mutex
    // twice.
    const QByteArray data = dataForImageForTime(t);
    if (data.isNull())
        return {};
    // Bytes A R G B are the byte-swapped words of the image's native premultiplied ARGB32;
    // rows come bottom first.
    QImage image(width_, height_, QImage::Format_ARGB32_Premultiplied);
    // Row 0 of the image is the last row of the data, which turns the picture upright. On a
    // little-endian machine the bytes FF 10 20 30 load as 0x302010FF, and the swap gives
    // 0xFF102030, the word QImage expects.
    for (int y = 0; y < height_; ++y) {
        const auto* src = reinterpret_cast<const uint32_t*>(data.constData() + qsizetype(height_ - 1 - y) * scratchBufferRowBytes_);
        auto* dst = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < width_; ++x)
            dst[x] = qbswap(src[x]);
    }
    image.setColorSpace(colorSpace_);
    if (caching) {
        std::lock_guard lock(cacheLock_);
        imageCache_.insert(key, image);
    }
    return image;
}

QStringList QuartzRenderer::inputKeys() const { return composition_->inputKeys(); }

bool QuartzRenderer::hasInputValue(const QString& key) const
{
    return inputKeys().contains(key) && valueForInputKey(key).isValid();
}

QVariant QuartzRenderer::valueForInputKey(const QString& key) const
{
    try {
        return composition_->valueForInputKey(key);
    } catch (const std::exception&) {
        VMR_LOG_ERROR(Shared, "Invalid state on input key %@, returning nil", key);
        return {};
    }
}

bool QuartzRenderer::setValue(const QVariant& value, const QString& key)
{
    if (!inputKeys().contains(key))
        return false;
    // An unchanged value is turned away early so that the cached frames survive.
    if (valueForInputKey(key) == value)
        return false;
    if (!composition_->setValueForInputKey(value, key))
        return false;
    // Comes after the new value is stored. A render that began with the old value holds
    // cacheLock_, so the clearing waits for it and drops its raw frame too.
    killImageCache();
    return true;
}

void QuartzRenderer::killImageCache()
{
    std::lock_guard lock(cacheLock_);
    dataCache_.clear();
    imageCache_.clear();
}

int QuartzRenderer::cachedEntryCount() const
{
    std::lock_guard lock(cacheLock_);
    // With caching on, a step asked for as an image counts twice, since its raw frame is cached on
    // the way.
    return int(dataCache_.size() + imageCache_.size());
}

void QuartzRenderer::saveToDisk()
{
    if (!clickImageBuffer_)
        return;
    PixelBufferLock lock(*clickImageBuffer_);
    if (lock.status() != kPixelBufferSuccess)
        return;
    // Rows of the buffer are aligned; the TIFF wants packed rows.
    QByteArray packed(qsizetype(width_) * height_ * 4, Qt::Uninitialized);
    for (int y = 0; y < height_; ++y)
        memcpy(packed.data() + qsizetype(y) * width_ * 4, lock.data() + y * clickImageBuffer_->bytesPerRow(), size_t(width_) * 4);
    saveToDisk(reinterpret_cast<const uint8_t*>(packed.constData()), width_, height_);
}

// Takes packed rows, top row first, bytes A R G B. Unlike a rendered frame, the rows are not
// flipped.
bool QuartzRenderer::saveToDisk(const uint8_t* argbPixels, int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        const auto* src = reinterpret_cast<const uint32_t*>(argbPixels + qsizetype(y) * width * 4);
        auto* dst = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            dst[x] = qbswap(src[x]);
    }
    const QString folder = StandardPaths::desktopDirectory() + QStringLiteral("/Glimtra");
    NSFileManagerNameForTempFile::ensureDirectoryExists(folder);
    const QString path = NSFileManagerNameForTempFile::fileOn(folder, QStringLiteral("Clip"), QStringLiteral("tiff"));
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed save leaves no
    // partial TIFF under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "TIFF") || !file.commit()) {
        VMR_LOG_ERROR(Shared, "Coulnd't write it!");
        return false;
    }
    return true;
}
