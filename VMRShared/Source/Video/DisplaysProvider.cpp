/*
 * Keeps a cached list of the connected displays with their frames and renderers, and watches
 * whether one chosen display is taken over by a full-screen window. Change notices, a one-second
 * check and explicit resets lead to refreshCachedDisplays(), which rebuilds the cache and posts a
 * notification. dataCacheLock_ guards the cache and is taken again by methods that hold it, so it
 * must be recursive; ownLock_ guards queries to the display server. Where both are needed,
 * dataCacheLock_ comes first, and new code must keep that order. Methods used per frame prefer an
 * old or empty answer to a long wait.
 */
#include "DisplaysProvider.h"

#include "HostTime.h"

#include "DisplayChangeMonitor.h"
#include "GLRenderers.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "OpenGLGraphics.h"
#include "ScreenCoordinates.h"
#include "ScreenDisplays.h"
#include "Utils.h"
#include "VMRException.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <thread>

namespace {
// How old an answer of captured() may be before the server is asked again, in seconds.
constexpr double kCapturedStateMaxAge = 0.5;

// A plain mutex, not recursive: code that holds it must not call detailFor(displayID), which takes
// it too.
std::mutex& classWideLock()
{
    static std::mutex m;
    return m;
}

QString localized(const char* english) { return QCoreApplication::translate("Localizable", english); }

// How long the capture threads may wait for the data lock: one frame at 30 fps.
constexpr auto kRendererQueryWait = std::chrono::microseconds(1000000 / 30);

// A display set is "the same" when the same displays stand at the same places.
bool sameDisplays(const QList<DisplayDescription>& displays, const QList<uint32_t>& ids, const QList<QRect>& bounds)
{
    // Order counts as well: the same displays listed in another order are a different set. Only ID
    // and bounds are compared, so a changed name or refresh rate goes unnoticed here.
    if (displays.size() != ids.size())
        return false;
    for (qsizetype i = 0; i < displays.size(); ++i)
        if (displays[i].displayID != ids[i] || displays[i].bounds != bounds[i])
            return false;
    return true;
}

} // namespace

DisplaysProvider* DisplaysProvider::defaultProvider()
{
    // Made on the first call and not deleted, so the destructor does not run for this instance at
    // program exit.
    static DisplaysProvider* instance = new DisplaysProvider();
    return instance;
}

DisplaysProvider::DisplaysProvider(SleepWatch::Bus sleepBus)
{
    // The receiver for queued calls and the parent of the timer. Work posted to it runs on
    // whichever thread it belongs to, which changes further down.
    context_ = new QObject();
    // Fills the cache before the monitor or the timer can report anything.
    refreshCachedDisplays();
    if (ScreenDisplays::available()) {
        try {
            changeMonitor_ = std::make_unique<DisplayChangeMonitor>([this](const QList<DisplayDescription>& displays) {
                QMetaObject::invokeMethod(context_, [this, displays] { screenParametersChanged(displays); },
                                          Qt::QueuedConnection);
            });
        } catch (const VMRException& e) {
            // Not fatal: where the check timer runs, it compares the displays too and finds
            // changes within about a second.
            VMR_LOG_WARN(Shared, "Cannot watch the displays for changes: %@", e.description());
        }
    }
    // The starting point for checkCaptureState(), so that the first check does not report a state
    // that already held.
    previousCaptureState_ = captured();
    if (QCoreApplication::instance()) {
        timer_ = new QTimer(context_);
        timer_->setInterval(1000);
        QObject::connect(timer_, &QTimer::timeout, context_, [this] { checkCaptureState(); });
        // No checks while the computer sleeps; owned by the context, so gone with it.
        auto* watch = new SleepWatch([this](bool sleeping) { sleeping ? goingToSleep() : wakingUp(); }, sleepBus, context_);
        if (!watch->listening())
            VMR_LOG_VERBOSE(Shared, "Not told of sleep and wake: logind does not answer on the bus");
        // The checks ask the X server on a connection of their own, on a thread of their own:
        // a server that does not answer for a while holds them up, never the thread that made
        // the provider (the main loop, which answers the user and the bus).
        thread_ = std::make_unique<QThread>();
        thread_->setObjectName(QStringLiteral("Display checks"));
        // The timer and the sleep watch are children of the context and move with it. The timer is
        // not running yet; startCheckTimer() below sees that it belongs to another thread and
        // queues the start there.
        context_->moveToThread(thread_.get());
        thread_->start();
    }
    startCheckTimer();
}

