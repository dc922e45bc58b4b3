// The overlays of a session in step with the preset: pointer, keystroke caption, window overlay,
// camera and one overlay per watermark, and the clicks and keys of the shared event tap.
#include "Capture.h"

#include "CaptureHooks.h"

#include "CameraCompositor.h"
#include "CameraSession.h"
#include "ClickAnimations.h"
#include "CapturePipelineController.h"
#include "EventCapture.h"
#include "EventTap.h"
#include "Format.h"
#include "KeyboardCompositor.h"
#include "Log.h"
#include "MouseClickAnimation.h"
#include "MouseCompositor.h"
#include "Preset.h"
#include "SystemSound.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "WIndowOverlayCompositor.h"
#include "Watermark.h"
#include "WatermarkCompositor.h"

namespace {
// Quartz event types as the fan-out numbers them.
constexpr uint32_t kLeftMouseDown = 1;
constexpr uint32_t kRightMouseDown = 3;
constexpr uint32_t kKeyDown = 10;
constexpr uint32_t kKeyUp = 11;
constexpr uint32_t kFlagsChanged = 12;

// The watermark a compositor draws, from its name ("Watermark-<url>"): the entity itself may
// already be gone when the preset no longer holds it.
QString urlOf(const WatermarkCompositor& c)
{
    // The prefix is ten characters long, so "Watermark-abc" gives "abc". A name without the prefix
    // gives a null string instead of a wrong URL.
    static const QString prefix = QStringLiteral("Watermark-");
    const QString name = c.name();
    return name.startsWith(prefix) ? name.mid(prefix.size()) : QString();
}

// The composition file of the click animation a preset names, among the application's resources
// (the mouse pane's list); none for no name or an unknown one.
QString patchFor(const QString& name)
{
    return name.isEmpty() ? QString() : ClickAnimations::patchFor(name);
}
} // namespace

// Makes only what is still missing, so a repeated call keeps the existing compositors and hands
// them to the pipeline again. The keyboard compositor is built with a raw pipeline pointer, which
// is null when there is no pipeline yet.
void Capture::createCaptureCompositors()
{
    std::shared_ptr<CapturePipelineController> pipeline = this->pipeline();
    {
        std::lock_guard guard(fieldsLock_);
        if (!mouse_)
            mouse_ = std::make_shared<MouseCompositor>(this);
        if (!keyboard_)
            keyboard_ = std::make_shared<KeyboardCompositor>(pipeline.get());
        // Made in preview mode only, which is why the pointer is tested again before it goes to
        // the pipeline.
        if (previewMode_ && !windowOverlay_)
            windowOverlay_ = std::make_shared<WIndowOverlayCompositor>(viewDelegate_);
    }
    // Runs before the pipeline check, so the watermark list follows the preset even when there is
    // no pipeline to draw it.
    synchronizeWatermarkCompositorsWithPreset();
    if (!pipeline)
        return;
    pipeline->addCompositor(mouse_);
    pipeline->addCompositor(keyboard_);
    if (windowOverlay_)
        pipeline->addCompositor(windowOverlay_);
    // With a pipeline present the synchronising above has already added these, so addCompositor
    // gets each of them a second time here.
    for (const std::shared_ptr<WatermarkCompositor>& w : watermarks())
        pipeline->addCompositor(w);
}

std::shared_ptr<WatermarkCompositor> Capture::watermarkCompositorFor(const QString& url) const
{
    // The returned reference keeps the compositor alive after the lock is released, even if
    // another call drops it from the list meanwhile.
    std::lock_guard guard(fieldsLock_);
    for (const std::shared_ptr<WatermarkCompositor>& w : watermarks_)
        if (urlOf(*w) == url)
            return w;
    return nullptr;
}

// Returns a copy of the list, so callers can walk it without holding the lock and can remove
// entries from watermarks_ as they go.
QList<std::shared_ptr<WatermarkCompositor>> Capture::watermarks() const
{
    std::lock_guard guard(fieldsLock_);
    return watermarks_;
}

