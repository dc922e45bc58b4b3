#include "EglRegistry.h"

#include "Format.h"
#include "GLTypes.h"
#include "Threads.h"
#include "VMRException.h"

#include <mutex>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// Mesa's software rasteriser starts a thread for every core and wakes them all at each flush,
// which for the small draws of a screencast (the changed rectangles of a frame) costs more in
// wake-ups than the threads give back; four convert a whole 4K screen in good time. Set as the
// library loads, before any thread could read the environment; a value the user chose stays.
[[maybe_unused]] const bool softwareRasteriserThreadsSet = [] {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const std::string threads = std::to_string(std::clamp(cores, 1L, 4L));
    return setenv("LP_NUM_THREADS", threads.c_str(), 0) == 0;
}();

bool hasWord(const char* list, const char* word)
{
    if (!list)
        return false;
    const QByteArray l = QByteArray(" ") + list + " ";
    return l.contains(QByteArray(" ") + word + " ");
}

uint32_t stableID(const QString& vendor, const QString& renderer, const QString& device)
{
    // FNV-1a over the names, so the same device and driver keep their number across runs
    // (the chosen renderer is stored in the user's settings).
    uint32_t h = 2166136261u;
    for (char c : (vendor + u'/' + renderer + u'/' + device).toUtf8()) {
        h ^= uint8_t(c);
        h *= 16777619u;
    }
    h &= 0x7fffffffu;
    return h ? h : 1;
}

int64_t systemMemoryMB()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? int64_t(pages) * size / (1024 * 1024) : 0;
}

// Makes a throw-away context on the display to read the renderer's names and memory.
bool probe(EglRenderer& r)
{
    if (!eglBindAPI(EGL_OPENGL_API))
        return false;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(r.display, &major, &minor))
        return false;
    r.extensions = eglQueryString(r.display, EGL_EXTENSIONS);
    const char* apis = eglQueryString(r.display, EGL_CLIENT_APIS);
    if (!hasWord(apis, "OpenGL"))
        return false;
    r.surfaceless = hasWord(r.extensions.constData(), "EGL_KHR_surfaceless_context");
    if (!hasWord(r.extensions.constData(), "EGL_KHR_no_config_context") || !r.surfaceless) {
        const EGLint attrs[] = {EGL_SURFACE_TYPE, r.surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                EGL_OPENGL_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
        EGLint n = 0;
        if (!eglChooseConfig(r.display, attrs, &r.config, 1, &n) || n < 1)
            return false;
    }
    EGLContext ctx = EGL_NO_CONTEXT;
    {
        // The display's first context starts the rasterizer threads that Mesa's llvmpipe keeps
        // for all its contexts, and they inherit the maker's nice value. Every frame of the
        // capture waits for them: behind other programs' work on a busy machine they held the
        // capture thread up for a quarter second at a time, the screen's frames lost meanwhile.
        CapturePriorityScope raise;
        ctx = eglCreateContext(r.display, r.config ? r.config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
    }
    if (ctx == EGL_NO_CONTEXT)
        return false;
    EGLSurface surface = EGL_NO_SURFACE;
    if (!r.surfaceless) {
        const EGLint pb[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        surface = eglCreatePbufferSurface(r.display, r.config, pb);
    }
    // Whatever the thread had current comes back afterwards.
    const EGLDisplay prevDisplay = eglGetCurrentDisplay();
    const EGLContext prevContext = eglGetCurrentContext();
    const EGLSurface prevDraw = eglGetCurrentSurface(EGL_DRAW);
    const EGLSurface prevRead = eglGetCurrentSurface(EGL_READ);
    bool ok = false;
    if (eglMakeCurrent(r.display, surface, surface, ctx)) {
        auto str = [](GLenum e) {
            const auto* s = reinterpret_cast<const char*>(glGetString(e));
            return s ? QString::fromLatin1(s) : QString();
        };
        r.info.name = str(GL_RENDERER);
        r.info.vendor = str(GL_VENDOR);
        r.info.version = str(GL_VERSION);
        const QByteArray glExtensions = [] {
            QByteArray all;
            GLint n = 0;
            glGetIntegerv(GL_NUM_EXTENSIONS, &n);
            using GetStringi = const GLubyte* (*)(GLenum, GLuint);
            auto getStringi = reinterpret_cast<GetStringi>(eglGetProcAddress("glGetStringi"));
            for (GLint i = 0; getStringi && i < n; ++i)
                all += QByteArray(" ") + reinterpret_cast<const char*>(getStringi(GL_EXTENSIONS, GLuint(i)));
            return all + " ";
        }();
        r.info.software = r.info.software || r.info.name.startsWith(QLatin1String("llvmpipe"))
            || r.info.name.startsWith(QLatin1String("softpipe")) || r.info.name.contains(QLatin1String("Software"));
        if (glExtensions.contains(" GL_NVX_gpu_memory_info ")) {
            GLint kb = 0;
            glGetIntegerv(0x9048 /* GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX */, &kb);
            r.info.videoMemoryMB = kb / 1024;
        } else if (glExtensions.contains(" GL_ATI_meminfo ")) {
            GLint kb[4] = {};
            glGetIntegerv(GL_TEXTURE_FREE_MEMORY_ATI, kb);
            r.info.videoMemoryMB = kb[0] / 1024;
        } else if (r.info.software) {
            r.info.videoMemoryMB = systemMemoryMB();
        }
        r.info.textureMemoryMB = r.info.videoMemoryMB;
        while (glGetError() != GL_NO_ERROR) {
        }
        ok = !r.info.name.isEmpty();
        if (prevContext != EGL_NO_CONTEXT)
            eglMakeCurrent(prevDisplay, prevDraw, prevRead, prevContext);
        else
            eglMakeCurrent(r.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface != EGL_NO_SURFACE)
        eglDestroySurface(r.display, surface);
    eglDestroyContext(r.display, ctx);
    r.info.rendererID = stableID(r.info.vendor, r.info.name, r.info.devicePath);
    return ok;
}

QList<EglRenderer> discover()
{
    QList<EglRenderer> found;
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));

    // Every device, GPUs first: the device platform names them one by one.
    if (getPlatformDisplay && hasWord(client, "EGL_EXT_device_enumeration") && hasWord(client, "EGL_EXT_platform_device")) {
        auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
        auto queryDeviceString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
        EGLDeviceEXT devices[16];
        EGLint n = 0;
        if (queryDevices && queryDevices(16, devices, &n)) {
            for (EGLint i = 0; i < n; ++i) {
                EglRenderer r;
                const char* ext = queryDeviceString ? queryDeviceString(devices[i], EGL_EXTENSIONS) : nullptr;
                r.info.software = hasWord(ext, "EGL_MESA_device_software");
                if (hasWord(ext, "EGL_EXT_device_drm_render_node") && queryDeviceString)
                    if (const char* node = queryDeviceString(devices[i], EGL_DRM_RENDER_NODE_FILE_EXT))
                        r.info.devicePath = QString::fromLocal8Bit(node);
                if (r.info.devicePath.isEmpty() && hasWord(ext, "EGL_EXT_device_drm") && queryDeviceString)
                    if (const char* node = queryDeviceString(devices[i], EGL_DRM_DEVICE_FILE_EXT))
                        r.info.devicePath = QString::fromLocal8Bit(node);
                r.display = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
                if (r.display != EGL_NO_DISPLAY && probe(r))
                    found.append(r);
            }
        }
    }
    if (found.isEmpty() && getPlatformDisplay && hasWord(client, "EGL_MESA_platform_surfaceless")) {
        EglRenderer r;
        r.display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (r.display != EGL_NO_DISPLAY && probe(r))
            found.append(r);
    }
    if (found.isEmpty()) {
        EglRenderer r;
        r.display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (r.display != EGL_NO_DISPLAY && probe(r))
            found.append(r);
    }
    // GPUs before the software renderer: the first renderer drives the displays.
    std::stable_sort(found.begin(), found.end(),
                     [](const EglRenderer& a, const EglRenderer& b) { return !a.info.software && b.info.software; });
    for (qsizetype i = 0; i < found.size(); ++i)
        found[i].info.displayMask = i == 0 ? 0xffffffffu : 0u;
    return found;
}

} // namespace