DisplaysProvider::~DisplaysProvider()
{
    changeMonitor_.reset(); // joins its thread: nothing more is queued to the context
    stopCheckTimer();
    if (thread_) {
        // The context goes on its own thread, with any notice still queued to it, and the
        // thread ends there.
        QMetaObject::invokeMethod(context_, [context = context_] {
            delete context;
            QThread::currentThread()->quit();
        }, Qt::QueuedConnection);
        // Once this returns no check or notice can run, so the cache can be cleared. The provider
        // must therefore be destroyed from a thread other than the one waited for.
        thread_->wait();
    } else {
        delete context_; // with any notice still queued to it
    }
    std::lock_guard lock(dataCacheLock_);
    cards_.clear();
    cacheValid_ = false;
}

QString DisplaysProvider::description() const
{
    return QStringLiteral("<DisplaysProvider: 0x%1>").arg(quintptr(this), 0, 16);
}

QVariant DisplaysProvider::valueForKey(const QString& key) const
{
    if (key == QLatin1String("monitoredDisplays")) {
        // Reading the key may rebuild an outdated cache, which a const method could not do
        // directly.
        auto* self = const_cast<DisplaysProvider*>(this);
        QVariantList list;
        for (const QVariantMap& m : self->metadataForAllConnectedDisplays())
            list.append(m);
        return list;
    }
    return Observable::valueForKey(key);
}

// ---------------------------------------------------------------- metadata

QVariantMap DisplaysProvider::detailFor(uint32_t displayID)
{
    std::optional<DisplayDescription> d;
    int mainHeight = 0;
    {
        std::lock_guard lock(classWideLock());
        d = ScreenDisplays::displayWithID(displayID);
        mainHeight = ScreenDisplays::mainDisplayBounds().height();
    }
    // An unknown display still gives a map with its ID, but with zero sizes and no frame, so
    // displayRectForDisplayMetadata() answers an empty rectangle for it.
    if (!d) {
        QVariantMap m;
        m[kDPDisplayID] = qint64(displayID);
        m[QStringLiteral("displayMask")] = 0;
        m[QStringLiteral("width")] = 0;
        m[QStringLiteral("height")] = 0;
        m[QStringLiteral("origin.x")] = 0;
        m[QStringLiteral("origin.y")] = 0;
        m[QStringLiteral("size.width")] = 0;
        m[QStringLiteral("size.height")] = 0;
        m[kDPMatchedToScreen] = false;
        return m;
    }
    return detailFor(*d, mainHeight);
}

// Takes no lock and asks for no display, so callers may hold classWideLock(). "width" and "height"
// are the pixel size, while "size.width" and "size.height" come from the bounds; the two can
// differ.
QVariantMap DisplaysProvider::detailFor(const DisplayDescription& d, int mainDisplayHeight)
{
    QVariantMap m;
    m[kDPDisplayID] = qint64(d.displayID);
    m[QStringLiteral("displayMask")] = qint64(d.glDisplayMask);
    m[QStringLiteral("width")] = d.pixelSize.width();
    m[QStringLiteral("height")] = d.pixelSize.height();
    m[QStringLiteral("origin.x")] = d.bounds.x();
    m[QStringLiteral("origin.y")] = d.bounds.y();
    m[QStringLiteral("size.width")] = d.bounds.width();
    m[QStringLiteral("size.height")] = d.bounds.height();
    m[kDPRefreshRate] = d.refreshRate;
    m[kDPDisplayName] = d.name;
    // Every RandR monitor is a screen area of its own, so each display has its screen frame:
    // its bounds in the y-up coordinates of the window system.
    m[kDPMatchedToScreen] = !d.bounds.isEmpty();
    if (d.bounds.isEmpty())
        return m;
    m[kDPFrame] = ScreenCoordinates::flippedRect(QRectF(d.bounds), mainDisplayHeight);

    QVariantList renderers;
    for (const GLRendererInfo& r : GLRenderers::renderersForDisplayMask(d.glDisplayMask)) {
        // Renderers without acceleration are left out. The order of the rest matters, as
        // renderIDForActiveDisplay() takes the first.
        if (!r.accelerated)
            continue;
        QVariantMap rd;
        rd[kDPRendererID] = qint64(r.rendererID);
        rd[QStringLiteral("fullscreen")] = r.fullscreenCapable ? 1 : 0;
        rd[QStringLiteral("video.memory")] = qint64(r.videoMemoryMB);
        rd[QStringLiteral("texture.memory")] = qint64(r.textureMemoryMB);
        renderers.append(rd);
    }
    // Without an accelerated renderer the key is missing altogether, and rebuildCache() leaves
    // such a display out of the cache.
    if (!renderers.isEmpty())
        m[kDPRenderers] = renderers;
    return m;
}

