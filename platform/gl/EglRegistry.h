#pragma once
// The EGL side of the renderers, for GLContext and GLRenderers only.

#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "GLRenderers.h"

#include <QByteArray>

struct EglRenderer {
    GLRendererInfo info;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;   // null with EGL_KHR_no_config_context
    bool surfaceless = false;     // EGL_KHR_surfaceless_context: no pbuffer needed
    QByteArray extensions;        // of the display
};

namespace EglRegistry {
// Every renderer found, in discovery order; the list lives for the process.
const QList<EglRenderer>& renderers();
const EglRenderer* find(uint32_t rendererID);
// Raises "OpenGL" with "<what> failed: EGL error 0x%04x".
[[noreturn]] void raiseEglError(const char* what);
} // namespace EglRegistry
