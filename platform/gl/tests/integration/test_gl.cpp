/*
 * Exercises the GL wrappers against the machine's real driver: renderer discovery, drawing into a
 * texture and reading it back, failures raised as exceptions, contexts shared between threads, and
 * thread priorities. The fixture gives each test its own current context, or skips it where EGL
 * offers no OpenGL. Drawing tests use a shader that swaps red and blue, so a plain copy of the
 * source cannot pass. The priority test finds the renderer's threads by name under /proc, so it
 * relies on Linux.
 */
#include "GLContext.h"
#include "GLFramebuffer.h"
#include "GLProgram.h"
#include "GLRenderers.h"
#include "GLTexture.h"
#include "Threads.h"
#include "VMRException.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <set>
#include <thread>
#include <vector>

namespace {

class OpenGL : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs.
        if (!GLRenderers::available())
            GTEST_SKIP() << "needs OpenGL through EGL (Mesa)";
        context = GLContext::create();
        context->makeCurrent();
    }
    void TearDown() override
    {
        // The pointer is still null when SetUp skipped or when creating the context threw.
        if (context)
            context->doneCurrent();
    }
    std::unique_ptr<GLContext> context;
};

// A 'BGRA' pixel as the bytes B, G, R, A read from memory.
struct Px {
    // The members follow the byte order in memory and leave no padding, so a row of raw bytes can
    // be indexed as an array of Px.
    uint8_t b, g, r, a;
    bool operator==(const Px&) const = default;
};

// Swaps red and blue, so the read-back shows that the shader ran.
const QByteArray kSwapShader = R"(#version 120
#extension GL_ARB_texture_rectangle : require
uniform sampler2DRect source;
void main() {
    vec4 c = texture2DRect(source, gl_TexCoord[0].st);
    gl_FragColor = vec4(c.b, c.g, c.r, c.a);
})";

std::string reasonOf(const VMRException& e) { return e.reason().toStdString(); }

// This thread's nice value before any context was made.
const int kNiceAtStart = threadNiceValue(currentThreadId());

// Linux lists a directory named by thread id for each thread of the process, including those that
// libraries started, which is how the driver's own threads are found.
std::set<long> threadsOfThisProcess()
{
    std::set<long> ids;
    for (const QString& name : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ids.insert(name.toLong());
    return ids;
}

QString threadName(long id)
{
    // The file ends in a newline, hence the trim. A thread that has ended since it was listed
    // cannot be opened; it yields an empty name, which matches no prefix.
    QFile f(QStringLiteral("/proc/self/task/%1/comm").arg(id));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

} // namespace

TEST_F(OpenGL, RenderersAndContextNames)
{
    const QList<GLRendererInfo> all = GLRenderers::all();
    ASSERT_FALSE(all.isEmpty());
    const GLRendererInfo& first = all.first();
    EXPECT_EQ(GLRenderers::defaultRendererID(), first.rendererID);
    EXPECT_NE(first.rendererID, 0u);
    EXPECT_FALSE(first.name.isEmpty());
    EXPECT_FALSE(first.vendor.isEmpty());
    EXPECT_TRUE(first.accelerated);
    EXPECT_EQ(first.displayMask, 0xffffffffu);
    // Mask 2 is bit 1, the display at position 1. The first renderer's mask has all bits set, so
    // it must come first here too.
    EXPECT_EQ(GLRenderers::renderersForDisplayMask(2).first().rendererID, first.rendererID);
    ASSERT_TRUE(GLRenderers::renderer(first.rendererID).has_value());
    EXPECT_FALSE(GLRenderers::renderer(0x12345).has_value());
    if (first.software) {
        // These are the names of Mesa's two software rasterisers.
        EXPECT_TRUE(first.name.startsWith(QStringLiteral("llvmpipe")) || first.name.startsWith(QStringLiteral("softpipe")))
            << first.name.toStdString();
        EXPECT_GT(first.videoMemoryMB, 0);
    }

    // The fixture made its context with default options, so it must be on the default renderer,
    // the first of the list.
    EXPECT_EQ(context->renderer(), first.name);
    EXPECT_EQ(context->vendor(), first.vendor);
    EXPECT_EQ(context->rendererID(), first.rendererID);
    EXPECT_FALSE(context->shadingLanguageVersion().isEmpty());
    EXPECT_TRUE(context->hasExtension("GL_ARB_texture_rectangle"));
    EXPECT_GT(GLContext::integer(GL_MAX_TEXTURE_SIZE), 2047);
    if (context->hasExtension("GL_ARB_fragment_program")) {
        EXPECT_GT(GLContext::fragmentProgramLimits().maxNativeAluInstructions, 256);
    }

    try {
        // Creation has to throw for an ID that no renderer has; the FAIL below is reached only if
        // it returned normally.
        GLContext::create(GLContextOptions{0x12345, nullptr});
        FAIL() << "a context on an unknown renderer";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("OpenGL"));
    }
}

