/*
 * Answers which pixel format and workarounds the graphics card needs, and runs small OpenGL tests
 * and helpers. The card's description string decides the chip questions; their results go into the
 * cache inherited from OpenGLGraphics, and pixelFormatType() stores the colour correction flag
 * along with the format. Texture creation and the DMA test both upload with that format. GL errors
 * travel as VMRException with the code under "glError", which the callers here read back from the
 * exception.
 */
#include "LegacyOpenGLGraphics.h"

#include "DisplaysProvider+VMR_Legacy_Additions.h"
#include "GLContext.h"
#include "GLFramebuffer.h"
#include "Log.h"
#include "NSString+Additions.h"
#include "PixelFormats.h"
#include "VMRException.h"

#include <algorithm>

namespace {

// A stored false is a valid variant and counts as a hit. If compute raises, nothing is stored, so
// the next call tries again.
template <typename Fn>
bool cachedBool(const QString& key, Fn compute)
{
    const QVariant v = OpenGLGraphics::cacheValueForKey(key);
    if (v.isValid())
        return v.toBool();
    const bool answer = compute();
    OpenGLGraphics::setCacheValue(answer, key);
    return answer;
}

} // namespace

bool LegacyOpenGLGraphics::isIntelX3100() { return cardDescription() == QLatin1String("Intel GMA X3100 OpenGL Engine"); }

bool LegacyOpenGLGraphics::isIntelGMA950() { return cardDescription() == QLatin1String("Intel GMA 950 OpenGL Engine"); }

bool LegacyOpenGLGraphics::isNvidia8000Series()
{
    // The expression alone misses the mobile parts ("8600M GT"), which belong to the same family.
    const QString card = cardDescription();
    // Each dot stands for one character: "8800 GT" fits the first pattern, while "8600M GT" needs
    // the second because of the M before the space.
    return NSStringAdditions::isMatchedByRegex(card, QStringLiteral("NVIDIA GeForce 8... GT OpenGL Engine"))
        || NSStringAdditions::isMatchedByRegex(card, QStringLiteral("NVIDIA GeForce 8...M GT OpenGL Engine"));
}

bool LegacyOpenGLGraphics::isIntelGMA() { return isIntelGMA950() || isIntelX3100(); }

bool LegacyOpenGLGraphics::isGma()
{
    return cachedBool(kGIsGMAVariant, [] { return isIntelGMA(); });
}

bool LegacyOpenGLGraphics::useRevFormatShaders()
{
    return cachedBool(kGShouldUseRevFormat, [] { return isIntelGMA() || isNvidia8000Series(); });
}

uint32_t LegacyOpenGLGraphics::pixelFormatType()
{
    const QVariant cached = cacheValueForKey(kGPixelFormatForThisSystem);
    if (cached.isValid())
        return uint32_t(cached.toLongLong());
    GLContext* current = GLContext::current();
    VMR_LOG_AREA_INFO(Legacy, kLoggingDebug, "I see a: %@",
                      current ? current->renderer() : QStringLiteral("(no current OpenGL context)"));
    // In both branches the flag is stored before the format. Since a cached format ends this
    // method early, the flag has to be there by then.
    if (useRevFormatShaders()) {
        setCacheValue(true, kGRequiresColorCorrection);
        setCacheValue(qint64(GL_UNSIGNED_INT_8_8_8_8_REV), kGPixelFormatForThisSystem);
        VMR_LOG_INFO(Legacy, "This card requires a _REV format.  We'll do GL_UNSIGNED_INT_8_8_8_8_REV and convert colors ourselves");
        return GL_UNSIGNED_INT_8_8_8_8_REV;
    }
    setCacheValue(false, kGRequiresColorCorrection);
    setCacheValue(qint64(GL_UNSIGNED_INT_8_8_8_8), kGPixelFormatForThisSystem);
    return GL_UNSIGNED_INT_8_8_8_8;
}

