/*
 * Keeps compositors by name, each with at most one image, and decides per frame which images must
 * be drawn again. performCompositing brings the images in line with the compositors' sizes,
 * prepares them, collects those that changed or are touched by a change, and appends them in z
 * order for renderCompositors. monitor_ guards the entries and is locked again while held, so it
 * must be recursive; pileLock_ guards the two planes and areasLock_ the areas to grab again. Both
 * may be taken under monitor_, not the other way round.
 */
#include "CompositorRegistry.h"

#include "CompositedImage.h"
#include "Compositor.h"
#include "Format.h"
#include "Log.h"
#include "RawFrame.h"
#include "VMRException.h"

#include <algorithm>

namespace {
VMRException compositingError(const QString& reason) { return VMRException(QStringLiteral("Compositing"), reason); }

// Several passes offer the same image; refusing duplicates keeps it from being drawn twice and
// lets the loop over the growing result_ in performCompositing end.
template <typename List, typename T> void addOnce(List& list, const T& item)
{
    if (!list.contains(item))
        list.append(item);
}

bool intersects(const QRectF& a, const QRectF& b) { return a.intersects(b); }
} // namespace

CompositorRegistry::CompositorRegistry(CompositorRegistryHost& host) : host_(host)
{
    snapshot_.reserve(16);
    drawn_.reserve(16);
    result_.reserve(16);
}

CompositorRegistry::~CompositorRegistry() = default;

// --- registering ---

void CompositorRegistry::addCompositor(const std::shared_ptr<Compositor>& compositor)
{
    if (!compositor || host_.stopCalled())
        return;
    const QString name = compositor->name();
    if (name.isEmpty())
        throw compositingError(QStringLiteral("Cannot add a compositor that does not have a name"));
    std::lock_guard guard(monitor_);
    auto it = entries_.find(name);
    if (it != entries_.end()) {
        if (it->second.compositor == compositor)
            return;
        throw compositingError(stringWithFormat("A compositor with the name %@ already exists", name));
    }
    // The entry starts without an image; the next associateCompositedImages() makes one if the
    // compositor is enabled and has a size.
    entries_[name].compositor = compositor;
    compositor->managedByController(host_.compositionManagement());
    VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Added compositor with name: %@", name);
}

void CompositorRegistry::removeCompositor(const std::shared_ptr<Compositor>& compositor)
{
    if (!compositor)
        return;
    if (compositor->name().isEmpty())
        throw compositingError(QStringLiteral("Cannot remove a compositor that does not have a name"));
    std::lock_guard guard(monitor_);
    removeLocked(compositor);
}

// Needs monitor_ held. The caller must pass a pointer it owns rather than a reference into
// entries_, because the entry is erased before the compositor is told.
void CompositorRegistry::removeLocked(const std::shared_ptr<Compositor>& compositor)
{
    const QString name = compositor->name();
    auto it = entries_.find(name);
    // Another compositor registered under the same name stays.
    if (it == entries_.end() || it->second.compositor != compositor)
        return;
    if (it->second.associate)
        removeCompositedImageFromPipeline(it->second.associate);
    entries_.erase(it);
    compositor->noLongerManagedBy(host_.compositionManagement());
    VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Removed compositor with name: %@", name);
}

// --- queries ---

std::shared_ptr<CompositedImage> CompositorRegistry::findCompositedImageFor(const std::shared_ptr<Compositor>& compositor)
{
    if (!compositor)
        return nullptr;
    std::lock_guard guard(monitor_);
    auto it = entries_.find(compositor->name());
    return it == entries_.end() ? nullptr : it->second.associate;
}

// Needs monitor_ held, and the result is good only while the entry stays registered. A null image
// would match an entry that has no image yet, so callers must rule it out first.
CompositorRegistry::Entry* CompositorRegistry::findEntryFor(const CompositedImage* image)
{
    for (auto& [name, entry] : entries_)
        if (entry.associate.get() == image)
            return &entry;
    return nullptr;
}

std::shared_ptr<Compositor> CompositorRegistry::findCompositorForCompositedImage(const CompositedImage* image)
{
    if (!image)
        return nullptr;
    std::lock_guard guard(monitor_);
    Entry* e = findEntryFor(image);
    return e ? e->compositor : nullptr;
}

void CompositorRegistry::associateCompositedImageWithCompositor(const std::shared_ptr<Compositor>& compositor,
                                                                const std::shared_ptr<CompositedImage>& image)
{
    std::lock_guard guard(monitor_);
    const QString name = compositor ? compositor->name() : QString();
    auto it = entries_.find(name);
    if (it == entries_.end())
        throw compositingError(stringWithFormat("Cannot associate %@ to %@, there is no compositor with this name",
                                                image ? image->name() : QString(), name));
    it->second.associate = image;
}