TEST_F(OpenGL, RendersIntoATextureThroughAFramebufferAndAShader)
{
    constexpr int w = 16, h = 8;
    // The source pixels, in rows padded to 128 bytes.
    const int srcBpr = 128;
    // A row has 16 * 4 = 64 bytes of pixels and 64 bytes of zeros. If the stride were ignored, the
    // zeros would turn up as the second row.
    std::vector<uint8_t> src(size_t(srcBpr) * h, 0);
    // The colour encodes the position, so a shifted or flipped image is caught. Pixel (3, 2) has
    // the bytes 30, 40, 100, 255; the largest values, 150 and 140, still fit in a byte.
    auto sourcePx = [](int x, int y) { return Px{uint8_t(x * 10), uint8_t(y * 20), 100, 255}; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            reinterpret_cast<Px*>(src.data() + y * srcBpr)[x] = sourcePx(x, y);
    GLTexture source(GLTexture::Rectangle, QSize(w, h), GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, src.data(), srcBpr);
    // Nearest filtering returns texels unblended, which the exact comparison below needs.
    source.setFilter(GL_NEAREST, GL_NEAREST);

    GLTexture target(GLTexture::Rectangle, QSize(w, h));
    GLFramebuffer fbo(target);
    fbo.bind();
    // The arguments are red, green, blue, alpha: opaque blue, which reads back as the bytes 255,
    // 0, 0, 255.
    GLContext::clear(0, 0, 1, 1);

    GLProgram program = GLProgram::fromFragmentSource(kSwapShader);
    program.use();
    source.bind(0);
    program.setUniform("source", 0);
    // Validation judges the program against the current GL state, so the texture and its sampler
    // uniform are set first.
    program.validate();
    // The left three quarters of the target; the rest keeps the clear colour.
    GLContext::drawQuad(QRectF(-1, -1, 1.5, 2), QRectF(0, 0, 12, h));
    GLProgram::useNone();
    GLContext::finish();

    // A row is 64 bytes of pixels plus 16 of padding, a different stride from the source's. The
    // 0xcc fill shows whether the read writes into that padding.
    const int dstBpr = 80;
    std::vector<uint8_t> out(size_t(dstBpr) * h, 0xcc);
    GLFramebuffer::readPixels(QRect(0, 0, w, h), out.data(), dstBpr);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Px got = reinterpret_cast<const Px*>(out.data() + y * dstBpr)[x];
            const Px s = sourcePx(x, y);
            // The quad is 1.5 of 2 units wide, three quarters of 16 columns, so columns 0 to 11
            // are drawn. Source pixel (3, 2), bytes 30, 40, 100, 255, must come back as 100, 40,
            // 30, 255.
            const Px want = x < 12 ? Px{s.r, s.g, s.b, s.a} : Px{255, 0, 0, 255};
            ASSERT_EQ(got, want) << "at " << x << "," << y;
        }
        EXPECT_EQ(out[size_t(y) * dstBpr + w * 4], 0xcc); // padding untouched
    }

    // The same pixels through a pixel-buffer object, and from the texture itself.
    GLPixelBufferObject pbo(GLPixelBufferObject::Pack, w * h * 4);
    pbo.readPixels(QRect(0, 0, w, h), w * 4);
    const auto* mapped = static_cast<const uint8_t*>(pbo.map());
    ASSERT_NE(mapped, nullptr);
    // The buffer's rows are 64 bytes apart and those in out 80, so one memcmp cannot cover the
    // image; the first row is compared.
    EXPECT_EQ(std::memcmp(mapped, out.data(), w * 4), 0);
    pbo.unmap();
    std::vector<uint8_t> fromTexture(size_t(w) * h * 4);
    target.read(fromTexture.data(), 0);
    // Row 3 starts at byte 192 in the packed copy and at byte 240 in out.
    EXPECT_EQ(std::memcmp(fromTexture.data() + 3 * w * 4, out.data() + 3 * dstBpr, w * 4), 0);
    GLFramebuffer::bindDefault();
}

