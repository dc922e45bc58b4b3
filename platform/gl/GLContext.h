#pragma once
// OpenGL contexts on EGL (Mesa): one per renderer and caller, made without any window
// (surfaceless or the device platform, else a 1 x 1 pbuffer), optionally sharing textures and
// programs with another context of the same renderer. The contexts are compatibility-profile
// contexts, so that GLSL 1.20 with gl_FragColor, rectangle textures and the old fragment-program
// queries work beside newer GLSL.
//
// Threads: a context is current on at most one thread at a time; makeCurrent() on one thread
// while it is current on another fails. Callers that share one context between threads hold
// lock() around their use of it. Everything else here acts on the calling thread's current
// context and is thread-safe as far as that context is.
//
// Errors: every failing EGL or GL step raises VMRException named "OpenGL" with what failed and
// the error code (userInfo "glError" or "eglError").

#include "GLRenderers.h"
#include "GLTypes.h"

#include <QByteArray>
#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

struct GLContextOptions {
    uint32_t rendererID = 0;        // 0: the default renderer
    class GLContext* shareWith = nullptr; // must belong to the same renderer
    // The context serves the screen capture: the threads the renderer starts for it (a software
    // renderer's rasterizer threads, which the capture waits for at every frame) get the capture
    // thread's share of a busy processor (CapturePriorityScope) instead of the caller's.
    bool forCapture = false;
};

// Counts and limits of the current fragment program (ARB_fragment_program); zeros when the
// renderer does not offer the queries.
struct GLFragmentProgramLimits {
    int aluInstructions = 0, maxAluInstructions = 0;
    int texInstructions = 0, maxTexInstructions = 0;
    int texIndirections = 0, maxTexIndirections = 0;
    int nativeTexIndirections = 0, maxNativeTexIndirections = 0;
    int nativeAluInstructions = 0, maxNativeAluInstructions = 0;
};

class GLContext {
public:
    // Raises "OpenGL" when the renderer is unknown or the context cannot be made.
    static std::unique_ptr<GLContext> create(const GLContextOptions& options = {});
    // Releases it from the calling thread when current there. It must not be current on
    // another thread.
    ~GLContext();
    GLContext(const GLContext&) = delete;
    GLContext& operator=(const GLContext&) = delete;

    void makeCurrent();
    // Releases the context from the calling thread (only when it is current there).
    void doneCurrent();
    bool isCurrent() const;
    // The calling thread's current context of this library, or null.
    static GLContext* current();
    static void clearCurrent();

    uint32_t rendererID() const;
    const GLRendererInfo& rendererInfo() const;
    // GL_RENDERER, GL_VENDOR, GL_VERSION, GL_SHADING_LANGUAGE_VERSION, read when made.
    QString renderer() const;
    QString vendor() const;
    QString version() const;
    QString shadingLanguageVersion() const;
    bool hasExtension(const char* name) const;
    bool sharesWith(const GLContext& other) const;

    // For callers that use one context from several threads.
    std::recursive_mutex& lock() { return lock_; }

    // --- on the calling thread's current context ---

    // glGetIntegerv of one value.
    static int integer(GLenum pname);
    static GLFragmentProgramLimits fragmentProgramLimits();

    // The first pending GL error (0 for none); all pending errors are cleared.
    static GLenum takeError();
    // Raises "OpenGL" with "<what> failed: GL error 0x%04x (<name>)" when an error is pending.
    static void checkError(const char* what);
    static QString errorName(GLenum error);

    // Sets the pack and unpack row length (pixels) and answers the pack row length before.
    static int setRowLength(int pixels);

    static void setViewport(const QRect& rect);
    static void clear(float red, float green, float blue, float alpha);
    // Draws a quad with the bound program and textures: corners in normalised device
    // coordinates (-1 to 1), texture coordinates for them (pixels for rectangle textures).
    // Vertex shaders read gl_Vertex and gl_MultiTexCoord0.
    static void drawQuad(const QRectF& vertices, const QRectF& textureCoordinates);
    static void flush();
    static void finish();

private:
    GLContext();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::recursive_mutex lock_;
};

// Makes a context current for a scope and then makes current again whatever was current
// before (or nothing).
class GLScopedCurrent {
public:
    explicit GLScopedCurrent(GLContext& context);
    ~GLScopedCurrent();
    GLScopedCurrent(const GLScopedCurrent&) = delete;
    GLScopedCurrent& operator=(const GLScopedCurrent&) = delete;

private:
    GLContext* previous_;
    GLContext& context_;
};