QList<std::shared_ptr<CompositedImage>> CompositorRegistry::capturePlane()
{
    std::lock_guard guard(pileLock_);
    return capturePile_;
}

QList<std::shared_ptr<CompositedImage>> CompositorRegistry::outputPlane()
{
    std::lock_guard guard(pileLock_);
    return outputPile_;
}

bool CompositorRegistry::hasCompositingJobs()
{
    std::lock_guard guard(pileLock_);
    return !capturePile_.isEmpty() || !outputPile_.isEmpty();
}

int CompositorRegistry::numberOfCompositors()
{
    std::lock_guard guard(pileLock_);
    // Counts images in the planes, not registrations: a disabled compositor that never got an
    // image is not included.
    return int(capturePile_.size() + outputPile_.size());
}

QStringList CompositorRegistry::registeredNames()
{
    std::lock_guard guard(monitor_);
    QStringList names;
    for (const auto& [name, entry] : entries_)
        names.append(name);
    return names;
}

// --- images ---

bool CompositorRegistry::createCIAndAssociate(const std::shared_ptr<Compositor>& compositor)
{
    const QSizeF size = compositor->size();
    const int w = int(size.width()), h = int(size.height());
    const QString name = compositor->name();
    // A disabled compositor falls through to true at the end, since having nothing to create is no
    // failure. False means enabled, but without a name or a size of at least one whole pixel each
    // way.
    if (compositor->enabled() && w > 0 && h > 0 && !name.isEmpty()) {
        auto image = std::make_shared<CompositedImage>(w, h, compositor->order(), compositor->onOutput(),
                                                       &host_.compositionManagement());
        image->setName(name);
        // The entry must know the image before the image enters a plane, since performCompositing
        // skips images for which it finds no entry.
        associateCompositedImageWithCompositor(compositor, image);
        addCompositedImageToPipeline(image);
        VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Compositor %@ associated with OpenGL resource", name);
        compositor->resourcesAreAllocatedToYou(host_.compositionManagement());
        return true;
    }
    if (compositor->enabled()) {
        VMR_LOG_AREA_ERROR(Application, kLoggingCompositing, "Compositor %@ not created. It has zero size or no name!", name);
        return false;
    }
    return true;
}

void CompositorRegistry::sortPileInZOrder(QList<std::shared_ptr<CompositedImage>>& pile)
{
    // A single pass that relies on the pile being in order apart from a new image at the front,
    // which it carries to its place: 3 put before 1, 2, 5 gives 1, 3, 2, 5 and then 1, 2, 3, 5.
    // Among equal z the newcomer stays in front.
    for (qsizetype i = 0; i + 1 < pile.size(); ++i)
        if (pile[i + 1]->z() < pile[i]->z())
            pile.swapItemsAt(i, i + 1);
}

void CompositorRegistry::addCompositedImageToPipeline(const std::shared_ptr<CompositedImage>& image)
{
    if (!host_.hasGrabber() || host_.stopCalled())
        return;
    std::lock_guard guard(pileLock_);
    if (planesReleased_)
        return;
    auto& pile = image->output() ? outputPile_ : capturePile_;
    pile.prepend(image);
    sortPileInZOrder(pile);
}

void CompositorRegistry::removeCompositedImageFromPipeline(const std::shared_ptr<CompositedImage>& image)
{
    {
        std::lock_guard guard(pileLock_);
        auto& pile = image->output() ? outputPile_ : capturePile_;
        pile.removeAll(image);
        sortPileInZOrder(pile);
    }
    // Queued once: the image forgets the name at once, so that a later clean-up of the same
    // image cannot queue a name that may by then belong to another texture.
    host_.queueTextureForDeletion(image->textureName());
    image->throwAwayTexture();
    std::lock_guard guard(areasLock_);
    // The overlay's last picture remains in the output until the screen under it is grabbed again.
    areasRequiringCapture_.append(image->previousPaintedAreaOnOutput());
}

void CompositorRegistry::associateCompositedImages()
{
    std::lock_guard guard(monitor_);
    // The loop walks a copy of the names because removeLocked() erases entries on the way; each
    // name is looked up again for the same reason.
    names_.clear();
    for (const auto& [name, entry] : entries_)
        names_.append(name);
    for (const QString& name : names_) {
        auto it = entries_.find(name);
        if (it == entries_.end() || !it->second.compositor)
            continue;
        const std::shared_ptr<Compositor> c = it->second.compositor;
        if (const std::shared_ptr<CompositedImage> image = it->second.associate) {
            const QSizeF size = c->size();
            if (image->width() == int(size.width()) && image->height() == int(size.height()))
                continue;
            removeCompositedImageFromPipeline(image);
            // The old image is gone from the planes: it is not found (nor cleaned up) again.
            it->second.associate = nullptr;
            // A resized compositor that is enabled but has no usable size is unregistered; a
            // disabled one stays, without an image, until it is enabled again.
            if (!createCIAndAssociate(c))
                removeLocked(c);
        } else if (!createCIAndAssociate(c) && !c->enabled()) {
            // An enabled compositor without a size is kept and tried again at the next call; this
            // line is reached only if it was switched off just after creation failed.
            removeLocked(c);
        }
    }
}

