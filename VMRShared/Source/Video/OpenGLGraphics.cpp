/*
 * Answers which card drives a display by making a context on that display's renderer and reading
 * its renderer string. The main display's answer goes through a locked key-value cache, while a
 * query by display ID makes a new context on each call.
 */
#include "OpenGLGraphics.h"

#include "DisplaysProvider.h"
#include "GLContext.h"
#include "GLRenderers.h"
#include "Log.h"
#include "ScreenDisplays.h"
#include "VMRException.h"

#include <QVariantMap>

#include <atomic>
#include <mutex>

namespace {

std::mutex cacheLock;
// Callers hold cacheLock for as long as they use the returned reference.
QVariantMap& cache()
{
    static QVariantMap c;
    return c;
}
std::atomic<int> contextsMade{0};

} // namespace

void OpenGLGraphics::reset()
{
    std::lock_guard lock(cacheLock);
    cache().clear();
}

QVariant OpenGLGraphics::cacheValueForKey(const QString& key)
{
    std::lock_guard lock(cacheLock);
    return cache().value(key);
}

void OpenGLGraphics::setCacheValue(const QVariant& value, const QString& key)
{
    // cacheValueForKey() returns an invalid value for an absent key, so a stored one could not be
    // told from a miss.
    if (!value.isValid())
        return;
    std::lock_guard lock(cacheLock);
    cache().insert(key, value);
}

QString OpenGLGraphics::cardDescription()
{
    const QVariant cached = cacheValueForKey(kGCardDescription);
    if (cached.isValid())
        return cached.toString();
    // Runs without cacheLock, so other cache users don't wait for the context. Two threads that
    // miss together each make one, and the later store wins. If this throws, nothing is cached and
    // the next call tries again.
    const QString name = cardDescription(ScreenDisplays::mainDisplayID());
    setCacheValue(name, kGCardDescription);
    return name;
}

QString OpenGLGraphics::cardDescription(uint32_t displayID)
{
    std::unique_ptr<GLContext> context = setupOpenGLContext(displayID);
    // GLScopedCurrent puts back whatever the caller had current.
    GLScopedCurrent current(*context);
    return context->renderer();
}

std::unique_ptr<GLContext> OpenGLGraphics::setupOpenGLContext(uint32_t displayID)
{
    const std::optional<DisplayDescription> display = ScreenDisplays::displayWithID(displayID);
    // An unknown display gets mask 0, which skips the search and ends in the exception below.
    const uint32_t mask = display ? display->glDisplayMask : 0;
    uint32_t rendererID = 0;
    if (mask) {
        for (const GLRendererInfo& r : GLRenderers::renderersForDisplayMask(mask)) {
            if (r.fullscreenCapable) {
                rendererID = r.rendererID;
                break;
            }
        }
    }
    if (!rendererID) {
        VMR_LOG_WARN(Shared, "About to throw exception because we cannot get pixel format.");
        throw VMRException(QStringLiteral("NoAcceleratedRenderer"),
                           stringWithFormat("Failed to get a pixel format for display %ld. Details: %@, Main is: %ld.",
                                            long(displayID), QVariant(DisplaysProvider::detailFor(displayID)),
                                            long(ScreenDisplays::mainDisplayID())));
    }
    GLContextOptions options;
    options.rendererID = rendererID;
    std::unique_ptr<GLContext> context = GLContext::create(options);
    // Reached only when create() returns, so a throw there isn't counted.
    ++contextsMade;
    return context;
}

int OpenGLGraphics::contextCreationCount() { return contextsMade.load(); }