// Brings the list in line with the preset in two passes, matching by URL: first add what is
// missing, then drop what the preset no longer has. With A and B in the preset and B and C in the
// list, A is appended, B keeps its compositor and C is disabled and removed, leaving B, A.
void Capture::synchronizeWatermarkCompositorsWithPreset()
{
    Preset* p = preset();
    if (!p)
        return;
    for (Watermark* w : p->watermarks()) {
        if (watermarkCompositorFor(w->url()))
            continue;
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Adding watermark %@", w->url());
        auto c = std::make_shared<WatermarkCompositor>(w);
        std::lock_guard guard(fieldsLock_);
        watermarks_.append(c);
    }
    std::shared_ptr<CapturePipelineController> pipeline = this->pipeline();
    // Walks a snapshot: the removeAll below changes the member list, not the one being iterated.
    for (const std::shared_ptr<WatermarkCompositor>& c : watermarks()) {
        if (p->watermarkWithURL(urlOf(*c)))
            continue;
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Deleting watermark: %@", urlOf(*c));
        c->setEnabled(false);
        if (pipeline)
            pipeline->removeCompositor(c);
        std::lock_guard guard(fieldsLock_);
        watermarks_.removeAll(c);
    }
    if (pipeline)
        for (const std::shared_ptr<WatermarkCompositor>& c : watermarks())
            pipeline->addCompositor(c);
    // Switches on the kept compositors as well as the new ones, so an earlier
    // setAllWatermarksEnabled(false) does not outlast a synchronisation.
    setAllWatermarksEnabled(true);
}

void Capture::setAllWatermarksEnabled(bool enabled)
{
    for (const std::shared_ptr<WatermarkCompositor>& c : watermarks())
        c->setEnabled(enabled);
}

// Drops one compositor at once, without waiting for the next synchronisation. The entity must
// still be alive here, because its URL is the key for the search.
void Capture::watermarkBeingDeleted(Watermark* watermark)
{
    if (!watermark)
        return;
    std::shared_ptr<WatermarkCompositor> c = watermarkCompositorFor(watermark->url());
    if (!c)
        return;
    c->setEnabled(false);
    if (std::shared_ptr<CapturePipelineController> pipeline = this->pipeline())
        pipeline->removeCompositor(c);
    std::lock_guard guard(fieldsLock_);
    watermarks_.removeAll(c);
}

// Brings the camera compositor in line with the preset: discards one bound to another session,
// makes one if needed, then switches it on or fades it out. Without a pipeline or preset nothing
// changes.
void Capture::setupCamera()
{
    std::shared_ptr<CapturePipelineController> pipeline = this->pipeline();
    Preset* p = preset();
    if (!pipeline || !p)
        return;
    std::shared_ptr<CameraCompositor> camera = this->camera();
    const bool want = p->captureCameraEnabled();
    if (!camera && !want)
        return;
    // A compositor stays tied to the session it was made with, so when the preset's session
    // differs it is replaced, not reused.
    const bool sessionChanged = camera && camera->session() != p->existingSession();
    if (sessionChanged) {
        pipeline->removeCompositor(camera);
        camera->stop();
        camera.reset();
        VMR_LOG_INFO(Application, "Destroying existing camera compositor");
    }
    // Also reached just after the reset above. If the camera is not wanted but a session exists,
    // the new compositor starts enabled and the comparison of want and on below then fades it out.
    if (!camera) {
        if (CameraSession* session = want ? p->session() : p->existingSession()) {
            std::unique_ptr<CameraCompositor> made = CameraCompositor::create(session, this);
            if (made) {
                camera = std::move(made);
                camera->setEnabled(true);
                camera->setAlpha(1.0f);
                VMR_LOG_INFO(Application, "Creating a new camera compositor");
            }
        }
    }
    {
        // Stored even when null, so that camera() stops handing out a compositor discarded above.
        std::lock_guard guard(fieldsLock_);
        camera_ = camera;
    }
    if (!camera)
        return;
    const bool on = camera->enabled();
    const QString device = p->value(QStringLiteral("cameraDeviceID")).toString();
    VMR_LOG_INFO(Application, "Camera Capture Enabled: %d, Camera Enabled: %d, Camera ID: %@", int(want), int(on), device);
    // With no device chosen the compositor leaves the pipeline but stays in camera_, so a later
    // call can add it again.
    if (device.isEmpty()) {
        pipeline->removeCompositor(camera);
        return;
    }
    if (want != on) {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Camera currently enabled: %ld, New mode: %ld", long(on), long(want));
        // Set before either branch, so a fade-out starts from full opacity.
        camera->setAlpha(1.0f);
        if (want) {
            camera->setEnabled(true);
            // Called for its effect alone; the result is not used.
            p->session();
        } else {
            camera->setEnabledWithFade(false);
        }
    }
    // Also done for a camera that was just told to fade out, so it is still in the pipeline during
    // the fade.
    pipeline->addCompositor(camera);
    camera->resetRateLimiting();
}

QRectF Capture::relativeCameraPosition()
{
    Preset* p = preset();
    return p ? p->cameraPosition() : QRectF();
}

void Capture::animationCreated(const std::shared_ptr<MouseClickAnimation>& animation)
{
    if (std::shared_ptr<CapturePipelineController> pipeline = this->pipeline())
        pipeline->addCompositor(animation);
}