void DisplaysProvider::rebuildCache()
{
    // Caller holds the data lock.
    cards_.clear();
    QList<DisplayDescription> displays;
    {
        std::lock_guard lock(ownLock_);
        displays = ScreenDisplays::activeDisplays();
    }
    // Set before the early return below, so that an empty display list counts as an answer and is
    // not asked for again on each call.
    cacheValid_ = true;
    // These two lists run in step and take in displays that cards_ leaves out; checkCaptureState()
    // and screenParametersChanged() compare against them.
    lastSeenDisplayIDs_.clear();
    lastSeenBounds_.clear();
    {
        // A lock of its own, held for one assignment, lets mainDisplayWithoutWaiting() answer
        // while a rebuild is still asking the server.
        std::lock_guard lock(lastMainLock_);
        lastMain_ = displays.isEmpty() ? QRect() : displays.first().bounds;
    }
    if (displays.isEmpty()) {
        VMR_LOG_WARN(Shared, "Cannot get number of active displays - assuming zero");
        return;
    }
    // The first active display is taken as the main one, here and in mainDisplay(); its height is
    // the base for flipping frames to y-up.
    const int mainHeight = displays.first().bounds.height();
    const bool isCaptured = captured();
    const uint32_t watched = displayIDToBeMonitored_.load();
    int position = 0;
    for (const DisplayDescription& d : displays) {
        lastSeenDisplayIDs_.append(d.displayID);
        lastSeenBounds_.append(d.bounds);
        VMR_LOG_VERBOSE(Shared, "Bounds for display %d is %@", position++, NSStringFromCGRect(QRectF(d.bounds)));
        // Three cases: the watched display while captured gives the rectangle, an uncaptured state
        // clears it, and other displays during a capture leave it as it is.
        if (isCaptured && d.displayID == watched)
            lastCapturedRect_ = QRectF(d.bounds);
        else if (!isCaptured)
            lastCapturedRect_ = QRectF();

        QVariantMap m;
        {
            // Uses the overload that takes a description; the one that takes an ID would lock
            // classWideLock() a second time and hang.
            std::lock_guard lock(classWideLock());
            m = detailFor(d, mainHeight);
        }
        try {
            // A card that gives no description raises. The display is kept with a placeholder name
            // and marked as unable to create a context.
            m[kDPCardName] = OpenGLGraphics::cardDescription(d.displayID);
            m[kDPCanCreateContextOnCard] = true;
        } catch (const VMRException&) {
            m[kDPCardName] = localized("Unable to get graphics card name");
            m[kDPCanCreateContextOnCard] = false;
        }
        // A display enters the cache with both a frame and a renderer. One with a frame but no
        // renderer is dropped without a message.
        if (m.value(kDPMatchedToScreen).toBool()) {
            if (m.contains(kDPRenderers))
                cards_.append(m);
        } else {
            VMR_LOG_WARN(Shared, "Error getting information for display %ld, couldn't match it to a known screen device",
                         long(d.displayID));
        }
    }
}

// Rebuilds on demand and returns the list by value, so callers walk their copy after the lock is
// gone, whatever a refresh does meanwhile.
QList<QVariantMap> DisplaysProvider::metadataForAllConnectedDisplays()
{
    std::lock_guard lock(dataCacheLock_);
    if (!cacheValid_)
        rebuildCache();
    return cards_;
}

QVariantMap DisplaysProvider::stateForDisplayWithID(uint32_t displayID)
{
    for (const QVariantMap& m : metadataForAllConnectedDisplays())
        if (displayIDForMetadata(m) == displayID)
            return m;
    return {};
}

QRectF DisplaysProvider::displayRectForDisplayMetadata(const QVariantMap& metadata)
{
    if (metadata.contains(kDPDisplayID) && metadata.contains(kDPFrame))
        return metadata.value(kDPFrame).toRectF();
    return {};
}

uint32_t DisplaysProvider::displayIDForMetadata(const QVariantMap& metadata)
{
    // A map without the key gives 0, which monitorDisplayForCapture() refuses as no display.
    return uint32_t(metadata.value(kDPDisplayID).toLongLong());
}

int DisplaysProvider::displayCount()
{
    // Does not wait or rebuild: 0 can also mean that another thread holds the cache just now.
    std::unique_lock lock(dataCacheLock_, std::try_to_lock);
    if (!lock.owns_lock())
        return 0;
    return int(cards_.size());
}

