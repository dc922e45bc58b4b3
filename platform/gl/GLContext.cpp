/*
 * Creates OpenGL contexts through EGL, tracks which one is current on each thread, and turns GL
 * errors into exceptions. Creation finds the renderer, makes the context and, where needed, a tiny
 * surface, then makes it current for a moment to read its names and extensions. The drawing and
 * query calls act on whichever context is current on the calling thread, so one must be made
 * current first. GLScopedCurrent does that for a block and puts the previous context back
 * afterwards.
 */
#include "GLContext.h"

#include "EglRegistry.h"
#include "GLCalls.h"
#include "Threads.h"
#include "Format.h"
#include "VMRException.h"

#include <QSet>

#include <optional>

namespace {

// A per-thread note of the last context made current through this class. EGL can be changed behind
// it, so readers compare it with eglGetCurrentContext before relying on it.
thread_local GLContext* threadCurrent = nullptr;

using GetProgramivARB = void (*)(GLenum, GLenum, GLint*);

// The numeric error travels with the exception under "glError", so a handler can test it without
// parsing the text.
[[noreturn]] void raiseGL(const QString& reason, GLenum error)
{
    throw VMRException(QStringLiteral("OpenGL"), reason, {{QStringLiteral("glError"), int(error)}});
}

} // namespace

struct GLContext::Impl {
    const EglRenderer* renderer = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    // Passed on from context to context and only compared, never followed, so sharing can be
    // tested without walking a list.
    GLContext* shareRoot = nullptr; // the first context of its share group
    QString rendererName, vendor, version, glsl;
    QSet<QByteArray> extensions;
};

GLContext::GLContext() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<GLContext> GLContext::create(const GLContextOptions& options)
{
    // An id of 0 asks for the default. If that is 0 as well, no renderer was found, and the
    // message below says so instead of printing an id.
    const uint32_t id = options.rendererID ? options.rendererID : GLRenderers::defaultRendererID();
    const EglRenderer* r = EglRegistry::find(id);
    if (!r)
        throw VMRException(QStringLiteral("OpenGL"),
                           id ? stringWithFormat("No OpenGL renderer 0x%08x", id)
                              : QStringLiteral("No OpenGL renderer: EGL offers no display with OpenGL"));
    if (options.shareWith && options.shareWith->impl_->renderer != r)
        throw VMRException(QStringLiteral("OpenGL"),
                           QStringLiteral("A context can only share with a context of the same renderer"));

    // Owned from here on, so an exception in a later step destroys whatever was already created.
    // The destructor copes with a missing context or surface.
    std::unique_ptr<GLContext> c(new GLContext);
    c->impl_->renderer = r;
    // The bound API is per-thread state in EGL and decides what kind of context eglCreateContext
    // makes, so it has to be set first.
    if (!eglBindAPI(EGL_OPENGL_API))
        EglRegistry::raiseEglError("eglBindAPI(EGL_OPENGL_API)");
    const EGLContext share = options.shareWith ? options.shareWith->impl_->context : EGL_NO_CONTEXT;
    {
        // Mesa's llvmpipe starts the context's rasterizer threads here; they inherit the nice
        // value of the thread that makes the context.
        std::optional<CapturePriorityScope> raise;
        // The raised priority lasts only for the creation call and ends with this block, also when
        // creation fails.
        if (options.forCapture)
            raise.emplace();
        c->impl_->context = eglCreateContext(r->display, r->config ? r->config : EGL_NO_CONFIG_KHR, share, nullptr);
    }
    if (c->impl_->context == EGL_NO_CONTEXT)
        EglRegistry::raiseEglError("eglCreateContext");
    // Without surfaceless support a context needs some surface to become current. One pixel is
    // enough, as it exists only for that.
    if (!r->surfaceless) {
        const EGLint pb[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        c->impl_->surface = eglCreatePbufferSurface(r->display, r->config, pb);
        if (c->impl_->surface == EGL_NO_SURFACE)
            EglRegistry::raiseEglError("eglCreatePbufferSurface");
    }
    // The first context is its own root and later ones copy it: if B shares with A and C with B,
    // all three hold A.
    c->impl_->shareRoot = options.shareWith ? options.shareWith->impl_->shareRoot : c.get();

    // Strings can only be read from a current context. The caller's own context returns when this
    // scope ends, on an exception too.
    GLScopedCurrent scope(*c);
    auto str = [](GLenum e) {
        const auto* s = reinterpret_cast<const char*>(glGetString(e));
        return s ? QString::fromLatin1(s) : QString();
    };
    c->impl_->rendererName = str(GL_RENDERER);
    c->impl_->vendor = str(GL_VENDOR);
    c->impl_->version = str(GL_VERSION);
    c->impl_->glsl = str(GL_SHADING_LANGUAGE_VERSION);
    using GetStringi = const GLubyte* (*)(GLenum, GLuint);
    auto getStringi = reinterpret_cast<GetStringi>(eglGetProcAddress("glGetStringi"));
    // Before OpenGL 3 this query is an error and leaves n at -1. takeError below then clears the
    // error as well, so the final check does not report it.
    GLint n = -1;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    if (takeError() == GL_NO_ERROR && n >= 0 && getStringi) {
        for (GLint i = 0; i < n; ++i)
            c->impl_->extensions.insert(QByteArray(reinterpret_cast<const char*>(getStringi(GL_EXTENSIONS, GLuint(i)))));
    } else if (const auto* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS))) {
        // Before OpenGL 3 the list is one string.
        for (const QByteArray& e : QByteArray(list).split(' '))
            if (!e.isEmpty())
                c->impl_->extensions.insert(e);
    }
    checkError("Reading the renderer's names");
    return c;
}