TEST_F(OpenGL, ShaderAndCallFailuresRaiseOpenGLWithTheDriversWords)
{
    // The first source lacks a semicolon and fails to compile. The second is valid GLSL but has no
    // main, so it gets as far as the link.
    struct Case {
        const char* source;
        const char* reasonStart;
        const char* stage;
    } cases[] = {
        {"void main() { gl_FragColor = vec4(1.0) }", "Shader compile error: ", "fragment"},
        {"void notMain() { gl_FragColor = vec4(1.0); }", "Shader link error: ", "link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            GLProgram::fromFragmentSource(c.source);
            FAIL() << "built";
        } catch (const VMRException& e) {
            EXPECT_EQ(e.name(), QStringLiteral("OpenGL"));
            EXPECT_TRUE(e.reason().startsWith(QLatin1String(c.reasonStart))) << reasonOf(e);
            const QString log = e.userInfo().value(QStringLiteral("infoLog")).toString();
            EXPECT_FALSE(log.isEmpty());
            // The log's wording differs between drivers, so the test asks just that it is there
            // and closes the reason.
            EXPECT_TRUE(e.reason().endsWith(log));
            EXPECT_EQ(e.userInfo().value(QStringLiteral("stage")).toString(), QLatin1String(c.stage));
        }
    }
    // Nothing is left pending after a failure.
    EXPECT_EQ(GLContext::takeError(), GLenum(GL_NO_ERROR));

    try {
        // GL refuses a negative width when the storage is specified, after the name was generated,
        // so this also takes the constructor's cleanup path.
        GLTexture bad(GLTexture::Texture2D, QSize(-4, 4));
        FAIL() << "a texture of negative size";
    } catch (const VMRException& e) {
        EXPECT_EQ(e.name(), QStringLiteral("OpenGL"));
        EXPECT_EQ(e.userInfo().value(QStringLiteral("glError")).toInt(), GL_INVALID_VALUE) << reasonOf(e);
        EXPECT_NE(e.reason().indexOf(QLatin1String("GL_INVALID_VALUE")), -1) << reasonOf(e);
    }
    // An error left in GL's queue would be blamed on the next checked call, however unrelated.
    EXPECT_EQ(GLContext::takeError(), GLenum(GL_NO_ERROR));
}