void Capture::animationFinished(const std::shared_ptr<MouseClickAnimation>& animation)
{
    // Called from the animation's own frame: the registry must not lose it inside that call.
    performOnMainThread(
        [w = std::weak_ptr<Hooks>(hooks_), animation] {
            // The queued call owns the animation, which therefore lives until it has been removed,
            // but holds the session only weakly: if that has gone, nothing happens. The pipeline
            // is looked up when the call runs, not when it is queued.
            if (auto h = w.lock())
                if (Capture* c = h->owner())
                    if (std::shared_ptr<CapturePipelineController> pipeline = c->pipeline())
                        pipeline->removeCompositor(animation);
        },
        false);
}

bool Capture::describeClicksInKeyboardOverlay()
{
    return UserDefaults::standard().boolForKey(QStringLiteral("describeClicksInKeyboardOverlay"));
}

bool Capture::shouldIgnoreEvent(const TapEvent* event)
{
    return viewDelegate_ ? viewDelegate_->shouldIgnoreEvent(event) : false;
}

// Only observes: the event is returned unchanged in every case. Clicks are not checked against
// shouldIgnoreEvent; key presses are.
const TapEvent* Capture::eventTapController(SimpleEventTap*, const TapEvent* event, uint32_t eventType)
{
    std::shared_ptr<KeyboardCompositor> keyboard = this->keyboard();
    switch (eventType) {
    case kLeftMouseDown:
        clickHandling(event, true);
        break;
    case kRightMouseDown:
        clickHandling(event, false);
        break;
    case kKeyDown:
        if (event) {
            // Once a press is ignored the flag stays set, so its repeats are ignored too without
            // asking the view again, until a key-up clears it.
            const bool ignore = ignoreKeyboardEvent_.load() || shouldIgnoreEvent(event);
            ignoreKeyboardEvent_.store(ignore);
            if (!ignore && keyboard)
                keyboard->setKeyString(KeyboardCompositor::keyStringForEvent(*event), event, true);
        }
        break;
    case kKeyUp:
        // The flag is read before it is cleared below. The other order would pass on the release
        // of a key whose press was held back.
        if (event && !ignoreKeyboardEvent_.load() && keyboard)
            keyboard->setKeyString(KeyboardCompositor::keyStringForEvent(*event), event, false);
        ignoreKeyboardEvent_.store(false);
        break;
    case kFlagsChanged:
        // Modifier changes reach the caption whatever the ignore flag says.
        if (keyboard)
            keyboard->setCurrentModifiers(event);
        break;
    default:
        break;
    }
    return event;
}

void Capture::clickHandling(const TapEvent* event, bool left)
{
    Preset* p = preset();
    if (!p)
        return;
    if (p->boolFor(QStringLiteral("makeSoundOnMouseClick")))
        SystemSound::play(QStringLiteral("Pop"));
    if (describeClicksInKeyboardOverlay())
        if (std::shared_ptr<KeyboardCompositor> keyboard = this->keyboard())
            keyboard->mouseClicked(event);
    if (std::shared_ptr<MouseCompositor> mouse = this->mouse()) {
        // Both animations are read from the preset on each click and set before the click is
        // reported, so a changed choice already applies to this click. An empty name gives an
        // empty patch.
        mouse->recordLeftClicksUsingPatch(patchFor(p->value(QStringLiteral("leftClickAnimation")).toString()));
        mouse->recordRightClicksUsingPatch(patchFor(p->value(QStringLiteral("rightClickAnimation")).toString()));
        if (left)
            mouse->leftMouseClicked();
        else
            mouse->rightMouseClicked();
    }
}

// Registers the hooks object, not the session: an event that arrives after the session has gone
// finds no owner and is passed through unchanged.
void Capture::addPresetObservers() { EventCapture::defaultEventCapture().addObserver(hooks_); }

void Capture::removePresetObservers() { EventCapture::defaultEventCapture().removeObserver(hooks_.get()); }

std::shared_ptr<MouseCompositor> Capture::mouse() const
{
    std::lock_guard guard(fieldsLock_);
    return mouse_;
}

std::shared_ptr<KeyboardCompositor> Capture::keyboard() const
{
    std::lock_guard guard(fieldsLock_);
    return keyboard_;
}

// Null until setupCamera has made a compositor. Callers should keep the returned reference while
// they use it, since setupCamera can replace the member.
std::shared_ptr<CameraCompositor> Capture::camera() const
{
    std::lock_guard guard(fieldsLock_);
    return camera_;
}

std::shared_ptr<WIndowOverlayCompositor> Capture::windowOverlay() const
{
    std::lock_guard guard(fieldsLock_);
    return windowOverlay_;
}