GLContext::~GLContext()
{
    // Released first because EGL postpones destroying a context that is still current. This covers
    // the calling thread only.
    if (threadCurrent == this)
        doneCurrent();
    if (impl_->surface != EGL_NO_SURFACE)
        eglDestroySurface(impl_->renderer->display, impl_->surface);
    if (impl_->context != EGL_NO_CONTEXT)
        eglDestroyContext(impl_->renderer->display, impl_->context);
}

void GLContext::makeCurrent()
{
    // Repeated here because the thread may not be the one that created the context, and the bound
    // API is per thread.
    eglBindAPI(EGL_OPENGL_API);
    if (!eglMakeCurrent(impl_->renderer->display, impl_->surface, impl_->surface, impl_->context))
        EglRegistry::raiseEglError("eglMakeCurrent");
    // Recorded only after EGL succeeded; a failed switch throws and leaves the old note alone.
    threadCurrent = this;
}

void GLContext::doneCurrent()
{
    // Does nothing when another context is current, so it cannot release one that belongs to
    // someone else.
    if (!isCurrent())
        return;
    eglBindAPI(EGL_OPENGL_API);
    eglMakeCurrent(impl_->renderer->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    threadCurrent = nullptr;
}

bool GLContext::isCurrent() const
{
    // Both have to agree: the note alone would miss a switch made directly through EGL.
    return threadCurrent == this && eglGetCurrentContext() == impl_->context;
}

GLContext* GLContext::current()
{
    if (threadCurrent && eglGetCurrentContext() != threadCurrent->impl_->context)
        threadCurrent = nullptr; // someone else changed the thread's context
    return threadCurrent;
}

void GLContext::clearCurrent()
{
    if (GLContext* c = current())
        c->doneCurrent();
}

uint32_t GLContext::rendererID() const { return impl_->renderer->info.rendererID; }
const GLRendererInfo& GLContext::rendererInfo() const { return impl_->renderer->info; }
QString GLContext::renderer() const { return impl_->rendererName; }
QString GLContext::vendor() const { return impl_->vendor; }
QString GLContext::version() const { return impl_->version; }
QString GLContext::shadingLanguageVersion() const { return impl_->glsl; }
bool GLContext::hasExtension(const char* name) const { return impl_->extensions.contains(QByteArray(name)); }
bool GLContext::sharesWith(const GLContext& other) const { return impl_->shareRoot == other.impl_->shareRoot; }

int GLContext::integer(GLenum pname)
{
    // Stays 0 if GL rejects the name, but the check then throws before the value is returned.
    GLint v = 0;
    glGetIntegerv(pname, &v);
    checkError("glGetIntegerv");
    return v;
}

GLFragmentProgramLimits GLContext::fragmentProgramLimits()
{
    GLFragmentProgramLimits l;
    GLContext* c = current();
    // Looked up once and kept for the process. A driver may return an address even for a function
    // it does not support, hence the extension test beside it.
    static const auto getProgramiv = reinterpret_cast<GetProgramivARB>(eglGetProcAddress("glGetProgramivARB"));
    if (!c || !c->hasExtension("GL_ARB_fragment_program") || !getProgramiv)
        return l;
    // The numbers describe the fragment program bound at the time of the call, so the caller must
    // bind the one it wants to measure first.
    auto q = [](GLenum pname) {
        GLint v = 0;
        getProgramiv(GL_FRAGMENT_PROGRAM_ARB, pname, &v);
        return int(v);
    };
    l.aluInstructions = q(GL_PROGRAM_ALU_INSTRUCTIONS_ARB);
    l.maxAluInstructions = q(GL_MAX_PROGRAM_ALU_INSTRUCTIONS_ARB);
    l.texInstructions = q(GL_PROGRAM_TEX_INSTRUCTIONS_ARB);
    l.maxTexInstructions = q(GL_MAX_PROGRAM_TEX_INSTRUCTIONS_ARB);
    l.texIndirections = q(GL_PROGRAM_TEX_INDIRECTIONS_ARB);
    l.maxTexIndirections = q(GL_MAX_PROGRAM_TEX_INDIRECTIONS_ARB);
    l.nativeTexIndirections = q(GL_PROGRAM_NATIVE_TEX_INDIRECTIONS_ARB);
    l.maxNativeTexIndirections = q(GL_MAX_PROGRAM_NATIVE_TEX_INDIRECTIONS_ARB);
    l.nativeAluInstructions = q(GL_PROGRAM_NATIVE_ALU_INSTRUCTIONS_ARB);
    l.maxNativeAluInstructions = q(GL_MAX_PROGRAM_NATIVE_ALU_INSTRUCTIONS_ARB);
    checkError("glGetProgramivARB");
    return l;
}

GLenum GLContext::takeError()
{
    const GLenum first = glGetError();
    if (first != GL_NO_ERROR) {
        // Drivers may hold several flags; a bounded loop, since without a context glGetError
        // may answer an error for ever.
        for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
        }
    }
    // The first flag is the one reported; the others are dropped so that they are not blamed on a
    // later call.
    return first;
}

