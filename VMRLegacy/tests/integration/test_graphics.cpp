/*
 * Checks the choice of the grabber card, the pixel settings that follow from a card's description,
 * a shader pass from one pixel buffer to another, the exceptions raised for OpenGL errors, the DMA
 * test and rounded rectangle paths. The Renderers fixture needs an X server and holds a lock file
 * for the length of each test; OpenGLTests needs only EGL and resets the shared OpenGLGraphics
 * state before and after. Both skip their tests where the machine lacks what they need. The shader
 * tests make their own context current first, because the GL calls act on the current context.
 */
#include "DisplaysProvider+VMR_Legacy_Additions.h"
#include "GLContext.h"
#include "GLFramebuffer.h"
#include "GLRenderers.h"
#include "LegacyOpenGLGraphics.h"
#include "PixelBuffer.h"
#include "ScreenDisplays.h"
#include "TestSupport.h"
#include "UserDefaults.h"
#include "VMRException.h"

#include <QDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The lock the screen tests hold while they reconfigure the shared X screen.
class ScreenLock {
public:
    // Blocks in flock until no other process holds the same file, so test programs on one display
    // take turns. The display name is part of the file name, with ':' turned into '_': ":1" ends
    // the name in "_1.lock", and tests on another display do not wait for it.
    ScreenLock()
    {
        QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (dir.isEmpty())
            dir = QDir::tempPath();
        QString display = qEnvironmentVariable("DISPLAY");
        display.replace(QLatin1Char(':'), QLatin1Char('_'));
        // O_CLOEXEC keeps the descriptor out of programs started by a test. An inherited copy
        // would hold the lock on after this process closed its own.
        fd_ = ::open((dir + QStringLiteral("/glimtra-x-tests") + display + QStringLiteral(".lock")).toLocal8Bit().constData(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    // Closing the only descriptor releases the flock, so no explicit unlock is needed. The file
    // itself stays for the next holder.
    ~ScreenLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    // -1 means no file is open, and the destructor then has nothing to close.
    int fd_ = -1;
};

class Renderers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ScreenDisplays::available() || !GLRenderers::available())
            GTEST_SKIP() << "needs an X server and OpenGL (run under scripts/with-session)";
        // The stored renderer outlives a test, so it is removed here. Otherwise a value left by an
        // earlier test would decide the first lookup.
        UserDefaults::standard().removeObjectForKey(kDPActiveGrabberRenderer);
    }
    // As a member it is taken when googletest constructs the fixture, before SetUp, and given back
    // after TearDown. Each test therefore holds it from start to end.
    ScreenLock lock;
};

class OpenGLTests : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!GLRenderers::available())
            GTEST_SKIP() << "needs OpenGL through EGL (Mesa)";
        // Cached values such as a card description set by a test are static state, so without the
        // reset one test's card would answer for the next.
        OpenGLGraphics::reset();
    }
    void TearDown() override { OpenGLGraphics::reset(); }
};

// Exchanges red and blue and keeps green and alpha. A sampler2DRect is addressed in texels, not
// from 0 to 1, so the quad drawn with it must carry texture coordinates up to the picture's width
// and height.
const char* kRedBlueSwap = R"(#version 120
#extension GL_ARB_texture_rectangle : require
uniform sampler2DRect source;
void main() {
    vec4 c = texture2DRect(source, gl_TexCoord[0].st);
    gl_FragColor = vec4(c.b, c.g, c.r, c.a);
})";

} // namespace

TEST_F(Renderers, TheFirstCardIsChosenStoredAndKeptWhileItDrivesADisplay)
{
    DisplaysProvider provider;
    const uint32_t first = provider.firstGraphicsCardRendererID();
    ASSERT_NE(first, 0u);
    // Nothing is stored yet, so this call has to fall back on the first card and also write it to
    // the defaults. The second call below then finds the stored value and must keep it.
    EXPECT_EQ(DisplaysProviderVMRLegacyAdditions::activeGrabberRenderer(provider), first);
    EXPECT_EQ(UserDefaults::standard().objectForKey(kDPActiveGrabberRenderer).toLongLong(), qint64(first));
    EXPECT_EQ(DisplaysProviderVMRLegacyAdditions::activeGrabberRenderer(provider), first);

    // A renderer that drives nothing any more is replaced by the default one.
    UserDefaults::standard().setObject(kDPActiveGrabberRenderer, qint64(first + 1));
    // first + 1 plays the renderer without a display. The lookup must both return the default and
    // overwrite the stale entry, hence the two checks.
    EXPECT_EQ(DisplaysProviderVMRLegacyAdditions::activeGrabberRenderer(provider), first);
    EXPECT_EQ(UserDefaults::standard().objectForKey(kDPActiveGrabberRenderer).toLongLong(), qint64(first));
    // An ID of 0 comes back as 0 and is not replaced by the default card.
    EXPECT_EQ(DisplaysProviderVMRLegacyAdditions::verifyRenderer(provider, 0), 0u);

    EXPECT_EQ(DisplaysProviderVMRLegacyAdditions::defaultRendererDisplayID(provider), ScreenDisplays::mainDisplayID());
    EXPECT_FALSE(DisplaysProviderVMRLegacyAdditions::activeDisplaysSplitAcrossMultipleCards(provider));
}