namespace EglRegistry {

const QList<EglRenderer>& renderers()
{
    static std::once_flag once;
    static QList<EglRenderer> list;
    std::call_once(once, [] { list = discover(); });
    return list;
}

const EglRenderer* find(uint32_t rendererID)
{
    for (const EglRenderer& r : renderers())
        if (r.info.rendererID == rendererID)
            return &r;
    return nullptr;
}

void raiseEglError(const char* what)
{
    const EGLint e = eglGetError();
    throw VMRException(QStringLiteral("OpenGL"), stringWithFormat("%s failed: EGL error 0x%04x", what, e),
                       {{QStringLiteral("eglError"), int(e)}});
}

} // namespace EglRegistry

QString GLRendererInfo::description() const
{
    return stringWithFormat("Renderer 0x%08x \"%@\" (%@)%@ %ld MB", rendererID, name, vendor,
                            software ? QStringLiteral(" software") : QString(), (long)videoMemoryMB);
}

QList<GLRendererInfo> GLRenderers::all()
{
    QList<GLRendererInfo> out;
    for (const EglRenderer& r : EglRegistry::renderers())
        out.append(r.info);
    return out;
}

std::optional<GLRendererInfo> GLRenderers::renderer(uint32_t rendererID)
{
    if (const EglRenderer* r = EglRegistry::find(rendererID))
        return r->info;
    return std::nullopt;
}

QList<GLRendererInfo> GLRenderers::renderersForDisplayMask(uint32_t displayMask)
{
    QList<GLRendererInfo> out;
    for (const EglRenderer& r : EglRegistry::renderers())
        if (r.info.displayMask & displayMask)
            out.append(r.info);
    return out;
}

uint32_t GLRenderers::defaultRendererID()
{
    const QList<EglRenderer>& list = EglRegistry::renderers();
    return list.isEmpty() ? 0 : list.first().info.rendererID;
}

bool GLRenderers::available() { return !EglRegistry::renderers().isEmpty(); }