QString GLContext::errorName(GLenum error)
{
    switch (error) {
    case GL_NO_ERROR:
        return QStringLiteral("GL_NO_ERROR");
    case GL_INVALID_ENUM:
        return QStringLiteral("GL_INVALID_ENUM");
    case GL_INVALID_VALUE:
        return QStringLiteral("GL_INVALID_VALUE");
    case GL_INVALID_OPERATION:
        return QStringLiteral("GL_INVALID_OPERATION");
    case GL_STACK_OVERFLOW:
        return QStringLiteral("GL_STACK_OVERFLOW");
    case GL_STACK_UNDERFLOW:
        return QStringLiteral("GL_STACK_UNDERFLOW");
    case GL_OUT_OF_MEMORY:
        return QStringLiteral("GL_OUT_OF_MEMORY");
    case GL_INVALID_FRAMEBUFFER_OPERATION:
        return QStringLiteral("GL_INVALID_FRAMEBUFFER_OPERATION");
    default:
        return stringWithFormat("0x%04x", error);
    }
}

void GLContext::checkError(const char* what)
{
    // Without a context glGetError says nothing useful, so this case gets its own message.
    if (!current())
        raiseGL(stringWithFormat("%s: no OpenGL context is current on this thread", what), GL_INVALID_OPERATION);
    const GLenum e = takeError();
    // For example, 0x0502 after a clear reads "glClear failed: GL error 0x0502
    // (GL_INVALID_OPERATION)". An error left by an earlier unchecked call would also be reported
    // under this name.
    if (e != GL_NO_ERROR)
        raiseGL(stringWithFormat("%s failed: GL error 0x%04x (%@)", what, e, errorName(e)), e);
}

int GLContext::setRowLength(int pixels)
{
    // Sets reading and writing together but returns the old pack value only. Passing that back
    // restores both if they were equal before; 0 means that rows are as wide as the image.
    const int previous = integer(GL_PACK_ROW_LENGTH);
    glPixelStorei(GL_PACK_ROW_LENGTH, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, pixels);
    checkError("glPixelStorei(GL_PACK_ROW_LENGTH)");
    return previous;
}

void GLContext::setViewport(const QRect& r)
{
    glViewport(r.x(), r.y(), r.width(), r.height());
    checkError("glViewport");
}

void GLContext::clear(float red, float green, float blue, float alpha)
{
    glClearColor(red, green, blue, alpha);
    glClear(GL_COLOR_BUFFER_BIT);
    checkError("glClear");
}

void GLContext::drawQuad(const QRectF& v, const QRectF& t)
{
    // Corners in fan order: top left, top right, bottom right, bottom left.
    const GLfloat vertices[8] = {GLfloat(v.left()), GLfloat(v.top()), GLfloat(v.right()), GLfloat(v.top()),
                                 GLfloat(v.right()), GLfloat(v.bottom()), GLfloat(v.left()), GLfloat(v.bottom())};
    // Corner by corner in the same order as the vertices: a 4 by 2 rectangle at the origin gives
    // 0,0 then 4,0 then 4,2 then 0,2. Whether top appears above bottom depends on the projection.
    const GLfloat texCoords[8] = {GLfloat(t.left()), GLfloat(t.top()), GLfloat(t.right()), GLfloat(t.top()),
                                  GLfloat(t.right()), GLfloat(t.bottom()), GLfloat(t.left()), GLfloat(t.bottom())};
    GLCalls::drawQuad(texCoords, vertices);
    checkError("Drawing a quad");
}

void GLContext::flush()
{
    glFlush();
    checkError("glFlush");
}

void GLContext::finish()
{
    // Waits until the commands are complete, whereas flush only hands them over.
    glFinish();
    checkError("glFinish");
}

GLScopedCurrent::GLScopedCurrent(GLContext& context) : previous_(GLContext::current()), context_(context)
{
    // Nesting on the same context costs no switch, and the destructor then leaves it current.
    if (previous_ != &context)
        context.makeCurrent();
}

GLScopedCurrent::~GLScopedCurrent()
{
    if (previous_ == &context_)
        return;
    // An exception leaving a destructor would end the program, so a failed switch back is only
    // logged. The previous context must outlive this scope, since it is used again here.
    try {
        if (previous_)
            previous_->makeCurrent();
        else
            context_.doneCurrent();
    } catch (const VMRException& e) {
        qWarning("Cannot make the previous OpenGL context current again: %s", e.what());
    }
}