QList<QVariantMap> DisplaysProvider::displaysByDisplayID()
{
    QList<QVariantMap> out;
    int n = 0;
    for (const QVariantMap& m : metadataForAllConnectedDisplays()) {
        const QRectF frame = displayRectForDisplayMetadata(m);
        // The number is the place in the list, not the display ID: a first display with a 1920 x
        // 1080 frame is named "Display 1, 1920 x 1080".
        out.append(QVariantMap{
            {QStringLiteral("name"), stringWithFormat("Display %d, %ld x %ld", ++n, long(frame.width()), long(frame.height()))},
            {kDPDisplayID, m.value(kDPDisplayID)}});
    }
    return out;
}

// ---------------------------------------------------------------- cards and renderers

uint32_t DisplaysProvider::renderIDForActiveDisplay(const QVariantMap& metadata)
{
    const QVariantList renderers = metadata.value(kDPRenderers).toList();
    // 0 stands for no renderer.
    if (renderers.isEmpty())
        return 0;
    return uint32_t(renderers.first().toMap().value(kDPRendererID).toLongLong());
}

QList<QVariantMap> DisplaysProvider::graphicsCardsByRenderID()
{
    QList<QVariantMap> cards;
    QList<uint32_t> seen;
    for (const QVariantMap& m : metadataForAllConnectedDisplays()) {
        const uint32_t renderer = renderIDForActiveDisplay(m);
        // Two displays driven by one renderer give a single entry, named after the first of them.
        if (seen.contains(renderer))
            continue;
        seen.append(renderer);
        QString name = m.value(kDPCardName).toString();
        // The 14 characters removed are the length of " OpenGL Engine" with its leading space.
        const qsizetype at = name.indexOf(QLatin1String(" OpenGL Engine"));
        if (at >= 0)
            name.remove(at, 14);
        cards.append(QVariantMap{{QStringLiteral("name"), name}, {kDPRendererID, qint64(renderer)}});
    }
    return cards;
}

uint32_t DisplaysProvider::firstGraphicsCardRendererID()
{
    const QList<QVariantMap> cards = graphicsCardsByRenderID();
    return cards.isEmpty() ? 0 : uint32_t(cards.first().value(kDPRendererID).toLongLong());
}

QString DisplaysProvider::cardNameForRendererID(uint32_t rendererID)
{
    for (const QVariantMap& card : graphicsCardsByRenderID())
        if (uint32_t(card.value(kDPRendererID).toLongLong()) == rendererID)
            return card.value(QStringLiteral("name")).toString();
    return localized("Unknown");
}

uint32_t DisplaysProvider::rendererForDisplayID(uint32_t displayID)
{
    const QVariantMap state = stateForDisplayWithID(displayID);
    // Raised instead of answering 0, so an unknown display is not mistaken for one without a
    // renderer.
    if (state.isEmpty())
        throw VMRException(QStringLiteral("NoState"), stringWithFormat("Can't find anything for display ID: %ld", long(displayID)));
    return renderIDForActiveDisplay(state);
}

QList<QVariantMap> DisplaysProvider::activeDisplaysOnRenderer(uint32_t rendererID)
{
    std::unique_lock lock(dataCacheLock_, std::defer_lock);
    // An empty answer can mean no display on this renderer or a lock still busy after about 33 ms.
    // The metadata call below locks the same mutex again.
    if (!lock.try_lock_for(kRendererQueryWait))
        return {};
    QList<QVariantMap> out;
    for (const QVariantMap& m : metadataForAllConnectedDisplays())
        if (renderIDForActiveDisplay(m) == rendererID)
            out.append(m);
    return out;
}

QList<QVariantMap> DisplaysProvider::activeDisplaysOnRenderer(uint32_t rendererID, float waitForSeconds)
{
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<float>(waitForSeconds);
    QList<QVariantMap> answer = activeDisplaysOnRenderer(rendererID);
    // The first try has no delay, then one follows each half second. The limit is checked before
    // sleeping, so it can be overrun: with 1.2 s the tries fall at about 0, 0.5, 1.0 and 1.5 s.
    while (answer.isEmpty() && std::chrono::steady_clock::now() - start < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::unique_lock lock(dataCacheLock_, std::defer_lock);
        if (lock.try_lock_for(kRendererQueryWait)) {
            // Invalidated so that the next line rebuilds from the server instead of giving the
            // same empty answer. The lock is held across both lines; when it cannot be had, the
            // round is skipped.
            cacheValid_ = false;
            answer = activeDisplaysOnRenderer(rendererID);
        }
    }
    return answer;
}

