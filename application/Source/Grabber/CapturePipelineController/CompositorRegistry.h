#pragma once
// The capture pipeline's overlays: the registered compositors by name, the composited image of
// each, the two planes of images in z-order (capture plane, output plane), the per-frame
// decision which images are drawn into a frame, and the areas that must be grabbed again
// because an overlay moved off them or went away.
//
// Threads: the session registers and removes compositors on its thread; the capture thread
// runs the compositing pass, the rendering, the areas list and the OpenGL clean-up. Lock order:
// the registry monitor, then the plane lock or the areas lock (never both at once).

#include "CompositionManagement.h"
#include "IntegerRectangles.h"
#include "ScreenGrabberController.h"
#include "ScreenGrabberTypes.h"

#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CompositedImage;
class Compositor;
class PaintedRect;

// What the registry needs of the pipeline it serves.
class CompositorRegistryHost {
public:
    virtual ~CompositorRegistryHost() = default;
    virtual bool hasGrabber() = 0;
    // On the grabber's OpenGL context; the name with all bits set is ignored.
    virtual void queueTextureForDeletion(uint32_t name) = 0;
    virtual bool stopCalled() const = 0;
    // The registry as the compositors see it (the pipeline).
    virtual CompositionManagement& compositionManagement() = 0;
};

class CompositorRegistry {
public:
    explicit CompositorRegistry(CompositorRegistryHost& host);
    ~CompositorRegistry();

    // Raise "Compositing" for a compositor without a name or a name taken by another one.
    // Adding is ignored for none and after stop.
    void addCompositor(const std::shared_ptr<Compositor>& compositor);
    void removeCompositor(const std::shared_ptr<Compositor>& compositor);

    // --- per frame, capture thread ---
    bool hasCompositingJobs();
    int numberOfCompositors();
    // The names of the registered overlays, sorted (whether or not they have drawn yet).
    QStringList registeredNames();
    // Appends to `changed` the images to render in this frame, by z-order (nothing without a
    // grabber).
    void performCompositing(const IntRect& captureArea, bool isKeyframe, bool isMovement,
                            const QList<QRectF>* quartzRectsInOutputCoords, const OutputToCapture& coeffs,
                            const std::vector<PaintedRect>& paintedRects, QList<ChangedCompositor>& changed);
    void renderCompositors(const QList<ChangedCompositor>& images);
    // The areas requiring capture; the stored list is emptied.
    QList<QRectF> copyAndClearAreasRequiringCapture();
    // The image does not lie wholly under the painted rectangles (within the rectangle's frame).
    static bool imageWithinRectButNotIn(const CompositedImage& image, const IntRect& rect,
                                        const std::vector<PaintedRect>& paintedRects);

    // --- registry ---
    std::shared_ptr<CompositedImage> findCompositedImageFor(const std::shared_ptr<Compositor>& compositor);
    std::shared_ptr<Compositor> findCompositorForCompositedImage(const CompositedImage* image);
    void associateCompositedImageWithCompositor(const std::shared_ptr<Compositor>& compositor,
                                                const std::shared_ptr<CompositedImage>& image);
    bool createCIAndAssociate(const std::shared_ptr<Compositor>& compositor);
    void associateCompositedImages();
    // The capture plane's and the output plane's images, in order.
    QList<std::shared_ptr<CompositedImage>> capturePlane();
    QList<std::shared_ptr<CompositedImage>> outputPlane();
    // One ordering pass: carries a newly inserted first element to its place.
    static void sortPileInZOrder(QList<std::shared_ptr<CompositedImage>>& pile);

    // OpenGL set-up rebuilt: every texture is queued for deletion and forgotten, every
    // compositor redraws.
    void throwAwayAllCompositorResources();
    // stop: both planes are let go (the images are no longer drawn).
    void releasePlanes();
    // stop: every compositor is unregistered.
    void shutdownCompositors();

private:
    struct Entry {
        std::shared_ptr<Compositor> compositor;
        std::shared_ptr<CompositedImage> associate;
        std::optional<bool> enabledLastDraw;
        std::optional<bool> didPaintLastTime;
    };
    void addCompositedImageToPipeline(const std::shared_ptr<CompositedImage>& image);
    void removeCompositedImageFromPipeline(const std::shared_ptr<CompositedImage>& image);
    void removeLocked(const std::shared_ptr<Compositor>& compositor);
    Entry* findEntryFor(const CompositedImage* image);

    CompositorRegistryHost& host_;
    std::recursive_mutex monitor_;   // the registry
    std::map<QString, Entry> entries_;
    std::mutex pileLock_;            // the planes
    bool planesReleased_ = false;
    QList<std::shared_ptr<CompositedImage>> capturePile_, outputPile_;
    std::mutex areasLock_;
    QList<QRectF> areasRequiringCapture_;
    // Capture-thread scratch of a pass, kept so that a warm pass allocates nothing.
    QList<std::shared_ptr<CompositedImage>> snapshot_, drawn_, result_;
    QStringList names_;
};