TEST_F(OpenGLTests, ChipsDecideThePixelTypeAndColourCorrection)
{
    // Each row gives a description and the answers expected for it. x1000 is the result of
    // rounding a width of 1000: some cards need 1024, the others leave it at 1000. A width of 1024
    // stays as it is for every row.
    const struct {
        const char* card;
        uint32_t pixelType;
        bool correct;
        uint32_t storageHint;
        long x1000;
    } cases[] = {
        {"Intel GMA 950 OpenGL Engine", 0x8367, true, 0x85BF, 1024},
        {"Intel GMA X3100 OpenGL Engine", 0x8367, true, 0x85BE, 1024},
        {"NVIDIA GeForce 8600M GT OpenGL Engine", 0x8367, true, 0x85BE, 1024},
        {"NVIDIA GeForce 8800 GT OpenGL Engine", 0x8367, true, 0x85BE, 1024},
        {"NVIDIA GeForce 9400M OpenGL Engine", 0x8035, false, 0x85BE, 1000},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", 0x8035, false, 0x85BE, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        // Empties the cache before the row's description is planted, so that no answer computed
        // for the previous row is reused and the machine's real card plays no part.
        OpenGLGraphics::reset();
        OpenGLGraphics::setCacheValue(QString::fromLatin1(c.card), kGCardDescription);
        EXPECT_EQ(LegacyOpenGLGraphics::pixelFormatType(), c.pixelType);
        EXPECT_EQ(LegacyOpenGLGraphics::requiresColorCorrection(), c.correct);
        EXPECT_EQ(LegacyOpenGLGraphics::textureStorageHint(), c.storageHint);
        EXPECT_EQ(LegacyOpenGLGraphics::roundXResolution(1000), c.x1000);
        EXPECT_EQ(LegacyOpenGLGraphics::roundXResolution(1024), 1024);
    }
    EXPECT_EQ(LegacyOpenGLGraphics::pixelTypeForColorspaceIsYuv(true), 0x32767579u);
    EXPECT_EQ(LegacyOpenGLGraphics::pixelTypeForColorspaceIsYuv(false), 32u);
    // The base class answers the same whatever the card.
    EXPECT_EQ(OpenGLGraphics::pixelFormatType(), 0x8035u);
    EXPECT_FALSE(OpenGLGraphics::requiresColorCorrection());
}

// A texture from a pixel buffer, drawn through a shader into a framebuffer and read back into
// another pixel buffer.
TEST_F(OpenGLTests, ShaderRendersAPixelBufferThroughAFramebuffer)
{
    std::unique_ptr<GLContext> context = GLContext::create();
    // Declared after the context and before the GL objects. Destruction runs in reverse, so
    // textures, framebuffer and program go while the context is still current.
    GLScopedCurrent current(*context);
    auto source = PixelBuffer::create(16, 8, kPixelFormat32BGRA);
    {
        PixelBufferLock lock(*source);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) {
                // Rows are addressed through bytesPerRow because a pixel buffer may pad them
                // beyond 16 * 4 bytes.
                uint8_t* p = lock.data() + y * source->bytesPerRow() + x * 4;
                p[0] = 10;             // B
                // Green grows with x, from 0 to 120 at x = 15, so a shift or mirroring across the
                // row would show. Blue and red are constant but different, which makes the swap
                // visible.
                p[1] = uint8_t(x * 8); // G
                p[2] = 200;            // R
                p[3] = 255;
            }
    }
    GLTexture input(GLTexture::Rectangle, QSize(16, 8));
    {
        PixelBufferLock lock(*source);
        input.upload(QRect(0, 0, 16, 8), lock.data(), int(source->bytesPerRow()));
    }
    GLTexture output = LegacyOpenGLGraphics::createVramRgbTextureWithWidth(16, 8);
    GLFramebuffer fbo(output);
    GLProgram program = LegacyOpenGLGraphics::makeShaderProgram(kRedBlueSwap);
    fbo.bind();
    input.bind(0);
    program.use();
    program.setUniform("source", 0);
    // The first rectangle covers the whole of clip space, the second the whole texture in texels,
    // so each of the 16 by 8 output pixels samples exactly one input texel.
    GLContext::drawQuad(QRectF(-1, -1, 2, 2), QRectF(0, 0, 16, 8));
    GLProgram::useNone();

    // The readback goes to a second buffer, so the values checked cannot be left over from the
    // source.
    auto result = PixelBuffer::create(16, 8, kPixelFormat32BGRA);
    {
        PixelBufferLock lock(*result);
        GLFramebuffer::readPixels(QRect(0, 0, 16, 8), lock.data(), int(result->bytesPerRow()));
    }
    GLFramebuffer::bindDefault();
    PixelBufferLock lock(*result);
    // Samples both edges and a middle column of one row. At x = 5 the green value must be 40. The
    // rows were all filled alike, so one is enough.
    for (int x : {0, 5, 15}) {
        const uint8_t* p = lock.data() + 3 * result->bytesPerRow() + x * 4;
        EXPECT_EQ(p[0], 200) << x; // red became blue
        EXPECT_EQ(p[1], x * 8) << x;
        EXPECT_EQ(p[2], 10) << x;
        EXPECT_EQ(p[3], 255) << x;
    }
    const QString limits = LegacyOpenGLGraphics::getFragmentShaderLimitsAfterCompilingProgram();
    EXPECT_EQ(limits.count(QStringLiteral("\r\n")), 5);
    EXPECT_TRUE(limits.startsWith(QStringLiteral("Program has "))) << limits.toStdString();
    EXPECT_GT(LegacyOpenGLGraphics::maximumNumberOfUniforms(), 0);
}