// ---------------------------------------------------------------- rectangles

uint32_t DisplaysProvider::displayIDForNSRect(const QRectF& rect)
{
    const QList<QVariantMap> displays = metadataForAllConnectedDisplays();
    uint32_t best = 0;
    qreal bestArea = 0;
    QRectF bestFrame;
    for (const QVariantMap& m : displays) {
        const QRectF frame = displayRectForDisplayMetadata(m);
        const QRectF part = frame.intersected(rect);
        const qreal area = part.width() * part.height();
        // Strictly greater, so on a tie the earlier display wins. A 100 x 100 rectangle with 70
        // columns on one display and 30 on the next scores 7000 against 3000 and goes to the
        // first.
        if (area > bestArea) {
            bestArea = area;
            best = displayIDForMetadata(m);
            bestFrame = frame;
        }
    }
    if (best) {
        VMR_LOG_AREA_INFO(Shared, kLoggingDebug, "The rect %@ maps to display: %@", NSStringFromCGRect(rect),
                          NSStringFromCGRect(bestFrame));
        return best;
    }
    // Reached when the rectangle touches no cached display: the main one is the fallback.
    std::lock_guard lock(ownLock_);
    return ScreenDisplays::mainDisplayID();
}

QRectF DisplaysProvider::mainDisplay()
{
    // The capture thread asks for every frame (the pointer's place is flipped with the main
    // display's height): the bounds the last refresh saw, which every change of the displays
    // renews, rather than several round trips to the server each time.
    {
        std::unique_lock lock(dataCacheLock_, std::defer_lock);
        if (lock.try_lock_for(kRendererQueryWait)) {
            if (!cacheValid_)
                rebuildCache();
            if (!lastSeenBounds_.isEmpty())
                return QRectF(lastSeenBounds_.first());
        }
    }
    // Reached when the cache stayed busy or the last rebuild saw no display; this does wait for
    // the server.
    std::lock_guard lock(ownLock_);
    return QRectF(ScreenDisplays::mainDisplayBounds());
}