TEST_F(OpenGL, SharedContextsOnTwoThreadsAndTheCurrentContextComesBack)
{
    // A texture made here is drawn from on another thread's shared context.
    const uint32_t pixel = 0xff336699; // A R G B as a number: bytes 99 66 33 ff
    GLTexture shared(GLTexture::Rectangle, QSize(1, 1), GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, &pixel);
    // The upload must be complete before another context samples the texture.
    GLContext::finish();
    std::unique_ptr<GLContext> second = GLContext::create(GLContextOptions{0, context.get()});
    EXPECT_TRUE(second->sharesWith(*context));
    EXPECT_FALSE(second->isCurrent());

    uint32_t seen = 0;
    std::string failure;
    // An exception that leaves a thread function ends the process, so its text is carried out in a
    // string and checked after the join.
    std::thread worker([&] {
        try {
            // The current context is a per-thread setting, so a new thread starts without one.
            EXPECT_EQ(GLContext::current(), nullptr);
            second->makeCurrent();
            GLTexture target(GLTexture::Rectangle, QSize(1, 1));
            // Framebuffer objects, unlike textures, are not shared between contexts, so this one
            // has to be made on the worker's context.
            GLFramebuffer fbo(target);
            fbo.bind();
            GLProgram program = GLProgram::fromFragmentSource(kSwapShader);
            program.use();
            shared.bind(0);
            program.setUniform("source", 0);
            GLContext::drawQuad(QRectF(-1, -1, 2, 2), QRectF(0, 0, 1, 1));
            GLFramebuffer::readPixels(QRect(0, 0, 1, 1), &seen, 4);
            GLFramebuffer::bindDefault();
            // A context can be current on one thread at a time; the main thread could not take it
            // below if the worker kept it.
            second->doneCurrent();
        } catch (const VMRException& e) {
            failure = e.what();
        }
    });
    worker.join();
    EXPECT_EQ(failure, "");
    // The source has red 33 and blue 99; after the swap red is 99 and blue 33.
    EXPECT_EQ(seen, 0xff996633u); // red and blue swapped

    // This thread kept its own context; a scoped switch puts it back.
    EXPECT_EQ(GLContext::current(), context.get());
    {
        GLScopedCurrent scope(*second);
        EXPECT_EQ(GLContext::current(), second.get());
    }
    EXPECT_EQ(GLContext::current(), context.get());
    // With nothing current beforehand, the scope has to go back to no context rather than to the
    // fixture's.
    context->doneCurrent();
    {
        GLScopedCurrent scope(*second);
        EXPECT_TRUE(second->isCurrent());
    }
    EXPECT_EQ(GLContext::current(), nullptr);
    // The shared texture is destroyed when the test body ends and deletes its name only with a
    // context current.
    context->makeCurrent();
}

TEST_F(OpenGL, TheRasterizerThreadsOfTheCapturesContextsRunAtTheCapturesPriority)
{
    // What a raise gives on this machine; where none may be had there is nothing to show.
    bool canRaise = false;
    int raisedNice = 0;
    // The probe runs on a short-lived thread so that this thread's priority is not touched. The
    // nice value is read while the scope is still alive.
    std::thread([&] {
        CapturePriorityScope probe;
        canRaise = probe.raised();
        raisedNice = threadNiceValue(currentThreadId());
    }).join();
    if (!canRaise)
        GTEST_SKIP() << "this process may not raise a thread's priority";

    // A context for the capture made on a thread of its own, for a renderer that starts
    // threads with each context; the maker ends as it was.
    std::unique_ptr<GLContext> made;
    std::string failure;
    int makerBefore = 0, makerAfter = 0;
    std::thread maker([&] {
        makerBefore = threadNiceValue(currentThreadId());
        try {
            GLContextOptions options;
            options.forCapture = true;
            // The pointer is declared outside the thread, so the context outlives its maker and
            // any threads it started still exist when they are listed below.
            made = GLContext::create(options);
        } catch (const VMRException& e) {
            failure = e.what();
        }
        makerAfter = threadNiceValue(currentThreadId());
    });
    maker.join();
    ASSERT_EQ(failure, "");
    // A new thread inherits its creator's nice value on Linux, so a maker left raised would pass
    // the raise on to whatever it started later.
    EXPECT_EQ(makerAfter, makerBefore);

    // Threads started with the renderer's first context, or with this one, all share the raise:
    // the capture waits for each of them.
    int rasterizers = 0;
    for (long id : threadsOfThisProcess()) {
        const QString name = threadName(id);
        if (!name.startsWith(QLatin1String("llvmpipe")))
            continue;
        ++rasterizers;
        EXPECT_EQ(threadNiceValue(id), raisedNice) << name.toStdString();
    }
    // With no matching thread the loop checked nothing, so the test reports a skip instead of an
    // empty pass.
    if (rasterizers == 0)
        GTEST_SKIP() << "the renderer starts no rasterizer threads of its own (not Mesa's llvmpipe)";
    // The thread that made the first context (this one, in the fixture) got its own value back.
    EXPECT_EQ(threadNiceValue(currentThreadId()), kNiceAtStart);
}
