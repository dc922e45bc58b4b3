/*
 * Builds one OpenGL context per active display of a renderer, with the texture manager on top, and
 * takes the set down again as a unit. The constructor does all the building and either completes
 * or raises, after which callers reach the contexts by display index. The display list read at
 * construction is kept as a snapshot, and later checks compare the current displays with it.
 * Teardown empties the slots and the snapshot, and lookups by index then see that no slots are
 * left. The manager's lock is recursive because cleanup and the accessors call other members that
 * take it again.
 */
#include "ContextManager.h"

#include "DisplaysProvider.h"
#include "GLContext.h"
#include "Log.h"
#include "TextureManager.h"
#include "VMRException.h"

#include <QRectF>
#include <algorithm>

std::shared_ptr<ContextManagerImpl> ContextManagerImpl::contextManagerForRenderer(uint32_t rendererID,
                                                                                  DisplaysProvider* provider)
{
    return std::make_shared<ContextManagerImpl>(rendererID, provider);
}

// Only the count and whole-number sizes enter the text, not the positions, so moving a display
// leaves it unchanged. Displays without a frame still use up a number: one without, then one of
// 1920 x 1080, gives "[2 screen(s), 2: 1920 x 1080]".
QString ContextManagerImpl::configurationSummary(const QList<QVariantMap>& displays)
{
    QString s = stringWithFormat("[%ld screen(s)", long(displays.size()));
    int i = 1;
    for (const QVariantMap& d : displays) {
        if (d.contains(kDPFrame)) {
            const QRectF f = d.value(kDPFrame).toRectF();
            s += stringWithFormat(", %d: %ld x %ld", i, long(f.width()), long(f.height()));
        }
        ++i;
    }
    return s + QStringLiteral("]");
}

// Each side is cut on its own, so the aspect ratio may change: a reported 16384 with a 5760 x 1080
// frame gives m = 4096 and a result of 4096 x 1080. An empty frame or a limit of zero or less
// gives 0 x 0.
QSizeF ContextManagerImpl::maximumTextureSizeFor(int reportedMaximum, const QRectF& allScreensFrame)
{
    const int m = std::min(reportedMaximum, kLargestPictureSide);
    if (allScreensFrame.isEmpty() || m <= 0)
        return QSizeF(0, 0);
    return QSizeF(std::min<double>(m, allScreensFrame.width()), std::min<double>(m, allScreensFrame.height()));
}

ContextManagerImpl::ContextManagerImpl(uint32_t rendererID, DisplaysProvider* provider)
    : rendererID_(rendererID), provider_(provider)
{
    if (!provider)
        throw VMRException(QStringLiteral("Grabber"), QStringLiteral("Unable to setup OpenGL Contexts, there's no default provider"));
    const QList<QVariantMap> displays = provider->activeDisplaysOnRenderer(rendererID);
    if (displays.isEmpty())
        throw VMRException(QStringLiteral("Grabber"),
                           stringWithFormat("Unable to initialize, no active displays on renderer %@", QVariant(qint64(rendererID))));
    screenConfiguration_ = displays;
    numberOfContexts_ = int(displays.size());
    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Using %ld active displays with configuration %@", long(numberOfContexts_),
                      configurationSummary(screenConfiguration_));
    glContextObjs_.resize(size_t(numberOfContexts_));
    haveSlots_ = true;
    // A constructor that throws gets no destructor call, so the handler below has to run the
    // ordered teardown itself.
    try {
        for (int i = 0; i < numberOfContexts_; ++i) {
            GLContextOptions options;
            options.rendererID = rendererID;
            // Slot 0 is the root of the share group. It cannot be null here for i > 0, because a
            // failed first context ends the loop with an exception.
            options.shareWith = i > 0 ? glContextObjs_[0].get() : nullptr;
            options.forCapture = true;
            try {
                glContextObjs_[size_t(i)] = GLContext::create(options);
                VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Created CGL context for display %@ with object %8x",
                                  QVariant(displays[i]), uint32_t(uintptr_t(glContextObjs_[size_t(i)].get())));
            } catch (const VMRException& e) {
                // The failure is only logged here and the slot stays null; the check at the end of
                // the pass raises for it.
                VMR_LOG_ERROR(Application, "Unable to create OpenGL context %d. Error : %d", i,
                              int(e.userInfo().value(QStringLiteral("eglError")).toInt()));
            }
            if (i == 0) {
                GLContext* first = glContextObjs_[0].get();
                if (first) {
                    // The limit can only be queried with a context current on this thread.
                    first->makeCurrent();
                    const int reported = GLContext::integer(GL_MAX_RECTANGLE_TEXTURE_SIZE);
                    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "OpenGL reports GL_MAX_RECTANGLE_TEXTURE_SIZE_EXT as %d", reported);
                    QRectF frame = provider->allScreensFrameForRenderer(rendererID);
                    frame.moveTo(0, 0);
                    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Maximum capturable area is %@", QVariant(frame));
                    maximumTextureSize_ = maximumTextureSizeFor(reported, frame);
                    const int side = std::min(reported, kLargestPictureSide);
                    // Unlike maximumTextureSize_, this is not cut to the screens: a reported 16384
                    // gives 4096 x 4096 even on a small display.
                    largestPictureSize_ = side > 0 ? QSizeF(side, side) : QSizeF(0, 0);
                    VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Maximum texture size set to %@", QVariant(maximumTextureSize_));
                }
                // Runs in the first pass, when numberOfContexts_ already has its full value but
                // the slots after 0 are still null.
                textureManager_ = TextureManagerImpl::initWithContext(first, *this);
            }
            if (!glContextObjs_[size_t(i)])
                throw VMRException(QStringLiteral("OpenGL"),
                                   stringWithFormat("Unable to create a GL context for display %@", QVariant(displays[i])));
        }
    } catch (...) {
        // Built complete or not at all.
        cleanUp();
        throw;
    }
}