TEST_F(OpenGLTests, ABrokenShaderRaisesWithTheCompilersLog)
{
    std::unique_ptr<GLContext> context = GLContext::create();
    GLScopedCurrent current(*context);
    try {
        LegacyOpenGLGraphics::makeShaderProgram("#version 120\nvoid main() { gl_FragColor = vec4(undeclared); }\n");
        // FAIL returns from the test, so it is reached only if no exception came.
        FAIL() << "a shader that does not compile makes no program";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("OpenGL"));
        EXPECT_TRUE(e.reason().startsWith(QStringLiteral("Shader compile error: "))) << e.reason().toStdString();
        EXPECT_TRUE(e.reason().contains(QStringLiteral("undeclared"))) << e.reason().toStdString();
    }
    try {
        // An error code passed in is raised without a failing GL call. It replaces %ld in decimal:
        // GL_INVALID_VALUE is 0x0501, hence 1281. The exception name also differs from that of a
        // compile error.
        LegacyOpenGLGraphics::raiseForGlError("Cannot create texture, %ld", GL_INVALID_VALUE);
        FAIL();
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("OpenGLPop"));
        EXPECT_EQ(e.reason(), QStringLiteral("Cannot create texture, 1281"));
    }
    LegacyOpenGLGraphics::raiseForGlError("no error, %ld"); // nothing pending: no exception
}

TEST_F(Renderers, DmaTestLeavesTheCallersContextCurrent)
{
    auto buffer = PixelBuffer::create(64, 32, kPixelFormat32ARGB);
    const uint32_t main = ScreenDisplays::mainDisplayID();
    // No context is current here, so the test has to make one and remove it again. Further down
    // the caller has its own, which must be current again afterwards.
    EXPECT_TRUE(LegacyOpenGLGraphics::canDMAForBuffer(*buffer, main));
    EXPECT_EQ(GLContext::current(), nullptr) << "its own context is gone again";

    std::unique_ptr<GLContext> mine = GLContext::create();
    mine->makeCurrent();
    auto yuv = PixelBuffer::create(64, 32, kPixelFormat422YpCbCr8);
    EXPECT_TRUE(LegacyOpenGLGraphics::canDMAForBuffer(*yuv, main));
    EXPECT_EQ(GLContext::current(), mine.get());
    EXPECT_GT(LegacyOpenGLGraphics::maximumNumberOfALUInstructions(), 0);
    mine->doneCurrent();
    EXPECT_GT(LegacyOpenGLGraphics::maximumNumberOfALUInstructions(), 0) << "with a context of its own";
    EXPECT_EQ(GLContext::current(), nullptr);
}

TEST(RoundedRectPath, RadiusIsLimitedToHalfTheSmallerSide)
{
    QPainterPath path;
    // The radius asked for is 50, but half the smaller side is 40 / 2 = 20, and that is what must
    // be used.
    LegacyOpenGLGraphics::cgPathWithRoundedRect(path, QRectF(10, 20, 100, 40), 50);
    EXPECT_EQ(path.boundingRect(), QRectF(10, 20, 100, 40));
    // With radius 20 (half the height) the corners are cut off, the middle of each side is in.
    EXPECT_FALSE(path.contains(QPointF(11, 21)));
    EXPECT_TRUE(path.contains(QPointF(60, 21)));
    EXPECT_TRUE(path.contains(QPointF(11, 40)));
    // The corner's centre is (30, 40), so this point is about 21.3 away and outside a radius of
    // 20. With a radius of 10 the centre would be (20, 30), the distance about 7.2, and the point
    // inside.
    EXPECT_FALSE(path.contains(QPointF(14, 26))) << "a 20 radius corner, not a smaller one";
}