// --- per frame ---

bool CompositorRegistry::imageWithinRectButNotIn(const CompositedImage& image, const IntRect& r,
                                                 const std::vector<PaintedRect>& paintedRects)
{
    const QRectF A = image.thisPaintedAreaOnOutput().translated(-r.origin.x, -r.origin.y);
    if (!A.intersects(QRectF(QPointF(0, 0), image.movieOutputSize())))
        return false;
    // An image of 100 by 50 with 60 of its columns under painted rectangles has 3000 of 5000
    // covered, so the answer is true. The rectangles are taken not to overlap each other. The sum
    // is cut to whole pixels, so an image area such as 31.5 always counts as uncovered.
    int64_t covered = 0;
    for (const PaintedRect& pr : paintedRects) {
        const QRectF i = A.intersected(pr.rect());
        covered = int64_t(double(covered) + i.width() * i.height());
    }
    return A.width() * A.height() != double(covered);
}

void CompositorRegistry::performCompositing(const IntRect& captureArea, bool isKeyframe, bool isMovement,
                                            const QList<QRectF>* quartzRects, const OutputToCapture& coeffs,
                                            const std::vector<PaintedRect>& paintedRects, QList<ChangedCompositor>& changed)
{
    if (!host_.hasGrabber())
        return;
    associateCompositedImages();
    snapshot_.clear();
    drawn_.clear();
    result_.clear();
    {
        // The planes are copied and the lock let go before any compositor runs: drawing may add or
        // remove images, and taking monitor_ under pileLock_ would reverse the lock order used
        // elsewhere.
        std::lock_guard guard(pileLock_);
        snapshot_.append(capturePile_);
        snapshot_.append(outputPile_);
    }
    for (const std::shared_ptr<CompositedImage>& i : snapshot_) {
        // Locked for one image at a time, so that other threads can add or remove compositors in
        // between; hence the check for an entry gone since the copy was made.
        std::lock_guard guard(monitor_);
        Entry* e = findEntryFor(i.get());
        if (!e || !e->compositor)
            continue;
        const std::shared_ptr<Compositor> c = e->compositor;
        try {
            const bool lastEnabled = e->enabledLastDraw.value_or(false);
            // Despite its name, didPaintLastTime holds dontPaint() of the last pass. For a new
            // entry the defaults, not enabled and not painting, prevent a final paint.
            const bool lastDontPaint = e->didPaintLastTime.value_or(true);
            const bool enabled = c->enabled();
            const bool disabledNow = !enabled && lastEnabled;
            if (enabled)
                i->prepareRender(captureArea, coeffs, *c);
            // An overlay that has just stopped painting or been disabled must pass once more, so
            // that its old area is reported and its picture can be wiped.
            const bool finalPaint = (i->dontPaint() && !lastDontPaint) || disabledNow;
            if (!i->dontPaint() || isKeyframe || finalPaint) {
                if (finalPaint)
                    VMR_LOG_AREA_INFO(Application, kLoggingCompositing, "Gonna paint %@ one last time", c->name());
                const bool overLetterbox = i->thisPaintedOverLetterbox();
                const bool uncovered = imageWithinRectButNotIn(*i, captureArea, paintedRects);
                addOnce(drawn_, i);
                const bool changedNow = enabled && i->changed();
                bool needsPaint = false;
                if (i->alpha() > 0)
                    needsPaint = changedNow || overLetterbox || isMovement || uncovered;
                // An overlay that just turned transparent is still in the previous frame: it is
                // drawn (as nothing) so that its area is grabbed again.
                else if (changedNow && i->previous() && i->previous()->alpha() > 0)
                    needsPaint = true;
                if (needsPaint || finalPaint || isKeyframe)
                    addOnce(result_, i);
            }
            // The state this decision was made on: the fade thread may switch the overlay off
            // meanwhile, and the final paint must still follow. The entry is looked up again: a
            // compositor may have removed itself while it drew.
            if (Entry* now = findEntryFor(i.get()); now && now->compositor == c) {
                now->enabledLastDraw = enabled;
                now->didPaintLastTime = i->dontPaint();
            }
        } catch (const VMRException& ex) {
            // One failing compositor does not stop the rest. Its stored state is left alone, so
            // the next frame compares against its last successful pass.
            VMR_LOG_AREA_ERROR(Application, kLoggingCompositing, "Compositor %@ failed to draw. %@", c->name(), ex.description());
        }
    }
    if (quartzRects)
        for (const QRectF& r : *quartzRects)
            for (const auto& i : drawn_)
                if (intersects(i->thisPaintedAreaOnOutput(), r))
                    addOnce(result_, i);
    {
        // The areas are read but not cleared: copyAndClearAreasRequiringCapture() must come after
        // this pass, or overlays that overlapped a removed one would not be drawn again.
        std::lock_guard guard(areasLock_);
        for (const QRectF& area : areasRequiringCapture_)
            for (const auto& i : drawn_)
                if (intersects(i->thisPaintedAreaOnOutput(), area))
                    addOnce(result_, i);
    }
    for (const auto& a : drawn_)
        for (const auto& b : drawn_)
            if (a != b && (a->changed() || b->changed()) && intersects(a->thisPaintedAreaOnOutput(), b->thisPaintedAreaOnOutput())) {
                addOnce(result_, a);
                addOnce(result_, b);
            }
    // Neighbours of what is drawn, and theirs in turn: an image drawn again has its area grabbed
    // again (where it is and where it was), which wipes every overlay there, and each of those must
    // then be drawn again too, or the one drawn last covers it out of order.
    for (qsizetype k = 0; k < result_.size(); ++k) {
        // Taken by value, and the loop goes by index, because addOnce() can reallocate result_. If
        // A overlaps B and B overlaps C, A alone brings in B at k = 0 and then C at k = 1.
        const QRectF now = result_[k]->thisPaintedAreaOnOutput(), before = result_[k]->previousPaintedAreaOnOutput();
        for (const auto& b : drawn_)
            if (b != result_[k] && (intersects(b->thisPaintedAreaOnOutput(), now) || intersects(b->thisPaintedAreaOnOutput(), before)))
                addOnce(result_, b);
    }
    std::stable_sort(result_.begin(), result_.end(),
                     [](const auto& a, const auto& b) { return a->compareByZOrder(b.get()) < 0; });
    // Appended to whatever the caller's list already holds. The former area is recorded now, since
    // renderCompositors() overwrites the previous state.
    for (const auto& i : result_)
        changed.append(ChangedCompositor{i->previousPaintedAreaOnOutput(), i->thisPaintedAreaOnOutput(), i});
}