void DisplaysProvider::whenServerAnswers(std::function<void()> then)
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without the checks' thread or an application there is nobody to hand the wait to: the
    // callback runs at once, on the caller's thread, without waiting for the server.
    if (!thread_ || !app)
        return then();
    // Two hops: the wait blocks the checks' thread, then the callback is queued to the application
    // object's thread. The caller returns straight away.
    QMetaObject::invokeMethod(context_, [app, then = std::move(then)]() mutable {
        ScreenDisplays::waitForServer();
        QMetaObject::invokeMethod(app, std::move(then), Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

QRect DisplaysProvider::mainDisplayWithoutWaiting()
{
    std::lock_guard lock(lastMainLock_);
    return lastMain_;
}

QRectF DisplaysProvider::allScreensFrame()
{
    std::lock_guard lock(dataCacheLock_);
    // The union as of the last refresh; this neither looks at cacheValid_ nor rebuilds.
    return allScreensFrame_;
}

QRectF DisplaysProvider::allScreensFrameForRenderer(uint32_t rendererID)
{
    std::unique_lock lock(dataCacheLock_, std::try_to_lock);
    if (!lock.owns_lock())
        return {};
    // The frames are kept per renderer until refreshCachedDisplays() clears them. Empty answers
    // are not kept, so a renderer without displays is looked up again on the next call.
    const auto it = allScreensFrameCache_.find(rendererID);
    if (it != allScreensFrameCache_.end())
        return it->second;
    const QList<QVariantMap> displays = activeDisplaysOnRenderer(rendererID);
    if (displays.isEmpty()) {
        VMR_LOG_INFO(Shared, "No active displays for renderer: %@", qint64(rendererID));
        return {};
    }
    QRectF frame;
    for (const QVariantMap& m : displays)
        frame = frame.united(displayRectForDisplayMetadata(m));
    allScreensFrameCache_[rendererID] = frame;
    return frame;
}

QRectF DisplaysProvider::allScreensFrameOrCapturedArea()
{
    // Asked for every frame (the capture area is kept on the screens): the walk over every
    // window of the server that captured() makes would hold the capture thread up.
    if (capturedRecently()) {
        monitorForCaptureResChange();
        // The cached frame of the watched display comes first; if the cache does not list that
        // display, the rectangle noted by the last rebuild stands in.
        const QVariantMap state = stateForDisplayWithID(displayBeingMonitored());
        if (!state.isEmpty())
            return state.value(kDPFrame).toRectF();
        std::lock_guard lock(dataCacheLock_);
        return lastCapturedRect_;
    }
    return allScreensFrame();
}

QRectF DisplaysProvider::capturedRect()
{
    // Brings the rectangle up to date first: a changed resolution triggers a refresh, and an ended
    // capture clears it to an empty rectangle.
    monitorForCaptureResChange();
    std::lock_guard lock(dataCacheLock_);
    return lastCapturedRect_;
}

// ---------------------------------------------------------------- capture watch

bool DisplaysProvider::monitorDisplayIDForCapture(uint32_t displayID)
{
    uint32_t expected = 0;
    // One display can be watched at a time, 0 meaning none. The exchange succeeds only from 0, so
    // even asking again for the same display fails until stopMonitoringForCapturedDisplay(). On
    // failure `expected` receives the current ID for the message.
    if (!displayIDToBeMonitored_.compare_exchange_strong(expected, displayID)) {
        VMR_LOG_WARN(Shared, "Cannot monitor display %ld for capture since one (ID: %ld) is already being captured",
                     long(displayID), long(expected));
        return false;
    }
    return true;
}

bool DisplaysProvider::monitorMainDisplayForCapture()
{
    uint32_t main = 0;
    {
        std::lock_guard lock(ownLock_);
        main = ScreenDisplays::mainDisplayID();
    }
    return monitorDisplayIDForCapture(main);
}

bool DisplaysProvider::monitorDisplayForCapture(const QVariantMap* metadata)
{
    if (!metadata) {
        VMR_LOG_WARN(Shared, "You must specify a display to be monitored - you passed in nil");
        return false;
    }
    const uint32_t id = displayIDForMetadata(*metadata);
    if (!id) {
        VMR_LOG_WARN(Shared, "Could not get a displayID from the given metadata (%@). Monitoring failde.", *metadata);
        return false;
    }
    return monitorDisplayIDForCapture(id);
}

void DisplaysProvider::stopMonitoringForCapturedDisplay()
{
    // The noted answer stays behind, but readers first check that it belongs to the display now
    // watched.
    displayIDToBeMonitored_ = 0;
}

// Asks the server on each call while a display is watched, waiting for ownLock_ if need be, and
// notes the result for the cheaper variants below.
bool DisplaysProvider::captured()
{
    const uint32_t watched = displayIDToBeMonitored_.load();
    if (!watched)
        return false;
    bool answer = false;
    {
        std::lock_guard lock(ownLock_);
        answer = ScreenDisplays::isDisplayCaptured(watched);
    }
    noteCapturedAnswer(watched, answer, vmr_useconds());
    if (answer)
        VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Display ID %ld now captured", long(watched));
    return answer;
}

void DisplaysProvider::noteCapturedAnswer(uint32_t display, bool answer, uint64_t at)
{
    // The display ID is stored last and read first: a reader that sees a newly watched display's
    // ID also finds an answer and time stored for it.
    capturedAnswer_.store(answer);
    capturedAnsweredAt_.store(at);
    capturedAnswerFor_.store(display);
}

bool DisplaysProvider::capturedRecently()
{
    const uint32_t watched = displayIDToBeMonitored_.load();
    if (!watched)
        return false;
    // A display is taken over by a full-screen window seldom, and a few tenths of a second late
    // is soon enough; the walk over every window of the server is not done for each frame.
    const uint64_t now = vmr_useconds();
    const bool known = capturedAnswerFor_.load() == watched;
    // An answer 0.3 s old is returned as it is; one of 0.6 s is asked for anew.
    if (known && double(now - capturedAnsweredAt_.load()) < kCapturedStateMaxAge * VMR_USECONDS_TIMESCALE)
        return capturedAnswer_.load();
    bool answer = false;
    {
        // If another thread is busy with the server, the old answer is better than waiting. Only a
        // display with no answer yet waits for the lock.
        std::unique_lock lock(ownLock_, std::try_to_lock);
        if (!lock.owns_lock() && known)
            return capturedAnswer_.load();
        if (!lock.owns_lock())
            lock.lock();
        answer = ScreenDisplays::isDisplayCaptured(watched);
    }
    noteCapturedAnswer(watched, answer, now);
    return answer;
}

bool DisplaysProvider::capturedWithoutWaiting()
{
    const uint32_t watched = displayIDToBeMonitored_.load();
    if (!watched)
        return false;
    // With no checks' thread to ask in the background, the caller asks itself and may wait after
    // all.
    if (!thread_)
        return capturedRecently();
    const bool known = capturedAnswerFor_.load() == watched;
    if (known && double(vmr_useconds() - capturedAnsweredAt_.load()) < kCapturedStateMaxAge * VMR_USECONDS_TIMESCALE)
        return capturedAnswer_.load();
    // Asked anew on the checks' thread and its connection, once however often the caller asks.
    if (!capturedAskQueued_.exchange(true))
        QMetaObject::invokeMethod(context_, [this] {
            // Cleared before the query, so a request that comes in while it runs queues another
            // one instead of being lost.
            capturedAskQueued_ = false;
            captured();
        }, Qt::QueuedConnection);
    // Returns the outdated answer while the new one is on its way, and false for a display not
    // asked about before.
    return known && capturedAnswer_.load();
}

bool DisplaysProvider::capturedAsLastSeen()
{
    const uint32_t watched = displayIDToBeMonitored_.load();
    if (!watched)
        return false;
    // Takes a noted answer of whatever age; the server is asked just for a display that has none
    // yet.
    if (capturedAnswerFor_.load() == watched)
        return capturedAnswer_.load();
    return capturedRecently();
}

void DisplaysProvider::monitorForCaptureResChange()
{
    const uint32_t watched = displayIDToBeMonitored_.load();
    if (!watched)
        return;
    const bool isCaptured = captured();
    std::optional<DisplayDescription> d;
    // The description is needed only during a capture; otherwise followCapturedResolution() just
    // clears the rectangle.
    if (isCaptured) {
        std::lock_guard lock(ownLock_);
        d = ScreenDisplays::displayWithID(watched);
    }
    followCapturedResolution(isCaptured, d);
}

void DisplaysProvider::followCapturedResolution(bool isCaptured, const std::optional<DisplayDescription>& watchedDisplay)
{
    if (!isCaptured) {
        std::lock_guard lock(dataCacheLock_);
        lastCapturedRect_ = QRectF();
        return;
    }
    QSizeF last;
    {
        std::lock_guard lock(dataCacheLock_);
        last = lastCapturedRect_.size();
    }
    // A switch from 1920 x 1080 to 1280 x 720 differs from the noted size and refreshes. So does a
    // capture that has just begun, because the noted size is still empty. The refresh comes back
    // here through monitorForCaptureResChange(), and refreshInProgress_ stops it from going round
    // again.
    if (watchedDisplay && QSizeF(watchedDisplay->pixelSize) != last) {
        VMR_LOG_VERBOSE(Shared, "Resolution change - refreshing displays");
        refreshCachedDisplays();
    }
}

// Runs on the context's thread at each timer tick, comparing the server's state with what the last
// rebuild and the last check saw.
void DisplaysProvider::checkCaptureState()
{
    QList<DisplayDescription> online;
    {
        std::lock_guard lock(ownLock_);
        online = ScreenDisplays::activeDisplays();
    }
    // One read of the displays and one of the windows serve the whole check: it runs every
    // second for as long as a display is watched.
    const uint32_t watched = displayIDToBeMonitored_.load();
    std::optional<DisplayDescription> watchedDisplay;
    for (const DisplayDescription& d : online)
        if (d.displayID == watched)
            watchedDisplay = d;
    bool nowCaptured = false;
    // A watched display that is no longer among the active ones counts as not captured, which also
    // clears the captured rectangle.
    if (watched) {
        if (watchedDisplay) {
            std::lock_guard lock(ownLock_);
            nowCaptured = ScreenDisplays::isDisplayCaptured(*watchedDisplay);
        }
        noteCapturedAnswer(watched, nowCaptured, vmr_useconds());
        if (nowCaptured)
            VMR_LOG_AREA_VERBOSE(Shared, kLoggingDebug, "Display ID %ld now captured", long(watched));
        followCapturedResolution(nowCaptured, watchedDisplay);
    }
    const int count = displayCount();
    const bool changed = nowCaptured != previousCaptureState_.load();
    VMR_LOG_AREA_INFO(Shared, kLoggingDebug, "Have %d current displays. Change in capture state this time : %@",
                      count, QString::fromLatin1(changed ? "Yes" : "No"));

    // Compared with the displays the last rebuild saw, not with the cache: mirrored outputs and
    // displays left out of the cache would otherwise refresh on every check.
    bool differs = false;
    {
        // If the cache is busy the comparison is skipped and left to a later check. An empty list
        // does not count as a change either, so the cached displays stay.
        std::unique_lock lock(dataCacheLock_, std::try_to_lock);
        differs = lock.owns_lock() && !online.isEmpty() && !sameDisplays(online, lastSeenDisplayIDs_, lastSeenBounds_);
    }
    if (differs) {
        VMR_LOG_AREA_INFO(Shared, kLoggingDebug, "Screen count changed from %ld to %d, refreshing displays",
                          long(online.size()), count);
        refreshCachedDisplays();
    }
    if (changed) {
        VMR_LOG_AREA_INFO(Shared, kLoggingDebug, "Capture state changed (was %d, now %d), refreshing displays",
                          int(previousCaptureState_.load()), int(nowCaptured));
        // The refresh follows 200 ms later on this same thread, while the new state is recorded at
        // once so that the next check does not report it again.
        QTimer::singleShot(200, context_, [this] { refreshCachedDisplays(); });
        previousCaptureState_ = nowCaptured;
    }
}

void DisplaysProvider::refreshCachedDisplays()
{
    // A request during a refresh is dropped, not queued. The flag stays set through the
    // notification, so a refresh asked for while it is being posted is dropped as well.
    if (refreshInProgress_.load()) {
        VMR_LOG_VERBOSE(Shared, "Refresh already in progress, ignoring...");
        return;
    }
    {
        std::lock_guard lock(dataCacheLock_);
        refreshInProgress_ = true;
        VMR_LOG_VERBOSE(Shared, "Refreshing cached display information ...");
        cacheValid_ = false;
        rebuildCache();
        // Must come after the flag is set and the cache rebuilt: it may ask for a refresh itself,
        // which the flag then turns away.
        monitorForCaptureResChange();
        QRectF all;
        for (const QVariantMap& m : cards_)
            all = all.united(displayRectForDisplayMetadata(m));
        allScreensFrame_ = all;
        // The per-renderer unions were made from the old frames and are worked out again when next
        // asked for.
        allScreensFrameCache_.clear();
    }
    ++refreshCount_;
    // Posted after the lock taken above is released, so that observers on other threads can read
    // the cache.
    NotificationCenter::defaultCenter().postNotification(kDPNDisplayListChanged, this);
    refreshInProgress_ = false;
}

void DisplaysProvider::resetDisplays()
{
    VMR_LOG_VERBOSE(Shared, "Received notification to refresh - refreshing cached displays");
    // Read before the refresh, so that observers of the key receive the old list along with the
    // new one.
    const QVariant before = valueForKey(QStringLiteral("monitoredDisplays"));
    refreshCachedDisplays();
    didChangeValueForKey(QStringLiteral("monitoredDisplays"), before, valueForKey(QStringLiteral("monitoredDisplays")));
}

void DisplaysProvider::screenParametersChanged(const QList<DisplayDescription>& displays)
{
    // The check timer may have seen this change first; one change gives one refresh.
    {
        std::lock_guard lock(dataCacheLock_);
        // An invalid cache does not count as up to date, so the notice goes through even when the
        // displays look the same.
        if (cacheValid_ && sameDisplays(displays, lastSeenDisplayIDs_, lastSeenBounds_))
            return;
    }
    resetDisplays();
}

// ---------------------------------------------------------------- check timer

void DisplaysProvider::startCheckTimer()
{
    std::lock_guard lock(ownLock_);
    if (!timer_)
        return; // no application object, no event loop to run it
    // The timer belongs to the provider's thread; other threads ask that thread.
    if (QThread::currentThread() == context_->thread())
        timer_->start();
    else
        QMetaObject::invokeMethod(timer_, qOverload<>(&QTimer::start), Qt::QueuedConnection);
    // Set at once, though the start itself may still be queued to the timer's thread.
    checking_ = true;
    VMR_LOG_VERBOSE(Shared, "Display provider checking turned on");
}

void DisplaysProvider::stopCheckTimer()
{
    std::lock_guard lock(ownLock_);
    // Calling this without a timer, or when the checks are already off, does nothing.
    if (!timer_ || !checking_)
        return;
    // A QTimer can be stopped only from its own thread, hence the queued call from others; one
    // check may still run before that arrives.
    if (QThread::currentThread() == context_->thread())
        timer_->stop();
    else
        QMetaObject::invokeMethod(timer_, &QTimer::stop, Qt::QueuedConnection);
    checking_ = false;
    VMR_LOG_VERBOSE(Shared, "Display provider checking turned off");
}

// Tells whether the checks are off, for whatever reason stopCheckTimer() was called.
bool DisplaysProvider::asleep() const { return !checking_.load(); }