bool LegacyOpenGLGraphics::requiresColorCorrection()
{
    QVariant v = cacheValueForKey(kGRequiresColorCorrection);
    if (!v.isValid()) {
        // Called for its side effect of storing the flag; the format it returns is not needed
        // here.
        pixelFormatType();
        v = cacheValueForKey(kGRequiresColorCorrection);
    }
    if (!v.isValid()) {
        VMR_LOG_ERROR(Legacy, "Serious error - kGRequiresColorCorrection not found and not set after calling [%@ pixelFormatType] - assuming NO",
                      QStringLiteral("LegacyOpenGLGraphics"));
        return false;
    }
    return v.toBool();
}

uint32_t LegacyOpenGLGraphics::pixelTypeForColorspaceIsYuv(bool yuv) { return yuv ? kPixelFormat422YpCbCr8 : kPixelFormat32ARGB; }

uint32_t LegacyOpenGLGraphics::textureStorageHint() { return isIntelGMA950() ? 0x85BF : 0x85BE; }

int LegacyOpenGLGraphics::setRowLength(int pixels) { return GLContext::setRowLength(pixels); }

void LegacyOpenGLGraphics::raiseForGlError(const char* format) { raiseForGlError(format, GLContext::takeError()); }

void LegacyOpenGLGraphics::raiseForGlError(const char* format, uint32_t glError)
{
    // The code is put in the user info as well as in the text, so that a catcher can get at the
    // number without parsing the message.
    if (glError)
        throw VMRException(QStringLiteral("OpenGLPop"), stringWithFormat(format, long(glError)),
                           {{QStringLiteral("glError"), qint64(glError)}});
}

void LegacyOpenGLGraphics::raiseForGlObject(const GLProgram& program, const char* format)
{
    throw VMRException(QStringLiteral("OpenGL"), stringWithFormat(format, program.infoLog()));
}

GLTexture LegacyOpenGLGraphics::createVramRgbTextureWithWidth(int width, int height)
{
    // A failure with a nonzero "glError" leaves as "OpenGLPop" with the text below. Without a code
    // raiseForGlError returns, and the plain throw passes the first exception on, for example one
    // raised by pixelFormatType() for want of a card.
    try {
        return GLTexture(GLTexture::Rectangle, QSize(width, height), GL_RGBA, GL_BGRA, pixelFormatType());
    } catch (const VMRException& e) {
        raiseForGlError("Cannot create texture, %ld", uint32_t(e.userInfo().value(QStringLiteral("glError")).toLongLong()));
        throw;
    }
}

GLProgram LegacyOpenGLGraphics::makeShaderProgram(const char* fragmentSource)
{
    // The screen layer compiles, links and validates, raising "OpenGL" with the info log at the
    // first step that fails.
    GLProgram program = GLProgram::fromFragmentSource(QByteArray(fragmentSource));
    program.validate();
    return program;
}

QString LegacyOpenGLGraphics::getFragmentShaderLimitsAfterCompilingProgram()
{
    const GLFragmentProgramLimits l = GLContext::fragmentProgramLimits();
    return stringWithFormat("Program has %d ALU instructions (limit is: %d)\r\n", l.aluInstructions, l.maxAluInstructions)
        + stringWithFormat("Program has %d texture instructions (limit is: %d)\r\n", l.texInstructions, l.maxTexInstructions)
        + stringWithFormat("Program has %d texture indirections (limit is: %d)\r\n", l.texIndirections, l.maxTexIndirections)
        + stringWithFormat("Program has %d native texture indirections (limit is: %d)\r\n", l.nativeTexIndirections,
                           l.maxNativeTexIndirections)
        + stringWithFormat("Program has %d native ALU instructions (limit is: %d)\r\n", l.nativeAluInstructions,
                           l.maxNativeAluInstructions);
}

int LegacyOpenGLGraphics::maximumNumberOfUniforms() { return GLContext::integer(GL_MAX_FRAGMENT_UNIFORM_COMPONENTS); }

int LegacyOpenGLGraphics::maximumNumberOfALUInstructions()
{
    if (GLContext::current())
        return GLContext::fragmentProgramLimits().maxAluInstructions;
    const uint32_t display = DisplaysProviderVMRLegacyAdditions::defaultRendererDisplayID(*DisplaysProvider::defaultProvider());
    // The context is declared before the scope that makes it current, so on return the scope ends
    // first and the context is destroyed after it.
    std::unique_ptr<GLContext> context = setupOpenGLContext(display);
    GLScopedCurrent current(*context);
    return GLContext::fragmentProgramLimits().maxAluInstructions;
}