void CompositorRegistry::renderCompositors(const QList<ChangedCompositor>& images)
{
    for (const ChangedCompositor& cc : images) {
        const std::shared_ptr<CompositedImage>& i = cc.image;
        if (!i)
            continue;
        const std::shared_ptr<Compositor> c = findCompositorForCompositedImage(i.get());
        if (c && c->enabled()) {
            try {
                i->renderOutput();
            } catch (const VMRException& e) {
                VMR_LOG_AREA_ERROR(Application, kLoggingCompositing, "Compositor %@ failed to render, %@", c->name(),
                                   e.description());
            }
        }
        // Done even if nothing was rendered, so that a disabled or failed image does not go on
        // being compared with an older frame.
        i->overwritePreviousState();
    }
}

QList<QRectF> CompositorRegistry::copyAndClearAreasRequiringCapture()
{
    std::lock_guard guard(areasLock_);
    return std::exchange(areasRequiringCapture_, {});
}

// --- clean-up ---

void CompositorRegistry::throwAwayAllCompositorResources()
{
    std::lock_guard guard(monitor_);
    // Only the textures go; entries, images and planes stay. Each compositor is told to count as
    // changed because its drawn picture is lost.
    for (auto& [name, entry] : entries_) {
        if (entry.associate) {
            host_.queueTextureForDeletion(entry.associate->textureName());
            entry.associate->throwAwayTexture();
        }
        if (entry.compositor)
            entry.compositor->forceChanged();
    }
}

void CompositorRegistry::releasePlanes()
{
    std::lock_guard guard(pileLock_);
    // Set under the lock that addCompositedImageToPipeline() tests it with, so an image added at
    // the same moment is either cleared here or refused. Nothing sets it back, so the planes stay
    // empty.
    planesReleased_ = true;
    capturePile_.clear();
    outputPile_.clear();
}

void CompositorRegistry::shutdownCompositors()
{
    std::lock_guard guard(monitor_);
    // A copy, because removeLocked() erases entries as it goes; it also keeps each compositor
    // alive until it has been told.
    std::vector<std::shared_ptr<Compositor>> all;
    for (const auto& [name, entry] : entries_)
        all.push_back(entry.compositor);
    for (const auto& c : all)
        removeLocked(c);
    // Drops what removeLocked() did not find, such as a compositor whose name() no longer matches
    // the one it was registered under.
    entries_.clear();
}