ContextManagerImpl::~ContextManagerImpl() { cleanUp(); }

std::shared_ptr<TextureManager> ContextManagerImpl::textureManager() const
{
    std::lock_guard guard(lock_);
    return textureManager_;
}

int ContextManagerImpl::numberOfContexts() const
{
    std::lock_guard guard(lock_);
    return numberOfContexts_;
}

uint32_t ContextManagerImpl::rendererID() const
{
    std::lock_guard guard(lock_);
    return rendererID_;
}

QList<QVariantMap> ContextManagerImpl::screenConfiguration() const
{
    std::lock_guard guard(lock_);
    return screenConfiguration_;
}

// The caller must hold lock_. The format needs two %d, the index and the highest valid one: index
// 2 with two contexts reports the range 0-1.
void ContextManagerImpl::checkIndex(int index, const char* format) const
{
    if (index < 0 || index >= numberOfContexts_)
        throw VMRException(QStringLiteral("InvalidContext"), stringWithFormat(format, index, numberOfContexts_ - 1));
}

// The pointer stays owned by the slot and dangles once cleanUp() has run.
GLContext* ContextManagerImpl::getContext(int index)
{
    std::lock_guard guard(lock_);
    if (!haveSlots_)
        throw VMRException(QStringLiteral("NoContexts"),
                           QStringLiteral("No context can be return. Nothing has been allocated (glContextObjs is nil)"));
    checkIndex(index, "Cannot get context at index %d. Index not in range 0-%d");
    return glContextObjs_[size_t(index)].get();
}

int ContextManagerImpl::makeContextCurrent(int index)
{
    std::lock_guard guard(lock_);
    if (!haveSlots_)
        return 0;
    checkIndex(index, "Cannot make the context at index %d current. Index not in range 0-%d");
    GLContext* c = glContextObjs_[size_t(index)].get();
    if (!c)
        return -1;
    try {
        c->makeCurrent();
        return 0;
    } catch (const VMRException& e) {
        const int code = e.userInfo().value(QStringLiteral("eglError")).toInt();
        // An exception without an error code reads as 0, which would look like success, so it
        // becomes -1.
        return code ? code : -1;
    }
}

// On return the manager's lock is free again but the context's own lock is still held, so each
// call needs a matching unlockContext().
void ContextManagerImpl::lockContext(int index)
{
    std::lock_guard guard(lock_);
    if (!haveSlots_) {
        vmr_consoleMessage(QStringLiteral("Oh oh"));
        return;
    }
    checkIndex(index, "Cannot lock context at index %d. Index not in range 0-%d");
    if (GLContext* c = glContextObjs_[size_t(index)].get())
        c->lock().lock();
}

void ContextManagerImpl::unlockContext(int index)
{
    std::lock_guard guard(lock_);
    if (!haveSlots_) {
        vmr_consoleMessage(QStringLiteral("Oh oh"));
        return;
    }
    checkIndex(index, "Cannot unlock context at index %d. Index not in range 0-%d");
    if (GLContext* c = glContextObjs_[size_t(index)].get())
        c->lock().unlock();
}

bool ContextManagerImpl::hasSignificantChangeInRenderer(uint32_t rendererID)
{
    // The provider is asked before lock_ is taken, so the manager is not blocked during the query.
    const QList<QVariantMap> now = provider_ ? provider_->activeDisplaysOnRenderer(rendererID) : QList<QVariantMap>{};
    std::lock_guard guard(lock_);
    return configurationSummary(screenConfiguration_) != configurationSummary(now);
}

// Tries the slots in order and stops at the first that can be made current; one that raises is
// passed over.
bool ContextManagerImpl::selectAnyAvailableSharedOpenGLContext()
{
    std::lock_guard guard(lock_);
    for (auto& c : glContextObjs_) {
        if (!c)
            continue;
        try {
            c->makeCurrent();
            return true;
        } catch (const VMRException&) {
        }
    }
    return false;
}

// The order matters: a context is made current first, so that the texture manager's cleanup can
// make GL calls, and the contexts go only afterwards. A repeated call, such as the destructor's
// after an explicit one, finds everything empty and logs nothing.
void ContextManagerImpl::cleanUp()
{
    std::lock_guard guard(lock_);
    if (!glContextObjs_.empty() && !selectAnyAvailableSharedOpenGLContext() && (textureManager_ || haveSlots_))
        VMR_LOG_ERROR(Application, "Couldn't select an OpenGL context, teardown may not happen correctly.");
    // Called explicitly because others may still hold the shared pointer from textureManager(), so
    // the reset below need not destroy it.
    if (textureManager_)
        textureManager_->cleanUp();
    for (auto& c : glContextObjs_)
        c.reset(); // releases it from this thread when current here
    glContextObjs_.clear();
    haveSlots_ = false;
    numberOfContexts_ = 0;
    screenConfiguration_.clear();
    textureManager_.reset();
    rendererID_ = 0;
}

QString ContextManagerImpl::description() const
{
    std::lock_guard guard(lock_);
    return stringWithFormat("ContextMgr with %d contexts, config: %@", numberOfContexts_,
                            configurationSummary(screenConfiguration_));
}