bool LegacyOpenGLGraphics::canDMAForBuffer(PixelBuffer& buffer, uint32_t displayID)
{
    // Held until the return, because the test texture is made over the buffer's own memory.
    PixelBufferLock lock(buffer);
    return canDMAForBuffer(lock.data(), buffer.width(), buffer.height(),
                           buffer.pixelFormat() == pixelTypeForColorspaceIsYuv(true), displayID);
}

bool LegacyOpenGLGraphics::canDMAForBuffer(void* baseAddress, int width, int height, bool yuv, uint32_t displayID)
{
    // The order of these two matters: locals are destroyed in reverse, so the scope ends before
    // the context it refers to. The display ID is used only when the thread has no current
    // context.
    std::unique_ptr<GLContext> own;
    std::unique_ptr<GLScopedCurrent> current;
    if (!GLContext::current()) {
        own = setupOpenGLContext(displayID);
        current = std::make_unique<GLScopedCurrent>(*own);
    }
    // Two 4:2:2 pixels fill one 32-bit texel.
    const int texelWidth = yuv ? width / 2 : width;
    GLenum error = 0;
    try {
        // Takes away an error left by earlier GL calls, which would otherwise be counted against
        // this buffer.
        GLContext::takeError();
        GLTexture texture(GLTexture::Rectangle, QSize(texelWidth, height), GL_RGBA, GL_BGRA, pixelFormatType(), baseAddress);
        GLFramebuffer fbo(texture);
        fbo.bind();
        // The clear is the drawing that makes the card use the texture as a target; the error is
        // read only after it and the flush.
        GLContext::clear(0, 0, 0, 0);
        GLContext::flush();
        error = GLContext::takeError();
        GLFramebuffer::bindDefault();
    } catch (const VMRException& e) {
        // An exception without a code, or with code 0, becomes 1, so a caught failure cannot come
        // out as success. The texture and framebuffer objects are already destroyed when this
        // handler runs.
        error = GLenum(e.userInfo().value(QStringLiteral("glError"), 1).toLongLong());
        if (!error)
            error = 1;
        GLFramebuffer::bindDefault();
    }
    return error == 0;
}

long LegacyOpenGLGraphics::roundXResolution(long width)
{
    if (width % 32 == 0)
        return width;
    try {
        // On the chips with the reversed format 1366 becomes (42 + 1) * 32 = 1376. The chip
        // question can raise when no card can be named, and then the width goes back unchanged.
        if (useRevFormatShaders())
            return (width / 32 + 1) * 32;
    } catch (const VMRException&) {
        VMR_LOG_WARN(Legacy, "Graphics not initialized yet - returned X res of %ld", width);
    }
    return width;
}

void LegacyOpenGLGraphics::cgPathWithRoundedRect(QPainterPath& path, const QRectF& rect, float radius)
{
    // Keeps opposite corners from overlapping: a radius of 20 on a 100 by 30 rectangle becomes 15,
    // which leaves an inner rectangle of 70 by 0.
    const qreal r = std::min<qreal>(radius, std::min(rect.width(), rect.height()) / 2);
    const QRectF inner = rect.adjusted(r, r, -r, -r);
    // y-up: angles count counter-clockwise from the x axis, so (min x, min y) is the bottom
    // left; the path's arcs count with y down, hence the negated angles.
    auto arc = [&](QPointF centre, qreal fromDeg, qreal toDeg) {
        path.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), -fromDeg, -(toDeg - fromDeg));
    };
    // This is the point where the first arc begins, so that arc adds no extra line. Each later
    // arcTo first draws a line from the current point to its own start, which makes three straight
    // sides; closing the path makes the fourth.
    path.moveTo(inner.left() - r, inner.top());
    arc(QPointF(inner.left(), inner.top()), 180, 270);
    arc(QPointF(inner.right(), inner.top()), 270, 360);
    arc(QPointF(inner.right(), inner.bottom()), 0, 90);
    arc(QPointF(inner.left(), inner.bottom()), 90, 180);
    path.closeSubpath();
}
